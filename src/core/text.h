// Small text helpers shared by every layer.
#pragma once

#include <string>
#include <string_view>

namespace cv {

// Go's %q: a double-quoted string with backslash escapes for quotes,
// backslashes, control characters and invalid UTF-8.
std::string quote(std::string_view s);

std::string_view trimSpace(std::string_view s);
std::string toLowerASCII(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);
bool hasPrefixFold(std::string_view s, std::string_view prefix);

// 64 hexadecimal digits in either case.
bool isSHA256Hex(std::string_view s);

}  // namespace cv

namespace cv {
// Tenant, server and blueprint slugs: 3 to 100 bytes of ASCII letters,
// digits and hyphens.
bool validSlug(std::string_view s);
}  // namespace cv
