/*
 * Checks how Steam's folders are found and what is read from them: path cleaning, %NAME%
 * references, the list of possible roots, the library paths and the game's build number. The root
 * lists are fed from environment variables set by each test and from a reader function that stands
 * in for the registry. The file tests lay out a steamapps folder in a temporary directory and read
 * it back. Paths are compared as text, so several tests have one half for Windows and one for
 * other systems.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "game/detect.h"
#include "support/scoped_env.h"
#include "support/sandbox.h"

namespace cv {
namespace {

namespace fs = std::filesystem;
using platform::RegistryHive;
using Strings = std::vector<std::string>;

// The cases below are written with "/"; on Windows the cleaned paths come
// back with "\\", the platform's separator.
std::string native(std::string path) {
#ifdef _WIN32
  for (char& c : path) c = c == '/' ? '\\' : c;
#endif
  return path;
}

TEST(CleanFolderPath, NormalisesLexically) {
  // Cleaning works on the text alone. A ".." takes away the name before it and is dropped at the
  // root, but it stays at the front of a relative path with nothing left to remove: in a/../../b
  // the first ".." cancels a and the second remains, giving ../b. An empty path becomes ".".
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b/", "/a/b"},
      {"/a//b/./c", "/a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"a/../../b", "../b"},
      {"", "."},
      {"./", "."},
      {"/", "/"},
      {"/a/7 Days To Die///", "/a/7 Days To Die"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanFolderPath(in), native(want)) << in;
  // The root's closing slash must not double the separator in front of the first part.
  EXPECT_EQ(joinFolderPath("/root/", {"steamapps", "common", "7 Days To Die"}),
            native("/root/steamapps/common/7 Days To Die"));
#ifdef _WIN32
  // Both slashes separate; a drive or a share stays in front.
  const std::pair<std::string, std::string> windows[] = {
      {R"(C:\Steam)", R"(C:\Steam)"},
      {R"(C:/Games//Steam/)", R"(C:\Games\Steam)"},
      {R"(C:\..\Steam)", R"(C:\Steam)"},
      {R"(C:Steam\..\..\x)", R"(C:..\x)"},
      {R"(\\host\share\a\..\..\b)", R"(\\host\share\b)"},
      {R"(//host/share/Steam/)", R"(\\host\share\Steam)"},
      {R"(\\host\share)", R"(\\host\share)"},
  };
  for (const auto& [in, want] : windows) EXPECT_EQ(cleanFolderPath(in), want) << in;
  EXPECT_EQ(joinFolderPath(R"(D:\)", {"SteamLibrary", "steamapps"}), R"(D:\SteamLibrary\steamapps)");
#else
  // A backslash is part of a name here.
  EXPECT_EQ(cleanFolderPath(R"(C:\Steam)"), R"(C:\Steam)");
#endif
}

TEST(ExpandWindowsEnvironment, ReplacesDefinedReferencesOnly) {
  test::ScopedEnv env;
  // The parentheses are part of the name, so a reference has to be read up to its closing percent
  // sign.
  env.set("ProgramFiles(x86)", "/opt/pf86");
  env.set("CV_TEST_EMPTY", "");
  env.set("CV_TEST_NESTED", "%ProgramFiles(x86)%");
  // Unset by hand, so that a value from the surrounding environment cannot define it.
  env.unset("CV_TEST_UNDEFINED");
  // A variable that is set but empty counts as defined and vanishes, while an undefined one keeps
  // its percent signs. A single percent sign and an empty pair also stay as written.
  const std::pair<std::string, std::string> cases[] = {
      {R"(%ProgramFiles(x86)%\Steam)", R"(/opt/pf86\Steam)"},
      {R"(%CV_TEST_UNDEFINED%\Steam)", R"(%CV_TEST_UNDEFINED%\Steam)"},
      {"a%CV_TEST_EMPTY%b", "ab"},
      {"%CV_TEST_NESTED%", "%ProgramFiles(x86)%"},  // no recursive expansion
      {"%ProgramFiles(x86)%%ProgramFiles(x86)%", "/opt/pf86/opt/pf86"},
      {"100% sure", "100% sure"},
      {"%%", "%%"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(expandWindowsEnvironment(in), want) << in;
}

TEST(UniqueSteamRoots, UnquotesTrimsCleansAndDropsDuplicates) {
#ifdef _WIN32
  // The last entry is the first folder in other letter case. It is dropped, and the spelling that
  // came first is the one returned.
  Strings in = {"\"  C:\\Games\\Steam \"", "C:/Games/Steam/",   "\"\"C:\\Games\\\\Steam\"", ".", "", "\"\"", "  ",
                R"(C:\x\..\Games\Steam)",  R"(D:\Other\Steam)", R"(c:\games\STEAM)"};
  // Letter case does not make another folder on Windows.
  EXPECT_EQ(uniqueSteamRoots(in), (Strings{R"(C:\Games\Steam)", R"(D:\Other\Steam)"}));
#else
  // The first three entries are one folder: the quotes go first, even unpaired ones, then the
  // blanks inside them, then the path is cleaned. The one through /x/.. becomes a duplicate only
  // after cleaning. Entries that come down to "." or to nothing are dropped, and the rest keep
  // their order.
  Strings in = {"\"  /games/Steam \"", "/games/Steam/", "\"\"/games//Steam\"", ".", "", "\"\"", "  ",
                "/x/../games/Steam",   "/other/Steam",  "/Games/Steam"};
  // Letter case makes a different folder on this file system.
  EXPECT_EQ(uniqueSteamRoots(in), (Strings{"/games/Steam", "/other/Steam", "/Games/Steam"}));
#endif
}

TEST(SteamRegistryRoots, ReadsTheFourValuesInOrderThroughTheReader) {
  struct Call {
    RegistryHive hive;
    std::string subkey, name;
  };
  // Every read is logged, so the test can check which values were asked for, and in which order,
  // besides the roots that came out.
  std::vector<Call> calls;
#ifdef _WIN32
  // Steam writes SteamPath in lower case with forward slashes.
  std::map<std::string, std::string> values = {
      {"SteamPath", "\"c:/program files (x86)/steam\""},
      {"SteamExe", R"(c:/program files (x86)/steam/steam.exe)"},
      {R"(SOFTWARE\WOW6432Node\Valve\Steam)", R"(%CV_TEST_PF%\Steam)"},
      {R"(SOFTWARE\Valve\Steam)", R"(C:\Program Files (x86)\Steam\)"},
  };
  // The four values make two roots. SteamExe without its file name is the SteamPath folder again,
  // and the last value differs from it only in letter case and the closing backslash.
  const Strings expected{R"(c:\program files (x86)\steam)", R"(D:\pf86\Steam)"};
  const std::string pf = R"(D:\pf86)";
#else
  std::map<std::string, std::string> values = {
      {"SteamPath", "\"/home/p/Steam\""},
      {"SteamExe", R"(/home/p/Steam/steam.sh)"},
      {R"(SOFTWARE\WOW6432Node\Valve\Steam)", R"(/opt/%CV_TEST_PF%/Steam)"},
      {R"(SOFTWARE\Valve\Steam)", "/home/p/Steam/"},
  };
  // SteamPath loses its quotes, SteamExe its file name and the last value its closing slash, so
  // all three give /home/p/Steam. Only the WOW6432Node value adds a second root.
  const Strings expected{"/home/p/Steam", "/opt/pf86/Steam"};
  const std::string pf = "pf86";
#endif
  test::ScopedEnv env;
  env.set("CV_TEST_PF", pf);
  auto reader = [&](RegistryHive hive, std::string_view subkey, std::string_view name) -> std::optional<std::string> {
    calls.push_back({hive, std::string(subkey), std::string(name)});
    // The two InstallPath values share one name, so the map holds them by subkey and the others by
    // name.
    std::string key = name == "InstallPath" ? std::string(subkey) : std::string(name);
    auto it = values.find(key);
    // A value that is missing adds no root and does not stop the reads after it, as the shorter
    // maps below show.
    if (it == values.end()) return std::nullopt;
    // An expandable value comes back expanded from the real reader.
    return expandWindowsEnvironment(it->second);
  };
  EXPECT_EQ(steamRegistryRoots(reader), expected);
  // Stops the test here on a wrong count, since the checks below index the vector up to 3. All
  // four values are read even though the first already gave a root.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].hive, RegistryHive::currentUser);
  EXPECT_EQ(calls[0].subkey, R"(Software\Valve\Steam)");
  EXPECT_EQ(calls[0].name, "SteamPath");
  EXPECT_EQ(calls[1].name, "SteamExe");
  EXPECT_EQ(calls[2].hive, RegistryHive::localMachine);
  EXPECT_EQ(calls[2].subkey, R"(SOFTWARE\WOW6432Node\Valve\Steam)");
  EXPECT_EQ(calls[3].subkey, R"(SOFTWARE\Valve\Steam)");
  EXPECT_EQ(calls[3].name, "InstallPath");

  // An executable named with backslashes: its folder part; an undefined
  // reference stays as written.
  env.unset("CV_TEST_UNDEFINED");
#ifdef _WIN32
  // The reader holds the map by reference, so it serves the new values without being made again.
  values = {{"SteamExe", R"(D:\srv\steam\steam.exe)"}, {R"(SOFTWARE\Valve\Steam)", R"(D:\%CV_TEST_UNDEFINED%\Steam)"}};
  EXPECT_EQ(steamRegistryRoots(reader), (Strings{R"(D:\srv\steam)", R"(D:\%CV_TEST_UNDEFINED%\Steam)"}));
#else
  // The file name is cut off at the last backslash, although a backslash is otherwise an ordinary
  // character on this system: /srv\steam\steam.exe gives /srv\steam.
  values = {{"SteamExe", R"(/srv\steam\steam.exe)"}, {R"(SOFTWARE\Valve\Steam)", "/%CV_TEST_UNDEFINED%/Steam"}};
  EXPECT_EQ(steamRegistryRoots(reader), (Strings{R"(/srv\steam)", "/%CV_TEST_UNDEFINED%/Steam"}));
#endif
  values = {};
  EXPECT_TRUE(steamRegistryRoots(reader).empty());
}

#ifdef _WIN32
// The registry itself is read in the platform tests and, through Wine's
// registry, by the connect test.
TEST(SystemSteamRoots, EnvironmentRootsThenTheFixedRootsThenTheRegistry) {
  test::ScopedEnv env;
  env.set("ProgramFiles(x86)", R"(D:\pf86)");
  env.set("ProgramFiles", R"(d:\PF86\)");  // the same folder twice is kept once
  const Strings fixed{R"(C:\Program Files (x86)\Steam)", R"(C:\Program Files\Steam)", R"(C:\Steam)"};
  // Registry roots follow; this machine's own Steam may add some.
  auto roots = systemSteamRoots();
  // One root from the environment, as both variables name the same folder, and the three fixed
  // ones.
  ASSERT_GE(roots.size(), 4u);
  EXPECT_EQ(roots[0], R"(D:\pf86\Steam)");
  EXPECT_EQ(Strings(roots.begin() + 1, roots.begin() + 4), fixed);

  env.unset("ProgramFiles(x86)");
  // A variable holding only blanks adds no root, so the fixed ones move to the front.
  env.set("ProgramFiles", "  ");
  roots = systemSteamRoots();
  ASSERT_GE(roots.size(), 3u);
  EXPECT_EQ(Strings(roots.begin(), roots.begin() + 3), fixed);
  // A variable naming a fixed root: the folder is searched once, first.
  env.set("ProgramFiles", R"(c:\program files)");
  roots = systemSteamRoots();
  ASSERT_GE(roots.size(), 3u);
  // The variable's folder equals the second fixed root but for letter case. It takes the front
  // place in its own spelling, and the fixed entry is not repeated, which leaves three.
  EXPECT_EQ(Strings(roots.begin(), roots.begin() + 3),
            (Strings{R"(c:\program files\Steam)", R"(C:\Program Files (x86)\Steam)", R"(C:\Steam)"}));
}
#else
TEST(SteamRegistryRoots, ThisSystemHasNoRegistry) {
  EXPECT_FALSE(readSteamRegistryString(RegistryHive::currentUser, R"(Software\Valve\Steam)", "SteamPath"));
  // The real reader fits in where the tests pass a lambda, and without a registry it yields an
  // empty list and no error.
  EXPECT_TRUE(steamRegistryRoots(readSteamRegistryString).empty());
}

TEST(SystemSteamRoots, EnvironmentRootsThenTheLinuxRoots) {
  test::ScopedEnv env;
  env.set("HOME", "/home/p");
  env.set("ProgramFiles(x86)", "/pf86");
  env.set("ProgramFiles", "/pf86");  // the same root twice is kept once
  // Without this variable the data folder falls back to .local/share under HOME.
  env.unset("XDG_DATA_HOME");
  EXPECT_EQ(systemSteamRoots(), (Strings{
                                    "/pf86/Steam",
                                    "/home/p/.steam/steam",
                                    "/home/p/.steam/root",
                                    "/home/p/.local/share/Steam",
                                    "/home/p/.steam/debian-installation",
                                    "/home/p/.var/app/com.valvesoftware.Steam/data/Steam",
                                    "/home/p/.var/app/com.valvesoftware.Steam/.local/share/Steam",
                                    "/home/p/snap/steam/common/.local/share/Steam",
                                }));
  env.unset("ProgramFiles(x86)");
  env.set("ProgramFiles", "  ");
  env.set("XDG_DATA_HOME", "/data/");
  auto roots = systemSteamRoots();
  // Eight roots before, less the one from the ProgramFiles variables. /data/Steam does not come on
  // top: it takes the place of .local/share/Steam, now at index 2, and its closing slash is
  // cleaned away.
  ASSERT_EQ(roots.size(), 7u);
  EXPECT_EQ(roots[0], "/home/p/.steam/steam");
  EXPECT_EQ(roots[2], "/data/Steam");
}
#endif

TEST(SteamLibraryPaths, ReadsTheCurrentLayoutOfRealFiles) {
  // The expected paths do not go through native(): a path read from the file keeps its own slashes
  // on whatever system the test runs.
  const std::pair<std::string, Strings> cases[] = {
      {"libraryfolders__perXautomatik__win-dotfiles__new-win-5libs-has-251570.vdf",
       {R"(C:\Steam)", R"(H:\SteamLibrary)", R"(Z:\SteamLibrary)", R"(D:\SteamLibrary)", R"(K:\SteamLibrary)"}},
      {"libraryfolders__KyuGG__steam-fake-launch__new-win-3libs.vdf",
       {R"(C:\Games\Steam)", R"(D:\SteamLibrary)", R"(F:\SteamLibrary)"}},
      {"libraryfolders__ejaz-karim__disable-steam-cloud-and-auto-update__new-win-empty-apps.vdf",
       {R"(C:\Program Files (x86)\Steam)", R"(D:\SteamLibrary)"}},
      {"libraryfolders__jvmiert__config__new-win-steamcmd.vdf", {R"(C:\Users\Jeroen\Desktop\steamcmd)"}},
      {"libraryfolders__rbits0__Python-Game-Launcher__new-linux.vdf", {"/home/riley/.steam/steam"}},
      {"libraryfolders__Twig6943__BhModloaderLinux__new-wine-path-only.vdf", {R"(Z:\home\twig\.steam\steam)"}},
      // The old layout maps numbers straight to paths: no folders.
      {"libraryfolders__vaido-world__7daystodie-live-server__old-no-libs.vdf", {}},
      {"libraryfolders__l3laze__Steam-Dummy__old-mac-1lib.vdf", {}},
      {"libraryfolders__cciamlazy__GameDiskManager__old-win-3libs.vdf", {}},
  };
  for (const auto& [file, want] : cases) {
    test::TempDir root;
    fs::create_directories(root / "steamapps");
    // Each sample has to take the fixed name libraryfolders.vdf, the one that is looked for below
    // the root.
    fs::copy_file(test::dataPath("steam/" + file), root / "steamapps" / "libraryfolders.vdf");
    EXPECT_EQ(steamLibraryPaths(root.path().string()), want) << file;
  }
  test::TempDir empty;
  // A root without the file gives an empty list and no error.
  EXPECT_TRUE(steamLibraryPaths(empty.path().string()).empty());
}

TEST(SteamLibraryPaths, KeyCaseSpacingAndValues) {
  test::TempDir root;
  // Mixes line ends, letter case and layout. The key PATH counts in capitals and its value loses
  // the outer blanks. The path behind "1" { is passed over, because the key has to be the first
  // thing on its line, and a blank value is dropped. The file holds four backslashes in /a\\\\b,
  // which unescape to two.
  test::writeText(root / "steamapps" / "libraryfolders.vdf",
                  "\"libraryfolders\"\r\n{\r\n\t\"0\"\r\n\t{\r\n\t\t\"PATH\"\t\"  /mnt/games  \"\r\n"
                  "\t\t\"label\"\t\"\"\r\n\t}\r\n\t\"1\" { \"path\" \"/mnt/x\" }\n"
                  "  \"path\"   \"/a\\\\\\\\b\"\n\"path\" \"   \"\n");
  EXPECT_EQ(steamLibraryPaths(root.path().string()), (Strings{"/mnt/games", R"(/a\\b)"}));
}

TEST(SteamBuildID, ReadsTheManifestTwoFoldersUp) {
  test::TempDir lib;
  fs::path game = lib / "steamapps" / "common" / "7 Days To Die";
  fs::create_directories(game);
  // Without a manifest the build number is empty, which is not an error.
  EXPECT_EQ(steamBuildID(game.string()), "");
  fs::copy_file(test::dataPath("steam/appmanifest_251570__perXautomatik__win-dotfiles.acf"),
                lib / "steamapps" / "appmanifest_251570.acf");
  EXPECT_EQ(steamBuildID(game.string()), "9269705");
  // A closing slash must not count as a level of its own, or two folders up would end in common
  // and not in steamapps.
  EXPECT_EQ(steamBuildID(game.string() + "/"), "9269705");

  // The key matches in any letter case, its value is trimmed, and the first of two wins. The last
  // case has no AppState block at all, so nesting is not looked at.
  const std::pair<std::string, std::string> cases[] = {
      {"\"AppState\"\n{\n\t\t\"BUILDID\"\t\t\"  12345 \"\n}\n", "12345"},
      {"\"AppState\"\n{\n\t\"appid\"\t\"251570\"\n}\n", ""},
      {"\"AppState\" { \"buildid\" \"1\" }\n", ""},  // not at the start of a line
      {"\"buildid\" \"7\"\n\"buildid\" \"8\"\n", "7"},
  };
  for (const auto& [text, want] : cases) {
    test::writeText(lib / "steamapps" / "appmanifest_251570.acf", text);
    EXPECT_EQ(steamBuildID(game.string()), want) << text;
  }
}

}  // namespace
}  // namespace cv
