#include "launcher/work_scope.h"

namespace cv::webui {

const Error& errClosing() {
  static const Error e("Cindervale Player is closing safely");
  return e;
}

WorkScope::WorkScope() : context_(Context::background().withCancel()) {}

std::optional<Context> WorkScope::enter() {
  std::lock_guard lock(mu_);
  if (closing_) return std::nullopt;
  ++working_;
  return context_.withCancel();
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
  idle_.wait(lock, [&] { return working_ == 0; });
}

}  // namespace cv::webui
