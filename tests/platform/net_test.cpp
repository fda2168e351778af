/*
 * Checks address lookup and the TCP connection probe using loopback alone, so no outside network
 * is needed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "platform/net.h"

namespace cv::platform {
namespace {

TEST(PlatformNet, LooksUpAndProbesLoopbackOnly) {
  auto names = lookupHostAddresses("localhost");
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_TRUE(
      std::any_of(names->begin(), names->end(), [](const std::string& a) { return a == "127.0.0.1" || a == "::1"; }));
  auto literal = lookupHostAddresses("127.0.0.1");
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, std::vector<std::string>{"127.0.0.1"});

  auto listener = TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().message();
  // Port 0 lets the system pick a free port. The number is read before the close because the
  // refused probe needs it afterwards.
  int port = listener->port();
  EXPECT_TRUE(probeTcpConnect("127.0.0.1", port, std::chrono::seconds(5)));
  listener->close();
  auto refused = probeTcpConnect("127.0.0.1", port, std::chrono::seconds(5));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("dial tcp 127.0.0.1:" + std::to_string(port)), std::string::npos);
  // The probe takes a literal address and does not look names up.
  EXPECT_FALSE(probeTcpConnect("not-an-address", port, std::chrono::seconds(1)));

  // A stop request ends the probe with its own error.
  static const Error stop("stop");
  // This listener stays open, so without the stop request the probe would connect and succeed.
  auto again = TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(again);
  // The lambda captures nothing and can use "stop" only because that is static.
  auto stopped = probeTcpConnect("127.0.0.1", again->port(), std::chrono::seconds(5), [] { return fail(stop); });
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(stop));
}

}  // namespace
}  // namespace cv::platform
