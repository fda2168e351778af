/*
 * Drives the provider archive code through the same steps as an install: a test writes an archive,
 * describes it as a `ClientArtifact`, asks for a plan and hands the plan's targets to the
 * extraction. Tests on `EveryFormat` run once each for ZIP, 7z, RAR4 and RAR5, while those on
 * `ProviderArchive` cover naming rules, refusals, failures and cancellation. Nearly all of them
 * work inside a `Stage`, a temporary directory whose `stage/Mods` receives the extracted folders.
 * Order matters within a test: an extraction into a folder that is already taken is refused, so
 * tests that extract repeatedly empty `Mods` in between. Many checks compare the full error text,
 * so rewording a message breaks tests here.
 */
#include "provider/archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "provider/evidence.h"
#include "support/provider_archives.h"
#include "support/sandbox.h"
#include "support/zip_builder.h"

namespace cv {
namespace {

namespace fs = std::filesystem;
using test::RAREntry;
using test::SevenZipEntry;

// Evaluated during static initialisation, so the character locale is set before a test runs. The
// first test asserts the result, because its archives hold a file name with non-ASCII letters.
const bool kUTF8Locale = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
// 64-bit on purpose: products such as `60 * kGiB` do not fit in 32 bits.
constexpr uint64_t kGiB = 1073741824;

// One archive entry, written into each format the same way.
struct Item {
  // Uses "/" as separator and has no trailing slash, also for a directory; the ZIP branch of
  // `writeArchive` adds the slash itself.
  std::string name;
  std::string data;
  bool directory = false;
};

// The name goes into the XML unescaped, so callers must pass names without quotes, "&" or "<".
std::string modInfo(const std::string& name) {
  return "<?xml version=\"1.0\"?>\n<xml><Name value=\"" + name + "\"/></xml>\n";
}

// Writes `items` as an archive of `format` ("zip", "7z", "rar4", "rar5")
// and returns its bytes.
std::string writeArchive(const fs::path& path, const std::string& format, const std::vector<Item>& items) {
  // An unknown format string is not rejected: whatever is not "zip", "7z" or "rar4" ends up as
  // RAR5.
  if (format == "zip") {
    test::ZipBuilder z;
    for (const auto& i : items) {
      if (i.directory) {
        z.dir(i.name + "/");
      } else {
        z.file(i.name, i.data, {.deflate = true});
      }
    }
    test::writeBinary(path, z.build());
  } else if (format == "7z") {
    std::vector<SevenZipEntry> entries;
    // The empty last field is the symbolic link target, so these entries are plain files or
    // directories. The 7z symlink case further down fills it in.
    for (const auto& i : items) entries.push_back({i.name, i.data, i.directory, ""});
    test::writeSevenZip(path, entries, true);
  } else {
    std::vector<RAREntry> entries;
    for (const auto& i : items) {
      // A byte with its top bit set belongs to a multi-byte UTF-8 character. Such names get
      // `unicodeName`, plain ASCII ones do not, so both ways of storing a name occur in one
      // archive.
      const bool ascii = std::all_of(i.name.begin(), i.name.end(), [](char c) { return (c & 0x80) == 0; });
      entries.push_back({.name = i.name, .data = i.data, .directory = i.directory, .unicodeName = !ascii});
    }
    // The extra service block is not one of `items`. The exact listings and sizes checked later
    // therefore also prove that the RAR reader does not report it as a file.
    test::writeBinary(path, format == "rar4" ? test::rar4Archive(entries, {.serviceBlock = true})
                                             : test::rar5Archive(entries, {.serviceBlock = true}));
  }
  // `writeSevenZip` writes straight to disk and yields no bytes here, so all formats are read back
  // from the file. The caller needs these bytes to build the matching artifact.
  return test::readBinary(path);
}

// The cast to `unsigned char` is required: `std::toupper` has undefined behaviour for negative
// values, which a plain `char` can hold.
std::string toUpperForTest(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// An artifact knows one RAR format only, so "rar4" and "rar5" both become "rar" and the reader has
// to tell the two apart from the content.
std::string artifactFormat(const std::string& format) { return format.starts_with("rar") ? "rar" : format; }

// Directories carry a trailing slash, so an expected list can tell an empty directory from a file.
// Sorting is needed because directory iteration has no defined order. A missing root gives an
// empty list, the same result as an empty one.
std::vector<std::string> listTree(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.push_back(fs::relative(e.path(), root).generic_string() + (e.is_directory() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// `dir` must stay declared before `stage`: members are initialised in declaration order, and
// `stage` is built from `dir`.
struct Stage {
  test::TempDir dir;
  fs::path stage = dir / "stage";
  Stage() { fs::create_directories(stage / "Mods"); }
  // RAR4 and RAR5 share the name `mod.rar`. Each parameterised test has its own `Stage`, so the
  // two never meet.
  fs::path archive(const std::string& format) const { return dir / ("mod." + artifactFormat(format)); }
};

class EveryFormat : public ::testing::TestWithParam<std::string> {};
INSTANTIATE_TEST_SUITE_P(Formats, EveryFormat, ::testing::Values("zip", "7z", "rar4", "rar5"));

// Follows two mods in one archive from approval to disk. The approved paths come in reverse order,
// one with backslashes and different letter case, and must still match the archive's entries.
TEST_P(EveryFormat, TwoRootsBecomeTwoNamedFoldersAndOnlyTheirFilesAreWritten) {
  ASSERT_TRUE(kUTF8Locale);
  Stage s;
  const std::string format = GetParam();
  const std::string big(300000, 'q');
  // `Pack/readme.txt` lies outside both mod roots and must not be written, `Pack/Two/empty.txt`
  // has no data but must still appear, and `big.bin` is large enough to show that long content
  // arrives whole.
  const std::vector<Item> items = {
      {"Pack", "", true},
      {"Pack/readme.txt", "not a mod file"},
      {"Pack/One", "", true},
      {"Pack/One/ModInfo.xml", modInfo("One")},
      {"Pack/One/Config/blocks.xml", "<blocks/>"},
      {"Pack/One/Textures/big.bin", big},
      {"Pack/One/Überschrift €.txt", "non-ascii"},
      {"Pack/Two/ModInfo.xml", modInfo("Two")},
      {"Pack/Two/empty.txt", ""},
  };
  const std::string bytes = writeArchive(s.archive(format), format, items);
  // `sourceManifests` keeps the order of the paths given here, so index 0 is Two and index 1 is
  // One.
  ClientArtifact a =
      test::providerArtifact(bytes, artifactFormat(format), {"Pack\\Two\\modinfo.XML", "Pack/One/ModInfo.xml"});
  // A name of only spaces counts as absent, so the folder for Two comes from `displayName`.
  // "Second Mod!" gives "Second-Mod-", and the dash at the end is trimmed. In "First: Mod" the
  // colon and the space each become a dash, hence "First--Mod".
  a.sourceManifests[0].name = "  ";
  a.sourceManifests[0].displayName = "Second Mod!";
  a.sourceManifests[1].name = "First: Mod";
  ASSERT_TRUE(validProviderArtifact(a));

  // Planning must notice a cancelled context as well, and report it as the cancellation error and
  // not as a problem with the archive.
  const Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  auto stopped = buildProviderPlanAfterIdentity(cancelled, s.archive(format), a);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(errCanceled())) << stopped.error().message();

  auto plan = buildProviderPlanAfterIdentity(Context::background(), s.archive(format), a);
  ASSERT_TRUE(plan) << plan.error().message();
  // The expanded size covers the whole archive, including the readme that is never extracted, so
  // the sum runs over all items.
  int64_t expected = 0;
  for (const auto& i : items) expected += static_cast<int64_t>(i.data.size());
  EXPECT_EQ(plan->expandedSize, expected);
  ASSERT_EQ(plan->targets.size(), 2u);
  // Targets come out ordered by root, not in approval order: One is first although it was approved
  // second.
  EXPECT_EQ(plan->targets[0].root, "Pack/One");
  EXPECT_EQ(plan->targets[0].folder, "First--Mod");
  EXPECT_EQ(plan->targets[1].root, "Pack/Two");
  EXPECT_EQ(plan->targets[1].folder, "Second-Mod");

  auto st = extractProviderArchiveWithPlan(Context::background(), s.archive(format), s.stage, plan->targets, a);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(listTree(s.stage / "Mods"),
            (std::vector<std::string>{"First--Mod/", "First--Mod/Config/", "First--Mod/Config/blocks.xml",
                                      "First--Mod/ModInfo.xml", "First--Mod/Textures/", "First--Mod/Textures/big.bin",
                                      "First--Mod/Überschrift €.txt", "Second-Mod/", "Second-Mod/ModInfo.xml",
                                      "Second-Mod/empty.txt"}));
  EXPECT_EQ(test::readBinary(s.stage / "Mods/First--Mod/Textures/big.bin"), big);
  EXPECT_EQ(test::readBinary(s.stage / "Mods/First--Mod/ModInfo.xml"), modInfo("One"));
  // The mask drops bits beyond the permission bits, leaving read and write for the owner and read
  // for everyone else.
  EXPECT_EQ(fs::status(s.stage / "Mods/First--Mod/Config/blocks.xml").permissions() & fs::perms::all, fs::perms(0644));
}

// With a `ModInfo.xml` at the top, the root is the empty string and all entries belong to it. The
// nested manifest is still part of the approved set, but it does not become a mod of its own even
// though it is listed first.
TEST_P(EveryFormat, ATopLevelModInfoMakesTheWholeArchiveOneMod) {
  Stage s;
  const std::string format = GetParam();
  const std::string bytes = writeArchive(s.archive(format), format,
                                         {{"ModInfo.xml", modInfo("Solo")},
                                          {"Config", "", true},
                                          {"Config/items.xml", "<items/>"},
                                          {"Nested/ModInfo.xml", modInfo("Nested")}});
  ClientArtifact a = test::providerArtifact(bytes, artifactFormat(format), {"Nested/ModInfo.xml", "ModInfo.xml"});
  // No manifest name is set in this test, and the folder follows the artifact's own display name:
  // "Solo Pack" becomes "Solo-Pack".
  a.displayName = "Solo Pack";
  // For ZIP this gives " .ZIP ", so surrounding spaces, a leading dot and upper case must all be
  // tolerated, by the plan and by the extraction that gets the same artifact.
  a.archiveFormat = " ." + toUpperForTest(artifactFormat(format)) + " ";
  auto plan = buildProviderPlanAfterIdentity(Context::background(), s.archive(format), a);
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->targets.size(), 1u);
  EXPECT_EQ(plan->targets[0].root, "");
  EXPECT_EQ(plan->targets[0].folder, "Solo-Pack");
  ASSERT_TRUE(extractProviderArchiveWithPlan(Context::background(), s.archive(format), s.stage, plan->targets, a));
  EXPECT_EQ(listTree(s.stage / "Mods"),
            (std::vector<std::string>{"Solo-Pack/", "Solo-Pack/Config/", "Solo-Pack/Config/items.xml",
                                      "Solo-Pack/ModInfo.xml", "Solo-Pack/Nested/", "Solo-Pack/Nested/ModInfo.xml"}));

  // The same archive again into the same stage: the folder is taken.
  auto again = extractProviderArchiveWithPlan(Context::background(), s.archive(format), s.stage, plan->targets, a);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "approved provider artifacts conflict at Mods/Solo-Pack");
}

// Approval has to match in both directions: no manifest in the archive may lack approval, and no
// approved path may be absent from the archive.
TEST_P(EveryFormat, TheModInfoInventoryMustEqualTheApprovedSet) {
  Stage s;
  const std::string format = GetParam();
  const std::string bytes =
      writeArchive(s.archive(format), format, {{"A/ModInfo.xml", modInfo("A")}, {"B/MODINFO.xml", modInfo("B")}});
  struct Case {
    std::vector<std::string> approved;
    std::string want;
  };
  // The first case approves one of the archive's two manifests. The second approves two, so the
  // counts agree, but C does not exist. The third differs only in letter case and a leading "./",
  // which are ignored, so an empty `want` means the plan must succeed.
  const Case cases[] = {
      {{"A/ModInfo.xml"}, "provider archive ModInfo.xml inventory differs from Monitor's approved evidence"},
      {{"A/ModInfo.xml", "C/ModInfo.xml"}, "provider archive is missing an approved ModInfo.xml path"},
      {{"a/modinfo.xml", "./B/ModInfo.xml"}, ""},
  };
  for (const auto& c : cases) {
    ClientArtifact a = test::providerArtifact(bytes, artifactFormat(format), c.approved);
    auto plan = buildProviderPlanAfterIdentity(Context::background(), s.archive(format), a);
    if (c.want.empty()) {
      EXPECT_TRUE(plan) << plan.error().message();
    } else {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().message(), c.want);
    }
  }
}

TEST(ProviderArchive, TopLevelManifestsAndFolderNames) {
  const auto paths = [](const std::vector<SourceManifest>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.path);
    return out;
  };
  // Takes the vector by value so that its strings can be moved into the manifests.
  const auto manifests = [](std::vector<std::string> ps) {
    std::vector<SourceManifest> out;
    for (auto& p : ps) out.push_back({.path = std::move(p)});
    return out;
  };
  // A manifest below another approved root belongs to that mod and is dropped, whatever the input
  // order.
  EXPECT_EQ(paths(topLevelSourceManifests(manifests({"ModA/Sub/ModInfo.xml", "ModA/ModInfo.xml"}))),
            (std::vector<std::string>{"ModA/ModInfo.xml"}));
  // Results are sorted by path. "Packs/Three" survives next to the "Pack" entries because they are
  // separate directories.
  EXPECT_EQ(paths(topLevelSourceManifests(
                manifests({"Pack/Two/ModInfo.xml", "Pack/One/ModInfo.xml", "Packs/Three/ModInfo.xml"}))),
            (std::vector<std::string>{"Pack/One/ModInfo.xml", "Pack/Two/ModInfo.xml", "Packs/Three/ModInfo.xml"}));
  // A top-level manifest has every path beneath it, so it alone remains, also when the spelling of
  // the other roots differs in case.
  EXPECT_EQ(paths(topLevelSourceManifests(manifests({"modA/x/ModInfo.xml", "ModA/ModInfo.xml", "ModInfo.xml"}))),
            (std::vector<std::string>{"ModInfo.xml"}));
  // A sibling whose name merely starts like another root is its own root.
  EXPECT_EQ(paths(topLevelSourceManifests(manifests({"ModAB/ModInfo.xml", "ModA/ModInfo.xml"}))),
            (std::vector<std::string>{"ModA/ModInfo.xml", "ModAB/ModInfo.xml"}));

