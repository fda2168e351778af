// Entry point and command dispatch.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "core/error.h"

namespace cv::app {

struct Io {
  std::ostream& out;
  std::ostream& err;
  // `err` writes to a terminal that a person watches: long commands show
  // their progress there.
  bool errIsTerminal = false;
};

// The usage text (eleven lines, no trailing line break).
std::string usageText();

// Runs the program with its arguments (without the program name); returns the
// exit code.
int runArgs(const std::vector<std::string>& args, Io io);
int run(int argc, char** argv);

// The commands. Each parses its own flag set from `args`.
Status serveCommand(const std::vector<std::string>& args, Io io);
Status listCommand(const std::vector<std::string>& args, Io io);
Status connectCommand(const std::vector<std::string>& args, Io io);
Status deactivateCommand(const std::vector<std::string>& args, Io io);
Status nxmCommand(const std::vector<std::string>& args, Io io);

}  // namespace cv::app
