/*
 * Lets a new stage take unchanged files from an earlier one, and deletes stages that a newer one
 * has replaced. recordArtifact builds an artifact's entry; later ReuseSources::scan loads the
 * records of completed stages, candidates picks the entries with equal pins, and
 * copyRecordedArtifact copies one entry's files while hashing them. A record is input from disk,
 * so its paths, digests and sizes are checked before the first copy. A nullopt from the copy means
 * that the artifact has to be downloaded, while an error ends the attempt. removeSupersededStages
 * stands apart and works on folder names and manifests, not on records.
 */
#include "prepare/stage_record.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "activation/records.h"
#include "core/copy_checkpoint.h"
#include "core/safe_paths.h"
#include "core/sha256.h"
#include "core/text.h"
#include "platform/copy.h"
#include "platform/fs.h"
#include "platform/utf8.h"
#include "prepare/pipeline.h"

namespace cv {

namespace fs = std::filesystem;

namespace {

// The pins of a recorded artifact, in the shape the pin rule compares.
ClientArtifact pinsOf(const StageRecordArtifact& r) {
  // Fields that a record does not hold keep their default values.
  ClientArtifact a;
  a.canonicalID = r.canonicalID;
  a.sha256 = r.sha256;
  a.deliveryMode = r.deliveryMode;
  a.sourceSHA = r.sourceSHA;
  return a;
}

// A stage's final name: the blueprint fingerprint, 64 lower-case hex digits.
bool stageName(std::string_view name) { return name.size() == 64 && isSHA256Hex(name) && toLowerASCII(name) == name; }

// A recorded path is only followed when it is exactly what an extraction
// writes: a clean relative path inside a mod folder under Mods.
bool usableRecordPath(const std::string& path) {
  // The comparison with the cleaned form refuses a path that needed any cleaning, so the recorded
  // text itself can name both the source and the target.
  auto clean = safeZipPath(path);
  if (!clean || *clean != path || !path.starts_with("Mods/")) return false;
  // Skips the five bytes of "Mods/". "Mods/Foo/a.dll" leaves "Foo/a.dll" and the folder "Foo" is
  // checked; "Mods/a.dll" leaves no slash and is refused.
  const std::string_view rest = std::string_view(path).substr(5);
  const size_t slash = rest.find('/');
  return slash != std::string_view::npos && safeFolder(rest.substr(0, slash));
}

// Undoes a partial copy: the files it made, then the folders it made
// (deepest last in `dirs`, so removed in reverse).
Status undoCopy(const std::vector<fs::path>& files, const std::vector<fs::path>& dirs) {
  // A failed removal does not stop the others: errors are gathered and joined, so as little as
  // possible stays behind.
  std::vector<Error> errors;
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    // A file that is already gone counts as undone. When its type cannot be read, the removal is
    // still tried and reports its own error.
    if (auto type = platform::entryType(*it); type && *type == fs::file_type::not_found) continue;
    if (auto st = platform::removePath(*it); !st) errors.push_back(st.error());
  }
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    if (auto st = platform::removeTree(*it); !st) errors.push_back(st.error());
  }
  if (errors.empty()) return {};
  return fail(Error::join(errors).wrap("remove an unusable copy from the stage"));
}

}  // namespace

