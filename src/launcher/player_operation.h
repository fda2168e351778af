// The player operation: its record, the generation counter, the stop of the
// running connect and the stop of the game watch, under one lock. Every
// change of the record goes through `change` (applyOperationChange).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "launcher/operation_record.h"

namespace cv::webui {

class PlayerOperation {
 public:
  // The record, or the idle record before the first connect.
  OperationStatus current();

  // A connect: the record restarts as running under `stop` and the new
  // generation is returned with it; none while an operation runs.
  std::optional<OperationRecord> start(const std::string& tenant, const std::string& server, const Context& stop);
  // The page asks to stop: true when a cancellable operation was asked to.
  bool cancel();
  // A report of the connect worker or the game watch; false when refused.
  bool report(const OperationChange& change);
  // The connect succeeded: `done` (an OperationEvent::Succeed) is applied
  // unless the connect was superseded or `scope` (work entered for the game
  // watch) has ended because the launcher is closing. Then the running game
  // watch stops and, when `watch` is set, `scope` becomes the new watch's
  // stop. False, with nothing changed, otherwise.
  bool succeed(const OperationChange& done, const Context& scope, bool watch);
  // The same for a watch without a connect (generation 0 at start).
  bool replaceWatch(uint64_t generation, const Context& scope, bool watch);
  void stopWatch();

 private:
  bool change(const OperationChange& change);
  void replaceWatchLocked(const Context& scope, bool watch);

  std::mutex mu_;
  OperationRecord record_;
  std::optional<Context> stop_;
  std::optional<Context> watch_;
};

}  // namespace cv::webui
