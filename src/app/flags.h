// Command-line flag sets: single or double dash, "-flag value" or
// "-flag=value", booleans switched on by name alone (explicit values only with
// "="), parsing stops at the first non-flag argument.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/error.h"

namespace cv::app {

// Returned when -h or -help is given and not defined.
const Error& errHelp();

class FlagSet {
 public:
  FlagSet(std::string name, std::ostream& err) : name_(std::move(name)), err_(err) {}

  void stringFlag(const std::string& name, std::string* target, std::string def, std::string help);
  void intFlag(const std::string& name, int64_t* target, int64_t def, std::string help);
  void boolFlag(const std::string& name, bool* target, bool def, std::string help);

  // Parses `args`; on an error prints the message and the flag list to the
  // error stream and returns the error.
  Status parse(const std::vector<std::string>& args);
  const std::vector<std::string>& rest() const { return rest_; }

  void printDefaults() const;

 private:
  enum class Kind { String, Int, Bool };
  struct Flag {
    Kind kind;
    void* target;
    std::string help;
    std::string defText;
  };
  Status failf(std::string message);
  Status set(const std::string& name, Flag& f, const std::string& value);

  std::string name_;
  std::ostream& err_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace cv::app
