/*
 * Reads and changes environment variables through the wide Windows calls, converting names and
 * values from and to UTF-8.
 */
#include "platform/env.h"

#include <cstdlib>
#include <vector>

#include "platform/windows/win.h"

namespace cv::platform {

std::optional<std::string> getEnv(const char* name) {
  std::wstring wname = win::wide(name);
  // A result of 0 is ambiguous, so the error code is cleared first and then tells a missing
  // variable from other cases.
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  for (;;) {
    std::vector<wchar_t> buf(n);
    DWORD got = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
    if (got == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // On success the count leaves out the NUL, otherwise it is the size needed with it. For "abc",
    // n is 4 and got is 3.
    if (got < n) return win::utf8(std::wstring_view(buf.data(), got));
    n = got;  // it grew in between
  }
}

void setEnv(const char* name, const std::string& value) {
  std::wstring wname = win::wide(name);
  std::wstring wvalue = win::wide(value);
  // The C library keeps its own copy (an empty value there means unset).
  if (!wvalue.empty()) _wputenv_s(wname.c_str(), wvalue.c_str());
  SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
}

void unsetEnv(const char* name) {
  std::wstring wname = win::wide(name);
  // Both copies must go, or C library lookups would still find the variable.
  _wputenv_s(wname.c_str(), L"");
  SetEnvironmentVariableW(wname.c_str(), nullptr);
}

}  // namespace cv::platform
