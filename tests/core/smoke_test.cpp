/*
 * Quick check that a wrapped error keeps its identity and gains a prefix.
 */
#include <gtest/gtest.h>

#include "core/error.h"

TEST(ErrorSmoke, WrapKeepsIdentity) {
  cv::Error base("boom");
  auto w = base.wrap("outer");
  EXPECT_EQ(w.message(), "outer: boom");
  EXPECT_TRUE(w.is(base));
}
