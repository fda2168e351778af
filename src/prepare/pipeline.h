// The prepare-and-join operation: check the game, read the server's exact
// verified manifest, build or reuse the stage of its client mods, switch them
// into the game and ask Steam to join.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/seams.h"
#include "game/detect.h"
#include "provider/download.h"
#include "service/progress.h"
#include "service/records.h"
#include "state/config.h"

namespace cv {

inline constexpr int64_t kMaxBlueprintBytes = 107374182400;  // 100 GiB
inline constexpr size_t kMaxClientArtifacts = 200;

struct StagedSet {
  std::filesystem::path stage;
  std::vector<std::string> folders;
};

// What one preparation runs with besides its context.
struct PrepareOptions {
  Seams seams;
  // Optional: the reports of every step.
  ProgressFunc progress;
  // Optional: gives provider download links; without one the service
  // resolves them.
  ProviderResolver providerResolver;
  // Optional: the short lines a command-line reader sees ("Preparing …",
  // one per mod, the outcome). The local server passes none.
  std::function<void(std::string_view line)> say;
  // Stop after activation instead of asking Steam to join.
  bool noLaunch = false;
};

// The whole operation. `config` is read and updated in place.
Status connectWithProgressAndProviderResolver(const Context& ctx, const PrepareOptions& options,
                                              const std::filesystem::path& dataDir, Config& config,
                                              std::string_view base, std::string_view tenant, std::string_view server);

Status requireGameCompatibility(std::string_view testedVersion, std::string_view testedBuild,
                                const GameInstall& install);

Result<StagedSet> ensureStagedWithProviderResolver(const Context& ctx, const PrepareOptions& options,
                                                   const std::filesystem::path& dataDir, std::string_view base,
                                                   const ServerManifest& manifest);

Result<std::vector<std::string>> cachedStagedFolders(const std::filesystem::path& stage,
                                                     const ServerManifest& manifest);
Result<std::vector<std::string>> stagedFolders(const std::filesystem::path& stage, const ServerManifest& manifest);

// The active state that activating `folders` of the staged blueprint of
// `manifest` under `stagePath` records.
ActiveState activeStateFor(const ServerManifest& manifest, const std::filesystem::path& stagePath,
                           const std::vector<std::string>& folders, bool autoDeactivate);

bool validClientArtifact(const ClientArtifact& artifact);
// Whether two artifacts are pinned to the same bytes: `canonicalId` and
// `sha256` equal ignoring case, the same delivery mode, and for provider
// artifacts the same `sourceSha256`.
bool sameArtifactPins(const ClientArtifact& a, const ClientArtifact& b);
// "provider" or "package".
std::string normalizedDeliveryMode(std::string_view mode);

}  // namespace cv
