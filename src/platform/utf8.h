// Text at the system boundary: UTF-8 inside the program, UTF-16 in the
// Windows calls, and one way of showing a path in messages and records.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace cv {

// UTF-8 and UTF-16 of the same text. Invalid sequences (bad UTF-8 bytes,
// lone surrogates) become U+FFFD, so a conversion never fails.
std::u16string utf8ToUtf16(std::string_view s);
std::string utf16ToUtf8(std::u16string_view s);

// A path as UTF-8 text: the one form in which paths appear in messages and
// records (Windows keeps paths in UTF-16).
std::string pathText(const std::filesystem::path& path);
// The path that UTF-8 text names.
std::filesystem::path pathFromText(std::string_view text);

}  // namespace cv
