// The game watch after a browser connect, driven by a fake game process, and
// the deactivate endpoint.
#include <gtest/gtest.h>

#include "helpers/game_child.h"
#include "webui/player_fixture.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using test::HttpAnswer;

// These messages are compared whole, so a change of wording in the launcher has to be repeated
// here. The slow-start text is also what a wait looks for, so a mismatch there shows up as a
// timeout after 20 s and not as two differing strings.
constexpr const char* kSlowStart =
    "Steam is taking longer than expected. The verified mods remain ready, and Cindervale is still watching for 7 "
    "Days to Die so it can unload them after play.";
constexpr const char* kPlaying =
    "7 Days to Die is running. Cindervale will unload this server's managed mods when the game closes.";
constexpr const char* kCleaned =
    "7 Days to Die closed. Cindervale-managed server mods were automatically unloaded; personal mods were untouched.";
// The closing newline belongs to the body. The same answer is expected whether or not a set was
// active.
constexpr const char* kDeactivated =
    "{\"message\":\"Removed Cindervale-managed player mods. Other Mods folders were left alone.\"}\n";

// Drives the watch through one flag: the server asks gameRunning on its own thread, the tests flip
// `running` and then wait for the operation record to follow. MyOwnMod, the player's own folder,
// must survive each unload.
class GameWatch : public test::PlayerFixture {
 protected:
  void SetUp() override {
    PlayerFixture::SetUp();
    alpha = &addPackage("CvAlphaModule0001", {"AlphaMod"});
    bravo = &addPackage("CvBravoModule0002", {"BravoMod"}, 64 * 1024);
    publish("alpha", {alpha});
    publish("bravo", {bravo});
  }
  // The default grace of 300 s is far longer than the 20 s waits, so the slow-start notice cannot
  // slip into tests that are not about it.
  void start(std::chrono::milliseconds grace = 300s) {
    startServer([this, grace](webui::LocalUI& ui) {
      ui.gameRunning = [this] { return running.load(); };
      ui.lifecyclePoll = 20ms;
      ui.lifecycleGrace = grace;
    });
  }
  // Connect only accepts the request (202); the outcome is read from the operation record. The
  // finished record is returned so that a test can compare later ones with it.
  json::Value connectAndWait(const std::string& server) {
    EXPECT_EQ(connect(server).status, 202);
    auto done = waitFor(finished());
    EXPECT_TRUE(done);
    EXPECT_EQ((*done)["state"], "succeeded") << (*done)["message"];
    return *done;
  }
  std::optional<json::Value> waitStage(const std::string& stage) {
    return waitFor([&](const json::Value& op) { return op["stage"] == stage; }, 20s);
  }
  // The record stays as it is for `polls` poll intervals.
  void expectUnchangedFor(const json::Value& before, int polls = 15) {
    // With the default this sleeps 15 * 20 ms = 300 ms. The 20 ms repeats lifecyclePoll from
    // start(), so change both together. The whole record is compared, so a new message under the
    // same stage fails too.
    std::this_thread::sleep_for(20ms * polls);
    EXPECT_EQ(operation(), before);
  }
  HttpAnswer deactivate() { return server->post("/api/deactivate", "deactivate-managed-mods"); }

  // Atomic because the test thread writes it while the server's watch reads it.
  std::atomic<bool> running{false};
  Package* alpha = nullptr;
  Package* bravo = nullptr;
};

