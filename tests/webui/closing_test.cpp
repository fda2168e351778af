// Closing the local interface while work is in flight.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "state/operation_lock.h"
#include <httplib.h>

#include "webui/local_server.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

// A gate that locked work waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  void enterAndWait() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void waitEntered() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(Closing, GetStillAnswersOtherRequestsAreRefusedAndWorkIsDrainedFirst) {
  test::TempDir dir;
  test::InProcessServer srv(dir.path() / "data");
  Gate gate;
  Status locked;
  std::thread work([&] {
    locked = srv.ui->withOperationLock([&](const std::filesystem::path&) -> Status {
      gate.enterAndWait();
      return {};
    });
  });
  gate.waitEntered();

  auto q = srv.post("/api/quit", "close-launcher");
  ASSERT_EQ(q.status, 200);
  EXPECT_EQ(q.body, "{\"message\":\"Closing the launcher safely.\"}\n");

  // Closing: reads go on, changes are refused, a second quit is accepted.
  EXPECT_EQ(srv.get("/api/operation").status, 200);
  auto c = srv.post("/api/connect", "prepare-and-join", R"({"tenantSlug":"cinder","serverSlug":"alpha"})");
  EXPECT_EQ(c.status, 503);
  EXPECT_EQ(c.body, "{\"error\":\"Cindervale Player is closing safely\"}\n");
  EXPECT_EQ(c.header("x-frame-options"), "DENY");
  EXPECT_EQ(srv.post("/api/operation/cancel", "cancel-player-operation").status, 503);
  EXPECT_EQ(srv.post("/api/deactivate", "wrong-action").status, 503) << "closing is tested before the route";
  EXPECT_EQ(srv.post("/api/quit", "close-launcher").status, 200);
  EXPECT_EQ(srv.ui->withOperationLock([](const std::filesystem::path&) -> Status { return {}; }).error().message(),
            "Cindervale Player is closing safely");

  // The server waits for the registered work.
  EXPECT_FALSE(srv.waitStopped(300ms));
  gate.release();
  work.join();
  EXPECT_TRUE(locked);
  EXPECT_TRUE(srv.waitStopped(5s));
  EXPECT_TRUE(srv.served);
  EXPECT_EQ(srv.shutdowns.load(), 1);
  EXPECT_EQ(test::localRequest(srv.port, "GET", "/api/operation").status, 0) << "nothing listens any more";
}

TEST(Closing, AnIdleKeepAliveConnectionDoesNotHoldTheShutdown) {
  test::TempDir dir;
  test::InProcessServer srv(dir.path() / "data");
  // An open connection that sent one request and stays idle.
  httplib::Client client("127.0.0.1", srv.port);
  client.set_keep_alive(true);
  auto r = client.Get("/api/operation");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(srv.post("/api/quit", "close-launcher").status, 200);
  EXPECT_TRUE(srv.waitStopped(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(srv.server.abandonedConnections());
}

}  // namespace
}  // namespace cv

namespace cv {
namespace {

// Bodies that a route ignores, or that come with a refused request, are
// consumed: the next request on the same connection is read correctly.
TEST(KeepAlive, IgnoredBodiesDoNotSpillIntoTheNextRequest) {
  test::TempDir dir;
  test::InProcessServer srv(dir.path() / "data");
  httplib::Client client("127.0.0.1", srv.port);
  client.set_keep_alive(true);
  httplib::Headers action{{"X-Cindervale-Action", "cancel-player-operation"}};
  auto cancelled = client.Post("/api/operation/cancel", action, "{\"ignored\":true}", "application/json");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->body, "{\"cancelled\":false}\n");
  auto refused = client.Post("/api/quit", "{\"no\":\"action header\"}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto wrongMethod = client.Delete("/api/operation", "some body", "text/plain");
  ASSERT_TRUE(wrongMethod);
  EXPECT_EQ(wrongMethod->status, 405);
  EXPECT_EQ(wrongMethod->get_header_value("X-Frame-Options"), "DENY");
  auto op = client.Get("/api/operation");
  ASSERT_TRUE(op);
  EXPECT_EQ(op->status, 200);
  EXPECT_NE(op->body.find("\"state\":\"idle\""), std::string::npos);
}

}  // namespace
}  // namespace cv
