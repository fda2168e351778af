// Environment access.
#pragma once

#include <optional>
#include <string>

namespace cv::platform {

// The variable's value, or nullopt when it is unset.
std::optional<std::string> getEnv(const char* name);
// The variable's value, or "" when unset.
std::string getEnvOr(const char* name, std::string fallback = "");

}  // namespace cv::platform
