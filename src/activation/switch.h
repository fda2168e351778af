// The transactional switch of the managed mod folders in the game's Mods
// folder, and the copy and measurement of a staged selection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "activation/records.h"
#include "core/error.h"
#include "state/config.h"

namespace cv {

class Mutator;

// The most a selection may hold in regular files.
inline constexpr int64_t kMaxSelectionBytes = 107374182400;

// Switches the staged selection `next` (built by the caller from the server
// it prepared) into the game, stamping its activation time.
Status activate(const Mutator& mutator, const std::filesystem::path& dataDir, const std::filesystem::path& gameDir,
                Config& config, ActiveState next);

// Replaces the managed folders of the game by those of `next` (none: no
// managed mods) as one recoverable transaction. On success the
// configuration's `active` equals `next` and is saved.
Status switchManagedMods(const Mutator& mutator, const std::filesystem::path& dataDir,
                         const std::filesystem::path& gameDir, Config& config, const std::optional<ActiveState>& next);

// Copies a staged mod folder into a folder that must not hold any of its
// files yet.
Status copyTree(const Mutator& mutator, const std::filesystem::path& source, const std::filesystem::path& destination);

// The bytes in regular files of the staged folders.
Result<int64_t> stagedSelectionBytes(const std::filesystem::path& stagePath, const std::vector<std::string>& folders);

}  // namespace cv
