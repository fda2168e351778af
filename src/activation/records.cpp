/*
 * Reads, writes and checks the records that a mod switch relies on: a journal in the data folder,
 * and a ledger in the game's Mods folder that repeats the configuration's active state. Reading
 * only limits the size and decodes, so the validators have to run before a record's paths and
 * folder names are used. Where ledger and configuration disagree, syncActiveLedger lets an active
 * state in the configuration win, and takes over the ledger's only when the configuration has
 * none.
 */
#include "activation/records.h"

#include <algorithm>
#include <set>

#include "activation/mutation.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "game/detect.h"
#include "platform/files.h"
#include "platform/fs.h"
#include "core/safe_paths.h"
#include "platform/utf8.h"

namespace cv {

namespace fs = std::filesystem;

fs::path activationJournalPath(const fs::path& dataDir) { return dataDir / kActivationJournalName; }
fs::path modsPath(const fs::path& gameDir) { return gameDir / "Mods"; }
fs::path activeLedgerPath(const fs::path& gameDir) { return modsPath(gameDir) / kActiveLedgerName; }

namespace {

// Reads a record file of at most kActivationRecordLimit bytes.
template <class T>
Result<T> readRecordFile(const fs::path& path, const char* tooLarge) {
  // Asks for one byte more than the limit, so a file of exactly the limit passes and a longer one
  // is recognised without being read whole.
  auto text = platform::readRegularFilePrefix(path, static_cast<size_t>(kActivationRecordLimit) + 1);
  if (!text) return fail(text.error());
  if (static_cast<int64_t>(text->size()) > kActivationRecordLimit) return fail(tooLarge);
  T record;
  if (auto st = json::decodeWhole(*text, record); !st) return fail(st.error());
  return record;
}

// A failed lookup counts as absent here, unlike in writeActivationJournal, which reports it.
bool existsNoFollow(const fs::path& path) {
  auto type = platform::entryType(path);
  return type && *type != fs::file_type::not_found;
}

// The file must exist and not be a directory (symbolic links followed).
bool isPresentFile(const fs::path& path) {
  auto type = platform::targetType(path);
  return type && *type != fs::file_type::not_found && *type != fs::file_type::directory;
}

}  // namespace

Status writeActivationJournal(const Mutator& mutator, const fs::path& dataDir, const ActivationJournal& journal) {
  fs::path path = activationJournalPath(dataDir);
  auto type = platform::entryType(path);
  if (!type) return fail(type.error());
  // Whatever lies at the path blocks the new journal, even a damaged record, because overwriting
  // it would lose what recovery needs to know about the unfinished switch.
  if (*type != fs::file_type::not_found) {
    return fail(kindError(ErrorKind::awaitingRecovery, "a previous managed-mod switch is still awaiting recovery"));
  }
  return mutator.writeJSON(path, journal);
}

Result<ActivationJournal> readActivationJournal(const fs::path& dataDir) {
  return readRecordFile<ActivationJournal>(activationJournalPath(dataDir), "managed-mod recovery record is too large");
}

Status writeActiveLedger(const Mutator& mutator, const fs::path& gameDir, const std::optional<ActiveState>& state) {
  fs::path path = activeLedgerPath(gameDir);
  if (state) return mutator.writeJSON(path, *state);
  // Without a state the ledger is deleted, after its ".partial" sibling. Removing the sibling is
  // best effort, and a ledger that is already gone counts as success, so clearing can be repeated.
  fs::path partial = path;
  partial += ".partial";
  if (existsNoFollow(partial)) (void)mutator.removeFile(partial);
  auto st = mutator.removeFile(path);
  if (!st && isNotExist(st.error())) return {};
  return st;
}

Result<ActiveState> readActiveLedger(const fs::path& gameDir) {
  return readRecordFile<ActiveState>(activeLedgerPath(gameDir), "active-mod ledger is too large");
}

Status syncActiveLedger(const Mutator& mutator, const fs::path& dataDir, const fs::path& gameDir, Config& config) {
  std::optional<ActiveState> ledger;
  if (auto read = readActiveLedger(gameDir); read) {
    // Only a missing file means that there is no ledger. Other read errors stop the sync, since
    // treating them as absence could overwrite a record that was merely unreadable.
    ledger = std::move(*read);
  } else if (!isNotExist(read.error())) {
    return fail(read.error().wrap("read local active-mod ledger"));
  }

  if (!config.active) {
    if (!ledger) return {};
    // The ledger is taken over only after its identity is checked and its folders are found in the
    // game, so a stale or foreign record does not become the active state.
    if (auto st = validateActiveIdentity(dataDir, ledger); !st) return st;
    if (auto st = validateInstalledState(gameDir, ledger); !st) return st;
    return mutator.saveActive(dataDir, config, ledger);
  }

  if (auto st = validateActiveIdentity(dataDir, config.active); !st) return st;
  // Records that already agree need nothing written, and a managed folder
  // that the player deleted by hand must not lock every later switch out:
  // the switch itself skips such a folder.
  if (activeStateEqual(ledger, config.active)) return {};
  // Reached only when the records differ: the folders must be present before the ledger is
  // rewritten to name them.
  if (auto st = validateInstalledState(gameDir, config.active); !st) return st;
  return writeActiveLedger(mutator, gameDir, config.active);
}

Status validateActivationJournal(const fs::path& dataDir, const fs::path& gameDir, const ActivationJournal& journal) {
  // The journal must name this same game folder, so that a switch begun in one installation is not
  // recovered in another. An absent old or next state passes the identity checks below.
  if (journal.version != 1 || !samePath(pathFromText(journal.gameDir), gameDir) ||
      !safeRollbackName(journal.backupName)) {
    return fail("local managed-mod recovery record is invalid");
  }
  if (auto st = validateActiveIdentity(dataDir, journal.old); !st) return st;
  return validateActiveIdentity(dataDir, journal.next);
}

Status validateActiveIdentity(const fs::path& dataDir, const std::optional<ActiveState>& state) {
  if (!state) return {};
  const ActiveState& s = *state;
  std::string fingerprint = toLowerASCII(s.manifestFingerprint);
  if (!validSlug(s.tenantSlug) || !validSlug(s.serverSlug) || !isSHA256Hex(fingerprint)) {
    return fail("local active-mod record has an invalid server or blueprint identity");
  }
  // The stage path is not free to choose: it must be the folder under "staged" named by the
  // lower-cased fingerprint. A fingerprint starting "AB" therefore has to point to a folder
  // starting "ab", compared without regard to ASCII case.
  if (!samePath(pathFromText(s.stagePath), dataDir / "staged" / fingerprint)) {
    return fail("local active-mod record points outside the verified package cache");
  }
  if (s.folders.size() > kMaxActiveFolders) return fail("local active-mod record contains too many folders");
  // The activation time is checked only when automatic deactivation is on; otherwise its text is
  // not looked at.
  if (s.autoDeactivate) {
    auto t = parseRFC3339(s.activatedAtUtc);
    if (!t || t->isZero()) return fail("local active-mod record has an invalid activation time");
  }
  std::set<std::string> seen;
  for (const auto& folder : s.folders) {
    // These names are later joined under a Mods folder, so each must pass safeFolder, and a
    // repeated one fails the whole record.
    if (!safeFolder(folder) || !seen.insert(folder).second) {
      return fail("local active-mod record contains an invalid or duplicate folder");
    }
  }
  return {};
}

// Joins the stage path and folder names as given, so validateActiveIdentity belongs before it. A
// state with no folders passes.
Status validateStagedState(const std::optional<ActiveState>& state) {
  if (!state) return {};
  for (const auto& folder : state->folders) {
    if (!isPresentFile(pathFromText(state->stagePath) / "Mods" / pathFromText(folder) / "ModInfo.xml")) {
      return failf("verified package cache is missing ModInfo.xml for {}", folder);
    }
  }
  return {};
}

Status validateInstalledState(const fs::path& gameDir, const std::optional<ActiveState>& state) {
  if (!state) return {};
  for (const auto& folder : state->folders) {
    if (!isPresentFile(modsPath(gameDir) / pathFromText(folder) / "ModInfo.xml")) {
      return failf("active managed mod {} is incomplete; retry the server preparation", folder);
    }
  }
  return {};
}

// Two absent states are equal, one absent state is not. Folder order counts, so A, B differs from
// B, A, and the activation time is compared as text: one instant written in two ways is a
// difference.
bool activeStateEqual(const std::optional<ActiveState>& a, const std::optional<ActiveState>& b) {
  if (!a || !b) return !a && !b;
  return equalFoldASCII(a->tenantSlug, b->tenantSlug) && equalFoldASCII(a->serverSlug, b->serverSlug) &&
         equalFoldASCII(a->manifestFingerprint, b->manifestFingerprint) &&
         samePath(pathFromText(a->stagePath), pathFromText(b->stagePath)) && a->autoDeactivate == b->autoDeactivate &&
         a->activatedAtUtc == b->activatedAtUtc && a->folders.size() == b->folders.size() &&
         std::equal(a->folders.begin(), a->folders.end(), b->folders.begin());
}

bool activeHasFolder(const std::optional<ActiveState>& state, const std::string& folder) {
  return state && std::find(state->folders.begin(), state->folders.end(), folder) != state->folders.end();
}

// Relative paths are resolved against the current folder: when that is /g, "Mods" and "/g/mods"
// are the same. A path that cannot be made absolute matches nothing, so callers fall on the
// refusing side.
bool samePath(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  fs::path absA = fs::absolute(cleanFilePath(a), ec);
  if (ec) return false;
  fs::path absB = fs::absolute(cleanFilePath(b), ec);
  if (ec) return false;
  return equalFoldASCII(pathText(cleanFilePath(absA)), pathText(cleanFilePath(absB)));
}

bool safeRollbackName(std::string_view name) {
  std::string_view prefix = kRollbackPrefix;
  if (name.size() > kMaxRollbackNameLength || !name.starts_with(prefix)) return false;
  std::string_view rest = name.substr(prefix.size());
  if (rest.empty()) return false;
  // With only digits and hyphens after the prefix, the rest can hold no separator or dot: "12-3"
  // passes, "12/3" and ".." do not.
  for (char c : rest) {
    if (!(c >= '0' && c <= '9') && c != '-') return false;
  }
  return true;
}

Status setConfiguredGameDir(Config& config, std::string_view gameDir) {
  std::string trimmed(trimSpace(gameDir));
  // With nothing active, any text is accepted, even an empty one. Only the configuration in memory
  // changes; saving is left to the caller.
  if (!config.active || trimmed == config.gameDir) {
    config.gameDir = std::move(trimmed);
    return {};
  }
  auto before = detectGameInstall(config.gameDir);
  auto after = detectGameInstall(trimmed);
  // While mods are active, a different spelling is accepted only if both texts lead to the same
  // installation. If either is not detected the change is refused, because the active folders lie
  // under the old one.
  if (before && after && samePath(pathFromText(before->path), pathFromText(after->path))) {
    config.gameDir = std::move(trimmed);
    return {};
  }
  return fail("deactivate Cindervale-managed mods before changing the 7 Days to Die installation folder");
}

}  // namespace cv