TEST_F(GameWatch, SlowStartNoticeThenPlayingThenCleanedWithPersonalModsKept) {
  start(/*grace=*/250ms);
  json::Value ready = connectAndWait("alpha");
  EXPECT_EQ(ready["message"], "Verified player mods are active and Steam was asked to join the server.");

  // The notice changes only the message; state and stage stay "succeeded" and "ready". Waiting for
  // a stage would therefore return at once with the earlier record.
  auto slow = waitFor([](const json::Value& op) { return op["message"] == kSlowStart; }, 20s);
  ASSERT_TRUE(slow);
  EXPECT_EQ((*slow)["state"], "succeeded");
  EXPECT_EQ((*slow)["stage"], "ready");
  EXPECT_EQ((*slow)["retryServerSlug"], "alpha");
  expectUnchangedFor(*slow);  // the notice is given once; the watch goes on waiting

  running = true;
  auto playing = waitStage("playing");
  ASSERT_TRUE(playing);
  EXPECT_EQ((*playing)["state"], "succeeded");
  EXPECT_EQ((*playing)["message"], kPlaying);
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"AlphaMod", "MyOwnMod"}));

  running = false;
  auto cleaned = waitStage("cleaned");
  ASSERT_TRUE(cleaned);
  EXPECT_EQ((*cleaned)["state"], "succeeded");
  EXPECT_EQ((*cleaned)["message"], kCleaned);
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"MyOwnMod"}));
  EXPECT_FALSE(config().active);
  expectPersonalModUntouched();
}

TEST_F(GameWatch, ANewerConnectSupersedesTheOldWatch) {
  start();
  connectAndWait("alpha");

  // While the next server prepares, the old watch sees the game but may not
  // write over the running operation.
  bravo->host->setPace(2048, 10ms);
  ASSERT_EQ(connect("bravo").status, 202);
  // Without this wait the game could start before bravo's download and the test would miss the
  // overlap it is about.
  ASSERT_TRUE(waitFor([](const json::Value& op) { return op["stage"] == "downloading"; }, 20s));
  running = true;
  // 200 ms is ten poll intervals, enough for alpha's watch to notice the game and, if it were
  // allowed to, write "playing".
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(operation()["state"], "running");
  // The game is off again before the connect is awaited, so the start further down is a new one
  // for bravo's watch to report.
  running = false;

  auto done = waitFor(finished());
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["state"], "succeeded") << (*done)["message"];
  EXPECT_EQ((*done)["retryServerSlug"], "bravo");
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"BravoMod", "MyOwnMod"}));

  // Only the new watch reports, for the new server.
  running = true;
  auto playing = waitStage("playing");
  ASSERT_TRUE(playing);
  // The slug shows whose watch wrote the record: alpha's would still name alpha.
  EXPECT_EQ((*playing)["retryServerSlug"], "bravo");
  running = false;
  ASSERT_TRUE(waitStage("cleaned"));
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"MyOwnMod"}));
  expectPersonalModUntouched();
}

TEST_F(GameWatch, AnOperationHoldingTheLockMakesTheUnloadRetry) {
  start();
  connectAndWait("alpha");
  running = true;
  ASSERT_TRUE(waitStage("playing"));

  {
    // The lock is held by a separate process on the same data folder. It prints "locked" once it
    // has the lock, so reading that line before closing the game guarantees that the unload finds
    // it taken.
    test::Child holder(test::helperProgram("lock_holder"), "lock_holder", {sb.dataDir().string()});
    ASSERT_EQ(holder.readLine(), "locked");
    running = false;
    // Taken after the game closed: the record must stay at "playing" for as long as the unload
    // cannot get the lock.
    json::Value playing = operation();
    expectUnchangedFor(playing);
    EXPECT_EQ(modsFolders(), (std::vector<std::string>{"AlphaMod", "MyOwnMod"})) << "nothing moved while locked";
    holder.closeInput();
    // Closing its input lets the holder end, and reaping it makes sure that the process is gone
    // before the test goes on.
    EXPECT_EQ(holder.reap(), 0);
  }
  // Nothing is flipped between the release and this wait, so "cleaned" can only come from the
  // watch trying again by itself.
  auto cleaned = waitStage("cleaned");
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"MyOwnMod"}));
}

