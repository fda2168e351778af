/*
 * Translates stages to and from their wire names, decides which stages can be cancelled, and
 * builds the progress updates for byte counts and transfer events. One table serves both name
 * directions, so the two cannot drift apart.
 */
#include "service/progress.h"

#include <fmt/format.h>

#include "core/enum_names.h"
#include "transfer/range_transfer.h"

namespace cv {

namespace {

// Holds one row for each Stage value. A new stage needs a row here and a larger count.
constexpr EnumNames<Stage, 25> kStageNames{{
    {Stage::None, ""},
    {Stage::Idle, "idle"},
    {Stage::Starting, "starting"},
    {Stage::CheckingGame, "checking_game"},
    {Stage::CheckingServer, "checking_server"},
    {Stage::Preparing, "preparing"},
    {Stage::ServerOnly, "server_only"},
    {Stage::Package, "package"},
    {Stage::Cached, "cached"},
    {Stage::CheckingDownloadSpace, "checking_download_space"},
    {Stage::Downloading, "downloading"},
    {Stage::Verifying, "verifying"},
    {Stage::CheckingExtractSpace, "checking_extract_space"},
    {Stage::Extracting, "extracting"},
    {Stage::CheckingActivationSpace, "checking_activation_space"},
    {Stage::Activating, "activating"},
    {Stage::Launching, "launching"},
    {Stage::Ready, "ready"},
    {Stage::Cancelling, "cancelling"},
    {Stage::Cancelled, "cancelled"},
    {Stage::Failed, "failed"},
    {Stage::Authorize, "authorize"},
    {Stage::Playing, "playing"},
    {Stage::Cleaned, "cleaned"},
    {Stage::CleanupFailed, "cleanup_failed"},
}};

}  // namespace

std::string_view stageName(Stage stage) { return enumName(kStageNames, stage); }

std::optional<Stage> stageNamed(std::string_view name) { return enumNamed(kStageNames, name); }

// Stages are listed by permission: one that is not named here, including one added later, cannot
// be cancelled.
bool cancellableStage(Stage stage) {
  switch (stage) {
    case Stage::Starting:
    case Stage::CheckingGame:
    case Stage::CheckingServer:
    case Stage::Preparing:
    case Stage::Package:
    case Stage::Cached:
    case Stage::CheckingDownloadSpace:
    case Stage::Downloading:
    case Stage::Verifying:
    case Stage::CheckingExtractSpace:
    case Stage::Extracting:
      return true;
    default:
      return false;
  }
}

void reportBytes(const ProgressFunc& progress, Stage stage, std::string message, int64_t done, int64_t total) {
  // Returns before building the update when nobody listens. The overall totals and item fields
  // keep their defaults in the reports sent from here.
  if (!progress) return;
  ProgressUpdate u;
  u.stage = stage;
  u.message = std::move(message);
  u.bytesDone = done;
  u.bytesTotal = total;
  progress(u);
}

ProgressUpdate transferUpdate(const TransferEvent& event, std::string_view name) {
  ProgressUpdate u;
  // Starting values for every event; the cases below change only what differs.
  u.stage = Stage::Downloading;
  u.bytesDone = event.done;
  u.bytesTotal = event.total;
  switch (event.what) {
    case TransferEvent::What::Received:
      u.message = fmt::format("Downloading {}…", name);
      break;
    case TransferEvent::What::SavedChecked:
      // Rereading saved bytes is shown as verifying, although it happens within a download.
      u.stage = Stage::Verifying;
      u.message = fmt::format("Checking the saved portion of {} before resuming…", name);
      break;
    // The message stays empty here, for the download to fill in.
    default:
      break;
  }
  return u;
}

}  // namespace cv
