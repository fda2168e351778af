// Closing, the work group and the work context of the local server: every
// background worker and locked operation enters here, only while the
// launcher is open, and takes its context from here, so closing both refuses
// new work and cancels running work.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "core/context.h"
#include "core/error.h"

namespace cv::webui {

// "Cindervale Player is closing safely", compared by identity.
const Error& errClosing();

class WorkScope;

// One unit of work that entered: its context, which ends when the work or
// the launcher does. The unit leaves when it is destroyed, which cancels its
// context; a unit moved into a worker thread leaves when the worker ends.
class WorkUnit {
 public:
  WorkUnit(WorkUnit&& other) noexcept;
  WorkUnit& operator=(WorkUnit&&) = delete;
  WorkUnit(const WorkUnit&) = delete;
  WorkUnit& operator=(const WorkUnit&) = delete;
  ~WorkUnit();

  const Context& context() const { return context_; }

 private:
  friend class WorkScope;
  WorkUnit(WorkScope& scope, Context context) : scope_(&scope), context_(std::move(context)) {}

  WorkScope* scope_;  // null once moved from
  Context context_;
};

class WorkScope {
 public:
  WorkScope();

  // open → one more unit of work; none once closing.
  std::optional<WorkUnit> enter();
  // open → closing: no new work enters, running work is cancelled. There is
  // no way back.
  void beginClose();
  bool closing();
  // Returns when every unit entered has left.
  void wait();

 private:
  friend class WorkUnit;
  void leave(const Context& context);

  std::mutex mu_;
  Context context_;
  bool closing_ = false;
  int64_t working_ = 0;  // units entered and not yet left
  std::condition_variable idle_;
};

}  // namespace cv::webui
