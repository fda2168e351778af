/*
 * Checks how ModInfo.xml files are read, how the Mods folder is listed, and how both end up in the
 * launcher's status record. The tests build on one another in that order: reading a file gives
 * three texts and no error, the scan adds folder names and the managed mark, and the status joins
 * the scan with the saved configuration and the detected game. Files are written into temporary
 * folders, apart from the copied samples that RealFilesReadAsTheirSourcesShow reads. The status
 * tests must save the configuration before they build a status, because the game folder and the
 * active set come from it.
 */
#include "game/local_mods.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/json.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "state/config.h"
#include "support/game_fixture.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"

namespace cv {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as given, which the rows with invalid or foreign encodings need. The
// stream is a temporary, so the file is closed before the function returns and can be read at
// once.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Reuses one file name; opening it for writing empties it, so nothing of the text before remains.
ModInfo readText(const test::TempDir& dir, const std::string& text) {
  fs::path file = dir / "ModInfo.xml";
  writeFile(file, text);
  return readModInfo(file);
}

TEST(ReadModInfo, RealFilesReadAsTheirSourcesShow) {
  struct Case {
    const char* file;
    ModInfo want;
  };
  const Case cases[] = {
      {"7DaysToMod__RemoveAll__a15-modinfo.xml", {"", "", ""}},
      {"7DaysToMod__src_PlayerLogger__v1.xml", {"PlayerLogger", "1", "Justin 'Chromecide' Pradier"}},
      {"DJREMiX6__7-Days-To-Die-Modlet-Example__v1.xml", {"Example Modlet", "1.0", "Dev.Panda.Code"}},
      {"BarfingToaster__Bagelshoes-ChickenCoop__v1-nodecl.xml", {"Chicken Coop", "1.0", "BagelShoes"}},
      {"RobbieW69__7DTD-Mods-A21__v1-spaced-equals.xml", {"RobbieW's Vanilla Mods A20", "1.2", "RobbieW69"}},
      {"Atla55__7D2D-Mods__v1-indented.xml", {"More Vanilla Food", "A19", "Atlas"}},
      {"Donovan522__SMXuiMBM__v1-compat-attr.xml", {"SMXuiMBM", "18.0.1.1", "Donovan, Sirillion"}},
      {"DZDcyj__sdtd-medical-mod__v1-cjk.xml", {"群友医疗模组", "1.1", "Rinsan"}},
      {"ChefofBorks__DaysGoneByeMod__v1-leading-space.xml", {"Days Gone Bye", "0.8.2", "Chef of Borks"}},
      {"DocSpectre__7D2D-War3zukTrashmanCompat__v1-Modinfo.xml", {"zWar3zukTrashmanCompat", "21.1", "DocSpectre"}},
      {"4MoDe__7dtd_increase-stacks__v2.xml", {"Increase_Stacks", "2.0", "Me"}},
      {"AlexPfaltz__PfaltzUI__v2-nodecl.xml", {"PfaltzUI", "1.0.0", "AlexPfaltz"}},
      {"Crumb3D__HS_Lift__v2-skipwithanticheat.xml", {"HSLift", "1.0.19", "Crumb"}},
      {"DeltaTimo__sdtd-smart-time__v2-root-modinfo.xml", {"SmartTime", "21.1.3", "Timo Zuccarello"}},
      {"Castalgo__7D2D-ClearWastelandView__v2-root-modinfo.xml", {"ClearWastelandView", "0.1", "Castalgo"}},
      {"aedenthorn__7D2DMods__CraftFromContainers-v2.xml", {"CraftFromContainers", "1.6.0", "aedenthorn"}},
      {"superguru__7d2d_mod_BeyondStorage2__v2-multiline-attr.xml",
       {"BeyondStorage2", "2.0.2", "aedenthorn, unv_Annihilator, gazorper"}},
      {"JaxTeller718__TheVanillaProject__0_TFP_Harmony-v2.xml", {"TFP_Harmony", "1.1.0.4", "The Fun Pimps LLC"}},
      {"SphereII__SphereII.Mods__0-SCore-v2.xml", {"0-SCore_sphereii", "1.0.15.1402", "sphereii"}},
      {"DonovanMods__donovan-7d2d-modlets__donovan-aio-v2-compat.xml", {"Donovan_AIO", "21.0.5", "Donovan"}},
  };
  // Counts the sample files so that one added without a row in the table fails the test instead of
  // going unchecked.
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(test::dataPath("modinfo"))) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, std::size(cases)) << "every copied file has a row";
  for (const auto& c : cases) {
    // The fields are compared one by one, so a failure shows which of them differs and in which
    // file.
    ModInfo got = readModInfo(test::dataPath(std::string("modinfo/") + c.file));
    EXPECT_EQ(got.name, c.want.name) << c.file;
    EXPECT_EQ(got.version, c.want.version) << c.file;
    EXPECT_EQ(got.author, c.want.author) << c.file;
  }
}

