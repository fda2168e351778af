// The one error that pauses a preparation instead of failing it: the
// player's own access to a provider-hosted file is missing or not enough.
// Recognised through every wrapping layer with `error.as<PlayerProviderAccess>()`.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace cv {

struct PlayerProviderAccess {
  std::string kind;  // "key" or "nxm"
  std::string providerPage;
  int64_t projectID = 0;
  int64_t fileID = 0;
};

// An error with the access request as its payload and the text the player sees.
Error playerProviderAccessError(PlayerProviderAccess access);

}  // namespace cv
