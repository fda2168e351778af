// Sets environment variables for one test and restores them afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/env.h"
#include "state/config.h"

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
  // The user's folders (home, application data, XDG data and config) all
  // below `root`, and no game folder named by the environment.
  void userFoldersIn(const std::filesystem::path& root) {
    set("APPDATA", (root / "appdata").string());
    set("USERPROFILE", (root / "profile").string());
    set("HOME", (root / "home").string());
    set("XDG_DATA_HOME", (root / "home/.local/share").string());
    set("XDG_CONFIG_HOME", (root / "home/.config").string());
    unset(kGameDirEnv);
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    saved_[name] = platform::getEnv(name.c_str());
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace cv::test
