// The player operation from the browser's side: POST /api/connect, polling
// GET /api/operation, cancelling, against the fake service with real
// packages and a sandboxed game.
#include <gtest/gtest.h>

#include <regex>

#include "helpers/game_child.h"
#include "webui/player_fixture.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using test::HttpAnswer;

// Adds what the connect tests need on top of the shared fixture: a look at the partial download on
// disk, and a way to stretch the launch step so that polling can catch it.
class ConnectFlow : public test::PlayerFixture {
 protected:
  // The verified partial download of the package, or an empty path.
  std::filesystem::path partialFile() {
    // With an error code, a missing packages folder gives an empty loop instead of an exception,
    // and the result is an empty path. The first match is returned and directory order is
    // unspecified, so this suits tests with a single package.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(sb.dataDir() / "packages", ec)) {
      if (e.path().string().ends_with(".partial")) return e.path();
    }
    return {};
  }
  // Makes Steam's link handler take `seconds` before it returns.
  void slowLinkHandler(double seconds) {
    // Replaces the sandbox's xdg-open script. It still logs the link it was given, but only after
    // the sleep, so the operation stays in its launching stage for that long.
    auto script = sb.root() / "bin" / "xdg-open";
    test::writeText(script, "#!/bin/sh\nsleep " + std::to_string(seconds) + "\nprintf '%s\\n' \"$1\" >> '" +
                                sb.openedLog().string() + "'\n");
    // A newly written file is not executable, and the script could not be run without this.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
};

// The answer to the request is only a first snapshot; the result is learned by polling. The same
// operation is followed from acceptance to the installed folders, the Steam link and the saved
// configuration.
TEST_F(ConnectFlow, AcceptedAtOnceThenPolledThroughItsStagesToSucceeded) {
  auto& a = addPackage("CvAlphaModule0001", {"AlphaMod"});
  auto& b = addPackage("CvBravoModule0002", {"BravoMod", "BravoExtras"});
  publish("two-mods", {&a, &b});
  startServer();

  // The added text starts with a comma because it continues the JSON object of the request. The
  // spaces around the folder test trimming, and the unknown field must be ignored.
  HttpAnswer accepted = connect("two-mods", R"(,"gameDir":"  )" + game.gameDir.string() + R"(  ","extra":[1,2])");
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  EXPECT_EQ(accepted.header("content-type"), "application/json");
  auto rec = json::parseWhole(accepted.body).value();
  EXPECT_EQ(rec["state"], "running");
  EXPECT_EQ(rec["stage"], "starting");
  EXPECT_EQ(rec["message"], "Starting verified mod preparation…");
  EXPECT_EQ(rec["retryTenantSlug"], "cinder");
  EXPECT_EQ(rec["retryServerSlug"], "two-mods");
  // Nothing has been updated yet, so both times are equal. The check below rules out a time that
  // was never set.
  EXPECT_EQ(rec["startedUtc"], rec["updatedUtc"]);
  EXPECT_NE(rec["startedUtc"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE(std::regex_match(rec["startedUtc"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)")))
      << rec["startedUtc"];
  // Fields without a value are left out of the record, not sent empty.
  EXPECT_FALSE(rec.contains("itemName"));
  EXPECT_FALSE(rec.contains("authorizationKind"));

  std::vector<std::string> stages;
  // Polling sees samples, so a short stage can be missed and a long one seen many times. Repeats
  // in a row are stored once.
  auto done = waitFor([&](const json::Value& op) {
    std::string stage = op["stage"];
    if (stages.empty() || stages.back() != stage) stages.push_back(stage);
    return op["state"] != "running";
  });
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["state"], "succeeded") << (*done)["message"];
  EXPECT_EQ((*done)["stage"], "ready");
  EXPECT_EQ((*done)["message"], "Verified player mods are active and Steam was asked to join the server.");
  // The progress of the last download is cleared when the operation ends, and so is the item name.
  EXPECT_EQ((*done)["bytesDone"], 0);
  EXPECT_FALSE(done->contains("itemName"));
  EXPECT_EQ((*done)["retryServerSlug"], "two-mods");
  EXPECT_EQ((*done)["startedUtc"], rec["startedUtc"]);
  EXPECT_GT((*done)["updatedUtc"].get<std::string>(), rec["updatedUtc"].get<std::string>());
  // Every stage seen is one the pipeline reports, in the pipeline's order.
  static const std::vector<std::string> order{"starting",
                                              "checking_game",
                                              "checking_server",
                                              "preparing",
                                              "package",
                                              "checking_download_space",
                                              "downloading",
                                              "verifying",
                                              "checking_extract_space",
                                              "extracting",
                                              "checking_activation_space",
                                              "activating",
                                              "launching",
                                              "ready"};
  // A stage that polling missed is no error, but one that is not in the list is. A new stage in
  // the pipeline must therefore be added to the list.
  for (const auto& s : stages) {
    EXPECT_NE(std::find(order.begin(), order.end(), s), order.end()) << s;
  }

  // The second package brings two folders, so three managed folders stand beside the player's own
  // one.
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"AlphaMod", "BravoExtras", "BravoMod", "MyOwnMod"}));
  expectPersonalModUntouched();
  EXPECT_EQ(test::readText(sb.openedLog()), "steam://run/251570//+connect%20203.0.113.9%3A26900\n");
  Config c = config();
  ASSERT_TRUE(c.active);
  EXPECT_TRUE(c.active->autoDeactivate) << "the browser path always launches Steam";
  EXPECT_EQ(c.gameDir, game.gameDir.string()) << "the trimmed gameDir was applied";

  // A finished operation can be replaced; a server without client mods
  // says so.
  publish("vanilla", {});
  ASSERT_EQ(connect("vanilla").status, 202);
  auto vanilla = waitFor(finished());
  ASSERT_TRUE(vanilla);
  EXPECT_EQ((*vanilla)["state"], "succeeded");
  EXPECT_EQ((*vanilla)["message"], "No client mods are required. Steam was asked to join the server.");
  // Joining a server without client mods takes away the managed folders of the previous one and
  // leaves the personal mod in place.
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"MyOwnMod"}));
}

