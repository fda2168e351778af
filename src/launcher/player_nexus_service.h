// The player's own Nexus access behind the preparation's provider
// resolver: the key and the one-time authorizations live only here, in
// memory, under one lock; they never go into an answer, a log line or a file.
// Every change goes through applyPlayerNexusChange.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/timefmt.h"
#include "provider/nexus_hosts.h"
#include "provider/player_nexus.h"
#include "service/records.h"

namespace cv::webui {

enum class PlayerNexusState : uint8_t { None, Active, Expired };

PlayerNexusState playerNexusState(const PlayerNexusAccess& access, const Time& now);

struct PlayerNexusChange {
  enum class Kind : uint8_t {
    Key,            // a confirmed key replaces the whole access for 8 hours
    Authorization,  // a file's one-time authorization, while the key is active
  };
  Kind kind = Kind::Key;
  std::string apiKey;
  int64_t projectID = 0;
  int64_t fileID = 0;
  NexusDownloadAuthorization authorization;
};

// Applies `change` at `now` when the access allows it; false when refused.
bool applyPlayerNexusChange(PlayerNexusAccess& access, const PlayerNexusChange& change, const Time& now);

class PlayerNexusService {
 public:
  // The clock of key lifetimes and authorization expiries, and the Nexus API
  // asked (https, path prefix /v1); replaceable before use (tests).
  std::function<Time()> clock = [] { return Time::now(); };
  std::string apiBase = std::string(kNexusAPIBase);

  // Replaces the whole access: this key for 8 hours, no authorizations.
  void acceptKey(const std::string& apiKey);
  // Stores the file's one-time authorization (replacing an earlier one) while
  // the key is active. False, with nothing stored, when it has expired.
  bool authorize(int64_t projectID, int64_t fileID, const NexusDownloadAuthorization& authorization);
  // The provider resolver of the player's preparations: "nexus-local"
  // artifacts through Nexus with this access (a PlayerProviderAccess error
  // when it is missing or not enough), all others through the service.
  Result<std::string> resolve(const Context& ctx, std::string_view base, const ClientArtifact& artifact);

 private:
  bool change(const PlayerNexusChange& change);

  std::mutex mu_;
  PlayerNexusAccess access_;
};

}  // namespace cv::webui
