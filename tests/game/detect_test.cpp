/*
 * Checks how an installed game is found and how its version is read from log files, against real
 * files in temporary folders. A FakeUser points HOME into such a folder and clears the other
 * variables, so a test sees just the installs, logs and settings it creates itself. Most tests are
 * tables: a row's function lays out files and variables, then the shared loop runs the detection
 * and compares the record or version. Variables have to be set before the call under test, and the
 * FakeUser has to outlive it, since its folder holds the files being searched.
 */
#include "game/detect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "core/json.h"
#include "support/scoped_env.h"
#include "support/sandbox.h"

namespace cv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Compared as a whole with the error message, so a change of wording in the detection breaks
// NothingFoundIsTheOneError. The same sentence is written out again in local_mods_test.cpp.
constexpr const char* kNotDetected = "7 Days to Die was not detected. Set its installation folder below to continue";

// A user whose per-user folders all lie in a temporary folder.
struct FakeUser {
  // Clears the variables that could lead the search to a real installation or real logs on the
  // machine running the tests. A test that needs one of them sets it afterwards through env.
  FakeUser() {
    env.set("HOME", home().string());
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "APPDATA", "USERPROFILE", "ProgramFiles(x86)",
                             "ProgramFiles", "CV_PLAYER_GAME_DIR"}) {
      env.unset(name);
    }
  }

  // Just a path: the folder does not exist until a test writes something below it.
  fs::path home() const { return dir / "home"; }
  fs::path steamRoot() const { return home() / ".steam" / "steam"; }

  // Declared before env, so the folder already exists when the constructor body builds HOME from
  // it, and it is destroyed after env.
  test::TempDir dir;
  test::ScopedEnv env;
};

fs::path gameIn(const fs::path& library) { return library / "steamapps" / "common" / "7 Days To Die"; }

// Any regular file with the right name passes for the game here. Callers do not create the folder
// first and leave that to writeText.
void installGame(const fs::path& folder, const std::string& exe = "7DaysToDie.exe") {
  test::writeText(folder / exe, "binary");
}

// The time is set after the text, because writing would stamp the file with the current time
// again.
void writeLog(const fs::path& file, const std::string& text, fs::file_time_type at) {
  test::writeText(file, text);
  fs::last_write_time(file, at);
}

class DetectTest : public ::testing::Test {
 protected:
  // Must stay above the two references below, which bind to its members while the fixture is being
  // constructed.
  FakeUser user;
  const test::TempDir& dir = user.dir;
  test::ScopedEnv& env = user.env;
};

