/*
 * Converts between UTF-8 and UTF-16 one code point at a time, and builds the path conversions on
 * top of that. Each loop decodes a code point, puts U+FFFD in place of malformed input, then
 * encodes the result.
 */
#include "platform/utf8.h"

namespace cv {

std::u16string utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // These defaults handle a byte that cannot start a sequence, such as 0x80 or 0xC0: one U+FFFD,
    // and one byte consumed.
    char32_t cp = 0xFFFD;
    size_t len = 1;
    size_t need = 0;
    char32_t min = 0;
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need = 1, min = 0x80, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2, min = 0x800, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3, min = 0x10000, cp = b & 0x07;
    }
    if (need > 0) {
      // Stops at the first byte that is not a continuation, so that byte is decoded afresh next
      // time. For E2 82 AC, cp goes 0x2, 0x82, 0x20AC and k ends at 4.
      size_t k = 1;
      while (k <= need && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        ++k;
      }
      // The minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800, and becomes a
      // single U+FFFD for all three bytes.
      if (k == need + 1 && cp >= min && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) {
        len = need + 1;
      } else {
        cp = 0xFFFD;  // the lead byte and the continuation bytes that followed it
        len = k;
      }
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here, which splits into D83D and DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += len;
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    // A high surrogate counts only with a low one right after it; D83D DE00 gives back 0x1F600.
    // The extra step of i skips the second half.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::string pathText(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::wstring& w = path.native();
  return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
#else
  return path.native();
#endif
}

// On POSIX the bytes pass through unchanged, so text that is not valid UTF-8 still names the same
// file.
std::filesystem::path pathFromText(std::string_view text) {
#ifdef _WIN32
  std::u16string w = utf8ToUtf16(text);
  return std::filesystem::path(std::wstring(w.begin(), w.end()));
#else
  return std::filesystem::path(std::string(text));
#endif
}

}  // namespace cv