  struct Case {
    std::string in, want;
  };
  // Each character outside the allowed set becomes one dash, so "ü" gives one although it takes
  // two bytes. Dots and dashes are then trimmed from both ends, and an empty result becomes "mod".
  // The cut to 80 characters comes after the trimming: 79 letters plus "-b" keep their final dash.
  // The string with the invalid byte is joined with `+` because "\xffb" in one literal would read
  // the "b" as another hex digit.
  const Case cases[] = {
      {"  Better Zombies  ", "Better-Zombies"},
      {"§§§", "mod"},
      {"--..Mod..--", "Mod"},
      {"My..Mod...v2", "My.Mod.v2"},  // ".." would keep the folder out of the activation
      {"Zürich Ωmega 😀", "Z-rich--mega"},
      {std::string("bad\xff") + "byte", "bad-byte"},
      {std::string(100, 'a'), std::string(80, 'a')},
      {std::string(79, 'a') + "-b", std::string(79, 'a') + "-"},
      {"", "mod"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeProviderFolder(c.in), c.want) << c.in;

  // The set holds lower-case names, so "Mod" and "MOD" collide, while the returned name keeps the
  // caller's spelling.
  std::set<std::string> used;
  EXPECT_EQ(uniqueProviderFolder("Mod", used), "Mod");
  EXPECT_EQ(uniqueProviderFolder("MOD", used), "MOD-2");
  EXPECT_EQ(uniqueProviderFolder("mod", used), "mod-3");
  // The three calls above have already taken "mod", "mod-2" and "mod-3". Filling 4 to 9999 uses up
  // the numbered names and forces the fixed fallback suffix.
  for (int n = 4; n <= 9999; ++n) used.insert("mod-" + std::to_string(n));
  EXPECT_EQ(uniqueProviderFolder("Mod", used), "Mod-duplicate");
  // The fallback name is returned without being recorded in the set.
  EXPECT_FALSE(used.contains("mod-duplicate"));
}

// Hostile archives are refused by the inspection, before anything is written.
TEST(ProviderArchive, HostileArchivesAreRefusedByTheInspection) {
  Stage s;
  struct Case {
    std::string label;
    std::string format;  // zip, 7z, rar
    // Receives the target path because the 7z writer needs a file to write to; the ZIP and RAR
    // makers ignore it.
    std::function<std::string(const fs::path&)> make;
    // The complete error message, or empty where only its beginning is checked.
    std::string want;
  };
  // Each archive starts with a valid, approved `M/ModInfo.xml`. The refusal must then come from
  // the added entry and not from a missing manifest.
  const auto zip = [](std::function<void(test::ZipBuilder&)> add) {
    // Captures by copy, because the returned function runs long after this call's parameter is
    // gone. The RAR and 7z makers do the same.
    return [add](const fs::path&) {
      test::ZipBuilder z;
      z.file("M/ModInfo.xml", modInfo("M"));
      add(z);
      return z.build();
    };
  };
  const auto rar4 = [](std::vector<RAREntry> extra, test::RAROptions o = {}) {
    return [extra, o](const fs::path&) {
      std::vector<RAREntry> es = {{.name = "M/ModInfo.xml", .data = modInfo("M")}};
      es.insert(es.end(), extra.begin(), extra.end());
      return test::rar4Archive(es, o);
    };
  };
  const auto rar5 = [](std::vector<RAREntry> extra, test::RAROptions o = {}) {
    return [extra, o](const fs::path&) {
      std::vector<RAREntry> es = {{.name = "M/ModInfo.xml", .data = modInfo("M")}};
      es.insert(es.end(), extra.begin(), extra.end());
      return test::rar5Archive(es, o);
    };
  };
  const auto sevenZip = [](std::vector<SevenZipEntry> extra) {
    return [extra](const fs::path& p) {
      std::vector<SevenZipEntry> es = {{"M/ModInfo.xml", modInfo("M"), false, ""}};
      es.insert(es.end(), extra.begin(), extra.end());
      // The loop below writes the returned bytes to the same path once more, which leaves the file
      // as it is.
      test::writeSevenZip(p, es);
      return test::readBinary(p);
    };
  };
  const std::string unsafe = "provider archive contains an unsafe path: ";
  const std::string rarUnsafe = "provider RAR contains an unsafe path: ";
  const std::string encrypted = "encrypted provider RAR entries are not supported";
  const std::string unknown = "provider RAR contains an entry with unknown expanded size";
  const std::string tooBig = "provider archive exceeds the expanded local safety limit";
  // With the "M/" prefix the path is 262 characters long.
  const std::string longName = "M/" + std::string(260, 'n');
  // In the dictionary cases the bits from 10 upwards of `compression` are a power of two applied
  // to 128 KiB: 13 gives 1 GiB and 10 gives 128 MiB. The first exceeds the limit of the header
  // reader, the second passes it but is more than the decoder takes, so the two messages differ.
  // Two rows per attack, one for RAR4 and one for RAR5, are needed because the formats store
  // links, encryption and sizes differently.
  const Case cases[] = {
      {"zip drive letter", "zip", zip([](auto& z) { z.file("C:/evil.txt", "x"); }), unsafe + "C:/evil.txt"},
      {"zip rooted", "zip", zip([](auto& z) { z.file("/etc/evil", "x"); }), unsafe + "/etc/evil"},
      // The ZIP reader shows a stored backslash as a slash.
      {"zip rooted backslash", "zip", zip([](auto& z) { z.file("\\evil", "x"); }), unsafe + "/evil"},
      {"zip climbs out", "zip", zip([](auto& z) { z.file("M/../../evil", "x"); }), unsafe + "M/../../evil"},
      {"zip long path", "zip", zip([&](auto& z) { z.file(longName, "x"); }), unsafe + longName},
      {"zip symlink", "zip", zip([](auto& z) { z.symlink("M/link", "/etc/passwd"); }),
       "provider archive contains a symbolic link: M/link"},
      {"zip oversized", "zip", zip([](auto& z) {
         // The data is four bytes long, so only the declared sizes can trigger the limit. They are
         // split over two entries that add up to 101 GiB, which makes the running total matter.
         z.file("M/a.bin", "tiny", {.declaredSize = 60 * kGiB});
         z.file("M/b.bin", "tiny", {.declaredSize = 41 * kGiB});
       }),
       tooBig},
      {"7z symlink", "7z", sevenZip({{"M/link", "", false, "../../etc"}}),
       "provider archive contains a symbolic link: M/link"},
      {"7z climbs out", "7z", sevenZip({{"../evil", "x", false, ""}}), unsafe + "../evil"},
      {"rar4 climbs out", "rar", rar4({{.name = "..\\evil", .data = "x"}}), rarUnsafe + "..\\evil"},
      {"rar5 drive", "rar", rar5({{.name = "C:evil", .data = "x"}}), rarUnsafe + "C:evil"},
      {"rar4 symlink", "rar", rar4({{.name = "M/link", .data = "/etc", .symlink = true}}),
       "provider RAR contains a symbolic link: M/link"},
      {"rar5 redirection", "rar", rar5({{.name = "M/link", .data = "/etc", .symlink = true}}),
       "provider RAR contains a symbolic link: M/link"},
      {"rar4 encrypted entry", "rar", rar4({{.name = "M/a", .data = "x", .encrypted = true}}), encrypted},
      {"rar5 encryption record", "rar", rar5({{.name = "M/a", .data = "x", .encrypted = true}}), encrypted},
      {"rar4 encrypted headers", "rar", rar4({}, {.encryptedHeaders = true}), encrypted},
      {"rar5 encrypted headers", "rar", rar5({}, {.encryptedHeaders = true}), encrypted},
      {"rar4 unknown size", "rar", rar4({{.name = "M/a", .data = "x", .unknownSize = true}}), unknown},
      {"rar5 unknown size", "rar", rar5({{.name = "M/a", .data = "x", .unknownSize = true}}), unknown},
      {"rar4 oversized", "rar",
       rar4({{.name = "M/a", .data = "x", .declaredSize = 60 * kGiB},
             {.name = "M/b", .data = "x", .declaredSize = 41 * kGiB}}),
       tooBig},
      {"rar5 oversized", "rar", rar5({{.name = "M/a", .data = "x", .declaredSize = 101 * kGiB}}), tooBig},
      {"rar5 1 GiB dictionary", "rar", rar5({{.name = "M/a", .data = "x", .compression = 3 << 7 | 13 << 10}}),
       "provider file is not a readable RAR archive: RAR entry M/a needs a decoding dictionary of 1073741824 bytes; "
       "the limit is 536870912"},
      // Declared by stored data as well, and the decoder refuses it there too.
      {"rar5 128 MiB dictionary", "rar", rar5({{.name = "M/a", .data = "x", .compression = 10 << 10}}),
       "provider RAR entry M/a needs a 128 MiB decoding dictionary; at most 64 MiB can be decoded"},
      {"truncated rar", "rar",
       [&](const fs::path& p) { return rar5({{.name = "M/a", .data = std::string(100, 'x')}})(p).substr(0, 60); },
       "provider file is not a readable RAR archive: malformed RAR archive: data runs past the end of the archive"},
      {"not a zip", "zip", [](const fs::path&) { return std::string("PK junk"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Cases of one format share a file name, and each overwrites the file of the case before it.
    const fs::path path = s.dir / ("hostile." + c.format);
    const std::string bytes = c.make(path);
    test::writeBinary(path, bytes);
    ClientArtifact a = test::providerArtifact(bytes, c.format, {"M/ModInfo.xml"});
    auto plan = buildProviderPlanAfterIdentity(Context::background(), path, a);
    ASSERT_FALSE(plan);
    // Behind this prefix comes the ZIP reader's own explanation, which the test leaves open.
    if (c.want.empty()) {
      EXPECT_TRUE(plan.error().message().starts_with("provider file is not a readable ZIP: "))
          << plan.error().message();
    } else {
      EXPECT_EQ(plan.error().message(), c.want);
    }
  }
  // Checked once after the loop: no case gets beyond planning, so a single file in `Mods` would
  // mean that planning itself wrote something.
  EXPECT_EQ(listTree(s.stage / "Mods"), std::vector<std::string>{});
}

// Real archives made by 7-Zip whose files the extractor cannot unpack: the
// plan refuses them, naming the provider's file, before anything is written.
TEST(ProviderArchive, FilesThatCannotBeUnpackedAreRefusedByTheInspection) {
  Stage s;
  // Starts with a space because it is appended directly to the entry's path in the expected
  // messages.
  const std::string password =
      " is password-protected, which Cindervale Player does not support; ask the server owner to choose a file "
      "without a password";
  struct Case {
    std::string fixture, format, manifest, want;
  } cases[] = {
      {"deflate64.zip", "zip", "Deflate64Mod/ModInfo.xml",
       "Provider Mod-1-0.zip cannot be installed: its file Deflate64Mod/Config/items.xml is packed with the Deflate64 "
       "method, which Cindervale Player cannot unpack; ask the server owner to choose a file packed with standard ZIP "
       "(Deflate) or 7z compression"},
      {"encrypted.zip", "zip", "SecretMod/ModInfo.xml",
       "Provider Mod-1-0.zip cannot be installed: its file SecretMod/ModInfo.xml" + password},
      {"encrypted.7z", "7z", "SecretMod/ModInfo.xml",
       "Provider Mod-1-0.7z cannot be installed: its file SecretMod/ModInfo.xml" + password},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string bytes = test::readBinary(test::dataPath("archives/" + c.fixture));
    // The cache names the file by its digest; the player knows the provider's name.
    const fs::path cached = s.dir / ("0123abcd." + c.format);
    test::writeBinary(cached, bytes);
    // The expected texts speak of "Provider Mod-1-0" and not of "0123abcd", so the name in a
    // message has to come from the artifact and not from the path being read.
    const ClientArtifact a = test::providerArtifact(bytes, c.format, {c.manifest});
    ASSERT_TRUE(validProviderArtifact(a));
    auto plan = buildProviderPlanAfterIdentity(Context::background(), cached, a);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(), c.want);

    // Past the plan, the extractor still refuses, under the same name.
    if (c.fixture.starts_with("encrypted")) {
      // The plan failed, so there are no targets to reuse. This one is built by hand to reach the
      // extractor's own check.
      const std::vector<ProviderTarget> targets = {{.manifest = {}, .root = "SecretMod", .folder = "SecretMod"}};
      auto st = extractProviderArchiveWithPlan(Context::background(), cached, s.stage, targets, a);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(),
                "open SecretMod/ModInfo.xml from Provider Mod-1-0." + c.format + ": the entry is encrypted");
      // A failed extraction may leave a partly filled mod folder behind. Clearing it lets the next
      // fixture start empty and keeps the listing after the loop meaningful.
      fs::remove_all(s.stage / "Mods");
      fs::create_directories(s.stage / "Mods");
    }
  }
  EXPECT_EQ(listTree(s.stage / "Mods"), std::vector<std::string>{});

  // A method other than Deflate that the decoder has passes, and the trial
  // at inspection costs the extraction nothing.
  {
    const std::string bytes = test::readBinary(test::dataPath("archives/bzip2.zip"));
    test::writeBinary(s.dir / "bz.zip", bytes);
    const ClientArtifact a = test::providerArtifact(bytes, "zip", {"Bzip2Mod/ModInfo.xml"});
    auto plan = buildProviderPlanAfterIdentity(Context::background(), s.dir / "bz.zip", a);
    ASSERT_TRUE(plan) << plan.error().message();
    // Uses the targets of the plan unchanged, so the plan's trial decoding must leave nothing
    // behind that disturbs a second pass over the same file.
    auto st = extractProviderArchiveWithPlan(Context::background(), s.dir / "bz.zip", s.stage, plan->targets, a);
    ASSERT_TRUE(st) << st.error().message();
    const fs::path mod = s.stage / "Mods" / plan->targets[0].folder;
    EXPECT_EQ(test::readBinary(mod / "ModInfo.xml"),
              test::readBinary(test::dataPath("modinfo/DJREMiX6__7-Days-To-Die-Modlet-Example__v1.xml")));
    EXPECT_EQ(fs::file_size(mod / "items.xml"), 26408u);
    fs::remove_all(s.stage / "Mods");
    fs::create_directories(s.stage / "Mods");
  }

  // Only files that would be installed count: an entry in a method without
  // a decoder (here 10, IBM TERSE) outside every approved root is passed over.
  const auto withExtra = [](const std::string& extra) {
    test::ZipBuilder z;
    z.file("Mod/ModInfo.xml", modInfo("Mod"), {.deflate = true});
    z.file(extra, "packed data", {.method = 10});
    return z.build();
  };
  const std::string fine = withExtra("Extras/readme.txt");
  test::writeBinary(s.dir / "fine.zip", fine);
  ClientArtifact a = test::providerArtifact(fine, "zip", {"Mod/ModInfo.xml"});
  auto plan = buildProviderPlanAfterIdentity(Context::background(), s.dir / "fine.zip", a);
  ASSERT_TRUE(plan) << plan.error().message();
  // Extraction has to pass over the undecodable entry too; opening it just to skip it would fail
  // here.
  auto st = extractProviderArchiveWithPlan(Context::background(), s.dir / "fine.zip", s.stage, plan->targets, a);
  ASSERT_TRUE(st) << st.error().message();
  // Now the entry lies under the approved root "Mod", so it would be installed and the plan must
  // refuse the archive.
  const std::string inside = withExtra("Mod/data.bin");
  test::writeBinary(s.dir / "inside.zip", inside);
  a = test::providerArtifact(inside, "zip", {"Mod/ModInfo.xml"});
  plan = buildProviderPlanAfterIdentity(Context::background(), s.dir / "inside.zip", a);
  ASSERT_FALSE(plan);
  EXPECT_TRUE(plan.error().message().starts_with(
      "Provider Mod-1-0.zip cannot be installed: its file Mod/data.bin is packed with the ibm-terse method"))
      << plan.error().message();
}

// A manifest named modinfo.xml in another letter case is accepted by the
// inventory; it is written under the name the game looks for, so that a
// case-sensitive file system finds it as well.
TEST_P(EveryFormat, ARootManifestInAnotherLetterCaseIsWrittenAsModInfoXml) {
  Stage s;
  const std::string format = GetParam();
  // No directory entries are listed, so the extraction has to create `Config` and `Nested` from
  // the file paths alone.
  const std::vector<Item> items = {
      {"Lower/modinfo.xml", modInfo("Lower")},
      {"Lower/Config/items.xml", "<items/>"},
      {"Lower/Nested/MODINFO.XML", modInfo("Nested")},
      {"Upper/MODINFO.XML", modInfo("Upper")},
  };
  const std::string bytes = writeArchive(s.archive(format), format, items);
  // The nested manifest needs approval like the others, but it lies under "Lower", so only two
  // targets result.
  const ClientArtifact a = test::providerArtifact(
      bytes, artifactFormat(format), {"Lower/modinfo.xml", "Lower/Nested/MODINFO.XML", "Upper/MODINFO.XML"});
  ASSERT_TRUE(validProviderArtifact(a));
  auto plan = buildProviderPlanAfterIdentity(Context::background(), s.archive(format), a);
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->targets.size(), 2u);
  auto st = extractProviderArchiveWithPlan(Context::background(), s.archive(format), s.stage, plan->targets, a);
  ASSERT_TRUE(st) << st.error().message();
  // Read from the plan because this test is about file names, not folder names. Ordering by root
  // puts Lower at index 0.
  const std::string lower = plan->targets[0].folder, upper = plan->targets[1].folder;
  std::vector<std::string> want = {lower + "/",
                                   lower + "/Config/",
                                   lower + "/Config/items.xml",
                                   lower + "/ModInfo.xml",
                                   lower + "/Nested/",
                                   lower + "/Nested/MODINFO.XML",
                                   upper + "/",
                                   upper + "/ModInfo.xml"};
  // The folder names are not spelled out here, so the expected list is sorted the way `listTree`
  // sorts its result.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listTree(s.stage / "Mods"), want) << "only a root's own manifest is renamed";
  EXPECT_EQ(test::readBinary(s.stage / "Mods" / upper / "ModInfo.xml"), modInfo("Upper"));
}

// Calls the scan directly, so the artifact needs nothing but its format: no approved paths and no
// matching bytes.
TEST(ProviderArchive, MoreThan100000EntriesAreRefused) {
  Stage s;
  {
    test::ZipFileWriter z(s.dir / "many.zip");
    z.add("M/ModInfo.xml", modInfo("M"));
    // Together with the manifest this makes 100001 entries, one above the limit.
    for (int i = 0; i < 100000; ++i) z.add("M/f" + std::to_string(i), "");
    z.finish();
  }
  ClientArtifact a;
  a.archiveFormat = "zip";
  auto zip = scanProviderArchive(Context::background(), s.dir / "many.zip", a);
  ASSERT_FALSE(zip);
  EXPECT_EQ(zip.error().message(), "provider archive contains 100001 entries; limit is 100000");

  // There is no `ModInfo.xml` among these names; the scan only counts and checks entries, it does
  // not compare the inventory. The RAR message gives no exact total, unlike the ZIP one.
  std::vector<RAREntry> entries(100001);
  for (size_t i = 0; i < entries.size(); ++i) entries[i].name = "M/f" + std::to_string(i);
  test::writeBinary(s.dir / "many.rar", test::rar5Archive(entries));
  a.archiveFormat = "rar";
  auto rar = scanProviderArchive(Context::background(), s.dir / "many.rar", a);
  ASSERT_FALSE(rar);
  EXPECT_EQ(rar.error().message(), "provider archive contains more than 100000 entries");
  // Removing one entry leaves exactly 100000, which must be accepted. This archive is RAR4, so the
  // accepting side of the limit is checked on the other RAR format.
  entries.pop_back();
  test::writeBinary(s.dir / "many.rar", test::rar4Archive(entries));
  EXPECT_TRUE(scanProviderArchive(Context::background(), s.dir / "many.rar", a));
}

TEST(ProviderArchive, ExtractionFailuresLeaveTheCauseVisible) {
  Stage s;
  // The same file twice: the second copy finds the first.
  test::ZipBuilder dup;
  dup.file("M/ModInfo.xml", modInfo("M")).file("M/a.txt", "one").file("M/a.txt", "two");
  test::writeBinary(s.dir / "dup.zip", dup.build());
  // `build()` runs once for the file and once for the artifact, so it has to return the same bytes
  // both times.
  ClientArtifact a = test::providerArtifact(dup.build(), "zip", {"M/ModInfo.xml"});
  auto plan = buildProviderPlanAfterIdentity(Context::background(), s.dir / "dup.zip", a);
  // Planning lets a duplicate path through; it is the extraction that refuses to write over an
  // existing file.
  ASSERT_TRUE(plan);
  auto st = extractProviderArchiveWithPlan(Context::background(), s.dir / "dup.zip", s.stage, plan->targets, a);
  ASSERT_FALSE(st);
  EXPECT_TRUE(isExist(st.error())) << st.error().message();

  // An entry that holds more than its directory says.
  test::ZipBuilder lying;
  // The entry holds 1048576 bytes but declares 1000.
  lying.file("M/ModInfo.xml", modInfo("M")).file("M/bomb.bin", std::string(1 << 20, 'z'), {.declaredSize = 1000});
  test::writeBinary(s.dir / "lying.zip", lying.build());
  a = test::providerArtifact(lying.build(), "zip", {"M/ModInfo.xml"});
  plan = buildProviderPlanAfterIdentity(Context::background(), s.dir / "lying.zip", a);
  ASSERT_TRUE(plan);
  // The plan adds up declared sizes, so the mismatch only shows once the entry is actually read.
  EXPECT_EQ(plan->expandedSize, static_cast<int64_t>(modInfo("M").size()) + 1000);
  // Without this reset the folder M from the failed extraction would still be there, and the next
  // run would stop at the folder conflict before it reached the entry under test.
  fs::remove_all(s.stage / "Mods");
  fs::create_directories(s.stage / "Mods");
  st = extractProviderArchiveWithPlan(Context::background(), s.dir / "lying.zip", s.stage, plan->targets, a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "provider entry M/bomb.bin changed size while it was extracted");

  // A root without its ModInfo.xml in the stage (the archive lost it
  // between the plan and the extraction).
  fs::remove_all(s.stage / "Mods");
  fs::create_directories(s.stage / "Mods");
  test::writeBinary(s.dir / "gone.rar", test::rar5Archive({{.name = "M/other.txt", .data = "x"}}));
  // Made by hand, because planning `gone.rar` would already fail on the missing manifest.
  std::vector<ProviderTarget> targets = {{.manifest = {.path = "M/ModInfo.xml"}, .root = "M", .folder = "M"}};
  // The rest of `a` still describes the previous archive. The reader is chosen by this field, so
  // it has to be changed before a RAR file is extracted.
  a.archiveFormat = "rar";
  st = extractProviderArchiveWithPlan(Context::background(), s.dir / "gone.rar", s.stage, targets, a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "provider archive is missing root ModInfo.xml for M");

  // The file is still a readable RAR, which shows that the format is taken from the artifact and
  // not from the content or the extension.
  a.archiveFormat = "tar";
  EXPECT_EQ(
      extractProviderArchiveWithPlan(Context::background(), s.dir / "gone.rar", s.stage, targets, a).error().message(),
      "unsupported provider archive format");
}

// A cancelled extraction returns the context's error: before the first
// entry nothing is written (not even the mod folders), and inside a large
// entry it stops within a few MiB instead of writing the rest.
TEST(ProviderArchive, ACancellationStopsTheExtraction) {
  Stage s;
  // 64 MiB, large enough for the cancellation to arrive while the entry is still being written.
  // Zero bytes compress well, so the archive itself stays small.
  constexpr int64_t kEntry = 64 << 20;
  test::ZipBuilder zip;
  zip.file("Big/ModInfo.xml", modInfo("Big")).file("Big/huge.bin", std::string(kEntry, '\0'), {.deflate = true});
  const std::string bytes = zip.build();
  test::writeBinary(s.archive("zip"), bytes);
  const ClientArtifact a = test::providerArtifact(bytes, "zip", {"Big/ModInfo.xml"});
  auto plan = buildProviderPlanAfterIdentity(Context::background(), s.archive("zip"), a);
  ASSERT_TRUE(plan) << plan.error().message();

  const Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  auto st = extractProviderArchiveWithPlan(cancelled, s.archive("zip"), s.stage, plan->targets, a);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errCanceled())) << st.error().message();
  EXPECT_TRUE(listTree(s.stage / "Mods").empty());