// Pins the order of the sources: saved folder, then CV_PLAYER_GAME_DIR, then the Steam libraries.
// A source without the game is passed over without an error.
TEST_F(DetectTest, CandidateOrderAndSources) {
  struct Case {
    const char* name;
    // Prepares the folders and returns the saved folder.
    std::function<std::string(FakeUser&)> setup;
    std::string wantPath;  // relative to the temporary folder
    std::string wantSource;
    // The default lets rows for the Windows build leave this out; rows that expect the native
    // build name it.
    std::string wantExe = "7DaysToDie.exe";
  };
  const Case cases[] = {
      {"saved folder, with dot elements and a trailing separator",
       [](FakeUser& t) {
         installGame(t.dir / "saved");
         // The folder x is never created, so the path has to be shortened as text: the file system
         // could not resolve x/.. here. The last empty element adds the trailing separator.
         return (t.dir / "x" / ".." / "saved" / "").string();
       },
       "saved", "saved preference"},
      {"saved folder without the game falls through to the variable",
       [](FakeUser& t) {
         fs::create_directories(t.dir / "empty");
         installGame(t.dir / "env");
         // A second install in the Steam library shows that the variable is asked before it.
         installGame(gameIn(t.steamRoot()));
         // The spaces around the path must be trimmed, or no such folder would be found.
         t.env.set("CV_PLAYER_GAME_DIR", "  " + (t.dir / "env").string() + "  ");
         return (t.dir / "empty").string();
       },
       "env", "CV_PLAYER_GAME_DIR"},
      {"blank saved folder and blank variable add nothing",
       [](FakeUser& t) {
         installGame(gameIn(t.steamRoot()));
         t.env.set("CV_PLAYER_GAME_DIR", " \t ");
         return std::string("   ");
       },
       "home/.steam/steam/steamapps/common/7 Days To Die", "Steam library"},
      {"a saved Steam folder with extra separators is tried once, as the saved folder",
       [](FakeUser& t) {
         installGame(gameIn(t.steamRoot()));
         // This folder is a candidate twice, as the saved one and as part of the Steam library.
         // The expected source shows that the first mention wins, with the two slashes removed
         // from the path.
         return gameIn(t.steamRoot()).string() + "//";
       },
       "home/.steam/steam/steamapps/common/7 Days To Die", "saved preference"},
      {"a saved folder in other letter case is another folder here",
       [](FakeUser& t) {
         installGame(gameIn(t.steamRoot()));
         // On a file system that tells letter case apart this folder does not exist, so the saved
         // path fails and the Steam library supplies the game.
         return (t.steamRoot() / "steamapps" / "common" / "7 DAYS TO DIE").string();
       },
       "home/.steam/steam/steamapps/common/7 Days To Die", "Steam library"},
      {"a directory named like the executable does not count",
       [](FakeUser& t) {
         fs::create_directories(t.dir / "fake" / "7DaysToDie.exe");
         fs::create_directories(t.dir / "fake" / "7DaysToDie.x86_64");
         // The native name is a directory here as well, beside a real 7DaysToDie.exe. It must
         // neither count as the native build nor hide the Windows one.
         fs::create_directories(t.dir / "env" / "7DaysToDie.x86_64");
         installGame(t.dir / "env");
         t.env.set("CV_PLAYER_GAME_DIR", (t.dir / "env").string());
         return (t.dir / "fake").string();
       },
       "env", "CV_PLAYER_GAME_DIR"},
      {"the native build wins over the Windows build",
       [](FakeUser& t) {
         installGame(t.dir / "both");
         installGame(t.dir / "both", "7DaysToDie.x86_64");
         return (t.dir / "both").string();
       },
       "both", "saved preference", "7DaysToDie.x86_64"},
      {"a library listed by libraryfolders.vdf of the XDG data root",
       [](FakeUser& t) {
         t.env.set("XDG_DATA_HOME", (t.dir / "data").string());
         // Entry 0 is the Steam root itself, which has no game. The search has to go on to entry
         // 1, whose lib2 lies outside that root.
         test::writeText(t.dir / "data" / "Steam" / "steamapps" / "libraryfolders.vdf",
                         "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" +
                             (t.dir / "data" / "Steam").string() + "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" +
                             (t.dir / "lib2").string() + "\"\n\t}\n}\n");
         installGame(gameIn(t.dir / "lib2"), "7DaysToDie.x86_64");
         return std::string();
       },
       "lib2/steamapps/common/7 Days To Die", "Steam library", "7DaysToDie.x86_64"},
      {"the ProgramFiles(x86) Steam root",
       [](FakeUser& t) {
         t.env.set("ProgramFiles(x86)", (t.dir / "pf86").string());
         installGame(gameIn(t.dir / "pf86" / "Steam"));
         return std::string();
       },
       "pf86/Steam/steamapps/common/7 Days To Die", "Steam library"},
      {"the Flatpak Steam root",
       [](FakeUser& t) {
         installGame(gameIn(t.home() / ".var/app/com.valvesoftware.Steam/.local/share/Steam"));
         return std::string();
       },
       "home/.var/app/com.valvesoftware.Steam/.local/share/Steam/steamapps/common/7 Days To Die", "Steam library"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes over HOME from the fixture's user, and must be made before setup, which builds its
    // paths and variables on it.
    FakeUser t;  // a fresh user for every case
    std::string preferred = c.setup(t);
    auto got = detectGameInstall(preferred);
    // A failed ASSERT leaves the whole test, so the rows after it do not run. The EXPECT checks
    // below let the loop go on.
    ASSERT_TRUE(got) << got.error().message();
    // Compared as text, so a result that still held dot elements or doubled separators would fail
    // even if it led to the same folder.
    std::string want = (t.dir / c.wantPath).string();
    EXPECT_EQ(got->path, want);
    EXPECT_EQ(got->detectionSource, c.wantSource);
    EXPECT_EQ(got->executablePath, want + "/" + c.wantExe);
    EXPECT_EQ(got->modsPath, want + "/Mods");
  }
}

// An existing folder without the game, a variable naming a missing folder and the lack of a Steam
// root together give one error, not one for each source.
TEST_F(DetectTest, NothingFoundIsTheOneError) {
  fs::create_directories(dir / "saved");
  env.set("CV_PLAYER_GAME_DIR", (dir / "missing").string());
  auto got = detectGameInstall((dir / "saved").string());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(errGameNotDetected()));
  EXPECT_EQ(got.error().message(), kNotDetected);
}

