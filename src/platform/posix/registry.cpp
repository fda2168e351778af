#include "platform/registry.h"

namespace cv::platform {

// POSIX systems have no registry: every value is missing.
std::optional<RegistryString> readRegistryString(RegistryHive, std::string_view, std::string_view) {
  return std::nullopt;
}

Status writeUserRegistryString(std::string_view, std::string_view, std::string_view) {
  return fail(Error::typed(RegistryWriteFailure{true}, "this system has no registry"));
}

}  // namespace cv::platform
