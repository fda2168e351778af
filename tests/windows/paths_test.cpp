// Paths the Windows build must carry intact: mod folders with names outside
// the ANSI code page, and trees deeper than 260 characters.
#include <windows.h>

#include <gtest/gtest.h>

#include <set>

#include "activation/fixture.h"
#include "owner/archive_transfer.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/utf8.h"
#include "platform/windows/win.h"
#include "service/package_extract.h"
#include "support/zip_builder.h"

namespace cv::test {
namespace {

// Latin with accents, CJK and a character outside the BMP: none of them
// survives a trip through a Western ANSI code page together.
const std::string kModName = "R\xC3\xBCstung \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x90\x89";
const std::wstring kModNameWide = L"R\u00fcstung \u65e5\u672c \U0001F409";

// The names of a folder's entries as the system reports them.
std::set<std::wstring> systemNames(const fs::path& dir) {
  std::set<std::wstring> out;
  WIN32_FIND_DATAW found{};
  HANDLE h = FindFirstFileW((dir.native() + L"\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") out.insert(name);
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return out;
}

TEST(WindowsPaths, ANonAsciiModFolderIsActivatedRecordedAndRemoved) {
  TempDir tmp;
  ActivationWorld world(tmp.path());
  world.saveConfigWith(std::nullopt);
  world.stageFolder(kFingerprint1, "A");
  world.stageFolder(kFingerprint1, kModName);
  // The stage holds the name in UTF-16, as the system shows it.
  ASSERT_EQ(systemNames(world.stage(kFingerprint1) / "Mods"), (std::set<std::wstring>{L"A", kModNameWide}));

  Config config = world.config();
  ActiveState next = world.state(kFingerprint1, {"A", kModName});
  auto st = switchManagedMods(Context::background(), Mutator(), world.data(), world.game(), config, next);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(systemNames(world.mods()).count(kModNameWide), 1u);
  EXPECT_EQ(snapshotTree(world.mods() / kModNameWide),
            snapshotTree(world.stage(kFingerprint1) / "Mods" / kModNameWide));
  // The ledger and the saved config keep the UTF-8 name.
  auto ledger = readActiveLedger(world.game());
  ASSERT_TRUE(ledger);
  EXPECT_TRUE(activeStateEqual(*ledger, next));
  EXPECT_TRUE(activeStateEqual(world.loadedConfig().active, next));

  st = switchManagedMods(Context::background(), Mutator(), world.data(), world.game(), config, std::nullopt);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(systemNames(world.mods()), std::set<std::wstring>{});
}

TEST(WindowsPaths, APackageWithANonAsciiModFolderExtractsUnderItsOwnName) {
  TempDir tmp;
  PackageSpec recipe;
  recipe.folders = {kModName};
  const fs::path package = tmp / "package.zip";
  writeText(package, packageZip(recipe).build());
  const fs::path root = tmp / "stage";
  auto st = extractPackage(Context::background(), package, root, recipe.canonicalID, recipe.displayName, recipe.sha256);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(systemNames(root / "Mods"), std::set<std::wstring>{kModNameWide});
  EXPECT_EQ(systemNames(root / "Mods" / kModNameWide), (std::set<std::wstring>{L"Config", L"ModInfo.xml"}));
}

// An owner's Nexus archive whose name the ANSI code page cannot hold: the
// transfer finds the cached archive under its UTF-16 name and checks it.
TEST(WindowsPaths, ANonAsciiNexusArchiveNameNamesItsCachedFile) {
  TempDir tmp;
  const std::string zip = ZipBuilder().file("Mods/A/ModInfo.xml", "<xml/>").build();
  owner::NexusArchiveJob job;
  job.dataDir = tmp.path();
  job.origin = "http://127.0.0.1:9";  // the upload after the check finds nobody
  job.projectID = 7;
  job.permit.fileID = 9;
  job.permit.fileName = kModName + ".zip";
  job.permit.sizeBytes = static_cast<int64_t>(zip.size());
  const fs::path dir = owner::nexusArchiveCacheDir(tmp.path(), 7, 9);
  ASSERT_TRUE(platform::makeDirs(dir));
  ASSERT_TRUE(platform::writeFileSynced(dir / (kModNameWide + L".zip"), zip, 0600));

  owner::NexusArchiveStatus status = owner::startingNexusArchiveStatus();
  owner::runNexusArchive(Context::background(), Seams{}, job,
                         [&](const owner::NexusArchiveEvent& e) { owner::applyNexusArchiveEvent(status, e); });
  EXPECT_EQ(status.state, owner::NexusArchiveState::Failed);
  EXPECT_EQ(status.stage, owner::NexusArchiveStage::Uploading) << status.message;
  EXPECT_EQ(systemNames(dir), std::set<std::wstring>{kModNameWide + L".zip"});
}

TEST(WindowsPaths, LongPathsGetTheExtendedPrefix) {
  const std::wstring deep = L"C:\\games\\" + std::wstring(300, L'x');
  struct Case {
    std::wstring in, out;
  } cases[] = {
      {L"C:\\short\\path", L"C:\\short\\path"},  // short paths are handed over unchanged
      {deep, L"\\\\?\\" + deep},
      {L"C:/games/./sub/../" + std::wstring(300, L'x'), L"\\\\?\\" + deep},  // cleaned first
      {L"\\\\host\\share\\" + std::wstring(300, L'y'), L"\\\\?\\UNC\\host\\share\\" + std::wstring(300, L'y')},
      {L"\\\\?\\" + deep, L"\\\\?\\" + deep},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::win::systemPath(fs::path(c.in)), c.out);
}

// A mod whose files lie deeper than 260 characters below the drive: the
// switch copies it into the game folder and removes it again.
TEST(WindowsPaths, TheSwitchCopiesAndRemovesTreesDeeperThanMaxPath) {
  TempDir tmp;
  ActivationWorld world(tmp.path());
  world.saveConfigWith(std::nullopt);
  world.stageFolder(kFingerprint1, "Deep");
  fs::path rel = fs::path("Textures");
  while ((world.mods() / "Deep" / rel).native().size() < 300) rel /= std::wstring(40, L'd');
  const fs::path staged = world.stage(kFingerprint1) / "Mods" / "Deep" / rel;
  ASSERT_TRUE(platform::makeDirs(staged));
  ASSERT_TRUE(platform::writeFileSynced(staged / "texture.dds", "pixels", 0644));

  Config config = world.config();
  auto st = switchManagedMods(Context::background(), Mutator(), world.data(), world.game(), config,
                              world.state(kFingerprint1, {"Deep"}));
  ASSERT_TRUE(st) << st.error().message();
  const fs::path copied = world.mods() / "Deep" / rel / "texture.dds";
  ASSERT_GT(copied.native().size(), static_cast<size_t>(MAX_PATH));
  auto text = platform::readFile(copied);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "pixels");

  st = switchManagedMods(Context::background(), Mutator(), world.data(), world.game(), config, std::nullopt);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(platform::entryType(world.mods() / "Deep").value(), fs::file_type::not_found);
}

}  // namespace
}  // namespace cv::test