TEST_F(DetectTest, FillsTheWholeRecord) {
  fs::path lib = dir / "lib";
  fs::path game = gameIn(lib);
  installGame(game);
  // The 750 milliseconds show that fractions are cut off, not rounded: 18:22:05.750 must read
  // 18:22:05, where rounding would give 18:22:06. from_sys is needed because the file clock may
  // count from another epoch than the system clock.
  auto exeTime = fs::file_time_type::clock::from_sys(std::chrono::sys_days{2025y / 3 / 1} + 18h + 22min + 5s + 750ms);
  fs::last_write_time(game / "7DaysToDie.exe", exeTime);
  // The manifest goes two levels above the game folder, into steamapps. No libraryfolders.vdf
  // names this library, so the build number has to be found starting from the saved game folder.
  fs::copy_file(test::dataPath("steam/appmanifest_251570__perXautomatik__win-dotfiles.acf"),
                lib / "steamapps" / "appmanifest_251570.acf");
  env.set("APPDATA", (dir / "appdata").string());
  // copy_file does not create missing parent folders.
  fs::create_directories(dir / "appdata" / "7DaysToDie" / "logs");
  fs::copy_file(test::dataPath("logs/SphereII__SphereII.Mods__issue102__client-windows-v1.1.txt"),
                dir / "appdata" / "7DaysToDie" / "logs" / "output_log_client__2025-02-23__19-15-52.txt");

  auto got = detectGameInstall(game.string());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->executableModified, "2025-03-01T18:22:05Z");
  EXPECT_EQ(got->steamBuild, "9269705");
  EXPECT_EQ(got->gameVersion, "1.1");
  auto json = json::encode(*got, false);
  EXPECT_NE(json.find("\"executableModifiedUtc\":\"2025-03-01T18:22:05Z\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"steamBuild\":\"9269705\""), std::string::npos) << json;

  // Without a manifest and without logs both values are left out.
  fs::remove(lib / "steamapps" / "appmanifest_251570.acf");
  fs::remove_all(dir / "appdata");
  got = detectGameInstall(game.string());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->steamBuild, "");
  EXPECT_EQ(got->gameVersion, "");
  json = json::encode(*got, false);
  // Empty values are dropped from the JSON together with their keys, not written as empty strings.
  EXPECT_EQ(json.find("steamBuild"), std::string::npos) << json;
  EXPECT_EQ(json.find("gameVersion"), std::string::npos) << json;
}

TEST_F(DetectTest, VersionFromRealLogsAndLineForms) {
  fs::path logs = dir / "logs";
  const std::pair<std::string, std::string> corpus[] = {
      {"SphereII__SphereII.Mods__issue102__client-windows-v1.1.txt", "1.1"},
      {"vinanrra__Docker-7DaysToDie__issue282__linuxserver-v1.1-quoted.txt", "1.1"},
      {"dmustanger__7dtd-ServerTools__issue113__server-linux-alpha16.4.txt", ""},
      {"dmustanger__7dtd-ServerTools__issue114__server-linux-alpha16.4-unity-preamble.txt", ""},
  };
  // The folder is emptied for every row, so a version from the row before cannot answer for this
  // one.
  for (const auto& [file, want] : corpus) {
    fs::remove_all(logs);
    fs::create_directories(logs);
    fs::copy_file(test::dataPath("logs/" + file), logs / "output_log_client.txt");
    EXPECT_EQ(gameVersionFromLogs({logs.string()}), want) << file;
  }
  const std::pair<std::string, std::string> lines[] = {
      {"2024-10-01T12:00:00 0.1 INF Version: V 1.4 (b7) Compatibility Version: V 1.4, Build: WindowsPlayer", "1.4"},
      {"compatibility version:v2.0.1 and more", "2.0.1"},
      {"Compatibility Version: V 1.2.3.4", "1.2.3"},
      {"COMPATIBILITY\t VERSION:\t  V \t3.0", "3.0"},
      {"Compatibility\nVersion:\nv\n4.1", "4.1"},
      {"Compatibility Version: V 1", ""},
      {"CompatibilityVersion: V 1.0", ""},
  };
  for (const auto& [text, want] : lines) {
    fs::remove_all(logs);
    test::writeText(logs / "Player.log", "header\n" + text + "\n");
    EXPECT_EQ(gameVersionFromLogs({logs.string()}), want) << text;
  }
}

