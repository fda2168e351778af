// The records of which managed mods are active: the configuration's `active`
// entry, the game-side ledger in the game's Mods folder and the switch journal
// in the data folder, with the checks the switch and the recovery build on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/clean_path.h"
#include "state/active_state.h"
#include "state/config.h"

namespace cv {

class Mutator;

inline constexpr const char* kActivationJournalName = "activation.json";
inline constexpr const char* kActiveLedgerName = ".cindervale-player-active.json";
inline constexpr const char* kRollbackPrefix = ".cindervale-player-rollback-";
inline constexpr int64_t kActivationRecordLimit = 131072;
inline constexpr size_t kMaxActiveFolders = 512;
inline constexpr size_t kMaxRollbackNameLength = 96;

// The journal of one switch: written before the game folder is touched and
// deleted when the switch is finished or undone.
struct ActivationJournal {
  int64_t version = 0;
  std::string gameDir;
  std::string backupName;
  std::optional<ActiveState> old;
  std::optional<ActiveState> next;

  static constexpr auto jsonFields() {
    using json::field;
    using J = ActivationJournal;
    return std::make_tuple(field("version", &J::version), field("gameDir", &J::gameDir),
                           field("backupName", &J::backupName), field("old", &J::old, json::OmitEmpty),
                           field("next", &J::next, json::OmitEmpty));
  }
};

std::filesystem::path activationJournalPath(const std::filesystem::path& dataDir);
std::filesystem::path activeLedgerPath(const std::filesystem::path& gameDir);
std::filesystem::path modsPath(const std::filesystem::path& gameDir);

// Refuses to replace a journal that exists ("a previous managed-mod switch is
// still awaiting recovery").
Status writeActivationJournal(const Mutator& mutator, const std::filesystem::path& dataDir,
                              const ActivationJournal& journal);
// A missing file gives the not-found error; no validation.
Result<ActivationJournal> readActivationJournal(const std::filesystem::path& dataDir);

// Writes the ledger, or deletes it when `state` is none.
Status writeActiveLedger(const Mutator& mutator, const std::filesystem::path& gameDir,
                         const std::optional<ActiveState>& state);
// A missing file gives the not-found error.
Result<ActiveState> readActiveLedger(const std::filesystem::path& gameDir);

// Brings the ledger and the configuration into agreement; the configuration
// wins when both exist.
Status syncActiveLedger(const Mutator& mutator, const std::filesystem::path& dataDir,
                        const std::filesystem::path& gameDir, Config& config);

Status validateActivationJournal(const std::filesystem::path& dataDir, const std::filesystem::path& gameDir,
                                 const ActivationJournal& journal);
Status validateActiveIdentity(const std::filesystem::path& dataDir, const std::optional<ActiveState>& state);
Status validateStagedState(const std::optional<ActiveState>& state);
Status validateInstalledState(const std::filesystem::path& gameDir, const std::optional<ActiveState>& state);

bool activeStateEqual(const std::optional<ActiveState>& a, const std::optional<ActiveState>& b);
// Whether `state` names exactly `folder`.
bool activeHasFolder(const std::optional<ActiveState>& state, const std::string& folder);
// Equal after cleaning, making absolute and ignoring letter case.
bool samePath(const std::filesystem::path& a, const std::filesystem::path& b);
bool safeRollbackName(std::string_view name);

// Changes the configured game folder in memory; refused while managed mods
// are active unless the new text names the same installation.
Status setConfiguredGameDir(Config& config, std::string_view gameDir);

}  // namespace cv
