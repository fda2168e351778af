/*
 * Holds one operation record and two stop contexts, for the running connect and for the game
 * watch, behind one mutex. Each change of the record passes through the private change, which
 * needs the lock held and drops the connect's stop once the state is no longer Running. The
 * record's generation lets replaceWatch turn away a request that belongs to an earlier connect.
 */
#include "launcher/player_operation.h"

namespace cv::webui {

bool PlayerOperation::change(const OperationChange& c) {
  if (!applyOperationChange(record_, c, Time::now())) return false;
  // A finished operation has nothing left to cancel.
  if (record_.status.state != OperationState::Running) stop_.reset();
  return true;
}

void PlayerOperation::replaceWatchLocked(const Context& scope, bool watch) {
  if (watch_) watch_->cancel();
  watch_.reset();
  if (watch) watch_ = scope;
}

OperationStatus PlayerOperation::current() {
  std::lock_guard lock(mu_);
  if (record_.status.state == OperationState::None) return idleOperation();
  return record_.status;
}

std::optional<OperationRecord> PlayerOperation::start(const std::string& tenant, const std::string& server,
                                                      const Context& stop) {
  std::lock_guard lock(mu_);
  OperationChange c{.event = OperationEvent::Start, .tenant = tenant, .server = server};
  if (!change(c)) return std::nullopt;
  // Set only once the change is accepted, so a refused start leaves the running operation's stop
  // in place.
  stop_ = stop;
  return record_;
}

bool PlayerOperation::cancel() {
  std::optional<Context> stop;
  {
    std::lock_guard lock(mu_);
    if (!stop_ || !change({.event = OperationEvent::Cancel})) return false;
    // Copied because a report may reset stop_ as soon as the lock is released; cancelling outside
    // the lock lets the woken work report at once.
    stop = stop_;
  }
  stop->cancel();
  return true;
}

bool PlayerOperation::report(const OperationChange& c) {
  std::lock_guard lock(mu_);
  return change(c);
}

bool PlayerOperation::succeed(const OperationChange& done, const Context& scope, bool watch) {
  std::lock_guard lock(mu_);
  if (scope.done() || !change(done)) return false;
  replaceWatchLocked(scope, watch);
  return true;
}

bool PlayerOperation::replaceWatch(uint64_t generation, const Context& scope, bool watch) {
  std::lock_guard lock(mu_);
  if (scope.done() || generation != record_.generation) return false;
  replaceWatchLocked(scope, watch);
  return true;
}

void PlayerOperation::stopWatch() {
  std::lock_guard lock(mu_);
  if (watch_) watch_->cancel();
  watch_.reset();
}

}  // namespace cv::webui