TEST_F(DetectTest, OnlyTheTwelveNewestLogsCountNewestFirst) {
  fs::path logs = dir / "logs";
  auto now = fs::file_time_type::clock::now();
  // Writes twenty logs, each one minute older than the one before, with a version line in those
  // whose index is in the map. Index i is therefore the (i + 1)th newest.
  auto writeAll = [&](std::map<int, std::string> versions) {
    fs::remove_all(logs);
    for (int i = 0; i < 20; ++i) {  // i = 0 is the newest
      std::string text = "INF nothing to see\n";
      if (versions.count(i)) text += "INF Compatibility Version: V " + versions[i] + "\n";
      writeLog(logs / ("output_log_client__" + std::to_string(100 + i) + ".txt"), text, now - std::chrono::minutes(i));
    }
  };
  // Indexes 12 and 19 are the 13th and 20th newest, both beyond the twelve that are read. Index 11
  // in the next step is the twelfth and still counts.
  writeAll({{12, "1.12"}, {19, "1.19"}});
  EXPECT_EQ(gameVersionFromLogs({logs.string()}), "");
  writeAll({{11, "1.11"}, {12, "1.12"}});
  EXPECT_EQ(gameVersionFromLogs({logs.string()}), "1.11");
  // All three are within the twelve. The newest, index 3, decides, although 2.9 is the higher
  // version.
  writeAll({{7, "2.7"}, {3, "2.3"}, {9, "2.9"}});
  EXPECT_EQ(gameVersionFromLogs({logs.string()}), "2.3");
}

TEST_F(DetectTest, OnlyTheFirstFourMebibytesOfALogAreSearched) {
  fs::path logs = dir / "logs";
  const std::string line = "Compatibility Version: V 9.9\n";
  const size_t limit = 4 * 1024 * 1024;
  struct Case {
    size_t filler;
    std::string want;
  };
  // The version line has 29 bytes. It starts past the limit in the first case, is cut after 10
  // bytes in the second, and ends exactly on the limit in the third, the one that is found.
  for (const auto& c : {Case{limit + 100, ""}, Case{limit - 10, ""}, Case{limit - line.size(), "9.9"}}) {
    std::string text(c.filler, 'x');
    // Breaks the filler into lines of 80 bytes. In the last case 35 filler characters are left
    // directly before the version text, so a match need not begin a line.
    for (size_t i = 79; i < text.size(); i += 80) text[i] = '\n';
    text += line;
    text += std::string(limit, 'y');  // makes the file larger than the limit
    test::writeText(logs / "output_log.txt", text);
    EXPECT_EQ(gameVersionFromLogs({logs.string()}), c.want) << c.filler;
  }
}

TEST_F(DetectTest, LogNamesTypesAndUnreadableEntries) {
  fs::path logs = dir / "logs";
  auto now = fs::file_time_type::clock::now();
  writeLog(logs / "Player.log", "Compatibility Version: V 1.1\n", now - 10min);
  // Newer, but not logs by name, or not regular files.
  writeLog(logs / "notes.txt", "Compatibility Version: V 5.5\n", now);
  writeLog(logs / "old_logs" / "x.txt", "Compatibility Version: V 6.6\n", now);
  // Set after the file inside was written, since adding an entry changes the folder's own time.
  fs::last_write_time(logs / "old_logs", now);
  // The name begins like a log's, but opening a pipe for reading waits for a writer, so a search
  // that opened it would hang the test.
  ASSERT_EQ(mkfifo((logs / "output_pipe").c_str(), 0600), 0);
  fs::last_write_time(logs / "output_pipe", now);
  fs::create_symlink(logs / "missing", logs / "dangling.log");
  EXPECT_EQ(gameVersionFromLogs({logs.string(), (dir / "no-such-folder").string()}), "1.1");
}

