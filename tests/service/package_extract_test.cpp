/*
 * Builds small zip archives, runs the package measuring and extracting functions on them, and
 * compares sizes, directory listings and error messages with exact expectations. In the usual flow
 * a Fixture supplies a temporary directory and a package identity, a ZipBuilder or packageZip
 * produces the archive bytes, and write() puts them on disk. Then packageExpandedSize adds up the
 * sizes and extractPackage unpacks below root. The archive has to be on disk before either call.
 * The identity passed in must agree with the lock entry inside the archive, or both calls refuse
 * it.
 */
#include "service/package_extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <clocale>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/sha256.h"
#include "core/text.h"
#include "support/sandbox.h"
#include "support/zip_builder.h"

namespace cv {
namespace {

namespace fs = std::filesystem;
using test::PackageSpec;
using test::ZipBuilder;

// Archive names outside ASCII need a UTF-8 character type, as in the program.
const bool kUTF8Locale = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;

// Kept in 64 bits because products such as 60 * kGiB, which is 64424509440, do not fit a 32-bit
// int.
constexpr int64_t kGiB = 1073741824;

// Walks the tree and returns paths relative to root, with a slash after each directory so that "a"
// and "a/" stay distinct. Directory iteration has no defined order, so the result is sorted
// bytewise: upper case comes before lower case and UTF-8 letters after ASCII. A missing root and
// an empty one both give an empty list.
std::vector<std::string> listTree(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.push_back(fs::relative(e.path(), root).generic_string() + (e.is_directory() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Masks off the file type and keeps the permission bits together with setuid, setgid and sticky,
// so a stray special bit would also break an exact comparison. A failed stat is reported as a test
// failure and yields 0.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Member order matters: package and root are computed from dir, so dir has to be declared first.
// Root sits one level down in "stage", which lets a test list stage and notice anything created
// next to the destination.
struct Fixture {
  test::TempDir dir;
  PackageSpec recipe;
  fs::path package = dir / "package.zip";
  fs::path root = dir / "stage" / "root";

  Fixture() { fs::create_directories(root); }

  void write(const std::string& bytes) { test::writeText(package, bytes); }
  // Copies the identity from the recipe at the time of the call, so changes a test makes to the
  // recipe beforehand are picked up.
  ClientArtifact artifact() const {
    ClientArtifact a;
    a.canonicalID = recipe.canonicalID;
    a.displayName = recipe.displayName;
    a.sha256 = recipe.sha256;
    return a;
  }
  // Runs an extraction that cannot be cancelled, with the recipe's own identity. A failure
  // therefore comes from the archive or the stage and not from mismatched arguments, unless the
  // lock was built with other values.
  Status extract() {
    return extractPackage(Context::background(), package, root, recipe.canonicalID, recipe.displayName, recipe.sha256);
  }
};

TEST(PackageExtract, MeasuresAndExtractsAnHonestPackage) {
  ASSERT_TRUE(kUTF8Locale);
  Fixture f;
  f.recipe.folders = {"Alpha", "Beta"};
  const std::string big(300000, 'x');
  auto zip = test::packageZip(f.recipe);
  // The names mix backslashes, a leading slash, a "." component and a doubled slash; the listing
  // further down expects them cleaned, for example "Mods/Beta/./a//b.txt" as "Mods/Beta/a/b.txt".
  // The mode 0100777 marks a regular file with every permission set, so applying it would show up
  // as 0777.
  zip.dir("Mods/Alpha/")
      .dir("Mods/Alpha/Textures/")
      .file("Mods/Alpha/Textures/big.bin", big, {.deflate = true, .unixMode = 0100777})
      .file("\\Mods\\Beta\\Überschrift €.txt", "non-ascii")
      .file("/Mods/Beta/rooted.txt", "leading slash stays inside")
      .file("Mods/Beta/./a//b.txt", "cleaned");
  f.write(zip.build());

  const std::string lock = test::packageLockJSON(f.recipe.canonicalID, f.recipe.sha256, f.recipe.folders);
  // The literals are the byte lengths of the three short bodies: "non-ascii" is 9, "leading slash
  // stays inside" is 26 and "cleaned" is 7. The lock is counted too, although extraction does not
  // write it out.
  int64_t expected = static_cast<int64_t>(lock.size() + big.size() + 9 + 26 + 7);
  for (const auto& folder : f.recipe.folders) {
    expected += static_cast<int64_t>(test::modInfoXML(folder).size());
  }
  // blocks.xml contents vary by folder name; measure them from the archive.
  auto zipArchive = ZipArchive::open(f.package);
  ASSERT_TRUE(zipArchive);
  int64_t sum = 0;
  ASSERT_TRUE(zipArchive->rewind());
  // Each result has two layers: a failed read ends the loop through its condition, while a
  // successful read holding no entry marks the end of the archive.
  while (auto e = zipArchive->next()) {
    if (!*e) break;
    if ((*e)->name.ends_with("blocks.xml")) sum += (*e)->size;
  }
  expected += sum;

  auto size = packageExpandedSize(Context::background(), f.package, f.artifact());
  ASSERT_TRUE(size) << size.error().message();
  EXPECT_EQ(*size, expected);
  EXPECT_TRUE(listTree(f.root).empty()) << "measuring writes nothing";

  // Passing a list is optional; the other extractions here leave the argument out.
  StagedFiles written;
  auto st = extractPackage(Context::background(), f.package, f.root, f.recipe.canonicalID, f.recipe.displayName,
                           f.recipe.sha256, &written);
  ASSERT_TRUE(st) << st.error().message();
  // Every file written is recorded with the size and digest of its bytes.
  std::vector<std::string> recorded;
  for (const auto& file : written) {
    recorded.push_back(file.path);
    const std::string bytes = test::readText(f.root / file.path);
    EXPECT_EQ(file.size, static_cast<int64_t>(bytes.size())) << file.path;
    EXPECT_EQ(file.sha256, sha256Hex(bytes)) << file.path;
  }
  std::sort(recorded.begin(), recorded.end());
  // Directories are dropped because only files are recorded. Comparing two sorted lists, not sets,
  // also catches a file that was recorded twice.
  std::vector<std::string> files;
  for (const auto& entry : listTree(f.root)) {
    if (!entry.ends_with('/')) files.push_back(entry);
  }
  EXPECT_EQ(recorded, files);
  EXPECT_EQ(listTree(f.root), (std::vector<std::string>{
                                  "Mods/",
                                  "Mods/Alpha/",
                                  "Mods/Alpha/Config/",
                                  "Mods/Alpha/Config/blocks.xml",
                                  "Mods/Alpha/ModInfo.xml",
                                  "Mods/Alpha/Textures/",
                                  "Mods/Alpha/Textures/big.bin",
                                  "Mods/Beta/",
                                  "Mods/Beta/Config/",
                                  "Mods/Beta/Config/blocks.xml",
                                  "Mods/Beta/ModInfo.xml",
                                  "Mods/Beta/a/",
                                  "Mods/Beta/a/b.txt",
                                  "Mods/Beta/rooted.txt",
                                  "Mods/Beta/Überschrift €.txt",
                              }));
  EXPECT_EQ(test::readText(f.root / "Mods/Alpha/Textures/big.bin"), big);
  EXPECT_EQ(test::readText(f.root / "Mods/Beta/Überschrift €.txt"), "non-ascii");
  EXPECT_EQ(test::readText(f.root / "Mods/Alpha/ModInfo.xml"), test::modInfoXML("Alpha"));
  // Stored modes are not applied: files 0644, folders 0755 (under the usual umask).
  EXPECT_EQ(modeOf(f.root / "Mods/Alpha/Textures/big.bin"), 0644u);
  EXPECT_EQ(modeOf(f.root / "Mods/Alpha/Textures"), 0755u);
  // The lock describes the package and is consumed by the extraction; it must not land among the
  // staged files.
  EXPECT_FALSE(fs::exists(f.root / std::string(kPackageLockName)));
}

TEST(PackageExtract, ReadsTheFirstRootLockAndComparesItIgnoringCase) {
  Fixture f;
  ZipBuilder z;
  // The lock is neither the first entry nor pure JSON, so the reader has to search for it and stop
  // after the first value. Its id is in lower case and its digest starts with "AAAA", so an exact
  // comparison would refuse it. The second lock names another package; reading that one instead
  // would make the extraction fail.
  z.file("Mods/A/ModInfo.xml", test::modInfoXML("A"))
      .file(std::string(kPackageLockName),
            test::packageLockJSON(toLowerASCII(f.recipe.canonicalID), "AAAA" + f.recipe.sha256.substr(4), {"A"}) +
                "\ntrailing")
      .file(std::string(kPackageLockName), test::packageLockJSON("Other0000000000001", f.recipe.sha256, {"A"}));
  f.write(z.build());
  auto zip = ZipArchive::open(f.package);
  ASSERT_TRUE(zip);
  auto lock = readPackageLock(*zip);
  ASSERT_TRUE(lock) << lock.error().message();
  ASSERT_EQ(lock->mods.size(), 1u);
  EXPECT_EQ(lock->mods[0].folder, "A");
  // The duplicate lock is an entry like any other: the second copy is not written but conflicts nowhere.
  auto st = f.extract();
  EXPECT_TRUE(st) << st.error().message();
}

// One unwanted entry or group of entries, with the exact message expected. When measureFails is
// false, measuring must succeed and the extraction alone must refuse.
struct HostileCase {
  std::string label;
  std::function<void(ZipBuilder&)> add;
  std::string error;         // from both passes
  bool measureFails = true;  // false: only extraction can see it
};

TEST(PackageExtract, RefusesHostileArchivesWithoutWritingAnything) {
  // Two messages separate two kinds of escape. "Mods/../../evil.txt" climbs above the archive root
  // and is unsafe, while "Mods/A/../../evil.txt" cleans to plain "evil.txt", which stays inside
  // the archive but lies outside Mods and is therefore unexpected.
  const std::vector<HostileCase> cases = {
      {"dot-dot escape", [](ZipBuilder& z) { z.file("Mods/../../evil.txt", "x"); }, "package has an unsafe path"},
      {"backslash escape", [](ZipBuilder& z) { z.file("\\..\\..\\evil.txt", "x"); }, "package has an unsafe path"},
      {"cleans out of Mods", [](ZipBuilder& z) { z.file("Mods/A/../../evil.txt", "x"); },
       "approved package has an unexpected file path"},
      {"rooted outside Mods", [](ZipBuilder& z) { z.file("/etc/evil.txt", "x"); },
       "approved package has an unexpected file path"},
      {"drive letter", [](ZipBuilder& z) { z.file("C:/Windows/evil.txt", "x"); }, "package has an unsafe path"},
      {"drive-relative", [](ZipBuilder& z) { z.file("C:Mods/A/evil.txt", "x"); }, "package has an unsafe path"},
      {"colon in a name", [](ZipBuilder& z) { z.file("Mods/A/file.txt:stream", "x"); }, "package has an unsafe path"},
      {"empty name", [](ZipBuilder& z) { z.file("/", ""); }, "package has an empty path"},
      {"symlink", [](ZipBuilder& z) { z.symlink("Mods/A/link", "/etc/passwd"); },
       "approved package contains a symlink"},
      {"file at the root", [](ZipBuilder& z) { z.file("readme.txt", "hello"); },
       "approved package has an unexpected file path"},
      {"directory entry for Mods", [](ZipBuilder& z) { z.dir("Mods/"); },
       "approved package has an unexpected file path"},
      {"60 GiB + 50 GiB declared",
       [](ZipBuilder& z) {
         // Each body is four bytes, but the declared sizes add up to 110 GiB. The refusal thus has
         // to come from the declared sizes, before any data is unpacked.
         z.file("Mods/A/huge1.bin", "tiny", {.declaredSize = 60 * kGiB});
         z.file("Mods/A/huge2.bin", "tiny", {.declaredSize = 50 * kGiB});
       },
       "approved package exceeds the expanded local safety limit"},
      {"duplicate entries",
       [](ZipBuilder& z) {
         // Repeating a name does not disturb the sum of sizes, so measuring passes. The conflict
         // appears when the second copy finds its destination already taken.
         z.file("Mods/A/dup.txt", "one");
         z.file("Mods/A/dup.txt", "two");
       },
       "approved packages conflict at Mods/A/dup.txt", false},
      {"duplicate after cleaning",
       [](ZipBuilder& z) {
         // The second name cleans to "Mods/A/same.txt", so conflicts have to be judged on cleaned
         // paths; the raw names differ.
         z.file("Mods/A/same.txt", "one");
         z.file("Mods\\A\\.\\same.txt", "two");
       },
       "approved packages conflict at Mods/A/same.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    ZipBuilder z;
    // Valid entries come first and the hostile one last. An extraction that checked entries only
    // as it wrote them would already have left ModInfo.xml behind, which the empty-tree check
    // below would catch.
    z.file(std::string(kPackageLockName), test::packageLockJSON(f.recipe.canonicalID, f.recipe.sha256, {"A"}));
    z.file("Mods/A/ModInfo.xml", test::modInfoXML("A"));
    c.add(z);
    f.write(z.build());

    auto size = packageExpandedSize(Context::background(), f.package, f.artifact());
    if (c.measureFails) {
      ASSERT_FALSE(size);
      EXPECT_EQ(size.error().message(), c.error);
    } else {
      EXPECT_TRUE(size) << size.error().message();
    }
    auto st = f.extract();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    // Cases that only extraction can see are exempt, since entries ahead of the conflict may
    // already have been written.
    if (c.measureFails) {
      EXPECT_TRUE(listTree(f.root).empty()) << "nothing may be written before the refusal";
    }
    // Nothing appears beside the destination.
    std::vector<std::string> stage{"root/"};
    // The expected listing of stage is rebuilt from whatever is in root, so it holds for partial
    // extractions too. Any extra name, such as "evil.txt" beside root, makes the comparison fail.
    for (const auto& p : listTree(f.root)) stage.push_back("root/" + p);
    EXPECT_EQ(listTree(f.dir.path() / "stage"), stage);
    // Covers an escape of two levels: "..\..\evil.txt" taken from stage/root would land directly
    // in the temporary directory, outside the listing just compared.
    EXPECT_FALSE(fs::exists(f.dir / "evil.txt"));
  }
}

// Every case supplies its own lock, and an ordinary content file is added afterwards. Messages
// from the extraction are compared by prefix, which leaves room for detail after the fixed text.
TEST(PackageExtract, LockProblems) {
  struct Case {
    std::string label;
    std::function<void(ZipBuilder&, const PackageSpec&)> build;
    std::string error;
    bool measureFails = true;
  };
  const std::vector<Case> cases = {
      {"lock only inside a folder",
       [](ZipBuilder& z, const PackageSpec& s) {
         // Only a lock at the archive root counts, so this copy under Mods leaves the package
         // without one.
         z.file("Mods/" + std::string(kPackageLockName), test::packageLockJSON(s.canonicalID, s.sha256, {"A"}));
       },
       "approved package is missing its Cindervale lock file"},
      {"another canonical id",
       [](ZipBuilder& z, const PackageSpec& s) {
         z.file(std::string(kPackageLockName), test::packageLockJSON("SomebodyElse00001", s.sha256, {"A"}));
       },
       "downloaded package changed after verification"},
      {"another archive digest",
       [](ZipBuilder& z, const PackageSpec& s) {
         z.file(std::string(kPackageLockName), test::packageLockJSON(s.canonicalID, std::string(64, 'b'), {"A"}));
       },
       "downloaded package changed after verification"},
      {"folder without ModInfo.xml",
       [](ZipBuilder& z, const PackageSpec& s) {
         // The lock promises folders A and B, but only A brings a ModInfo.xml. The sizes are still
         // valid, so the gap is found by the extraction, and the message has to name B.
         z.file(std::string(kPackageLockName), test::packageLockJSON(s.canonicalID, s.sha256, {"A", "B"}));
         z.file("Mods/A/ModInfo.xml", "x").file("Mods/B/readme.txt", "no manifest here");
       },
       "approved package is missing ModInfo.xml for B", false},
      {"unsafe folder name",
       [](ZipBuilder& z, const PackageSpec& s) {
         // The entries themselves have ordinary paths; the bad name exists only in the lock's list
         // of folders, which measuring does not reject.
         z.file(std::string(kPackageLockName), test::packageLockJSON(s.canonicalID, s.sha256, {"A/../.."}));
       },
       "approved package has an invalid mod folder", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    ZipBuilder z;
    c.build(z, f.recipe);
    z.file("Mods/A/content.txt", "content");
    f.write(z.build());
    auto size = packageExpandedSize(Context::background(), f.package, f.artifact());
    if (c.measureFails) {
      ASSERT_FALSE(size);
      EXPECT_EQ(size.error().message(), c.error);
    } else {
      EXPECT_TRUE(size) << size.error().message();
    }
    auto st = f.extract();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
  }

  Fixture f;
  ZipBuilder z;
  // A number where the id should be text must make the lock unreadable. Only the failure is
  // checked, not its wording.
  z.file(std::string(kPackageLockName), "{\"canonicalId\": 5}");
  f.write(z.build());
  EXPECT_FALSE(packageExpandedSize(Context::background(), f.package, f.artifact()));
}

// A cancelled measurement or extraction returns the context's error: before
// the first entry nothing is written, and inside a large entry it stops
// within a few MiB instead of writing the rest.
TEST(PackageExtract, ACancellationStopsTheScanAndTheExtraction) {
  Fixture f;
  f.recipe.folders = {"Big"};
  // 64 MiB, or 67108864 bytes. The zeros deflate to a small archive, yet writing them out takes
  // long enough for the polling thread to cancel midway.
  constexpr int64_t kEntry = 64 << 20;
  f.write(test::packageZip(f.recipe).file("Mods/Big/huge.bin", std::string(kEntry, '\0'), {.deflate = true}).build());

  const Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  auto size = packageExpandedSize(cancelled, f.package, f.artifact());
  ASSERT_FALSE(size);
  EXPECT_TRUE(size.error().is(errCanceled())) << size.error().message();
  auto st = extractPackage(cancelled, f.package, f.root, f.recipe.canonicalID, f.recipe.displayName, f.recipe.sha256);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errCanceled())) << st.error().message();
  EXPECT_TRUE(listTree(f.root).empty());

  // Cancelled as soon as the large file appears.
  const fs::path huge = f.root / "Mods" / "Big" / "huge.bin";
  const Context ctx = Context::background().withCancel();
  // Polls for the file instead of sleeping, so the cancellation is tied to the entry being under
  // way. The error_code overload keeps a file system error from throwing inside the thread, which
  // would end the process.
  std::jthread canceller([&](std::stop_token stop) {
    std::error_code ec;
    while (!stop.stop_requested() && !fs::exists(huge, ec)) std::this_thread::yield();
    ctx.cancel();
  });
  st = extractPackage(ctx, f.package, f.root, f.recipe.canonicalID, f.recipe.displayName, f.recipe.sha256);
  // If the extraction returned before the file ever appeared, the poll would not end by itself and
  // join would hang. The stop request releases it.
  canceller.request_stop();
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errCanceled())) << st.error().message();
  // The partial file is expected to remain: file_size throws if it is missing. Its length shows
  // that the writing stopped before the end of the entry.
  EXPECT_LT(static_cast<int64_t>(fs::file_size(huge)), kEntry);
}

TEST(PackageExtract, NamesTheEntryAndPackageInReadErrors) {
  Fixture f;
  f.write("this is not a zip archive at all");
  auto size = packageExpandedSize(Context::background(), f.package, f.artifact());
  ASSERT_FALSE(size);
  EXPECT_TRUE(size.error().message().starts_with("open verified package Test Mod: ")) << size.error().message();
  // Opening fails before the id and digest matter, so "x" and "y" can be arbitrary. The message
  // takes the display name from the argument, not from the archive.
  auto missing = extractPackage(Context::background(), f.dir / "missing.zip", f.root, "x", "Gone Mod", "y");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("open verified package Gone Mod: ")) << missing.error().message();

  // A stored entry whose bytes no longer match its CRC.
  auto zip = test::packageZip(f.recipe);
  zip.file("Mods/TestMod/data.bin", std::string(5000, 'd'));
  std::string bytes = zip.build();
  // The body can be found in the archive bytes because it is stored without compression. The
  // assertion must come before the write, as npos + 100 would be a wild index.
  auto at = bytes.find(std::string(5000, 'd'));
  ASSERT_NE(at, std::string::npos);
  bytes[at + 100] = 'X';
  f.write(bytes);
  auto st = f.extract();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("extract Mods/TestMod/data.bin from Test Mod: "))
      << st.error().message();