// Digests are stored in lower case and the delivery mode in normalized form. A source digest is
// kept for "provider" only; otherwise the field stays empty and is left out of the JSON.
StageRecordArtifact recordArtifact(const ClientArtifact& artifact, StagedFiles files) {
  StageRecordArtifact r;
  r.canonicalID = artifact.canonicalID;
  r.sha256 = toLowerASCII(artifact.sha256);
  r.deliveryMode = normalizedDeliveryMode(artifact.deliveryMode);
  if (r.deliveryMode == "provider") r.sourceSHA = toLowerASCII(artifact.sourceSHA);
  std::set<std::string> folders;
  // The set sorts the folders and drops repeats: "Mods/Foo/a.xml" and "Mods/Foo/Config/b.xml" give
  // one "Foo". The min keeps substr within a path shorter than five bytes, where it would
  // otherwise throw.
  for (const auto& f : files) {
    // "Mods/<folder>/..." names a folder; a loose file directly in Mods does not.
    const std::string_view rest = std::string_view(f.path).substr(std::min<size_t>(f.path.size(), 5));
    if (const size_t slash = rest.find('/'); slash != std::string_view::npos) folders.emplace(rest.substr(0, slash));
  }
  r.folders.assign(folders.begin(), folders.end());
  r.folders.present = true;
  // Moves the entries out of `files`, so this has to follow the loop that reads their paths.
  r.files.assign(std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
  r.files.present = true;
  return r;
}

// The limit of 64 << 20 is 67,108,864 bytes; scan treats an error from here as a stage with
// nothing to offer.
Result<StageRecord> readStageRecord(const fs::path& stage) {
  auto text = platform::readFile(stage / std::string(kStageRecordName), kStageRecordLimit);
  if (!text) return fail(text.error());
  StageRecord record;
  if (auto st = json::decodeWhole(*text, record); !st) return fail(st.error());
  return record;
}

// Reuse is optional, so nothing here is an error: an unlistable root gives no sources, and a stage
// that cannot be used is skipped.
ReuseSources ReuseSources::scan(const fs::path& stagedRoot) {
  ReuseSources sources;
  auto entries = platform::listFolder(stagedRoot);
  if (!entries) return sources;
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    std::string name = pathText(e.name);
    if (e.type == fs::file_type::directory && stageName(name)) names.push_back(std::move(name));
  }
  // Sorting makes the order of candidates independent of the order in which the folder was listed.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const fs::path stage = stagedRoot / name;
    // Only a stage that was completed: its manifest.json is written last
    // before the move to its final name.
    if (auto type = platform::entryType(stage / "manifest.json"); !type || *type != fs::file_type::regular) continue;
    auto record = readStageRecord(stage);
    if (!record) continue;
    sources.stages_.emplace_back(stage, std::move(*record));
  }
  return sources;
}

// The returned pointers lead into stages_, so this object must stay alive and unchanged while the
// candidates are in use.
std::vector<ReuseSources::Candidate> ReuseSources::candidates(const ClientArtifact& artifact) const {
  std::vector<Candidate> out;
  for (const auto& [stage, record] : stages_) {
    for (const auto& r : record.artifacts) {
      if (sameArtifactPins(pinsOf(r), artifact)) out.push_back({stage, &r});
    }
  }
  return out;
}

std::optional<int64_t> recordedBytes(const StageRecordArtifact& recorded) {
  int64_t sum = 0;
  for (const auto& f : recorded.files) {
    // The negative test comes first, as INT64_MAX - f.size would itself overflow for a negative
    // size. With a sum of INT64_MAX - 10, a size of 10 still fits and 11 gives nullopt.
    if (f.size < 0 || sum > INT64_MAX - f.size) return std::nullopt;
    sum += f.size;
  }
  return sum;
}

Result<std::optional<StagedFiles>> copyRecordedArtifact(const Context& ctx, const MutationHook& hook,
                                                        const fs::path& source, const fs::path& building,
                                                        const StageRecordArtifact& recorded) {
  const std::optional<StagedFiles> unusable;
  if (recorded.files.empty() || !recordedBytes(recorded)) return unusable;
  // Every entry is checked before anything is copied, so an unusable record leaves nothing to
  // undo.
  for (const auto& f : recorded.files) {
    if (!usableRecordPath(f.path) || !isSHA256Hex(f.sha256)) return unusable;
  }

  std::vector<fs::path> madeFiles;
  std::vector<fs::path> madeDirs;
  // A mismatch: undo what was copied so the download can extract into a
  // clean stage.
  auto fallBack = [&]() -> Result<std::optional<StagedFiles>> {
    if (auto st = undoCopy(madeFiles, madeDirs); !st) return fail(st.error());
    return unusable;
  };
  StagedFiles copied;
  Sha256 hash;
  for (const auto& f : recorded.files) {
    // A cancellation, like a refusal by the hook below, returns without undoCopy: the files copied
    // so far stay in `building`.
    if (auto st = ctx.check(); !st) return fail(st.error());
    auto from = safeDestination(source, f.path);
    auto to = safeDestination(building, f.path);
    if (!from || !to) return fallBack();
    if (hook) {
      if (auto st = hook("copy", *to); !st) return fail(st.error());
    }
    // The topmost folder this copy creates, so that a fallback removes it.
    std::optional<fs::path> topmostNew;
    // Walks up to the first folder that exists. If only "Mods" is there, "Mods/Foo/Config/a.xml"
    // yields "Mods/Foo"; the next file in Foo finds it present and adds no second entry.
    // `building` itself is never recorded.
    for (fs::path p = to->parent_path(); p != building && p.has_relative_path(); p = p.parent_path()) {
      auto type = platform::entryType(p);
      if (!type) return fallBack();
      if (*type != fs::file_type::not_found) break;
      topmostNew = p;
    }
    if (auto st = platform::makeDirs(to->parent_path(), 0755); !st) return fallBack();
    if (topmostNew) madeDirs.push_back(*topmostNew);

    hash.reset();
    int64_t seen = 0;
    CopyCheckpoint checkpoint(ctx);
    // Size and digest are taken from the bytes as they pass through the copy, which saves a second
    // read of the file. An ended context makes the observer fail and so stops the copy.
    const platform::CopyObserver observe = [&](std::string_view bytes) -> Status {
      hash.update(bytes);
      seen += static_cast<int64_t>(bytes.size());
      if (auto e = checkpoint.at(seen)) return fail(*e);
      return {};
    };
    auto method = platform::copyFileObserved(*from, *to, 0644, f.size, observe);
    if (!method) {
      // A cancellation also shows up as a failed copy. Asking the context first keeps it from
      // being taken for a mismatch, which would start a download.
      if (auto e = ctx.err()) return fail(*e);
      // Missing, not a plain file, or a file already there (another
      // artifact's): the download decides what is right.
      return fallBack();
    }
    // Listed only after a successful copy, so an undo does not delete another artifact's file that
    // was already there, and before the check below, so that a mismatching file is removed too.
    madeFiles.push_back(*to);
    if (seen != f.size || !equalFoldASCII(hash.finishHex(), f.sha256)) return fallBack();
    copied.push_back(f);
  }
  return std::optional<StagedFiles>(std::move(copied));
}