TEST(ReadModInfo, MatchingRules) {
  test::TempDir dir;
  struct Case {
    const char* what;
    std::string xml;
    ModInfo want;
  };
  // Values are trimmed, and a blank one neither counts nor replaces an earlier one. Names match in
  // any letter case and without their prefix. Broken XML ends the reading but keeps what came
  // before: after the bytes C3 28, which are not valid UTF-8, the version and the author stay
  // empty while the name is kept. A declared encoding other than UTF-8 gives three empty texts.
  const Case cases[] = {
      {"attribute name in capitals", R"(<xml><Name VALUE="Loud"/></xml>)", {"Loud", "", ""}},
      {"element names in any case",
       R"(<xml><NAME value="a"/><version value="2"/><AuThOr value="me"/></xml>)",
       {"a", "2", "me"}},
      {"a later element overrides",
       R"(<xml><Name value="first"/><x><Name value="second"/></x></xml>)",
       {"second", "", ""}},
      {"a later empty element does not",
       R"(<xml><Name value="first"/><Name value="  "/><Name/></xml>)",
       {"first", "", ""}},
      {"the first value attribute counts", R"(<xml><Name value=" one " Value="two"/></xml>)", {"one", "", ""}},
      {"prefixed names by local name", R"(<m:xml xmlns:m="urn:m"><m:Name m:value="ns"/></m:xml>)", {"ns", "", ""}},
      {"text content is not a value", "<xml><Name>text</Name><Version value=\"\t3\n\"/></xml>", {"", "3", ""}},
      {"other elements ignored", R"(<xml><DisplayName value="D"/><Description value="x"/></xml>)", {"", "", ""}},
      {"utf-8 byte order mark", "\xEF\xBB\xBF<xml><Name value=\"bom\"/></xml>", {"bom", "", ""}},
      {"entities and character references",
       R"(<xml><Author value="A &amp; B &#x263A;"/></xml>)",
       {"", "", "A & B \u263A"}},
      {"malformed after the name: what came before stays",
       R"(<xml><Name value="kept"/><Version value="1"/></Oops><Author value="x"/></xml>)",
       {"kept", "1", ""}},
      {"unclosed document keeps what was read", R"(<xml><Name value="open"/>)", {"open", "", ""}},
      {"garbage", "this is not xml <<<", {"", "", ""}},
      {"empty file", "", {"", "", ""}},
      {"declared Latin-1: nothing is read",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><xml><Name value=\"caf\xE9\"/></xml>",
       {"", "", ""}},
      {"declared ASCII: nothing is read",
       R"(<?xml version="1.0" encoding="US-ASCII"?><xml><Name value="a"/></xml>)",
       {"", "", ""}},
      {"declared utf-8 in lower case",
       R"(<?xml version="1.0" encoding="utf-8"?><xml><Name value="ok"/></xml>)",
       {"ok", "", ""}},
      {"UTF-16 with its mark: nothing is read",
       std::string("\xFF\xFE<\0x\0m\0l\0>\0<\0N\0a\0m\0e\0 \0v\0a\0l\0u\0e\0=\0\"\0a\0\"\0/\0>\0", 38),
       {"", "", ""}},
      {"invalid UTF-8 stops the reading",
       "<xml><Name value=\"a\"/><Version value=\"\xC3\x28\"/><Author value=\"z\"/>",
       {"a", "", ""}},
  };
  for (const auto& c : cases) {
    ModInfo got = readText(dir, c.xml);
    EXPECT_EQ(got.name, c.want.name) << c.what;
    EXPECT_EQ(got.version, c.want.version) << c.what;
    EXPECT_EQ(got.author, c.want.author) << c.what;
  }
}

