// What the program sets up before its first command: the locale, the
// standard streams and the arguments as UTF-8 text.
#pragma once

#include <string>
#include <vector>

namespace cv::platform {

// Prepares the process for UTF-8 text (the C library's character locale;
// on Windows, the console's code page and standard output and error
// written without line-break translation) and returns the command-line
// arguments after the program name, in UTF-8.
std::vector<std::string> startProgram(int argc, char** argv);

}  // namespace cv::platform
