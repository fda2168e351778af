/*
 * Checks that a Content-Range value is accepted only in the full form "bytes start-end/total", and
 * that the rejected values share one error message.
 */
#include "core/http_headers.h"

#include <gtest/gtest.h>

#include <string>

namespace cv {
namespace {

TEST(ParseContentRange, AcceptsOnlyExactRanges) {
  auto ok = parseContentRange(" bytes 0-9/10 ");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->start, 0);
  EXPECT_EQ(ok->end, 9);
  EXPECT_EQ(ok->total, 10);
  // The last 100 bytes of 50 GiB: these offsets do not fit in 32 bits.
  auto big = parseContentRange("bytes 53687091100-53687091199/53687091200");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->total, 53687091200);
  for (std::string bad : {"bytes 5-4/10", "bytes 0-10/10", "bytes 0-9/*", "bytes */10", "bytes -1-9/10", "items 0-9/10",
                          "bytes 0-9/10x", "bytes 0-9", "bytes=0-9/10", "bytes +0-9/10", ""}) {
    auto r = parseContentRange(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid Content-Range");
  }
}

}  // namespace
}  // namespace cv
