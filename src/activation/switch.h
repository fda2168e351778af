// The transactional switch of the managed mod folders in the game's Mods
// folder, and the copy and measurement of a staged selection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "activation/records.h"
#include "core/context.h"
#include "core/error.h"
#include "state/config.h"

namespace cv {

class Mutator;

// The most a selection may hold in regular files.
inline constexpr int64_t kMaxSelectionBytes = 107374182400;

// Switches the staged selection `next` (built by the caller from the server
// it prepared) into the game, stamping its activation time. Cancellation as
// for switchManagedMods.
Status activate(const Context& ctx, const Mutator& mutator, const std::filesystem::path& dataDir,
                const std::filesystem::path& gameDir, Config& config, ActiveState next);

// Replaces the managed folders of the game by those of `next` (none: no
// managed mods) as one recoverable transaction. On success the
// configuration's `active` equals `next` and is saved.
//
// The context can stop the switch only until its journal is written: a
// cancellation before then returns the context's error with the game's Mods
// folder as it was (an earlier run's interrupted switch may have been
// finished or undone first). From the journal on, the switch runs to its end
// or rolls back, whatever happens to the context.
Status switchManagedMods(const Context& ctx, const Mutator& mutator, const std::filesystem::path& dataDir,
                         const std::filesystem::path& gameDir, Config& config, const std::optional<ActiveState>& next);

// Copies a staged mod folder into a folder that must not hold any of its
// files yet.
Status copyTree(const Mutator& mutator, const std::filesystem::path& source, const std::filesystem::path& destination);

// The bytes in regular files of the staged folders. Stops with the
// context's error between two entries.
Result<int64_t> stagedSelectionBytes(const Context& ctx, const std::filesystem::path& stagePath,
                                     const std::vector<std::string>& folders);

}  // namespace cv
