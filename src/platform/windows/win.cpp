/*
 * Bridges the program's UTF-8 text and paths to the wide-character Windows calls. Paths pass
 * through systemPath on their way into openFile, and a failed call's code passes through errorText
 * into an Error that also names the operation and path. No state is kept between calls. Since the
 * code defaults to the thread's last error, error() has to be called directly after the call that
 * failed.
 */
#include "platform/windows/win.h"

#include <algorithm>
#include <climits>

#include "platform/utf8.h"

namespace cv::platform::win {

std::wstring wide(std::string_view utf8) {
  std::u16string w = utf8ToUtf16(utf8);
  return std::wstring(w.begin(), w.end());
}

// The cast relies on wchar_t being 16 bits wide on Windows, the same size as char16_t.
std::string utf8(std::wstring_view wide) {
  return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

std::string errorText(DWORD code) {
  // English first; where no English text is installed, the user's language.
  for (DWORD language : {DWORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, DWORD{0}}) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                             nullptr, code, language, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    // No text in this language: go on to the next one. If both fail, the caller gets an empty
    // string.
    if (n == 0 || !buf) continue;
    std::string text = utf8(std::wstring_view(buf, n));
    LocalFree(buf);
    return text;
  }
  return {};
}

Error error(std::string_view op, const std::filesystem::path& path, DWORD code) {
  return windowsError(op, pathText(path), static_cast<int>(code), errorText(code));
}

Error error(std::string_view op, DWORD code) { return windowsError(op, "", static_cast<int>(code), errorText(code)); }

std::optional<std::wstring> fullPathName(const std::wstring& path) {
  // With no buffer the call returns the size needed including the terminating null; the second
  // call returns the length without it. A second result that does not fit means the path grew in
  // between, for example through a changed current directory.
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return std::nullopt;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return std::nullopt;
  full.resize(n);
  return full;
}

std::wstring systemPath(const std::filesystem::path& path) {
  const std::wstring& p = path.native();
  // CreateDirectoryW's limit (MAX_PATH less room for an 8.3 file name) is
  // the lowest; shorter paths go as they are, so messages and the system
  // see the same text.
  constexpr size_t kPlainLimit = MAX_PATH - 12;
  if (p.size() < kPlainLimit || p.starts_with(L"\\\\?\\")) return p;
  auto resolved = fullPathName(p);
  if (!resolved) return p;
  const std::wstring& full = *resolved;
  if (full.starts_with(L"\\\\.\\")) return full;  // a device
  // \\server\share\x becomes \\?\UNC\server\share\x: the two leading backslashes are dropped,
  // since the prefix brings its own.
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

HANDLE openFile(const std::filesystem::path& path, DWORD access, DWORD disposition, DWORD flags) {
  HANDLE h = CreateFileW(systemPath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, disposition, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  // Failure becomes nullptr, the same empty value that Handle uses.
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

Status writeAll(HANDLE h, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    // WriteFile takes a 32-bit count, so data goes out in pieces of at most 1 GiB; 2.5 GiB takes
    // at least three calls. The loop advances by what was written, not by what was asked.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) return fail(error("write", path));
    data.remove_prefix(written);
  }
  return {};
}

}  // namespace cv::platform::win
