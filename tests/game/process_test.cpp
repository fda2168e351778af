#include "game/process.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/scoped_env.h"
#include "helpers/game_child.h"
#include "platform/process.h"
#include "support/sandbox.h"

namespace cv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The process list entry of `pid`, if it is listed.
std::optional<platform::ProcessImage> listed(pid_t pid) {
  // A failed listing and a pid that is not there both come back as nullopt.
  auto all = platform::listProcesses();
  if (!all) return std::nullopt;
  for (const auto& p : *all) {
    if (p.pid == pid) return p;
  }
  return std::nullopt;
}

TEST(GameRunning, FindsACopyOfAProgramNamedLikeTheGame) {
  for (const std::string name : {"7DaysToDie.x86_64", "7daystodie.x86_64", "7DAYSTODIE.EXE"}) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    fs::path exe = dir / name;
    fs::copy_file(test::helperProgram("game_dummy"), exe);
    fs::permissions(exe, fs::perms::owner_all);
    // The first argument is the plain "game", so the match has to come from the executable's base
    // name.
    test::Child game(exe, "game");
    // The child prints this after its exec. Once the line is here, the process list shows the
    // copied program and no longer the fork of the test.
    ASSERT_EQ(game.readLine(), "running");
    auto entry = listed(game.pid());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->executable, exe.string());
    EXPECT_EQ(entry->firstArgument, "game");
    EXPECT_TRUE(gameRunning());
    // The end of its input stops the child's read loop, so it returns 0 and not the 128 + signal
    // of a killed one.
    game.closeInput();
    EXPECT_EQ(game.reap(), 0);
    EXPECT_FALSE(listed(game.pid()));
  }
}

TEST(GameRunning, FindsTheWindowsBuildByItsFirstArgument) {
  // Under Proton the executable is Wine's loader; the game's path comes first
  // on the command line.
  test::Child game(test::helperProgram("game_dummy"),
                   R"(Z:\home\p\Steam\steamapps\common\7 Days To Die\7DaysToDie.exe)");
  ASSERT_EQ(game.readLine(), "running");
  auto entry = listed(game.pid());
  ASSERT_TRUE(entry);
  // The executable is still the helper itself, so only the part after the last backslash of the
  // first argument can make the match.
  EXPECT_EQ(entry->executable, test::helperProgram("game_dummy").string());
  EXPECT_TRUE(gameRunning());
}

TEST(GameRunning, ComparesBaseNamesIgnoringCase) {
  struct Case {
    std::string exe, arg;
    bool game;
  };
  // A whole base name of either string has to match. The game's name as a folder, without an
  // extension or with more text behind it does not count.
  const Case cases[] = {
      {"/games/7 Days To Die/7DaysToDie.x86_64", "./7DaysToDie.x86_64", true},
      {"/usr/bin/wine64-preloader", R"(C:\Games\7DAYSTODIE.exe)", true},
      {"", "7daystodie.exe", true},
      {"/opt/7DaysToDie.exe/server", "", false},
      {"/usr/bin/7DaysToDie", "7DaysToDie.x86_64.old", false},
      {"/usr/bin/7DaysToDieServer.x86_64", "7DaysToDieServer.x86_64", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isGameProcess(c.exe, c.arg), c.game) << c.exe << " | " << c.arg;
}

TEST(SteamRunURL, FormEscapesTheConnectAddress) {
  // The space after +connect is %20, but a space inside the address becomes + and a literal +
  // becomes %2B, which keeps the two apart. Other bytes are escaped one by one: the two UTF-8
  // bytes c3 a9 give %C3%A9.
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.10:26900", "steam://run/251570//+connect%20192.0.2.10%3A26900"},
      {"my server.example", "steam://run/251570//+connect%20my+server.example"},
      {"a-b_c~d.e", "steam://run/251570//+connect%20a-b_c~d.e"},
      {"x&y=z?#%+", "steam://run/251570//+connect%20x%26y%3Dz%3F%23%25%2B"},
      {"h\xc3\xa9:1", "steam://run/251570//+connect%20h%C3%A9%3A1"},
  };
  for (const auto& [address, want] : cases) EXPECT_EQ(steamRunURL(address), want) << address;
}

// A fake xdg-open first on PATH that records its arguments, one per line,
// and exits with `exitCode`.
class OpenTest : public ::testing::Test {
 protected:
  // The script logs $# before the arguments, so one argument with spaces can be told from several.
  void installOpener(int exitCode) {
    test::writeText(dir / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" + log().string() +
                                                  "'\nexit " + std::to_string(exitCode) + "\n");
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
    env.set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  }
  fs::path log() const { return dir / "opened.log"; }

  test::TempDir dir;
  test::ScopedEnv env;
};

TEST_F(OpenTest, HandsTheLinkOverAsOneArgument) {
  installOpener(0);
  // A shell would split this link at the space and the semicolon and run the $(...) part. The 1 in
  // the log shows that it arrived whole.
  const std::string link = "http://127.0.0.1:8789/?a=1&b='2' $(touch pwned); x";
  ASSERT_TRUE(openURL(link));
  EXPECT_EQ(test::readText(log()), "1\n" + link + "\n");
  EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST_F(OpenTest, LaunchSteamOpensTheRunLink) {
  installOpener(0);
  ASSERT_TRUE(launchSteam("play.example:26900"));
  EXPECT_EQ(test::readText(log()), "1\nsteam://run/251570//+connect%20play.example%3A26900\n");
}

TEST_F(OpenTest, FailuresNameTheExitCodeOrTheStartError) {
  // Here the opener does start, so the message carries its exit code.
  installOpener(4);
  auto st = launchSteam("play.example:26900");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "could not open the requested link (xdg-open exit 4)");

  // This folder is never created, so the search along PATH finds no xdg-open and the failure is
  // one of starting, with no exit code.
  env.set("PATH", (dir / "empty").string());
  st = openURL("https://example.org/");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "start xdg-open: no such file or directory");
}

TEST(RunProgram, DoesNotWaitPastItsLimit) {
  // The sleep of 3 s is far beyond the 50 ms limit. Running out of time still gives a result, with
  // finished false, and not an error.
  auto run = platform::runProgram("sh", {"-c", "exec 2>&-; sleep 3"}, 50ms);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_FALSE(run->finished);
  run = platform::runProgram("sh", {"-c", "exit 7"}, 10s);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->finished);
  EXPECT_EQ(run->exitCode, 7);
  // An end by signal is reported as 128 plus its number, as a shell does: SIGTERM is 15, so 143.
  run = platform::runProgram("sh", {"-c", "kill -TERM $$"}, 10s);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exitCode, 128 + SIGTERM);
}

}  // namespace
}  // namespace cv
