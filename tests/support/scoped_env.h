// Sets environment variables for one test and restores them afterwards.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "platform/env.h"

namespace cv::test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        platform::setEnv(name.c_str(), *old);
      } else {
        platform::unsetEnv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    platform::setEnv(name.c_str(), value);
  }
  void unset(const std::string& name) {
    remember(name);
    platform::unsetEnv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    saved_[name] = platform::getEnv(name.c_str());
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace cv::test
