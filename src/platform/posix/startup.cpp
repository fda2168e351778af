#include "platform/startup.h"

#include <clocale>

namespace cv::platform {

std::vector<std::string> startProgram(int argc, char** argv) {
  // Archive entry names come back empty for non-ASCII names in the C locale.
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "");
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace cv::platform
