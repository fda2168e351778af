// The record kept beside a stage's manifest.json: which files each artifact
// put into the stage, with their sizes and digests. It lets a later stage
// take an unchanged artifact's files from this one instead of downloading
// the artifact again, and it lets the superseded stages of a server go once
// a newer one is active.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/seams.h"
#include "service/progress.h"
#include "service/records.h"
#include "service/staged_files.h"
#include "state/config.h"

namespace cv {

// The record's file name beside manifest.json.
inline constexpr std::string_view kStageRecordName = "stage-files.json";
// A record larger than this is not read: its stage offers nothing to reuse.
inline constexpr int64_t kStageRecordLimit = int64_t{64} << 20;
// The suffix of a superseded stage while it is being deleted.
inline constexpr std::string_view kRemovingSuffix = ".removing";

// One artifact of a stage: its pins and what it put into the stage.
struct StageRecordArtifact {
  std::string canonicalID;
  std::string sha256;
  std::string deliveryMode;  // "package" or "provider"
  std::string sourceSHA;     // provider artifacts only
  // The mod folders under Mods that hold its files, sorted.
  json::List<std::string> folders;
  json::List<StagedFile> files;
  static constexpr auto jsonFields() {
    using json::field;
    return std::make_tuple(field("canonicalId", &StageRecordArtifact::canonicalID),
                           field("sha256", &StageRecordArtifact::sha256),
                           field("deliveryMode", &StageRecordArtifact::deliveryMode),
                           field("sourceSha256", &StageRecordArtifact::sourceSHA, json::OmitEmpty),
                           field("folders", &StageRecordArtifact::folders),
                           field("files", &StageRecordArtifact::files));
  }
};

struct StageRecord {
  json::List<StageRecordArtifact> artifacts;
  static constexpr auto jsonFields() { return std::make_tuple(json::field("artifacts", &StageRecord::artifacts)); }
};

// The record entry of `artifact` with the files its extraction (or copy)
// wrote.
StageRecordArtifact recordArtifact(const ClientArtifact& artifact, StagedFiles files);

// The record of a stage; an error when it is missing, too large or not a
// record.
Result<StageRecord> readStageRecord(const std::filesystem::path& stage);

// The complete stages under `stagedRoot` that carry a record, to take
// unchanged artifacts from. Stages without one are passed over.
class ReuseSources {
 public:
  static ReuseSources scan(const std::filesystem::path& stagedRoot);

  struct Candidate {
    std::filesystem::path stage;
    const StageRecordArtifact* artifact;
  };
  // The recorded artifacts with the same pins as `artifact`, in a fixed
  // order.
  std::vector<Candidate> candidates(const ClientArtifact& artifact) const;

 private:
  std::vector<std::pair<std::filesystem::path, StageRecord>> stages_;
};

// Copies the files that `recorded` put into `source` to the same places in
// the stage under construction `building`, checking each against its
// recorded size and SHA-256 as it is copied. The files copied, or nullopt
// when the source does not match its record (a file damaged, missing or
// changed, or an unusable record): what was copied is removed again and the
// artifact is downloaded instead. An error for a cancellation, a refusal of
// `hook` (asked with "copy" and each new file) or a copy that cannot be
// undone.
Result<std::optional<StagedFiles>> copyRecordedArtifact(const Context& ctx, const MutationHook& hook,
                                                        const std::filesystem::path& source,
                                                        const std::filesystem::path& building,
                                                        const StageRecordArtifact& recorded);

// The sum of the recorded file sizes; nullopt when it is negative or
// overflows.
std::optional<int64_t> recordedBytes(const StageRecordArtifact& recorded);

// After a switch to the stage of `manifest`: deletes the other complete
// stages of the same tenant and server (and what an interrupted deletion
// left), never the stage that `active` names. Each stage is first renamed
// with the suffix ".removing", so a crash never leaves a half-deleted stage
// under a usable name. Stops quietly when the context ends; a failure is
// reported through `progress` as a warning and the rest goes on.
void removeSupersededStages(const Context& ctx, const MutationHook& hook, const std::filesystem::path& dataDir,
                            const std::optional<ActiveState>& active, const ServerManifest& manifest,
                            const ProgressFunc& progress);

}  // namespace cv
