#include "platform/startup.h"

#include <clocale>
#include <cstdlib>

namespace cv::platform {

std::vector<std::string> startProgram(int argc, char** argv) {
  // Archive entry names come back empty for non-ASCII names in the C locale.
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "");
  // With TZ unset, glibc reads /etc/localtime again for every local time it
  // converts (each archive entry's date); naming the same file reads it once.
  if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 0);
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace cv::platform
