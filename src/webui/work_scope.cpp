/*
 * Counts running work so that closing can cancel it and wait for it. enter and beginClose lock the
 * same mutex, so work is either counted before closing starts or refused. Each successful enter
 * needs one leave, and beginClose must come before wait.
 */
#include "webui/work_scope.h"

namespace cv::webui {

const Error& errClosing() {
  static const Error e("Cindervale Player is closing safely");
  return e;
}

void WorkGroup::add() {
  std::lock_guard lock(mu_);
  ++count_;
}

void WorkGroup::done() {
  std::lock_guard lock(mu_);
  if (--count_ == 0) zero_.notify_all();
}

void WorkGroup::wait() {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [&] { return count_ == 0; });
}

WorkScope::WorkScope() : context_(Context::background().withCancel()) {}

std::optional<Context> WorkScope::enter() {
  std::lock_guard lock(mu_);
  if (closing_) return std::nullopt;
  work_.add();
  return context_.withCancel();
}

void WorkScope::leave() { work_.done(); }

void WorkScope::beginClose() {
  std::lock_guard lock(mu_);
  closing_ = true;
  context_.cancel();
}

bool WorkScope::closing() {
  std::lock_guard lock(mu_);
  return closing_;
}

void WorkScope::wait() { work_.wait(); }

}  // namespace cv::webui
