#include <vector>

#include "platform/process.h"
#include "platform/windows/win.h"

namespace cv::platform {

Result<std::string> runningProgramPath() {
  // The buffer grows until the whole path fits (long paths exceed MAX_PATH).
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(win::error("GetModuleFileNameW"));
    if (n < buf.size()) return win::utf8(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return fail(win::error("GetModuleFileNameW", ERROR_INSUFFICIENT_BUFFER));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace cv::platform
