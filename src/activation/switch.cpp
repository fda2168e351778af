#include "activation/switch.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "activation/mutation.h"
#include "activation/recovery.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "core/capacity.h"
#include "core/safe_paths.h"
#include "platform/utf8.h"

namespace cv {

namespace fs = std::filesystem;

namespace {

using WalkFunc = std::function<Status(const fs::path& path, const std::string& rel, fs::file_type type)>;

Status walkEntry(const fs::path& path, const std::string& rel, fs::file_type type, const WalkFunc& fn) {
  if (auto st = fn(path, rel, type); !st) return st;
  if (type != fs::file_type::directory) return {};
  // The listing knows each entry's type, so no extra look per entry is needed.
  // (The platform listing also reaches below 260 characters on Windows.)
  auto listed = platform::listFolder(path);
  if (!listed) return fail(listed.error());
  std::vector<std::pair<std::string, platform::FolderEntry*>> children;
  for (auto& entry : *listed) children.emplace_back(pathText(entry.name), &entry);
  std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, entry] : children) {
    std::string childRel = rel == "." ? name : rel + "/" + name;
    if (auto st = walkEntry(path / entry->name, childRel, entry->type, fn); !st) return st;
  }
  return {};
}

// Visits `root` and everything below it in lexical order, the root first,
// without following symbolic links; `rel` is the "/"-separated path below
// the root ("." for the root).
Status walkTree(const fs::path& root, const WalkFunc& fn) {
  auto type = platform::entryType(root);
  if (!type) return fail(type.error());
  if (*type == fs::file_type::not_found) {
    return fail(systemError("lstat", pathText(root), std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  return walkEntry(root, ".", *type, fn);
}

std::string rollbackName() {
  auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return fmt::format("{}{}-{}", kRollbackPrefix, platform::ownProcessID(), static_cast<int64_t>(nanos));
}

}  // namespace

Status activate(const Context& ctx, const Mutator& mutator, const fs::path& dataDir, const fs::path& gameDir,
                Config& config, ActiveState next) {
  auto now = formatRFC3339Nano(Time::now());
  if (!now) return fail(now.error());
  next.activatedAtUtc = std::move(*now);
  return switchManagedMods(ctx, mutator, dataDir, gameDir, config, next);
}

Status switchManagedMods(const Context& ctx, const Mutator& mutator, const fs::path& dataDir, const fs::path& gameDir,
                         Config& config, const std::optional<ActiveState>& next) {
  // Until the journal is written (step 6), a cancellation leaves the game
  // folder as the recovery of step 1 made it.
  if (auto st = ctx.check(); !st) return st;

  // 1. Finish or undo whatever an earlier run left behind.
  if (auto st = recoverActivation(mutator, dataDir, gameDir, config); !st) return st;
  if (auto st = ctx.check(); !st) return st;

  // 2. The two sides of the switch.
  const std::optional<ActiveState> oldState = config.active;
  const std::optional<ActiveState> nextState = next;

  // 3. The new side must be valid, staged and fit on the game's volume.
  if (auto st = validateActiveIdentity(dataDir, nextState); !st) return st;
  if (nextState) {
    if (auto st = validateStagedState(nextState); !st) return st;
    std::vector<std::string> folders(nextState->folders.begin(), nextState->folders.end());
    auto bytes = stagedSelectionBytes(ctx, nextState->stagePath, folders);
    if (!bytes) return fail(bytes.error());
    if (auto st = requirePlayerCapacity(gameDir, *bytes, "activate these verified client mods"); !st) return st;
  }

  // The last look at the context: steps 4 and 5 take no time, and step 4
  // would already change the game folder.
  if (auto st = ctx.check(); !st) return st;

  // 4. The game's Mods folder.
  const fs::path mods = modsPath(gameDir);
  if (auto st = mutator.makeDirs(mods, 0755); !st) return st;

  // 5. A player's folder is never replaced.
  if (nextState) {
    for (const auto& folder : nextState->folders) {
      auto type = platform::entryType(mods / pathFromText(folder));
      if (!type) return fail(type.error());
      if (*type != fs::file_type::not_found && !activeHasFolder(oldState, folder)) {
        return failf("{} already exists in Mods and is not managed by Cindervale Player", folder);
      }
    }
  }

  // 6. The journal: from here on every step can be undone or finished, and
  // the switch no longer looks at the context.
  ActivationJournal journal;
  journal.version = 1;
  journal.gameDir = pathText(cleanFilePath(gameDir));
  journal.backupName = rollbackName();
  journal.old = oldState;
  journal.next = nextState;
  if (auto st = writeActivationJournal(mutator, dataDir, journal); !st) return st;

  // 7. The rollback folder.
  const fs::path rollback = mods / pathFromText(journal.backupName);
  if (auto st = mutator.makeDirExclusive(rollback, 0700); !st) {
    (void)mutator.removeFile(activationJournalPath(dataDir));
    return st;
  }

  // 8. The old managed folders move aside.
  if (oldState) {
    for (const auto& folder : oldState->folders) {
      auto type = platform::entryType(mods / pathFromText(folder));
      if (!type) return fail(failAndRollback(mutator, dataDir, gameDir, config, type.error(), journal));
      if (*type == fs::file_type::not_found) continue;
      if (auto st = mutator.rename(mods / pathFromText(folder), rollback / pathFromText(folder)); !st) {
        return fail(failAndRollback(mutator, dataDir, gameDir, config, st.error(), journal));
      }
    }
  }

  // 9. The ledger no longer describes the game folder.
  (void)mutator.removeFile(activeLedgerPath(gameDir));

  // 10. The new folders are copied in from the stage.
  if (nextState) {
    for (const auto& folder : nextState->folders) {
      if (auto st = copyTree(mutator, pathFromText(nextState->stagePath) / "Mods" / pathFromText(folder),
                             mods / pathFromText(folder));
          !st) {
        return fail(failAndRollback(mutator, dataDir, gameDir, config,
                                    st.error().wrap(fmt::format("activate {}", folder)), journal));
      }
    }
  }
  // The ledger must never name folders whose content a power cut could
  // still take away: flush the game's file system first.
  if (auto st = mutator.flushFileSystem(mods); !st) {
    return fail(failAndRollback(mutator, dataDir, gameDir, config, st.error(), journal));
  }

  // 11. The ledger names the new set.
  if (auto st = writeActiveLedger(mutator, gameDir, nextState); !st) {
    return fail(failAndRollback(mutator, dataDir, gameDir, config, st.error(), journal));
  }

  // 12. The commit point: the configuration names the new set.
  if (auto st = mutator.saveActive(dataDir, config, nextState); !st) {
    return fail(failAndRollback(mutator, dataDir, gameDir, config, st.error(), journal));
  }

  // 13. Clean up; a failure here keeps the switch and the journal.
  if (auto st = finishCommittedActivation(mutator, dataDir, gameDir, journal); !st) {
    return fail(st.error().wrap("managed mods were activated, but transaction cleanup must be retried"));
  }
  return {};
}

Status copyTree(const Mutator& mutator, const fs::path& source, const fs::path& destination) {
  auto type = platform::targetType(source);
  if (!type) return fail(type.error());
  if (*type == fs::file_type::not_found) {
    return fail(systemError("stat", pathText(source), std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  if (*type != fs::file_type::directory) return fail("staged mod source is not a directory");

  // The folder most recently made sure of; the walk visits a folder before
  // its files, so most files need no look at their parent.
  fs::path ensured;
  return walkTree(source, [&](const fs::path& path, const std::string& rel, fs::file_type type) -> Status {
    auto target = safeDestination(destination, rel);
    if (!target) return fail(target.error());
    switch (type) {
      case fs::file_type::directory:
        if (auto st = mutator.makeDirs(*target, 0755); !st) return st;
        ensured = *target;
        return {};
      case fs::file_type::symlink:
        return fail("staged mod contains a symlink");
      case fs::file_type::regular:
        if (target->parent_path() != ensured) {
          if (auto st = mutator.makeDirs(target->parent_path(), 0755); !st) return st;
          ensured = target->parent_path();
        }
        return mutator.copyFile(path, *target, 0644);
      default:
        // Opening a pipe or a device would block or read without end.
        return fail("staged mod contains an unsafe file type");
    }
  });
}

Result<int64_t> stagedSelectionBytes(const Context& ctx, const fs::path& stagePath,
                                     const std::vector<std::string>& folders) {
  int64_t total = 0;
  for (const auto& folder : folders) {
    if (!safeFolder(folder)) return fail("verified package has an invalid mod folder");
    auto st = walkTree(stagePath / "Mods" / pathFromText(folder),
                       [&](const fs::path& path, const std::string&, fs::file_type type) -> Status {
                         if (auto done = ctx.check(); !done) return done;
                         switch (type) {
                           case fs::file_type::symlink:
                             return fail("staged mod contains a symlink");
                           case fs::file_type::directory:
                             return {};
                           case fs::file_type::regular: {
                             auto size = platform::fileSizeAt(path);
                             if (!size) return fail(size.error());
                             const int64_t n = *size;
                             if (n > kMaxSelectionBytes - total) {
                               return fail("verified client mods exceed the expanded local safety limit");
                             }
                             total += n;
                             return {};
                           }
                           default:
                             return fail("staged mod contains an unsafe file type");
                         }
                       });
    if (!st) return fail(st.error());
  }
  return total;
}

}  // namespace cv
