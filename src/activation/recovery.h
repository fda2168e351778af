// Recovery and rollback of an interrupted managed-mod switch.
#pragma once

#include <filesystem>

#include "activation/records.h"
#include "core/error.h"
#include "state/config.h"

namespace cv {

class Mutator;

// Finishes or undoes whatever switch a previous run left behind, then brings
// the ledger and the configuration into agreement.
Status recoverActivation(const Mutator& mutator, const std::filesystem::path& dataDir,
                         const std::filesystem::path& gameDir, Config& config);

// Undoes the switch described by `journal`; every folder is attempted and all
// errors are reported together, one per line. The journal stays when anything
// failed, so the next recovery continues.
Status rollbackActivation(const Mutator& mutator, const std::filesystem::path& dataDir,
                          const std::filesystem::path& gameDir, Config& config, const ActivationJournal& journal);

// Rolls back after `cause` stopped a switch and returns the error to report.
Error failAndRollback(const Mutator& mutator, const std::filesystem::path& dataDir,
                      const std::filesystem::path& gameDir, Config& config, const Error& cause,
                      const ActivationJournal& journal);

// Completes a switch that passed its commit point: ledger, rollback folder,
// journal.
Status finishCommittedActivation(const Mutator& mutator, const std::filesystem::path& dataDir,
                                 const std::filesystem::path& gameDir, const ActivationJournal& journal);

}  // namespace cv
