// The Host test: the port is split off as net.SplitHostPort splits it (a
// value that does not split is taken whole), brackets are trimmed from both
// ends, and what remains must be "localhost" or a loopback address.
#include <gtest/gtest.h>

#include "webui/routes.h"

namespace cv::webui {
namespace {

TEST(LoopbackHost, SplitsThePortExactlyAndAdmitsOnlyLoopbackNames) {
  struct Case {
    const char* host;
    bool local;
  } cases[] = {
      {"localhost", true},
      {"localhost:8789", true},
      {"LOCALHOST:8789", true},
      {"localhost:", true},  // an empty port still splits
      {"127.0.0.1:8789", true},
      {"127.9.8.7", true},
      {"[::1]:8789", true},
      {"[::1]", true},  // no port: the whole value, brackets trimmed
      {"::1", true},    // too many colons to split: the whole value
      {"[::ffff:127.0.0.1]:80", true},
      {"[::1]:", true},
      // Values whose split fails and whose whole value is no address.
      {"[::1]:80:90", false},
      {"[::1]::80", false},
      {"[::1]x", false},
      {"[::1]x:80", false},
      {"[]", false},
      {"[]:80", false},
      {"[[::1]]:80", false},
      {"[::1]]:80", false},
      {"localhost:80]", false},
      {"localhost]:80", false},
      {"local[host:80", false},
      {"127.0.0.1:80:90", false},
      {"localhost.", false},
      {"localhost.:80", false},
      {"rebind.example:8789", false},
      {"0.0.0.0", false},
      {"[::]:80", false},
      {"[fe80::1]:80", false},
      {"", false},
      {":80", false},
      // "[::1" has no closing bracket, so it does not split; trimmed whole
      // it is "::1".
      {"[::1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(loopbackHost(c.host), c.local) << c.host;
}

}  // namespace
}  // namespace cv::webui
