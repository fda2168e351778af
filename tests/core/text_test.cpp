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
      // Characters of several bytes that are not printable: spaces other than
      // the ASCII blank, format characters, controls, separators, private use
      // and unassigned code points.
      {"x\u00a0y", "\"x\\u00a0y\""},
      {"x\u200by", "\"x\\u200by\""},
      {"x\u3000y", "\"x\\u3000y\""},
      {"\u0085\u00ad\u2028\ufeff", "\"\\u0085\\u00ad\\u2028\\ufeff\""},
      {"\ue000", "\"\\ue000\""},
      {"\U000e0001\U0010fffd", "\"\\U000e0001\\U0010fffd\""},
      {"\u0378", "\"\\u0378\""},
      // Printable ones stay as they are: letters, marks, digits, punctuation,
      // symbols, the replacement character itself.
      {"\u65e5\u672c e\u0301 \u0663 \u2014 \u20ac \U0001f600 \ufffd",
       "\"\u65e5\u672c e\u0301 \u0663 \u2014 \u20ac \U0001f600 \ufffd\""},
      // Encoded surrogates and overlong forms are invalid UTF-8.
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"\xc0\xaf", "\"\\xc0\\xaf\""},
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

TEST(Text, Digests) {
  EXPECT_TRUE(isSHA256Hex(std::string(64, 'A')));
  EXPECT_FALSE(isSHA256Hex(std::string(63, 'a')));
  EXPECT_FALSE(isSHA256Hex(std::string(63, 'a') + "g"));
}

TEST(Text, TrimSpaceRemovesUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {" \t x y \r\n", "x y"},
      {"\v\fx\f\v", "x"},
      {"/games/7dtd\u00a0", "/games/7dtd"},
      {"\u3000\u2003 2.0 \u202f\u205f", "2.0"},
      {"\u0085\u1680\u2000\u200a\u2028\u2029x", "x"},
      {"a\u00a0b", "a\u00a0b"},  // only the ends
      {"\u00a0\u3000 \t", ""},
      {"", ""},
      // Not white space: zero-width space, byte-order mark, NUL, invalid
      // bytes and the lone second byte of a no-break space.
      {"\u200bx\u200b", "\u200bx\u200b"},
      {"\ufeffx", "\ufeffx"},
      {std::string("x\0", 2), std::string("x\0", 2)},
      {"x\xa0", "x\xa0"},
      {"\xc2x \xc2", "\xc2x \xc2"},
      {"\xff \xfe", "\xff \xfe"},
      {"\xe3\x80 x", "\xe3\x80 x"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << quote(c.in);
  EXPECT_EQ(trimASCIISpace(" x\u00a0\t"), "x\u00a0");
}

}  // namespace
}  // namespace cv