TEST(ReadModInfo, HostileFiles) {
  test::TempDir dir;
  // Deep nesting: the reader keeps no stack of its own and finds the value
  // at the bottom.
  {
    constexpr int kDepth = 200000;
    std::string xml;
    // A level takes 7 bytes, 3 to open and 4 to close, so 8 for each level plus 64 for the element
    // in the middle holds the whole text without growing.
    xml.reserve(kDepth * 8 + 64);
    for (int i = 0; i < kDepth; ++i) xml += "<a>";
    xml += R"(<Name value="deep"/>)";
    for (int i = 0; i < kDepth; ++i) xml += "</a>";
    EXPECT_EQ(readText(dir, xml), (ModInfo{"deep", "", ""}));
  }
  // A huge attribute spans many read chunks.
  {
    // 8 MiB, used twice: first in an element that is ignored, then as the name, which must arrive
    // whole. The author after them shows that the reading went on to the end.
    std::string big(8 << 20, 'x');
    std::string xml =
        "<xml><Description value=\"" + big + "\"/><Name value=\"" + big + "\"/><Author value=\"b\"/></xml>";
    ModInfo got = readText(dir, xml);
    EXPECT_EQ(got.name, big);
    EXPECT_EQ(got.author, "b");
  }
  // Nested entity expansion is refused by the parser: reading stops, the
  // name before it stays.
  {
    std::string xml = "<!DOCTYPE xml [<!ENTITY a \"aaaaaaaaaa\">";
    // Each entity repeats the one before ten times. With a at 10 characters, e1 has 100 and e11
    // would have 10 to the power of 12, far more than memory could hold.
    for (int i = 1; i < 12; ++i) {
      std::string prev = "&e" + std::to_string(i - 1) + ";";
      // There is no e0, so the first step refers to a.
      if (i == 1) prev = "&a;";
      xml += "<!ENTITY e" + std::to_string(i) + " \"";
      for (int k = 0; k < 10; ++k) xml += prev;
      xml += "\">";
    }
    xml += "]><xml><Author value=\"before\"/><Name value=\"&e11;\"/></xml>";
    ModInfo got = readText(dir, xml);
    EXPECT_EQ(got.author, "before");
    // Just an upper bound of 1 MiB: what is left of the name after the refusal is not fixed.
    EXPECT_LT(got.name.size(), size_t{1} << 20);
  }
  // An external entity is never loaded.
  {
    writeFile(dir / "secret.txt", "secret");
    // The reference stands in the text of an element because XML does not allow external entities
    // in attribute values.
    std::string xml = "<!DOCTYPE xml [<!ENTITY s SYSTEM \"" + (dir / "secret.txt").string() +
                      "\">]><xml><Name value=\"n\"/><Author>&s;</Author></xml>";
    EXPECT_EQ(readText(dir, xml), (ModInfo{"n", "", ""}));
  }
  // Missing file or a folder in its place: three empty texts.
  EXPECT_EQ(readModInfo(dir / "missing.xml"), ModInfo{});
  fs::create_directories(dir / "folder.xml");
  EXPECT_EQ(readModInfo(dir / "folder.xml"), ModInfo{});
}

// An empty modInfo creates the folder without a ModInfo.xml, which still counts as a mod.
void addMod(const fs::path& mods, const std::string& folder, const std::string& modInfo = "") {
  fs::create_directories(mods / folder);
  if (!modInfo.empty()) writeFile(mods / folder / "ModInfo.xml", modInfo);
}

// The slugs are fixed filler; the tests vary just the folders, which decide what is managed.
ActiveState activeSet(std::vector<std::string> folders) {
  ActiveState a;
  a.tenantSlug = "tenant";
  a.serverSlug = "server";
  for (auto& f : folders) a.folders.push_back(f);
  return a;
}