void removeSupersededStages(const Context& ctx, const MutationHook& hook, const fs::path& dataDir,
                            const std::optional<ActiveState>& active, const ServerManifest& manifest,
                            const ProgressFunc& progress) {
  const fs::path stagedRoot = dataDir / "staged";
  const std::string current = toLowerASCII(manifest.blueprint.manifestFingerprint);
  auto entries = platform::listFolder(stagedRoot);
  if (!entries) return;
  // A failure for one stage is only reported; the loop then goes on to the next.
  auto warn = [&](const std::string& name, const Error& e) {
    report(progress, {.stage = Stage::Activating,
                      .message = fmt::format("Cindervale Player could not remove the superseded stage {}: {}. The next "
                                             "preparation tries again.",
                                             name, e.message())});
  };
  auto removeTrash = [&](const fs::path& trash, const std::string& name) {
    if (hook) {
      if (auto st = hook("remove", trash); !st) return warn(name, st.error());
    }
    if (auto st = platform::removeTree(trash); !st) warn(name, st.error());
  };
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(pathText(e.name));
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (ctx.done()) return;
    const fs::path path = stagedRoot / pathFromText(name);
    // ends_with is tested first, so the subtraction cannot wrap. A match is a 64-digit name plus
    // the nine characters of ".removing", 73 in all.
    if (name.ends_with(kRemovingSuffix) && stageName(name.substr(0, name.size() - kRemovingSuffix.size()))) {
      // What an interrupted deletion left: no longer a stage.
      removeTrash(path, name);
      continue;
    }
    if (!stageName(name) || name == current) continue;
    // The active stage is kept even when it is not the stage of `manifest`.
    if (active && samePath(pathFromText(active->stagePath), path)) continue;
    // Without a readable manifest the owning server is unknown, so the folder is left alone.
    auto text = platform::readFile(path / "manifest.json", kStageRecordLimit);
    if (!text) continue;
    ServerManifest built;
    if (!json::decodeFirst(*text, built)) continue;
    if (built.server.tenantSlug != manifest.server.tenantSlug ||
        built.server.serverSlug != manifest.server.serverSlug) {
      continue;
    }
    // Remains of an earlier deletion may already hold this name; they are cleared first to make
    // room for the rename.
    fs::path trash = path;
    trash += std::string(kRemovingSuffix);
    if (hook) {
      if (auto st = hook("rename", path); !st) {
        warn(name, st.error());
        continue;
      }
    }
    // A stage that is only partly deleted must not be taken for a cached
    // one: it loses its name first.
    if (auto st = platform::removeTree(trash); !st) {
      warn(name, st.error());
      continue;
    }
    // From here on stageName rejects the folder's name, so scan no longer offers it for reuse.
    if (auto st = platform::renamePath(path, trash); !st) {
      warn(name, st.error());
      continue;
    }
    (void)platform::syncDir(stagedRoot);
    // If this fails, the folder keeps its suffix and the branch at the top of the loop picks it up
    // on the next run.
    removeTrash(trash, name);
  }
}

}  // namespace cv
