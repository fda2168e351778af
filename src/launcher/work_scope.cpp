/*
 * Counts units of work and cancels them together: entering and closing share one mutex, so no unit
 * enters after closing, and each unit's context derives from the scope's.
 */
#include "launcher/work_scope.h"

#include <utility>

namespace cv::webui {

const Error& errClosing() {
  static const Error e("Cindervale Player is closing safely");
  return e;
}

WorkScope::WorkScope() : context_(Context::background().withCancel()) {}

// The null left in the source keeps its destructor from leaving a second time.
WorkUnit::WorkUnit(WorkUnit&& other) noexcept
    : scope_(std::exchange(other.scope_, nullptr)), context_(other.context_) {}

WorkUnit::~WorkUnit() {
  if (scope_ != nullptr) scope_->leave(context_);
}

std::optional<WorkUnit> WorkScope::enter() {
  std::lock_guard lock(mu_);
  if (closing_) return std::nullopt;
  ++working_;
  return WorkUnit(*this, context_.withCancel());
}

void WorkScope::leave(const Context& context) {
  context.cancel();
  std::lock_guard lock(mu_);
  if (--working_ == 0) idle_.notify_all();
}

void WorkScope::beginClose() {
  std::lock_guard lock(mu_);
  closing_ = true;
  context_.cancel();
}

bool WorkScope::closing() {
  std::lock_guard lock(mu_);
  return closing_;
}

void WorkScope::wait() {
  std::unique_lock lock(mu_);
  // Without beginClose first, new units can still enter and prolong the wait.
  idle_.wait(lock, [&] { return working_ == 0; });
}

}  // namespace cv::webui