// Nine entries go in and six come out: the plain file, the link and the folder with a name of 121
// characters are left out.
TEST(ScanLocalMods, ListsFoldersSortedWithTheirDetails) {
  test::TempDir dir;
  fs::path mods = dir / "Mods";
  addMod(mods, "zeta", R"(<xml><Name value="alpha"/><Version value="1"/><Author value="A"/></xml>)");
  addMod(mods, "Beta");
  // Ends in the middle of an attribute, so no name is read and the mod is listed under its folder
  // name.
  addMod(mods, "broken", "<xml><Name value=");
  addMod(mods, "Managed-Mod");
  // Differs from the folder above in letter case alone, which takes a file system that tells the
  // two apart.
  addMod(mods, "managed-mod");
  // One character over the longest accepted folder name; the next folder, with 120, is still
  // listed.
  addMod(mods, std::string(121, 'l'));
  addMod(mods, std::string(120, 'm'));
  writeFile(mods / "notes.txt", "a file is not a mod");
  fs::create_directory_symlink(mods / "Beta", mods / "link");

  // The name absent has no folder on disk. It must not add an entry, since the list comes from the
  // folders and the set just marks them.
  auto list = scanLocalMods(dir.path(), activeSet({"Managed-Mod", "absent"}));
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> folders;
  for (const auto& m : *list) folders.push_back(m.folder);
  ASSERT_EQ(list->size(), 6u);
  // Sorted by displayed name without regard to case, not by folder: zeta is shown as alpha and
  // comes first. With case regarded, Beta would stand before alpha.
  EXPECT_EQ((*list)[0].folder, "zeta");
  EXPECT_EQ((*list)[0].name, "alpha");
  EXPECT_EQ((*list)[0].version, "1");
  EXPECT_EQ((*list)[0].author, "A");
  EXPECT_EQ((*list)[1].folder, "Beta");
  EXPECT_EQ((*list)[1].name, "Beta");
  EXPECT_EQ((*list)[2].folder, "broken");
  EXPECT_EQ((*list)[2].version, "");
  EXPECT_EQ((*list)[5].folder, std::string(120, 'm'));
  for (const auto& m : *list) {
    // The managed mark compares folder names exactly, so managed-mod stays a personal mod beside
    // Managed-Mod.
    EXPECT_EQ(m.managed, m.folder == "Managed-Mod") << m.folder;
  }
  // Equal lower-cased names sit together.
  EXPECT_EQ(toLowerASCII((*list)[3].name), "managed-mod");
  EXPECT_EQ(toLowerASCII((*list)[4].name), "managed-mod");

  // Without an active set nothing is managed.
  auto plain = scanLocalMods(dir.path(), std::nullopt);
  ASSERT_TRUE(plain);
  for (const auto& m : *plain) EXPECT_FALSE(m.managed) << m.folder;
}

