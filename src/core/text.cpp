/*
 * Text helpers built around one strict UTF-8 decoder. The quoting, masking and Unicode trimming
 * functions walk the text by the length that decoder returns, and take 0 to mean that the bytes
 * there are not a character. The remaining text functions compare ASCII ranges directly, so no
 * locale changes their result. The trimming functions return views into the caller's text, which
 * must outlive them.
 */
#include "core/text.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>
#include <re2/re2.h>

namespace cv {

// Requires i < s.size(), as the first byte is read unchecked. The lead byte gives the length and
// the top bits, then each continuation byte adds six more: E2 82 AC goes 0x02, 0x82, 0x20AC and
// returns 3. On a return of 0, `cp` may hold nothing useful, so callers must test the length
// first.
size_t utf8CharLength(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    // 0x80 to 0xBF can only continue a character, and 0xF8 to 0xFF never occur in UTF-8.
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Each length has a smallest code point of its own, which keeps one spelling per character: C0
  // AF would decode to 0x2F, a plain slash, and is refused.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

namespace {

// A character of several bytes is shown as it is when it is a letter, mark,
// number, punctuation or symbol; spaces other than the ASCII blank, format
// characters, separators, private-use and unassigned code points are escaped.
bool printableRune(std::string_view encoded) {
  // Compiled once, on the first call. RE2 reads the text as UTF-8, so the class stands for one
  // whole character, not one byte.
  static const RE2 printable(R"re([\p{L}\p{M}\p{N}\p{P}\p{S}])re");
  return RE2::FullMatch(encoded, printable);
}

bool isSpaceRune(uint32_t cp) {
  return (cp >= '\t' && cp <= '\r') || cp == ' ' || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string quote(std::string_view s) {
  // The ASCII characters with an escape of their own, and its letters.
  static constexpr std::string_view kEscaped = "\"\\\a\b\f\n\r\t\v", kLetters = "\"\\abfnrtv";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t n = utf8CharLength(s, i, cp);
    // The two tables run in parallel: a line feed is found at index 5 of kEscaped, and index 5 of
    // kLetters is "n".
    if (auto k = kEscaped.find(s[i]); n == 1 && k != std::string_view::npos) {
      out += '\\';
      out += kLetters[k];
    } else if (n == 0 || cp < 0x20 || cp == 0x7F) {
      // Invalid UTF-8 and the other controls, a byte at a time.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      // Without this an invalid byte, whose length is 0, would never be passed and the loop would
      // not end.
      n = 1;
    } else if (n > 1 && !printableRune(s.substr(i, n))) {
      out += cp > 0xFFFF ? fmt::format("\\U{:08x}", cp) : fmt::format("\\u{:04x}", cp);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string printableText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t n = utf8CharLength(s, i, cp);
    bool shown = n == 1 ? (cp >= 0x20 && cp != 0x7F) : n > 1 && printableRune(s.substr(i, n));
    if (shown) {
      out.append(s.substr(i, n));
    } else {
      out += '?';
    }
    i += std::max<size_t>(n, 1);  // invalid UTF-8 goes a byte at a time
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    uint32_t cp = 0;
    size_t n = utf8CharLength(s, 0, cp);
    if (n == 0 || !isSpaceRune(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The last character starts at the last byte that is not a continuation
    // byte, at most four bytes from the end.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    uint32_t cp = 0;
    size_t n = utf8CharLength(s, start, cp);
    // The character found must reach the very end. For a blank followed by a stray 0x80, `start`
    // is at the blank and n is 1, one short of the end; cutting there would remove the stray byte
    // instead.
    if (n == 0 || start + n != s.size() || !isSpaceRune(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view trimASCIISpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  // Folding ASCII letters keeps the length, so different sizes settle the answer.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool isSHA256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<int64_t> parseInt64(std::string_view s, bool allowPlus) {
  if (allowPlus && s.starts_with('+')) s.remove_prefix(1);
  // from_chars would accept a minus sign by itself; this test keeps "-5" out, and "++5" too, since
  // one plus at most was removed.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // 9223372036854775808 passes the digit test but is one beyond int64, which from_chars reports
  // through `ec`.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool validSlug(std::string_view s) {
  if (s.size() < 3 || s.size() > 100) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string timesInWords(int n) {
  static constexpr std::array<std::string_view, 11> kWords{"",    "once",  "twice", "three", "four", "five",
                                                           "six", "seven", "eight", "nine",  "ten"};
  // The table is indexed by n itself. Its empty entry 0 is not reached, because zero and negative
  // counts go on to the digits below: "0 times".
  if (n == 1 || n == 2) return std::string(kWords[static_cast<size_t>(n)]);
  if (n >= 3 && n <= 10) return std::string(kWords[static_cast<size_t>(n)]) + " times";
  return std::to_string(n) + " times";
}

}  // namespace cv