  // Cancelled as soon as the large file appears.
  const fs::path huge = s.stage / "Mods" / plan->targets[0].folder / "huge.bin";
  const Context ctx = Context::background().withCancel();
  // Waits for the file to appear and then cancels. The stop token is the second way out: if the
  // extraction fails before creating the file, the loop would otherwise never end and `join` would
  // hang. The `error_code` overload keeps a file system error from throwing inside the thread,
  // which would terminate the process.
  std::jthread canceller([&](std::stop_token stop) {
    std::error_code ec;
    while (!stop.stop_requested() && !fs::exists(huge, ec)) std::this_thread::yield();
    ctx.cancel();
  });
  st = extractProviderArchiveWithPlan(ctx, s.archive("zip"), s.stage, plan->targets, a);
  canceller.request_stop();
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errCanceled())) << st.error().message();
  // Measures the partial file left on disk. A size of exactly 64 MiB would mean the whole entry
  // was written in spite of the cancellation.
  EXPECT_LT(static_cast<int64_t>(fs::file_size(huge)), kEntry);
}

// Calls the entry writer directly with a small in-memory source, so each rule is tested without an
// archive format in between.
TEST(ProviderArchive, WriteEntryStaysUnderItsRoot) {
  Stage s;
  fs::create_directories(s.stage / "Mods/M");
  const ProviderTarget t{.manifest = {}, .root = "Pack/M", .folder = "M"};
  const auto reader = [](std::string data) {
    // The position `at` lives inside the lambda, which therefore has to be `mutable`. Each call
    // hands out at most `size` bytes of what is left, and once the data is used up it returns 0,
    // which marks the end.
    return [data, at = size_t{0}](char* buf, size_t size) mutable -> Result<size_t> {
      size_t n = std::min(size, data.size() - at);
      std::copy_n(data.data() + at, n, buf);
      at += n;
      return n;
    };
  };
  // The entry path equals the root itself, so no file name remains below the mod folder.
  EXPECT_EQ(writeProviderEntry(Context::background(), reader("x"), 1, s.stage, "Pack/M", t).error().message(),
            "provider entry did not remain under its approved mod root");
  // The root "Pack/M" is replaced by the folder "M", and the missing directory `sub` is created on
  // the way.
  EXPECT_TRUE(writeProviderEntry(Context::background(), reader("abc"), 3, s.stage, "Pack/M/sub/a.txt", t));
  EXPECT_EQ(test::readBinary(s.stage / "Mods/M/sub/a.txt"), "abc");
  // Delivers two bytes where three are declared. Too little data is refused like too much, which
  // the archive with the false size covers.
  EXPECT_EQ(
      writeProviderEntry(Context::background(), reader("ab"), 3, s.stage, "Pack/M/short.txt", t).error().message(),
      "provider entry Pack/M/short.txt changed size while it was extracted");
  // `a.txt` was written above, so a second write must report that it exists and not replace it.
  EXPECT_TRUE(
      isExist(writeProviderEntry(Context::background(), reader("abc"), 3, s.stage, "Pack/M/sub/a.txt", t).error()));

  // An empty root, as a top-level manifest produces, covers every path.
  const ProviderTarget top{.manifest = {}, .root = "", .folder = "M"};
  EXPECT_EQ(providerTargetFor("pack/m/x", {t, top})->folder, "M");
  // "Pack/Mx" begins with the text "Pack/M", but a root only matches up to a path separator, so no
  // target is found and the result is null.
  EXPECT_EQ(providerTargetFor("Pack/Mx/x", {t}), nullptr);
}

