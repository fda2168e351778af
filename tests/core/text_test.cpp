#include <gtest/gtest.h>

#include "core/text.h"

namespace cv {
namespace {

TEST(Text, QuoteMatchesGoPercentQ) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"help", "\"help\""},
      {"-h", "\"-h\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(Text, SlugRule) {
  EXPECT_TRUE(validSlug("abc"));
  EXPECT_TRUE(validSlug(std::string(100, 'a')));
  EXPECT_TRUE(validSlug("Server-01"));
  EXPECT_FALSE(validSlug("ab"));
  EXPECT_FALSE(validSlug(std::string(101, 'a')));
  EXPECT_FALSE(validSlug("bad_slug"));
  EXPECT_FALSE(validSlug("caf\xc3\xa9"));
  EXPECT_FALSE(validSlug("a b c"));
  EXPECT_FALSE(validSlug(""));
}

TEST(Text, DigestsAndTrimming) {
  EXPECT_TRUE(isSHA256Hex(std::string(64, 'A')));
  EXPECT_FALSE(isSHA256Hex(std::string(63, 'a')));
  EXPECT_FALSE(isSHA256Hex(std::string(63, 'a') + "g"));
  EXPECT_EQ(trimSpace(" \t x y \r\n"), "x y");
}

}  // namespace
}  // namespace cv