  // An entry that inflates beyond the size its directory record declared.
  Fixture g;
  auto lying = test::packageZip(g.recipe);
  // The body inflates to 1048576 bytes while the record declares 1000. Measuring accepts the
  // declared size, so the limit has to be enforced again while the data is being unpacked.
  lying.file("Mods/TestMod/bomb.bin", std::string(1 << 20, 'z'), {.declaredSize = 1000});
  g.write(lying.build());
  auto measured = packageExpandedSize(Context::background(), g.package, g.artifact());
  ASSERT_TRUE(measured) << measured.error().message();
  auto bomb = g.extract();
  ASSERT_FALSE(bomb);
  EXPECT_TRUE(bomb.error().message().starts_with("extract Mods/TestMod/bomb.bin from Test Mod: "))
      << bomb.error().message();
  // What was written before the error stays on disk, but never more than the declared 1000 bytes.
  EXPECT_LE(fs::file_size(g.root / "Mods/TestMod/bomb.bin"), 1000u);
}

// Extracts several packages into one root in sequence, so each call meets the files left by the
// earlier ones.
TEST(PackageExtract, PackagesOfOneBlueprintShareTheStage) {
  test::TempDir dir;
  const fs::path root = dir / "stage";
  fs::create_directories(root);
  auto build = [&](const std::string& name, const std::string& id, const std::vector<std::string>& files) {
    ZipBuilder z;
    z.file(std::string(kPackageLockName), test::packageLockJSON(id, std::string(64, 'c'), {"Shared"}));
    // Every file holds the name of its package, so reading it back tells which package wrote it.
    for (const auto& file : files) z.file("Mods/Shared/" + file, name);
    auto p = dir / (name + ".zip");
    test::writeText(p, z.build());
    return p;
  };
  auto first = build("first", "FirstPackage00001", {"ModInfo.xml", "a.txt"});
  // Lists the folder Shared but brings no ModInfo.xml. It is accepted because the first package
  // has already put that file into the stage, so the order of the two extractions matters.
  auto second = build("second", "SecondPackage0001", {"b.txt"});
  auto third = build("third", "ThirdPackage00001", {"ModInfo.xml"});
  // The digest is passed in upper case while the lock holds it in lower case; the comparison
  // ignores case.
  ASSERT_TRUE(extractPackage(Context::background(), first, root, "FirstPackage00001", "First", std::string(64, 'C')));
  auto st = extractPackage(Context::background(), second, root, "SecondPackage0001", "Second", std::string(64, 'c'));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(test::readText(root / "Mods/Shared/b.txt"), "second");

  auto clash = extractPackage(Context::background(), third, root, "ThirdPackage00001", "Third", std::string(64, 'c'));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "approved packages conflict at Mods/Shared/ModInfo.xml");
  // The refused package must leave the existing file as it was, so the text is still that of the
  // first one.
  EXPECT_EQ(test::readText(root / "Mods/Shared/ModInfo.xml"), "first");

  // A dangling symbolic link counts as something in the way.
  fs::create_directories(root / "Mods/Other");
  // The target does not exist, so an existence check that follows links would report a free path.
  // Writing through the link would then create "nowhere" outside the root, which the last check
  // rules out.
  fs::create_symlink(dir / "nowhere", root / "Mods/Other/ModInfo.xml");
  ZipBuilder z;
  z.file(std::string(kPackageLockName), test::packageLockJSON("OtherPackage00001", std::string(64, 'c'), {"Other"}));
  z.file("Mods/Other/ModInfo.xml", "x");
  test::writeText(dir / "other.zip", z.build());
  auto link = extractPackage(Context::background(), dir / "other.zip", root, "OtherPackage00001", "Other",
                             std::string(64, 'c'));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "approved packages conflict at Mods/Other/ModInfo.xml");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

}  // namespace
}  // namespace cv