// What the header walk reads must agree with what the decoder reads.
TEST(ProviderArchive, RARHeaderWalkMatchesTheDecoder) {
  Stage s;
  // The second name contains a backslash and must come back from the walk unchanged; turning it
  // into a slash is not the walk's task.
  const std::vector<RAREntry> entries = {
      {.name = "Dir", .directory = true},
      {.name = "Dir\\win.txt", .data = "backslashes"},
      {.name = "Grüße/ü.txt", .data = "utf-8 name", .unicodeName = true},
      {.name = "big.bin", .data = std::string(200000, 'b')},
  };
  // Runs the same entries through both RAR formats. The service block must not surface between
  // them, since the loop expects the headers in exactly this order.
  for (const auto& [label, bytes] : {std::pair{"rar4", test::rar4Archive(entries, {.serviceBlock = true})},
                                     std::pair{"rar5", test::rar5Archive(entries, {.serviceBlock = true})}}) {
    SCOPED_TRACE(label);
    test::writeBinary(s.dir / "walk.rar", bytes);
    auto rar = openProviderRAR(s.dir / "walk.rar", true);
    ASSERT_TRUE(rar) << rar.error().message();
    for (const auto& want : entries) {
      auto h = rar->next();
      // `next()` has three outcomes: an error, a header, or success without a header at the end of
      // the archive. The message tells the first from the last.
      ASSERT_TRUE(h && *h) << (h ? "end" : h.error().message());
      EXPECT_EQ((*h)->name, want.name);
      EXPECT_EQ((*h)->directory, want.directory);
      EXPECT_EQ((*h)->size, static_cast<int64_t>(want.data.size()));
      // Called for directories too, which must succeed even though there is nothing to read from
      // them.
      ASSERT_TRUE(rar->openData(**h));
      if (want.directory) continue;
      // Ten spare bytes, so a decoder that delivers more than the header announced shows up as a
      // difference in the comparison below.
      std::string data(want.data.size() + 10, '\0');
      size_t got = 0;
      // A single read may return only part of the data, so reading goes on until it returns 0.
      for (;;) {
        auto n = rar->read(data.data() + got, data.size() - got);
        ASSERT_TRUE(n) << n.error().message();
        if (*n == 0) break;
        got += *n;
      }
      data.resize(got);
      EXPECT_EQ(data, want.data);
    }
    // After the last entry the walk must end normally, which also rules out additional entries.
    auto end = rar->next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    EXPECT_TRUE(rar->close());
  }
}

}  // namespace
}  // namespace cv
