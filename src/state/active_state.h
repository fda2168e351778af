// The record of which managed mod folders are active. It is stored in three
// places (the configuration, the game-side ledger and the switch journal);
// the operations on it live with the activation code.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"

namespace cv {

struct ActiveState {
  std::string tenantSlug;
  std::string serverSlug;
  std::string manifestFingerprint;
  std::string stagePath;
  json::List<std::string> folders;
  bool autoDeactivate = false;
  std::string activatedAtUtc;

  static constexpr auto jsonFields() {
    using json::field;
    return std::make_tuple(field("tenantSlug", &ActiveState::tenantSlug), field("serverSlug", &ActiveState::serverSlug),
                           field("manifestFingerprint", &ActiveState::manifestFingerprint),
                           field("stagePath", &ActiveState::stagePath), field("folders", &ActiveState::folders),
                           field("autoDeactivate", &ActiveState::autoDeactivate, json::OmitEmpty),
                           field("activatedAtUtc", &ActiveState::activatedAtUtc, json::OmitEmpty));
  }
  bool operator==(const ActiveState&) const = default;
};

}  // namespace cv