TEST_F(DetectTest, LogsThatAreSymbolicLinksAreSkippedUnfollowed) {
  fs::path logs = dir / "logs";
  auto now = fs::file_time_type::clock::now();
  // Newer than Player.log, so a search that followed the link would report 7.7 instead of 1.1.
  writeLog(dir / "elsewhere.txt", "Compatibility Version: V 7.7\n", now);
  writeLog(dir / "folder" / "output_log.txt", "Compatibility Version: V 8.8\n", now);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  // Each function puts a link at the given path, which bears a log's name inside logs. The
  // relative target is resolved from logs and so reaches the same elsewhere.txt.
  const Case cases[] = {
      {"link to a regular log", [&](const fs::path& p) { fs::create_symlink(dir / "elsewhere.txt", p); }},
      {"relative link", [&](const fs::path& p) { fs::create_symlink("../elsewhere.txt", p); }},
      {"link to a link",
       [&](const fs::path& p) {
         fs::create_symlink(dir / "elsewhere.txt", dir / "hop.txt");
         fs::create_symlink(dir / "hop.txt", p);
       }},
      {"link to a folder", [&](const fs::path& p) { fs::create_directory_symlink(dir / "folder", p); }},
      {"link to a pipe",
       [&](const fs::path& p) {
         ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
         fs::create_symlink(dir / "fifo", p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logs);
    // These two lie outside logs and survive its removal. Left in place, they would make creating
    // them again fail; removing a missing file is no error.
    fs::remove(dir / "hop.txt");
    fs::remove(dir / "fifo");
    writeLog(logs / "Player.log", "Compatibility Version: V 1.1\n", now - 10min);
    c.make(logs / "output_log_client.txt");
    EXPECT_EQ(gameVersionFromLogs({logs.string()}), "1.1");
    // Only the link is left: nothing is read through it.
    fs::remove(logs / "Player.log");
    EXPECT_EQ(gameVersionFromLogs({logs.string()}), "");
  }
}

TEST_F(DetectTest, EveryLogFolderIsSearched) {
  struct Case {
    const char* name;
    std::function<fs::path(FakeUser&)> folder;  // sets the environment, returns the log folder
  };
  // Some folders end in logs while the LocalLow and Unity ones hold the log files directly.
  const Case cases[] = {
      {"APPDATA",
       [](FakeUser& t) {
         t.env.set("APPDATA", (t.dir / "ad").string());
         return t.dir / "ad" / "7DaysToDie" / "logs";
       }},
      {"USERPROFILE roaming",
       [](FakeUser& t) {
         t.env.set("USERPROFILE", (t.dir / "up").string());
         return t.dir / "up" / "AppData" / "Roaming" / "7DaysToDie" / "logs";
       }},
      {"USERPROFILE LocalLow",
       [](FakeUser& t) {
         t.env.set("USERPROFILE", (t.dir / "up").string());
         return t.dir / "up" / "AppData" / "LocalLow" / "The Fun Pimps" / "7 Days To Die";
       }},
      {"native client, default data folder",
       [](FakeUser& t) { return t.home() / ".local" / "share" / "7DaysToDie" / "logs"; }},
      {"native client, XDG data folder",
       [](FakeUser& t) {
         t.env.set("XDG_DATA_HOME", (t.dir / "xdg").string());
         return t.dir / "xdg" / "7DaysToDie" / "logs";
       }},
      {"Unity player folder",
       [](FakeUser& t) { return t.home() / ".config" / "unity3d" / "The Fun Pimps" / "7 Days To Die"; }},
      {"Proton prefix of a Steam root",
       [](FakeUser& t) {
         return t.steamRoot() /
                "steamapps/compatdata/251570/pfx/drive_c/users/steamuser/AppData/Roaming/7DaysToDie/logs";
       }},
      {"Proton prefix of a listed library, LocalLow",
       [](FakeUser& t) {
         // Written without tabs, unlike the file in CandidateOrderAndSources, so the reading must
         // not depend on the layout between the quoted texts.
         test::writeText(t.steamRoot() / "steamapps" / "libraryfolders.vdf",
                         "\"libraryfolders\"\n{\n\"1\"\n{\n\"path\" \"" + (t.dir / "lib").string() + "\"\n}\n}\n");
         return t.dir / "lib" /
                "steamapps/compatdata/251570/pfx/drive_c/users/steamuser/AppData/LocalLow/The Fun Pimps/7 Days To Die";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUser t;
    // Asked before the row sets anything, to show that the version found later comes from this
    // row's folder.
    EXPECT_EQ(installedGameVersion(), "");
    fs::path folder = c.folder(t);
    test::writeText(folder / "output_log_client__2025-02-23__19-15-52.txt", "Compatibility Version: V 2.4\n");
    EXPECT_EQ(installedGameVersion(), "2.4");
    // The game lies outside any Steam library, so the version in the record comes from the user's
    // log folders, not from the place of the game.
    installGame(t.dir / "game");
    auto got = detectGameInstall((t.dir / "game").string());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->gameVersion, "2.4");
  }
}

}  // namespace
}  // namespace cv
