// One progress report of a long operation, the stages it names, and the
// callback that receives the reports on the operation's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace cv {

// The steps of the player operation. Each has one wire name (stageName),
// which is what the operation record and the page carry.
enum class Stage : uint8_t {
  None,  // no operation has run yet
  Idle,
  Starting,
  CheckingGame,
  CheckingServer,
  Preparing,
  ServerOnly,
  Package,
  Cached,
  CheckingDownloadSpace,
  Downloading,
  Verifying,
  CheckingExtractSpace,
  Extracting,
  CheckingActivationSpace,
  Activating,
  Launching,
  Ready,
  Cancelling,
  Cancelled,
  Failed,
  Authorize,
  Playing,
  Cleaned,
  CleanupFailed,
};

std::string_view stageName(Stage stage);
// The stage with this wire name.
std::optional<Stage> stageNamed(std::string_view name);
// Whether a running operation in this stage may still be cancelled: not once
// the switch into the game may have begun.
bool cancellableStage(Stage stage);

struct ProgressUpdate {
  Stage stage = Stage::None;
  std::string message;
  // The current item.
  int64_t bytesDone = 0;
  int64_t bytesTotal = 0;
  // The whole operation.
  int64_t overallBytesDone = 0;
  int64_t overallBytesTotal = 0;
  std::string itemName;
  int itemIndex = 0;  // from 1
  int itemCount = 0;
};

// Optional: an empty function receives nothing.
using ProgressFunc = std::function<void(const ProgressUpdate&)>;

inline void report(const ProgressFunc& progress, ProgressUpdate update) {
  if (progress) progress(update);
}

// One report with the stage, the message and the item's bytes.
void reportBytes(const ProgressFunc& progress, Stage stage, std::string message, int64_t done, int64_t total);

struct TransferEvent;
// A transfer event of the verified download of `name` as the player sees
// it: the stage and bytes of every event, and the words of the two that
// every download says alike (bytes received, a saved chunk checked). The
// download words the others.
ProgressUpdate transferUpdate(const TransferEvent& event, std::string_view name);

}  // namespace cv

// A stage travels in JSON as its wire name.
template <>
struct cv::EnumText<cv::Stage> {
  static constexpr auto name = cv::stageName;
  static constexpr auto named = cv::stageNamed;
  static constexpr std::string_view what = "stage";
};
