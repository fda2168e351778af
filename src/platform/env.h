// Environment access.
#pragma once

#include <optional>
#include <string>

namespace cv::platform {

// The variable's value, or nullopt when it is unset.
std::optional<std::string> getEnv(const char* name);
// The variable's value, or "" when unset.
std::string getEnvOr(const char* name, std::string fallback = "");
// Sets the variable (an empty value is kept as empty) or removes it, for
// this process and the programs it starts.
void setEnv(const char* name, const std::string& value);
void unsetEnv(const char* name);

}  // namespace cv::platform
