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

TEST(CleanFolderPath, NormalisesLexically) {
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
      {R"(C:\Steam)", R"(C:\Steam)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanFolderPath(in), want) << in;
  EXPECT_EQ(joinFolderPath("/root/", {"steamapps", "common", "7 Days To Die"}), "/root/steamapps/common/7 Days To Die");
}

TEST(ExpandWindowsEnvironment, ReplacesDefinedReferencesOnly) {
  test::ScopedEnv env;
  env.set("ProgramFiles(x86)", "/opt/pf86");
  env.set("CV_TEST_EMPTY", "");
  env.set("CV_TEST_NESTED", "%ProgramFiles(x86)%");
  env.unset("CV_TEST_UNDEFINED");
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
  Strings in = {"\"  /games/Steam \"", "/games/Steam/", "\"\"/games//Steam\"", ".", "", "\"\"", "  ",
                "/x/../games/Steam",   "/other/Steam",  "/Games/Steam"};
  // Letter case makes a different folder on this file system.
  EXPECT_EQ(uniqueSteamRoots(in), (Strings{"/games/Steam", "/other/Steam", "/Games/Steam"}));
}

TEST(SteamRegistryRoots, ReadsTheFourValuesInOrderThroughTheReader) {
  struct Call {
    RegistryHive hive;
    std::string subkey, name;
  };
  std::vector<Call> calls;
  std::map<std::string, std::string> values = {
      {"SteamPath", "\"/home/p/Steam\""},
      {"SteamExe", R"(/home/p/Steam/steam.sh)"},
      {R"(SOFTWARE\WOW6432Node\Valve\Steam)", R"(/opt/%CV_TEST_PF%/Steam)"},
      {R"(SOFTWARE\Valve\Steam)", "/home/p/Steam/"},
  };
  test::ScopedEnv env;
  env.set("CV_TEST_PF", "pf86");
  auto reader = [&](RegistryHive hive, std::string_view subkey, std::string_view name) -> std::optional<std::string> {
    calls.push_back({hive, std::string(subkey), std::string(name)});
    std::string key = name == "InstallPath" ? std::string(subkey) : std::string(name);
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    // An expandable value comes back expanded from the real reader.
    return expandWindowsEnvironment(it->second);
  };
  EXPECT_EQ(steamRegistryRoots(reader), (Strings{"/home/p/Steam", "/opt/pf86/Steam"}));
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
  values = {{"SteamExe", R"(/srv\steam\steam.exe)"}, {R"(SOFTWARE\Valve\Steam)", "/%CV_TEST_UNDEFINED%/Steam"}};
  env.unset("CV_TEST_UNDEFINED");
  EXPECT_EQ(steamRegistryRoots(reader), (Strings{R"(/srv\steam)", "/%CV_TEST_UNDEFINED%/Steam"}));
  values = {};
  EXPECT_TRUE(steamRegistryRoots(reader).empty());
}

TEST(SteamRegistryRoots, ThisSystemHasNoRegistry) {
  EXPECT_FALSE(readSteamRegistryString(RegistryHive::currentUser, R"(Software\Valve\Steam)", "SteamPath"));
  EXPECT_TRUE(steamRegistryRoots(readSteamRegistryString).empty());
}

TEST(SystemSteamRoots, EnvironmentRootsThenTheLinuxRoots) {
  test::ScopedEnv env;
  env.set("HOME", "/home/p");
  env.set("ProgramFiles(x86)", "/pf86");
  env.set("ProgramFiles", "/pf86");  // the same root twice is kept once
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
  ASSERT_EQ(roots.size(), 7u);
  EXPECT_EQ(roots[0], "/home/p/.steam/steam");
  EXPECT_EQ(roots[2], "/data/Steam");
}

TEST(SteamLibraryPaths, ReadsTheCurrentLayoutOfRealFiles) {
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
    fs::copy_file(test::dataPath("steam/" + file), root / "steamapps" / "libraryfolders.vdf");
    EXPECT_EQ(steamLibraryPaths(root.path().string()), want) << file;
  }
  test::TempDir empty;
  EXPECT_TRUE(steamLibraryPaths(empty.path().string()).empty());
}

TEST(SteamLibraryPaths, KeyCaseSpacingAndValues) {
  test::TempDir root;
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
  EXPECT_EQ(steamBuildID(game.string()), "");
  fs::copy_file(test::dataPath("steam/appmanifest_251570__perXautomatik__win-dotfiles.acf"),
                lib / "steamapps" / "appmanifest_251570.acf");
  EXPECT_EQ(steamBuildID(game.string()), "9269705");
  EXPECT_EQ(steamBuildID(game.string() + "/"), "9269705");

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
