// Stands in for Steam and the browser on a test machine: the handler of
// steam:// and http:// links appends the link it was given, one line per
// call, to the file named by CV_OPENED_LOG.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  wchar_t log[32768];
  DWORD n = GetEnvironmentVariableW(L"CV_OPENED_LOG", log, 32768);
  if (n == 0 || n >= 32768) return 3;
  FILE* f = _wfopen(log, L"ab");
  if (!f) return 4;
  int len = WideCharToMultiByte(CP_UTF8, 0, argv[1], -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(len > 0 ? len - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, argv[1], -1, text.data(), len, nullptr, nullptr);
  std::fprintf(f, "%s\n", text.c_str());
  std::fclose(f);
  return 0;
}
