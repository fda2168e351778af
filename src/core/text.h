// Small text helpers shared by every layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cv {

// Go's %q: a double-quoted string with backslash escapes for quotes,
// backslashes, invalid UTF-8 and every character that is not printable
// (control and format characters, every space but the ASCII blank,
// unassigned code points), as \xNN, \uNNNN or \UNNNNNNNN.
std::string quote(std::string_view s);
// `s` with every byte or character that quote() shows as an escape, except
// quotes and backslashes, replaced by "?": safe to show raw on a terminal.
std::string printableText(std::string_view s);

// Removes Unicode white space from both ends: the ASCII blanks and controls
// \t \n \v \f \r, U+0085, U+00A0 and the other characters with the
// White_Space property (U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). Invalid UTF-8 is not white space.
std::string_view trimSpace(std::string_view s);
// Only the ASCII white space; for protocol framing such as header lines.
std::string_view trimASCIISpace(std::string_view s);
std::string toLowerASCII(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);

// The length of the UTF-8 character that starts at s[i] (1 to 4), with its
// code point in `cp`; 0 when the bytes there are not valid UTF-8 (a stray or
// missing continuation byte, an overlong form, a surrogate, beyond U+10FFFF).
size_t utf8CharLength(std::string_view s, size_t i, uint32_t& cp);

// 64 hexadecimal digits in either case.
bool isSHA256Hex(std::string_view s);

// How often, in words: "once", "twice", "three times" … "ten times", then
// "11 times".
std::string timesInWords(int n);

// The whole text as a base-10 number: ASCII digits only, after one leading
// "+" when `allowPlus`; nullopt when empty or beyond int64.
std::optional<int64_t> parseInt64(std::string_view s, bool allowPlus = false);

// Tenant, server and blueprint slugs: 3 to 100 bytes of ASCII letters,
// digits and hyphens.
bool validSlug(std::string_view s);

}  // namespace cv