TEST_F(GameWatch, AGameRunningAgainWhenTheUnloadGetsTheLockIsWatchedAgain) {
  start();
  connectAndWait("alpha");
  running = true;
  ASSERT_TRUE(waitStage("playing"));

  {
    // The game closes while another operation holds the lock, and starts
    // again before the unload gets it.
    test::Child holder(test::helperProgram("lock_holder"), "lock_holder", {sb.dataDir().string()});
    ASSERT_EQ(holder.readLine(), "locked");
    running = false;
    std::this_thread::sleep_for(20ms * 15);  // the watch left phase 2 and waits for the lock
    // Set before the holder lets go. In the other order the unload could get the lock while the
    // game still counts as closed, and would remove the mods.
    running = true;
    holder.closeInput();
    EXPECT_EQ(holder.reap(), 0);
  }
  // The unload holds the lock, sees the game and leaves the mods alone.
  json::Value playing = operation();
  EXPECT_EQ(playing["stage"], "playing");
  EXPECT_EQ(playing["message"], kPlaying);
  expectUnchangedFor(playing);
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"AlphaMod", "MyOwnMod"}));
  EXPECT_TRUE(config().active);

  // The watch is still there: the game closing now unloads the mods.
  running = false;
  auto cleaned = waitStage("cleaned");
  ASSERT_TRUE(cleaned);
  EXPECT_EQ((*cleaned)["message"], kCleaned);
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"MyOwnMod"}));
  expectPersonalModUntouched();
}

TEST_F(GameWatch, ManualDeactivateStopsTheWatch) {
  start();
  // Nothing active: the standard answer.
  HttpAnswer none = deactivate();
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, kDeactivated);

  json::Value ready = connectAndWait("alpha");
  HttpAnswer removed = deactivate();
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, kDeactivated);
  // Checked without a wait: the folders are already gone when deactivate answers, unlike the
  // unload by the watch.
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"MyOwnMod"}));
  EXPECT_FALSE(config().active);
  expectPersonalModUntouched();

  // The watch is gone: a game start is no longer reported.
  running = true;
  // `ready` dates from before the deactivate, so this also shows that the deactivate left the
  // operation record alone.
  expectUnchangedFor(ready);
}

TEST_F(GameWatch, DeactivateRefusesWhileTheGameRunsAndTheWatchCleansAfterwards) {
  start();
  connectAndWait("alpha");
  running = true;
  ASSERT_TRUE(waitStage("playing"));
  HttpAnswer refused = deactivate();
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\":\"close 7 Days to Die before changing active mods\"}\n");
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"AlphaMod", "MyOwnMod"}));

  // The refusal must not have ended the watch: closing the game is all it takes now to unload the
  // mods.
  running = false;
  ASSERT_TRUE(waitStage("cleaned"));
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"MyOwnMod"}));
}

TEST_F(GameWatch, ASetSwitchedInBeforeTheServerStartedIsWatchedToo) {
  // The command line switched the mods in and launched Steam.
  auto r = sb.run({"connect", "-api", svc.url(), "-tenant", "cinder", "-server", "alpha"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The watch is started by hand from this saved set, so the command line must have left one that
  // is marked for automatic removal.
  ASSERT_TRUE(config().active && config().active->autoDeactivate);

  start();
  server->ui->startGameWatch(config().active, 0);
  EXPECT_EQ(operation()["state"], "idle");
  running = true;
  auto playing = waitStage("playing");
  ASSERT_TRUE(playing);
  // No browser connect took place, so there is no server to offer for a retry and the field is
  // left out.
  EXPECT_FALSE(playing->contains("retryServerSlug"));
  running = false;
  ASSERT_TRUE(waitStage("cleaned"));
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"MyOwnMod"}));

  // Closing during a watch ends it without a status change.
  r = sb.run({"connect", "-api", svc.url(), "-tenant", "cinder", "-server", "alpha"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  server->ui->startGameWatch(config().active, 0);
  json::Value before = operation();
  ASSERT_EQ(server->post("/api/quit", "close-launcher").status, 200);
  ASSERT_TRUE(server->waitStopped(10s));
  running = true;
  std::this_thread::sleep_for(100ms);
  // The HTTP server has stopped, so the record is read from the LocalUI itself. Encoding and
  // parsing it gives the same form as `before`, which makes the two comparable.
  EXPECT_EQ(json::parseWhole(json::encode(server->ui->operation.current())).value(), before);
  // The mods stay in place: neither quitting nor the later game start unloads them.
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"AlphaMod", "MyOwnMod"}));
}

}  // namespace
}  // namespace cv