TEST(ScanLocalMods, MissingAndUnreadableModsFolder) {
  test::TempDir dir;
  // A game without a Mods folder has no mods, which is a normal result; the error is kept for a
  // Mods that exists but cannot be listed.
  auto none = scanLocalMods(dir.path(), std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  writeFile(dir / "Mods", "a file where the folder should be");
  auto notFolder = scanLocalMods(dir.path(), std::nullopt);
  ASSERT_FALSE(notFolder);
  EXPECT_NE(notFolder.error().message().find("Mods"), std::string::npos) << notFolder.error().message();

  // Root may list a folder whatever its mode is, so the refusal can be tested for other users
  // alone.
  if (geteuid() != 0) {
    fs::remove(dir / "Mods");
    fs::create_directories(dir / "Mods" / "one");
    ::chmod((dir / "Mods").c_str(), 0);
    // Has to run between the two mode changes. The mode is put back before the check so that the
    // folder can be emptied and removed again.
    auto denied = scanLocalMods(dir.path(), std::nullopt);
    ::chmod((dir / "Mods").c_str(), 0755);
    EXPECT_FALSE(denied);
  }
}

// A user whose data folder and game installation live in a temporary folder.
struct StatusUser {
  // Sets both the home and the local data folder below dir and clears the variables that could
  // lead to a real game, so detection depends on the configuration a test saves.
  StatusUser() {
    env.set("HOME", (dir / "home").string());
    env.set("LOCALAPPDATA", (dir / "localappdata").string());
    for (const char* name :
         {"XDG_DATA_HOME", "APPDATA", "USERPROFILE", "ProgramFiles(x86)", "ProgramFiles", "CV_PLAYER_GAME_DIR"}) {
      env.unset(name);
    }
  }
  // The folder that saveConfig writes to and buildLauncherStatus reads from; both must be given
  // this same path.
  fs::path dataDir() const { return dir / "localappdata" / "CindervalePlayer"; }

  test::TempDir dir;
  test::ScopedEnv env;
};

TEST(BuildLauncherStatus, DetectedGameWithManagedAndPersonalMods) {
  StatusUser user;
  // The counts checked below expect one managed and one personal mod, so the prepared installation
  // must bring no mods of its own.
  auto game = test::makeGameInstall(user.dir.path(), user.dir / "home" / ".local" / "share");
  addMod(game.modsDir, "cv-one", R"(<xml><Name value="One"/><Version value="1.0"/></xml>)");
  addMod(game.modsDir, "mine");
  ActiveState active = activeSet({"cv-one"});
  // Must come before the status is built, which takes the game folder and the active set from this
  // file.
  ASSERT_TRUE(saveConfig(user.dataDir(), "", game.gameDir.string(), active));

  // The spaces and both trailing slashes are there to be removed from the address in the record.
  auto st = buildLauncherStatus(user.dataDir(), "  http://127.0.0.1:9//  ");
  ASSERT_TRUE(st) << st.error().message();
  // Written out here, so it has to change together with the launcher's version.
  EXPECT_EQ(st->launcherVersion, "0.3.17");
  EXPECT_EQ(st->apiUrl, "http://127.0.0.1:9");
  EXPECT_EQ(st->configuredGameDir, game.gameDir.string());
  ASSERT_TRUE(st->game);
  EXPECT_EQ(st->gameError, "");
  EXPECT_EQ(st->managedModCount, 1);
  EXPECT_EQ(st->personalModCount, 1);
  ASSERT_EQ(st->mods.size(), 2u);
  // Sorted without regard to case: by plain byte order the capital O of One would come before
  // mine.
  EXPECT_EQ(st->mods[0].name, "mine");
  EXPECT_EQ(st->mods[1].name, "One");
  EXPECT_EQ(st->active, active);

  // Goes through the JSON text to check what a reader of the record gets: the scan time is UTC in
  // whole seconds, and a mod without a version has no such key.
  auto v = json::parseWhole(json::encode(*st));
  ASSERT_TRUE(v);
  auto tp = parseRFC3339((*v)["scannedAtUtc"].get<std::string>());
  EXPECT_TRUE(tp);
  EXPECT_TRUE((*v)["scannedAtUtc"].get<std::string>().ends_with("Z"));
  EXPECT_EQ((*v)["scannedAtUtc"].get<std::string>().find('.'), std::string::npos) << "whole seconds";
  EXPECT_FALSE((*v)["mods"][0].contains("version"));
  EXPECT_EQ((*v)["mods"][1]["version"], "1.0");
}

// The steps share one user and each changes the folders left by the one before, so their order
// matters. Trouble with the game or its mods is told in gameError while the call itself succeeds.
TEST(BuildLauncherStatus, ProblemsInsideTheRecord) {
  StatusUser user;
  // No game: the detection message, no game, an empty list.
  {
    // No configuration has been saved yet, and that is not a failure.
    auto st = buildLauncherStatus(user.dataDir(), "http://x");
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->gameError, "7 Days to Die was not detected. Set its installation folder below to continue");
    EXPECT_FALSE(st->game);
    auto v = json::parseWhole(json::encode(*st));
    ASSERT_TRUE(v);
    // With no game the list is still written as an empty array, whereas game and active are left
    // out altogether.
    EXPECT_TRUE((*v)["mods"].is_array());
    EXPECT_TRUE((*v)["mods"].empty());
    EXPECT_FALSE(v->contains("game"));
    EXPECT_FALSE(v->contains("active"));
    EXPECT_EQ((*v)["managedModCount"], 0);
  }
  // A game without a Mods folder: no error, empty list.
  auto game = test::makeGameInstall(user.dir.path(), user.dir / "home" / ".local" / "share");
  ASSERT_TRUE(saveConfig(user.dataDir(), "", game.gameDir.string(), std::nullopt));
  // Also clears the path for the step after next, which puts a plain file in its place.
  fs::remove_all(game.modsDir);
  {
    auto st = buildLauncherStatus(user.dataDir(), "http://x");
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->game);
    EXPECT_EQ(st->gameError, "");
    EXPECT_TRUE(st->mods.empty());
  }
  // Mods is a file: the game stays, the reason is given.
  writeFile(game.modsDir, "x");
  {
    auto st = buildLauncherStatus(user.dataDir(), "http://x");
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->game);
    // Just the beginning is compared, because the reason that follows comes from the failed
    // reading and may vary.
    EXPECT_TRUE(st->gameError.starts_with("7 Days to Die was found, but its Mods folder could not be read: "))
        << st->gameError;
    EXPECT_TRUE(st->mods.empty());
  }
  // A configuration that cannot be read is the one failure.
  writeFile(user.dataDir() / "config.json", "{not json");
  EXPECT_FALSE(buildLauncherStatus(user.dataDir(), "http://x"));
}

}  // namespace
}  // namespace cv
