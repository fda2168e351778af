/*
 * Settles a managed-mod switch that stopped halfway. Recovery compares the saved configuration,
 * and where needed the game-side ledger, with the old and new state in the journal, then goes
 * forward through finishCommittedActivation or back through rollbackActivation. The switch uses
 * the same two paths, for cleanup after its commit point and, through failAndRollback, for
 * failures before it. Both delete the journal last, so an interrupted run can be repeated.
 */
#include "activation/recovery.h"

#include <vector>

#include "activation/mutation.h"
#include "platform/fs.h"
#include "platform/utf8.h"

namespace cv {

namespace fs = std::filesystem;

namespace {

// A journal that is already gone counts as removed.
Status removeJournal(const Mutator& mutator, const fs::path& dataDir) {
  auto st = mutator.removeFile(activationJournalPath(dataDir));
  if (!st && isNotExist(st.error())) return {};
  return st;
}

bool configFileExists(const fs::path& dataDir) {
  // What cannot be examined counts as present.
  auto type = platform::entryType(dataDir / "config.json");
  return !type || *type != fs::file_type::not_found;
}

// A missing ledger becomes an empty state, which can be compared with a journal side that has no
// managed mods; other read errors stop the recovery.
Result<std::optional<ActiveState>> ledgerDuringRecovery(const fs::path& gameDir) {
  auto ledger = readActiveLedger(gameDir);
  if (ledger) return std::optional<ActiveState>(std::move(*ledger));
  if (isNotExist(ledger.error())) return std::optional<ActiveState>();
  return fail(ledger.error().wrap("read active-mod ledger during recovery"));
}

}  // namespace

Status recoverActivation(const Mutator& mutator, const fs::path& dataDir, const fs::path& gameDir, Config& config) {
  auto journal = readActivationJournal(dataDir);
  if (!journal) {
    if (!isNotExist(journal.error())) return fail(journal.error().wrap("read managed-mod recovery record"));
    return syncActiveLedger(mutator, dataDir, gameDir, config);
  }
  const ActivationJournal& j = *journal;
  if (!samePath(pathFromText(j.gameDir), gameDir)) {
    return fail(kindError(ErrorKind::awaitingRecovery,
                          "a managed-mod switch is awaiting recovery in a different 7 Days to Die installation"));
  }

  bool handled = false;
  if (!configFileExists(dataDir)) {
    auto ledger = ledgerDuringRecovery(gameDir);
    if (!ledger) return fail(ledger.error());
    // Without a configuration file the ledger decides, because the switch writes it just before
    // the configuration. With old empty, next holding A and the ledger naming A, an empty
    // config.active would match old below and A would be rolled back. If both sides are equal, the
    // ledger cannot tell them apart.
    if (!activeStateEqual(j.old, j.next) && activeStateEqual(*ledger, j.next)) {
      if (auto st = mutator.saveActive(dataDir, config, j.next); !st) return st;
      if (auto st = finishCommittedActivation(mutator, dataDir, gameDir, j); !st) return st;
      handled = true;
    }
  }

  if (!handled) {
    // Saving the configuration is the commit point, so a match with next means the new folders
    // were already in place.
    if (activeStateEqual(config.active, j.next)) {
      if (auto st = finishCommittedActivation(mutator, dataDir, gameDir, j); !st) return st;
    } else if (activeStateEqual(config.active, j.old)) {
      if (auto st = rollbackActivation(mutator, dataDir, gameDir, config, j); !st) return st;
    } else {
      // The ledger breaks the tie. The configuration is saved first, so if a later step fails, the
      // next recovery takes one of the direct branches above.
      auto ledger = ledgerDuringRecovery(gameDir);
      if (!ledger) return fail(ledger.error());
      if (activeStateEqual(*ledger, j.next)) {
        if (auto st = mutator.saveActive(dataDir, config, j.next); !st) return st;
        if (auto st = finishCommittedActivation(mutator, dataDir, gameDir, j); !st) return st;
      } else if (activeStateEqual(*ledger, j.old)) {
        if (auto st = mutator.saveActive(dataDir, config, j.old); !st) return st;
        if (auto st = rollbackActivation(mutator, dataDir, gameDir, config, j); !st) return st;
      } else {
        return fail("the local managed-mod recovery record does not match the saved launcher state or game ledger");
      }
    }
  }
  return syncActiveLedger(mutator, dataDir, gameDir, config);
}

Status rollbackActivation(const Mutator& mutator, const fs::path& dataDir, const fs::path& gameDir, Config& config,
                          const ActivationJournal& journal) {
  // Checked before the first deletion, because the paths removed below are built from names in the
  // journal.
  if (auto st = validateActivationJournal(dataDir, gameDir, journal); !st) return st;
  const fs::path mods = modsPath(gameDir);
  const fs::path rollback = mods / pathFromText(journal.backupName);
  std::vector<Error> errors;

  // Folders that only the new state brought.
  if (journal.next) {
    for (const auto& folder : journal.next->folders) {
      // A folder in both states may still be the old copy, not yet moved aside. With old A, B and
      // next B, C, just C is deleted here.
      if (activeHasFolder(journal.old, folder)) continue;
      if (auto st = mutator.removeTree(mods / pathFromText(folder)); !st) errors.push_back(st.error());
    }
  }

  // The old folders, back from the rollback folder.
  if (journal.old) {
    for (const auto& folder : journal.old->folders) {
      const fs::path saved = rollback / pathFromText(folder);
      auto type = platform::entryType(saved);
      if (!type) {
        errors.push_back(type.error());
        continue;
      }
      // With no saved copy, the folder was not moved aside or an earlier rollback already brought
      // it back, so whatever is in Mods must stay.
      if (*type == fs::file_type::not_found) continue;
      if (auto st = mutator.removeTree(mods / pathFromText(folder)); !st) {
        errors.push_back(st.error());
        continue;
      }
      if (auto st = mutator.rename(saved, mods / pathFromText(folder)); !st) errors.push_back(st.error());
    }
  }

  if (errors.empty()) {
    if (auto st = writeActiveLedger(mutator, gameDir, journal.old); !st) {
      errors.push_back(st.error());
    } else if (auto saved = mutator.saveActive(dataDir, config, journal.old); !saved) {
      errors.push_back(saved.error());
    }
  }
  // After an error the rollback folder may hold the last copy of an old mod, so it is kept
  // together with the journal that names it.
  if (errors.empty()) {
    if (auto st = mutator.removeTree(rollback); !st) {
      errors.push_back(st.error());
    } else if (auto rm = removeJournal(mutator, dataDir); !rm) {
      errors.push_back(rm.error());
    }
  }
  if (errors.empty()) return {};
  return fail(Error::join(std::move(errors)));
}

Error failAndRollback(const Mutator& mutator, const fs::path& dataDir, const fs::path& gameDir, Config& config,
                      const Error& cause, const ActivationJournal& journal) {
  auto st = rollbackActivation(mutator, dataDir, gameDir, config, journal);
  if (st) return cause;
  return Error::join({cause, st.error().wrap("automatic rollback failed and will be retried on the next launch")});
}

Status finishCommittedActivation(const Mutator& mutator, const fs::path& dataDir, const fs::path& gameDir,
                                 const ActivationJournal& journal) {
  if (auto st = validateActivationJournal(dataDir, gameDir, journal); !st) return st;
  // Must pass before the rollback folder is removed, since that ends the way back to the old mods.
  if (auto st = validateInstalledState(gameDir, journal.next); !st) return st;
  if (auto st = writeActiveLedger(mutator, gameDir, journal.next); !st) return st;
  if (auto st = mutator.removeTree(modsPath(gameDir) / pathFromText(journal.backupName)); !st) return st;
  return removeJournal(mutator, dataDir);
}

}  // namespace cv