// Two kinds of failure are kept apart: a bad request is refused at once and starts nothing, while
// a problem met by the worker appears only through polling, after a 202.
TEST_F(ConnectFlow, RequestsThatAreRefusedOrFail) {
  startServer();
  struct Case {
    std::string body;
    int status;
    std::string error;  // "" : any decoder text
  } cases[] = {
      {R"({"tenantSlug":"cinder","serverSlug":"a/b"})", 400, "select a server from this launcher"},
      {R"({"tenantSlug":"ci","serverSlug":"alpha"})", 400, "select a server from this launcher"},
      {R"({"tenantSlug":"cinder"})", 400, "select a server from this launcher"},
      {R"({"tenantSlug":"cinder","serverSlug":"alphä"})", 400, "select a server from this launcher"},
      {R"({"tenantSlug":"cinder","serverSlug":)", 400, ""},
      {R"({"tenantSlug":7,"serverSlug":"alpha"})", 400, ""},
      {"", 400, ""},
      {R"({"tenantSlug":"cinder","serverSlug":"alpha","pad":")" + std::string(5000, 'x') + "\"}", 400, ""},
  };
  for (const auto& c : cases) {
    HttpAnswer a = server->post("/api/connect", "prepare-and-join", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 80);
    auto err = json::parseWhole(a.body);
    ASSERT_TRUE(err && err->contains("error")) << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ((*err)["error"], c.error);
    }
  }
  EXPECT_EQ(operation()["state"], "idle") << "nothing was started";

  // Accepted while another process holds the operation lock: the worker fails.
  test::Child holder(test::helperProgram("lock_holder"), "lock_holder", {sb.dataDir().string()});
  ASSERT_EQ(holder.readLine(), "locked");
  ASSERT_EQ(connect("alpha").status, 202);
  // No server named alpha was published in this test, yet the message is about the lock, so the
  // lock is tried before the server is looked up.
  auto failed = waitFor(finished());
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["state"], "failed");
  EXPECT_EQ((*failed)["stage"], "failed");
  EXPECT_EQ((*failed)["message"], "another Cindervale Player operation is already running");
  EXPECT_EQ(cancel().body, "{\"cancelled\":false}\n") << "nothing runs";
}

