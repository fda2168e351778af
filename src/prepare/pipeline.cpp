/*
 * Turns a server's manifest into client mods active in the game folder, then asks Steam to join.
 * Control runs from connectWithProgressAndProviderResolver through game detection, recovery and
 * the compatibility check to staging and activation. Staging builds a complete folder under the
 * data directory, named by the blueprint's fingerprint, and a later run can use it again without
 * downloading. The game's mods are switched only after that stage is complete, so a failed
 * download or extraction leaves the new mods unactivated. The context is checked between steps, up
 * to the switch and again before the launch.
 */
#include "prepare/pipeline.h"

#include <algorithm>
#include <optional>

#include "activation/mutation.h"
#include "activation/recovery.h"
#include "activation/switch.h"
#include "core/capacity.h"
#include "core/safe_paths.h"
#include "core/text.h"
#include "game/process.h"
#include "platform/fs.h"
#include "prepare/stage_record.h"
#include "provider/archive.h"
#include "provider/download.h"
#include "provider/evidence.h"
#include "service/catalog.h"
#include "service/package_download.h"
#include "service/package_extract.h"
#include "platform/utf8.h"

namespace cv {

namespace fs = std::filesystem;

namespace {

// Accepts 16 to 64 ASCII letters and digits, so an accepted ID holds no separators, dots or
// spaces. The explicit ranges keep the test independent of the locale.
bool validCanonicalID(std::string_view id) {
  if (id.size() < 16 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// The download size that progress and the blueprint limit count with: sourceSize for provider
// artifacts, sizeBytes for packages. The size after extraction is tracked separately while
// building.
int64_t artifactSize(const ClientArtifact& a) {
  return normalizedDeliveryMode(a.deliveryMode) == "provider" ? a.sourceSize : a.sizeBytes;
}

// Checks length and rejects line breaks and slashes; it does not parse a host or port. It runs
// before any mod is prepared, so a bad address costs no download.
bool validConnectAddress(std::string_view address) {
  if (address.size() < 3 || address.size() > 255) return false;
  return address.find_first_of("\r\n/\\") == std::string_view::npos;
}

// Adds the item and overall fields to the reports of one artifact's download.
ProgressFunc artifactProgress(const ProgressFunc& outer, const ClientArtifact& artifact, int index, int count,
                              int64_t size, int64_t total, const int64_t& stagedBytes) {
  // Copies everything except stagedBytes, which stays a reference so that each report sees the
  // running total of finished artifacts. The returned function must therefore not outlive that
  // counter.
  return [=, &stagedBytes](const ProgressUpdate& in) {
    ProgressUpdate u = in;
    u.itemName = artifact.displayName;
    u.itemIndex = index;
    u.itemCount = count;
    // Fills in a missing total from the artifact's size. A cached artifact transfers nothing, so
    // its report is shown as fully done.
    if (size > 0) {
      if (u.bytesTotal < 1) u.bytesTotal = size;
      if (u.stage == Stage::Cached) u.bytesDone = size;
    }
    if (total > 0) {
      u.overallBytesTotal = total;
      // Clamps this artifact's share to 0..size before adding the finished ones. With size 100,
      // 300 already staged and 120 reported, the overall figure is 400, not 420, so it cannot run
      // past the artifact's end.
      u.overallBytesDone = std::max<int64_t>(std::min(size, u.bytesDone), 0) + stagedBytes;
    }
    report(outer, u);
  };
}

// Downloads (or finds in the cache) and verifies one artifact's archive.
Result<fs::path> ensureArtifactWithProviderResolver(const Context& ctx, const PrepareOptions& options,
                                                    const fs::path& dataDir, std::string_view base,
                                                    const ClientArtifact& artifact) {
  // Both branches take the progress from options, so the caller must already have put the
  // artifact's own reporter there.
  if (normalizedDeliveryMode(artifact.deliveryMode) == "provider") {
    return ensureProviderArchiveWithProgress(ctx, options.seams, dataDir, base, options.progress,
                                             options.providerResolver, artifact);
  }
  return ensurePackageWithProgress(ctx, options.seams, dataDir, base, options.progress, artifact);
}

// Stages and activates the manifest's client mods (or removes the managed
// mods for a server-only blueprint). True when client mods were activated.
Result<bool> prepareClientModsWithProviderResolver(const Context& ctx, const PrepareOptions& options,
                                                   const fs::path& dataDir, const fs::path& gameDir, Config& config,
                                                   std::string_view base, const ServerManifest& manifest) {
  const ProgressFunc& progress = options.progress;
  const Seams& seams = options.seams;
  if (auto st = ctx.check(); !st) return fail(st.error());
  if (manifest.clientArtifacts.empty()) {
    // With no artifacts there is nothing to stage, but mods of a previously selected server may
    // still be active. Passing nullopt as the next state switches to none.
    report(progress, {.stage = Stage::ServerOnly,
                      .message = "This is a server-only blueprint. No player mod download is required."});
    // Like the switch below, this one runs to its end once begun.
    if (auto st = switchManagedMods(Context::background(), Mutator(seams.mutationHook), dataDir, gameDir, config,
                                    std::nullopt);
        !st) {
      return fail(st.error().wrap("clear the previous server's managed client mods"));
    }
    // False is a success too: it tells the caller to word its outcome as "no client mods are
    // required".
    return false;
  }
  report(progress, {.stage = Stage::Preparing,
                    .message = fmt::format("Preparing {} for 7DTD {}…", manifest.blueprint.name,
                                           manifest.blueprint.testedGameVersion)});
  // All downloading, verifying and extracting happens in here, under the data directory. A failure
  // or cancellation returns before activate is reached.
  auto staged = ensureStagedWithProviderResolver(ctx, options, dataDir, base, manifest);
  if (!staged) return fail(staged.error());
  if (auto st = ctx.check(); !st) return fail(st.error());
  // Measured from the staged folders, not from the manifest, whose sizes describe the downloads.
  // Activation needs its own space check because the game folder may be on another drive than the
  // data directory.
  auto bytes = stagedSelectionBytes(ctx, staged->stage, staged->folders);
  if (!bytes) return fail(bytes.error());
  report(progress,
         {.stage = Stage::CheckingActivationSpace,
          .message = fmt::format("Checking space to activate {} of verified client mods…", playerBytes(*bytes))});
  if (auto st = requirePlayerCapacity(gameDir, *bytes, "activate these verified client mods"); !st) {
    return fail(st.error());
  }
  if (auto st = ctx.check(); !st) return fail(st.error());
  report(progress, {.stage = Stage::Activating, .message = "Activating only the verified Cindervale-managed folders…"});
  // Once "activating" is reported the switch runs to its end: the operation
  // can no longer be cancelled, and a cancellation that arrives now is
  // noticed before the launch.
  if (auto st = activate(Context::background(), Mutator(seams.mutationHook), dataDir, gameDir, config,
                         activeStateFor(manifest, staged->stage, staged->folders, !options.noLaunch));
      !st) {
    return fail(st.error());
  }
  // Only now, with the new stage active, may the older stages of this
  // server go; a failed or cancelled preparation never gets here.
  removeSupersededStages(ctx, seams.mutationHook, dataDir, config.active, manifest, progress);
  return true;
}

}  // namespace

// Everything that is not "provider", ignoring case and outer spaces, becomes "package", including
// empty and unknown modes. Callers that must refuse unknown modes have to look at the raw value,
// as validClientArtifact does.
std::string normalizedDeliveryMode(std::string_view mode) {
  return equalFoldASCII(trimSpace(mode), "provider") ? "provider" : "package";
}

// Checks the fields common to both modes first, then those of the mode in use. Staging calls it
// for each artifact before any download begins.
bool validClientArtifact(const ClientArtifact& a) {
  if (!validCanonicalID(a.canonicalID) || !isSHA256Hex(a.sha256)) return false;
  // The raw mode is used here because normalizedDeliveryMode would turn an unknown mode such as
  // "torrent" into "package". An empty mode still counts as a package.
  std::string mode = toLowerASCII(trimSpace(a.deliveryMode));
  if (mode.empty() || mode == "package") {
    return isSHA256Hex(a.packageSHA) && a.sizeBytes >= 1 && a.sizeBytes <= kMaxPackageBytes &&
           validPackageChunkManifest(a) && !a.packageURL.empty();
  }
  if (mode == "provider") return validProviderArtifact(a);
  return false;
}

// Compares the installed game with the version and build the blueprint was tested on. A missing
// value on either side is a refusal, not a match, and each refusal carries the incompatibleGame
// kind. The version is compared before the build, so a player with both wrong hears about the
// version first.
Status requireGameCompatibility(std::string_view testedVersionIn, std::string_view testedBuildIn,
                                const GameInstall& install) {
  std::string_view testedVersion = trimSpace(testedVersionIn);
  std::string_view testedBuild = trimSpace(testedBuildIn);
  if (testedVersion.empty() || testedBuild.empty()) {
    return failKind(ErrorKind::incompatibleGame,
                    "this server blueprint is still awaiting exact 7 Days to Die version and Steam-build verification");
  }
  if (trimSpace(install.gameVersion).empty()) {
    return failKind(
        ErrorKind::incompatibleGame,
        "Cindervale could not confirm your installed 7 Days to Die version yet; run the unmodded game once, close it, "
        "and refresh the launcher");
  }
  if (!equalFoldASCII(install.gameVersion, testedVersion)) {
    return failKind(ErrorKind::incompatibleGame, "this server requires 7 Days to Die {}, but your installed game is {}",
                    testedVersion, install.gameVersion);
  }
  if (trimSpace(install.steamBuild).empty()) {
    return failKind(
        ErrorKind::incompatibleGame,
        "Cindervale could not confirm your installed Steam build; verify 7 Days to Die in Steam, then refresh the "
        "launcher");
  }
  // Builds must match exactly; a newer build is refused just like an older one. Only the version
  // comparison ignores case.
  if (install.steamBuild != testedBuild) {
    return failKind(
        ErrorKind::incompatibleGame,
        "this server was verified on Steam build {}, but your installed game is build {}; update or select the "
        "matching 7 Days to Die branch first",
        testedBuild, install.steamBuild);
  }
  return {};
}

bool sameArtifactPins(const ClientArtifact& a, const ClientArtifact& b) {
  const std::string mode = normalizedDeliveryMode(a.deliveryMode);
  // For packages, packageSHA, the URL and the sizes are left out, so a difference there alone does
  // not make two artifacts differ. For provider artifacts the source archive's hash has to agree
  // as well.
  return equalFoldASCII(a.canonicalID, b.canonicalID) && equalFoldASCII(a.sha256, b.sha256) &&
         mode == normalizedDeliveryMode(b.deliveryMode) &&
         (mode != "provider" || equalFoldASCII(a.sourceSHA, b.sourceSHA));
}

// Finds the mod folders by listing the stage's Mods directory, since their names are not taken
// from the manifest. It serves both a fresh build and a cached stage. Plain files and names
// refused by safeFolder are skipped, but one accepted folder without a regular ModInfo.xml fails
// the whole stage.
Result<std::vector<std::string>> stagedFolders(const fs::path& stage, const ServerManifest& manifest) {
  const fs::path mods = stage / "Mods";
  std::vector<std::string> folders;
  auto entries = platform::listFolder(mods);
  if (!entries) return fail(entries.error());
  for (const auto& entry : *entries) {
    if (entry.type != fs::file_type::directory) continue;
    std::string name = pathText(entry.name);
    if (!safeFolder(name)) continue;
    // Extraction writes plain files only; a link here is no mod's.
    auto info = platform::entryType(mods / entry.name / "ModInfo.xml");
    if (!info || *info != fs::file_type::regular) return failf("staged mod {} has no ModInfo.xml", name);
    folders.push_back(std::move(name));
  }
  // Sorted so that the result does not depend on the order in which the file system lists entries.
  std::sort(folders.begin(), folders.end());
  // An empty list is an error only when the manifest names artifacts that should have produced
  // folders.
  if (folders.empty() && !manifest.clientArtifacts.empty()) {
    return fail("the verified blueprint has no staged client mod folders");
  }
  return folders;
}

// Decides whether an existing stage can stand in for a new build, by comparing the manifest saved
// inside it with the wanted one. Slugs, fingerprint and artifact pins must agree. An error here
// means "not usable": staging answers it by building again, not by failing.
Result<std::vector<std::string>> cachedStagedFolders(const fs::path& stage, const ServerManifest& manifest) {
  auto text = platform::readFile(stage / "manifest.json");
  if (!text) return fail(text.error());
  ServerManifest cached;
  if (auto st = json::decodeFirst(*text, cached); !st) return fail(st.error());
  if (cached.server.tenantSlug != manifest.server.tenantSlug ||
      cached.server.serverSlug != manifest.server.serverSlug ||
      !equalFoldASCII(cached.blueprint.manifestFingerprint, manifest.blueprint.manifestFingerprint)) {
    return fail("cached stage belongs to another blueprint");
  }
  if (cached.clientArtifacts.size() != manifest.clientArtifacts.size()) {
    return fail("cached stage has different artifact pins");
  }
  // Artifacts are compared by position, so the same set in another order counts as different. The
  // size check above keeps the index valid for both lists.
  for (size_t i = 0; i < cached.clientArtifacts.size(); ++i) {
    if (!sameArtifactPins(cached.clientArtifacts[i], manifest.clientArtifacts[i])) {
      return fail("cached stage has different artifact pins");
    }
  }
  return stagedFolders(stage, manifest);
}

// Returns the finished stage for the manifest, from the cache or newly built. A new stage grows in
// a sibling ".partial" folder and gets its final name only when complete, so an interrupted build
// is never mistaken for a usable one. The manifest is validated as a whole before anything is
// downloaded.
Result<StagedSet> ensureStagedWithProviderResolver(const Context& ctx, const PrepareOptions& operationOptions,
                                                   const fs::path& dataDir, std::string_view base,
                                                   const ServerManifest& manifest) {
  const ProgressFunc& progress = operationOptions.progress;
  // The fingerprint becomes a folder name. Lower case gives one folder for either spelling, and
  // the hex check keeps separators and dots out of the path.
  const std::string fingerprint = toLowerASCII(manifest.blueprint.manifestFingerprint);
  if (!isSHA256Hex(fingerprint)) return fail("server sent an invalid blueprint fingerprint");
  const auto& artifacts = manifest.clientArtifacts;
  if (artifacts.empty() || artifacts.size() > kMaxClientArtifacts) {
    return fail("server sent an invalid number of pinned player artifacts");
  }
  int64_t total = 0;
  for (const auto& a : artifacts) {
    if (!validClientArtifact(a)) return fail("server sent an invalid pinned player artifact");
    int64_t size = artifactSize(a);
    // Subtracting from the limit avoids overflowing the sum. With a total of 107374182000, a size
    // of 500 is refused because the limit less 500 is 107374181900, already below the total.
    // Negative sizes are refused first, as they would raise the bound.
    if (size < 0 || total > kMaxBlueprintBytes - size) {
      return fail("the verified blueprint exceeds the 100 GiB player-package safety limit");
    }
    total += size;
  }
  // The packages of one preparation share a client, so connections are
  // reused from one package to the next.
  std::optional<HttpClient> ownClient;
  // A copy, because the caller's options are const and the client pointer may need filling in. A
  // client supplied by the caller is kept; otherwise the pointer refers to ownClient, which lives
  // until this function returns.
  PrepareOptions options = operationOptions;
  if (options.seams.packageClient == nullptr) {
    options.seams.packageClient = &ownClient.emplace(packageClientOptions());
  }
  const fs::path stagedRoot = dataDir / "staged";
  const fs::path stage = stagedRoot / fingerprint;
  // The reason a stage was not usable is dropped here; it is simply built anew.
  if (auto cached = cachedStagedFolders(stage, manifest)) {
    report(progress,
           {.stage = Stage::Cached, .message = "The exact verified package is already cached on this computer."});
    return StagedSet{stage, std::move(*cached)};
  }

  // Next to the final folder, so that the closing rename stays within one directory.
  fs::path building = stage;
  building += ".partial";
  // What an earlier build left must go first: extraction never overwrites,
  // so old files would otherwise fail the new build further on.
  if (auto st = platform::removeTree(building); !st) return fail(st.error().wrap("remove the unfinished stage"));
  if (auto st = platform::makeDirs(building / "Mods", 0755); !st) return fail(st.error());

  const MutationHook& hook = options.seams.mutationHook;
  // Unchanged artifacts are taken from the complete stages already here
  // (an older stage of this server, most often) instead of downloaded.
  const ReuseSources sources = ReuseSources::scan(stagedRoot);
  StageRecord record;
  record.artifacts.present = true;
  std::vector<fs::path> archives;
  // A lambda, so that every failure inside leaves through one place below, where the unfinished
  // folder is removed.
  auto build = [&]() -> Result<std::vector<std::string>> {
    // Two separate sums: staged counts download sizes and feeds the progress through a reference,
    // while expandedSum counts extracted bytes against the limit.
    int64_t staged = 0;
    int64_t expandedSum = 0;
    // Adds to the extracted total, or refuses and leaves it unchanged. The comparison is arranged
    // like the one for download sizes, so it cannot overflow.
    auto addExpanded = [&](int64_t bytes) -> Status {
      if (bytes < 0 || expandedSum > kMaxBlueprintBytes - bytes) {
        return fail("the verified blueprint exceeds the 100 GiB expanded player-mod safety limit");
      }
      expandedSum += bytes;
      return {};
    };
    const int count = static_cast<int>(artifacts.size());
    for (int i = 0; i < count; ++i) {
      const ClientArtifact& a = artifacts[static_cast<size_t>(i)];
      const int n = i + 1;
      const int64_t size = artifactSize(a);
      if (auto st = ctx.check(); !st) return fail(st.error());
      if (options.say) options.say(fmt::format("  {}/{} {}", n, count, a.displayName));

      // Every report of this artifact carries its item and overall figures.
      const ProgressFunc itemProgress = artifactProgress(progress, a, n, count, size, total, staged);
      report(itemProgress,
             {.stage = Stage::Package, .message = fmt::format("Preparing {} ({} of {})…", a.displayName, n, count)});

      // Copied and checked file by file from a stage that has it; a copy
      // that does not match its record falls back to the download.
      bool reused = false;
      // A candidate ends in one of three ways: an error stops the build, an empty result moves on
      // to the next candidate, and a value means the artifact is in place. Candidates without a
      // recorded size are passed over, as their space could not be checked beforehand.
      for (const auto& candidate : sources.candidates(a)) {
        const std::optional<int64_t> bytes = recordedBytes(*candidate.artifact);
        if (!bytes) continue;
        // Counted before copying so that the limit holds before anything is written. If the copy
        // does not match, the amount is taken back below: 40 plus 10 goes to 50 and returns to 40.
        if (auto st = addExpanded(*bytes); !st) return fail(st.error());
        if (auto st = requirePlayerCapacity(building, *bytes, "extract this verified mod"); !st) {
          return fail(st.error());
        }
        auto copied = copyRecordedArtifact(ctx, hook, candidate.stage, building, *candidate.artifact);
        if (!copied) return fail(copied.error());
        if (*copied) {
          record.artifacts.push_back(recordArtifact(a, std::move(**copied)));
          reused = true;
          break;
        }
        expandedSum -= *bytes;
      }
      if (reused) {
        report(itemProgress,
               {.stage = Stage::Cached, .message = "The exact verified package is already cached on this computer."});
        // A reused artifact still counts with its full download size, because the overall total
        // includes it; otherwise the progress would end short.
        staged += size;
        continue;
      }

      // Only the progress is replaced; the copy still points to the shared package client.
      PrepareOptions itemOptions = options;
      itemOptions.progress = itemProgress;
      auto archive = ensureArtifactWithProviderResolver(ctx, itemOptions, dataDir, base, a);
      if (!archive) return fail(archive.error());

      if (auto st = ctx.check(); !st) return fail(st.error());
      const bool provider = normalizedDeliveryMode(a.deliveryMode) == "provider";
      ProviderPlan plan;
      Result<int64_t> expanded = int64_t{0};
      if (provider) {
        // The provider plan gives both the expanded size needed now and the targets used for
        // extraction, so it is kept until then.
        auto built = buildProviderPlanAfterIdentity(ctx, *archive, a);
        if (!built) return fail(built.error());
        plan = std::move(*built);
        expanded = plan.expandedSize;
      } else {
        expanded = packageExpandedSize(ctx, *archive, a);
      }
      if (!expanded) return fail(expanded.error());

      if (auto st = ctx.check(); !st) return fail(st.error());
      // The expanded size is known before extraction, so the overall limit and the free space are
      // both checked before this artifact's files are written.
      if (auto st = addExpanded(*expanded); !st) return fail(st.error());

      // The download is finished at this point, so bytesDone is the full size. Left at zero, the
      // item and overall figures would jump back during checking and extracting.
      report(itemProgress,
             {.stage = Stage::CheckingExtractSpace,
              .message = fmt::format("Checking space to extract {} of {}…", playerBytes(*expanded), a.displayName),
              .bytesDone = size});
      if (auto st = requirePlayerCapacity(building, *expanded, "extract this verified mod"); !st) {
        return fail(st.error());
      }

      if (auto st = ctx.check(); !st) return fail(st.error());
      report(itemProgress, {.stage = Stage::Extracting,
                            .message = fmt::format("Extracting and checking {}…", a.displayName),
                            .bytesDone = size});
      // Extraction fills this list of written files, and it goes into the stage record, from which
      // a later build can copy the artifact.
      StagedFiles written;
      const Status extracted =
          provider ? extractProviderArchiveWithPlan(ctx, *archive, building, plan.targets, a, {}, &written)
                   : extractPackage(ctx, *archive, building, a.canonicalID, a.displayName, a.sha256, &written);
      if (!extracted) return fail(extracted.error());
      record.artifacts.push_back(recordArtifact(a, std::move(written)));

      if (auto st = ctx.check(); !st) return fail(st.error());
      // Only noted here and deleted after the stage has its final name. If a later artifact fails,
      // the archives already fetched are not removed by this function.
      archives.push_back(*archive);
      staged += size;
    }
    // Checked while still under the temporary name, so a stage without proper mod folders never
    // replaces an existing one.
    auto folders = stagedFolders(building, manifest);
    if (!folders) return fail(folders.error());
    // The record first: a stage under its final name always has both.
    if (auto st = writeJSONAtomic(building / std::string(kStageRecordName), record); !st) return fail(st.error());
    // Written last: cachedStagedFolders needs this file, so a folder without it is not accepted as
    // a stage.
    if (auto st = writeJSONAtomic(building / "manifest.json", manifest); !st) return fail(st.error());
    if (auto st = platform::makeDirs(stagedRoot, 0755); !st) return fail(st.error());
    return folders;
  };

  auto folders = build();
  if (!folders) {
    // The build's own error comes first, so it is still found by identity
    // and kind; the next build retries the removal.
    if (auto st = platform::removeTree(building); !st) {
      return fail(Error::join({folders.error(), st.error().wrap("remove the unfinished stage")}));
    }
    return fail(folders.error());
  }
  // A stage that cannot be removed would fail the move below with a less
  // helpful error; the stage under construction stays for the next build.
  if (hook) {
    // The hook runs before each change, and its error stops the sequence with the change not made.
    if (auto st = hook("remove", stage); !st) return fail(st.error());
  }
  // The old folder has to go before the rename can take its name. If the process ends between the
  // two steps, no stage is found next time and it is built again; the archives are still there,
  // since they are deleted last.
  if (auto st = platform::removeTree(stage); !st) return fail(st.error().wrap("replace the previous stage"));
  if (hook) {
    if (auto st = hook("rename", building); !st) return fail(st.error());
  }
  if (auto st = platform::renamePath(building, stage); !st) return fail(st.error());
  (void)platform::syncDir(stagedRoot);
  // Once staged, a blueprint is served from its stage; a download that
  // cannot be deleted only takes space.
  for (const auto& archive : archives) (void)platform::removePath(archive);
  return StagedSet{stage, std::move(*folders)};
}

// Pure conversion without file access. The fingerprint is lowered just as for the stage's folder
// name, so the two agree.
ActiveState activeStateFor(const ServerManifest& manifest, const fs::path& stagePath,
                           const std::vector<std::string>& folders, bool autoDeactivate) {
  ActiveState next;
  next.tenantSlug = manifest.server.tenantSlug;
  next.serverSlug = manifest.server.serverSlug;
  next.manifestFingerprint = toLowerASCII(manifest.blueprint.manifestFingerprint);
  next.stagePath = pathText(stagePath);
  next.folders.assign(folders.begin(), folders.end());
  // Set explicitly, so the list is marked present even when it holds no folders.
  next.folders.present = true;
  next.autoDeactivate = autoDeactivate;
  return next;
}

// Runs the steps in a fixed order: local game, recovery, manifest, compatibility, mods, launch.
// The first failure ends it, and nothing is downloaded before the compatibility check has passed.
Status connectWithProgressAndProviderResolver(const Context& ctx, const PrepareOptions& options,
                                              const fs::path& dataDir, Config& config, std::string_view base,
                                              std::string_view tenant, std::string_view server) {
  const ProgressFunc& progress = options.progress;
  const Seams& seams = options.seams;
  // Calling an empty std::function throws, so the optional callback is tested here once for all
  // uses.
  auto say = [&](std::string_view line) {
    if (options.say) options.say(line);
  };
  if (auto st = ctx.check(); !st) return st;
  report(progress, {.stage = Stage::CheckingGame, .message = "Checking the local 7 Days to Die installation…"});
  auto install = detectGameInstall(config.gameDir);
  if (!install) return fail(install.error());
  // The mods must not be changed under a running game, so this comes before recovery, the first
  // step that may change them.
  if (gameRunning()) return fail(errGameRunning());
  const fs::path gameDir = pathFromText(install->path);
  // An earlier switch that was cut short is settled first, so that the new one starts from a
  // consistent config and game folder. This happens even if reading the manifest fails afterwards.
  if (auto st = recoverActivation(Mutator(seams.mutationHook), dataDir, gameDir, config); !st) {
    return fail(st.error().wrap("recover previous managed-mod switch"));
  }

  report(progress, {.stage = Stage::CheckingServer, .message = "Reading the server's exact verified blueprint…"});
  auto manifest = fetchManifest(ctx, base, tenant, server);
  if (!manifest) return fail(manifest.error());
  if (!validConnectAddress(manifest->server.connectAddress)) {
    return fail("the selected server has an invalid connect address");
  }
  // Detected again because time has passed while the manifest was fetched; the comparison uses
  // this fresh result, not the one from the start.
  auto current = detectGameInstall(install->path);
  if (!current) return fail(current.error());
  if (auto st = requireGameCompatibility(manifest->blueprint.testedGameVersion, manifest->blueprint.testedGameBuildID,
                                         *current);
      !st) {
    return st;
  }

  say(fmt::format("Preparing {} ({} client mod package(s))…", manifest->server.name, manifest->clientArtifacts.size()));
  auto activated = prepareClientModsWithProviderResolver(ctx, options, dataDir, gameDir, config, base, *manifest);
  if (!activated) return fail(activated.error());

  // Ends successfully with the mods left active; the connect address is not used beyond its check.
  if (options.noLaunch) {
    std::string message = *activated ? "Verified player mods are active. Steam was not started."
                                     : "No client mods are required for this server. Steam was not started.";
    report(progress, {.stage = Stage::Ready, .message = message});
    say(message);
    return {};
  }
  // Activation ignores cancellation, so a request that arrived meanwhile takes effect here: the
  // mods stay switched, but Steam is not started.
  if (auto st = ctx.check(); !st) return st;
  report(progress, {.stage = Stage::Launching, .message = "Opening Steam and joining the server…"});
  if (auto st = launchSteam(manifest->server.connectAddress); !st) return st;
  // Reported only after launchSteam succeeded. It does not wait for the join itself, hence the
  // wording "is joining".
  report(progress, {.stage = Stage::Ready,
                    .message = *activated ? "Verified player mods are active and Steam is joining the server."
                                          : "No client mods are required and Steam is joining the server."});
  say(fmt::format("Steam is joining {}. Cindervale isolated the player mod state for this server selection.",
                  manifest->server.name));
  return {};
}

}  // namespace cv
