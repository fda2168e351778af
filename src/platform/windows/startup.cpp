#include "platform/startup.h"

#include "platform/windows/win.h"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <clocale>
#include <cstdio>

namespace cv::platform {

std::vector<std::string> startProgram(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "");
  // The program writes UTF-8 with "\n" line breaks: no translation to
  // "\r\n" into pipes and files, and a console shows UTF-8.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
  // The narrow argv is in the ANSI code page: take the UTF-16 command line.
  std::vector<std::string> args;
  int n = 0;
  if (LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n)) {
    for (int i = 1; i < n; ++i) args.push_back(win::utf8(wargv[i]));
    LocalFree(wargv);
    return args;
  }
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace cv::platform