TEST_F(ConnectFlow, CancelDuringASlowDownloadKeepsTheVerifiedPartialForTheRetry) {
  auto& a = addPackage("CvAlphaModule0001", {"AlphaMod"}, 96 * 1024);
  // The slow pace keeps the download running long enough to be polled, refused a rival and
  // cancelled.
  a.host->setPace(kChunk, 15ms);
  publish("slow", {&a});
  startServer();

  ASSERT_EQ(connect("slow").status, 202);
  // Progress comes in large steps; the host shows how far the transfer got.
  auto downloading =
      waitFor([&](const json::Value& op) { return op["stage"] == "downloading" && a.host->requestCount() >= 8; });
  ASSERT_TRUE(downloading) << operation().dump();
  EXPECT_GT((*downloading)["bytesTotal"].get<int64_t>(), 96 * 1024);
  EXPECT_EQ((*downloading)["itemName"], "Mod 01");

  // One operation at a time.
  HttpAnswer second = connect("slow");
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.body, "{\"error\":\"another Cindervale Player operation is already running\"}\n");

  EXPECT_EQ(cancel().body, "{\"cancelled\":true}\n");
  // The worker may already have stopped by the time we look (a loaded
  // machine); while it still runs, it must show that it is stopping.
  json::Value cancelling = operation();
  if (cancelling["state"] == "running") {
    EXPECT_EQ(cancelling["stage"], "cancelling");
    EXPECT_EQ(cancelling["message"], "Stopping safely after the current file step…");
  } else {
    EXPECT_EQ(cancelling["state"], "cancelled") << cancelling.dump();
  }
  // Only the call that starts the cancellation answers true. Later calls answer false, whether the
  // worker is still stopping or has already ended.
  EXPECT_EQ(cancel().body, "{\"cancelled\":false}\n") << "a second cancel while cancelling";

  auto ended = waitFor(finished());
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["state"], "cancelled");
  EXPECT_EQ((*ended)["stage"], "cancelled");
  EXPECT_EQ((*ended)["message"],
            "Preparation cancelled safely. Verified partial downloads were kept so a retry can resume.");
  EXPECT_EQ((*ended)["retryTenantSlug"], "cinder");
  EXPECT_EQ((*ended)["retryServerSlug"], "slow");
  EXPECT_EQ(cancel().body, "{\"cancelled\":false}\n");

  // The verified prefix stays for the retry, which resumes from it.
  auto partial = partialFile();
  ASSERT_FALSE(partial.empty());
  // What is kept is at least one chunk and a whole number of chunks, so a chunk that was cut off
  // by the cancel is not part of the file.
  auto kept = static_cast<int64_t>(std::filesystem::file_size(partial));
  EXPECT_GE(kept, kChunk);
  EXPECT_EQ(kept % kChunk, 0);
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"MyOwnMod"}));

  // The retry runs without the delay. The request count is read while no operation runs, so the
  // request at that index is the first one of the retry.
  a.host->setPace(0, 0ms);
  size_t before = a.host->requestCount();
  ASSERT_EQ(connect("slow").status, 202);
  auto retried = waitFor(finished());
  ASSERT_TRUE(retried);
  EXPECT_EQ((*retried)["state"], "succeeded") << (*retried)["message"];
  auto reqs = a.host->requests();
  ASSERT_GT(reqs.size(), before);
  // The range must begin at the exact size of the kept file. Starting at zero would mean that the
  // partial download was ignored.
  EXPECT_EQ(reqs[before].range.rfind("bytes=" + std::to_string(kept) + "-", 0), 0u) << reqs[before].range;
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"AlphaMod", "MyOwnMod"}));
}

TEST_F(ConnectFlow, CancelOnceActivationBeganIsRefusedAndTheOperationFinishes) {
  auto& a = addPackage("CvAlphaModule0001", {"AlphaMod"});
  publish("alpha", {&a});
  // The delay of 1.5 seconds holds the operation in the launching stage, which could otherwise
  // pass between two polls.
  slowLinkHandler(1.5);
  startServer();

  ASSERT_EQ(connect("alpha").status, 202);
  auto launching = waitFor([](const json::Value& op) { return op["stage"] == "launching"; });
  ASSERT_TRUE(launching) << operation().dump();
  // The mods are already being put in place by now, so a cancel changes nothing: the stage stays
  // as it was and the operation runs on to success.
  EXPECT_EQ(cancel().body, "{\"cancelled\":false}\n");
  EXPECT_EQ(operation()["stage"], "launching");
  auto done = waitFor(finished());
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["state"], "succeeded");
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"AlphaMod", "MyOwnMod"}));
}

// Quitting has the same effect on a running download as a cancel: the state is cancelled and not
// failed, the partial file stays and no mod folder is added.
TEST_F(ConnectFlow, ClosingDuringADownloadEndsTheOperationCancelled) {
  auto& a = addPackage("CvAlphaModule0001", {"AlphaMod"}, 96 * 1024);
  a.host->setPace(kChunk, 15ms);
  publish("slow", {&a});
  startServer();

  ASSERT_EQ(connect("slow").status, 202);
  ASSERT_TRUE(
      waitFor([&](const json::Value& op) { return op["stage"] == "downloading" && a.host->requestCount() >= 4; }));
  ASSERT_EQ(server->post("/api/quit", "close-launcher").status, 200);
  // The quit request is answered while the download is still under way, so the test has to wait
  // for the server to stop before it looks at the outcome.
  ASSERT_TRUE(server->waitStopped(10s));
  // With the server stopped there is nothing left to poll, so the status is read straight from the
  // object in memory.
  webui::OperationStatus op = server->ui->operation.current();
  EXPECT_EQ(op.state, webui::OperationState::Cancelled);
  EXPECT_EQ(op.stage, Stage::Cancelled);
  EXPECT_EQ(op.retryServer, "slow");
  EXPECT_FALSE(partialFile().empty());
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"MyOwnMod"}));
}

}  // namespace
}  // namespace cv
