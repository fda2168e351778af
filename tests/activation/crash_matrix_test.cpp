// The switch killed with SIGKILL before each of its file-system changes, and
// the recovery of the next start run in a fresh process: the game folder, the
// ledger and the configuration end exactly at the old or exactly at the new
// state, decided by whether the configuration had been saved.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sstream>

#include "fixture.h"

namespace cv::test {
namespace {

#ifdef _WIN32
// Windows has no signals: the child ends itself at once with this code.
constexpr int kKilledExit = 128 + 9;
constexpr const char* kChildName = "activation_crash_child.exe";
#else
constexpr int kKilledExit = 128 + SIGKILL;
constexpr const char* kChildName = "activation_crash_child";
#endif

std::string childProgram() { return (fs::path(playerBinary()).parent_path() / "tests" / kChildName).string(); }

std::map<std::string, std::string> childEnv() {
  std::map<std::string, std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  return env;
}

TEST(CrashMatrix, EveryCrashRecoversToTheOldOrTheNewState) {
  ASSERT_TRUE(fs::exists(childProgram())) << childProgram();
  for (const auto& scenario : switchScenarios()) {
    SCOPED_TRACE(scenario.name);
    TempDir tmp;
    ActivationWorld world(tmp.path() / "w");
    world.saveConfigWith(std::nullopt);
    world.addPlayerMod("D");
    std::optional<ActiveState> next = scenario.setup(world);
    const std::string nextFile = (tmp.path() / "next.json").string();
    if (next) writeText(nextFile, json::encode(*next, true));
    const fs::path templ = tmp.path() / "template";
    fs::copy(world.root(), templ, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const auto oldState = world.snapshot();
    const auto restore = [&] {
      fs::remove_all(world.root());
      fs::copy(templ, world.root(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    };
    const auto runSwitch = [&](size_t killAt, const fs::path& log) {
      return runProcess(childProgram(),
                        {"switch", world.data().string(), world.game().string(), next ? nextFile : "-",
                         std::to_string(killAt), log.string()},
                        childEnv());
    };

    // An uninterrupted run gives the list of changes and the new state.
    const fs::path cleanLog = tmp.path() / "clean.log";
    auto clean = runSwitch(0, cleanLog);
    ASSERT_EQ(clean.exitCode, 0) << clean.err;
    std::vector<std::string> ops;
    {
      std::istringstream in(readText(cleanLog));
      for (std::string line; std::getline(in, line);) ops.push_back(line);
    }
    size_t commit = 0;
    for (size_t i = 0; i < ops.size(); ++i) {
      if (ops[i].starts_with("save-config ")) commit = i + 1;
    }
    ASSERT_GT(commit, 0u);
    const auto newState = world.snapshot();
    ASSERT_NE(newState, oldState);

    for (size_t k = 1; k <= ops.size(); ++k) {
      SCOPED_TRACE(fmt::format("killed before change {} of {}: {}", k, ops.size(), ops[k - 1]));
      restore();
      const fs::path log = tmp.path() / "run.log";
      fs::remove(log);
      auto killed = runSwitch(k, log);
      ASSERT_EQ(killed.exitCode, kKilledExit) << killed.err;
      auto recovered =
          runProcess(childProgram(), {"recover", world.data().string(), world.game().string()}, childEnv());
      ASSERT_EQ(recovered.exitCode, 0) << recovered.err;
      // Killed before the configuration save: the old state; after it: the new one.
      const auto& want = k <= commit ? oldState : newState;
      const auto got = world.snapshot();
      EXPECT_EQ(got, want) << describeDiff(want, got);
    }
  }
}

}  // namespace
}  // namespace cv::test
