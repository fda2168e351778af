/*
 * Implements the context tree on shared states, each with its own mutex. Ending a state records
 * one error, wakes sleepers, runs the registered callbacks and then ends the children. No timer
 * runs here: a passed deadline takes effect when err(), check() or sleep() notices it, and
 * callbacks wait until then. Parent and child hold only weak links, so neither keeps the other
 * alive.
 */
#include "core/context.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

namespace cv {

const Error& errCanceled() {
  static const Error e = kindError(ErrorKind::cancelled, "context canceled");
  return e;
}

const Error& errDeadlineExceeded() {
  // Carries no kind, so errorKind() answers `internal` for it, unlike a cancellation.
  static const Error e("context deadline exceeded");
  return e;
}

// `mu` guards `error`, `children`, `callbacks` and `nextId`. The deadline, parent and
// `cancellable` are set before the state is shared and stay fixed.
struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> error;
  std::optional<Clock::time_point> deadline;
  std::list<std::weak_ptr<State>> children;
  std::list<std::pair<uint64_t, std::function<void()>>> callbacks;
  uint64_t nextId = 1;
  std::weak_ptr<State> parent;
  bool cancellable = true;

  // The first caller wins; later ones see `error` set and return, so callbacks run at most once.
  // Both lists are swapped out under the lock but used after it, because a callback may destroy a
  // Registration, which takes the same non-recursive mutex.
  void finish(const Error& e) {
    std::list<std::weak_ptr<State>> kids;
    std::list<std::pair<uint64_t, std::function<void()>>> cbs;
    {
      std::lock_guard lk(mu);
      if (error) return;
      error = e;
      kids.swap(children);
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->finish(e);
    }
  }

  // Notices a passed deadline lazily.
  std::optional<Error> currentError() {
    {
      std::lock_guard lk(mu);
      if (error) return error;
      if (!deadline || Clock::now() < *deadline) return std::nullopt;
    }
    // finish() takes `mu` itself, so the lock above must be released first. The error is read back
    // because a concurrent cancel() may have won.
    finish(errDeadlineExceeded());
    std::lock_guard lk(mu);
    return error;
  }
};

struct Context::Registration::Impl {
  std::weak_ptr<State> state;
  uint64_t id = 0;
};

Context::Registration::~Registration() {
  if (!impl_) return;
  if (auto s = impl_->state.lock()) {
    std::lock_guard lk(s->mu);
    s->callbacks.remove_if([&](const auto& p) { return p.first == impl_->id; });
  }
}

Context Context::background() {
  static const std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }();
  return Context(root);
}

// The earlier of two optional deadlines; no deadline is later than any.
static std::optional<Clock::time_point> earlier(std::optional<Clock::time_point> a,
                                                std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

static std::shared_ptr<Context::State> makeChild(const std::shared_ptr<Context::State>& parent,
                                                 std::optional<Clock::time_point> deadline) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent;
  std::optional<Error> inherited;
  {
    std::lock_guard lk(parent->mu);
    child->deadline = earlier(parent->deadline, deadline);
    // A child of an ended parent is not linked but finished below with the same error. Background
    // children are not linked either, as that root never ends.
    if (parent->error) {
      inherited = parent->error;
    } else if (parent->cancellable || parent->deadline) {
      // Prune children that are gone so long-lived parents do not grow.
      parent->children.remove_if([](const auto& w) { return w.expired(); });
      parent->children.push_back(child);
    }
  }
  if (inherited) child->finish(*inherited);
  return child;
}

Context Context::withCancel() const { return Context(makeChild(state_, std::nullopt)); }

Context Context::withDeadline(Clock::time_point deadline) const { return Context(makeChild(state_, deadline)); }

Context Context::withTimeout(Clock::duration timeout) const { return withDeadline(Clock::now() + timeout); }

void Context::cancel() const {
  if (!state_->cancellable) return;
  state_->finish(errCanceled());
}

std::optional<Error> Context::err() const {
  // finish() normally reaches this state by itself. The walk covers the moment when an ancestor
  // has its error but is still running callbacks.
  for (auto s = state_; s; s = s->parent.lock()) {
    if (auto e = s->currentError()) {
      if (s != state_) state_->finish(*e);
      return e;
    }
  }
  return std::nullopt;
}

Status Context::check() const {
  if (auto e = err()) return fail(*e);
  return {};
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

Status Context::sleep(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lk(state_->mu);
  for (;;) {
    if (const std::optional<Error>& e = state_->error) return fail(*e);
    auto now = Clock::now();
    auto wake = until;
    bool deadlineFirst = false;
    // The deadline wins a tie. Sleeping 5 s with 3 s left wakes after 3 s and returns
    // errDeadlineExceeded().
    if (const std::optional<Clock::time_point>& deadline = state_->deadline; deadline && *deadline <= until) {
      wake = *deadline;
      deadlineFirst = true;
    }
    if (now >= wake) {
      if (deadlineFirst) {
        lk.unlock();
        state_->finish(errDeadlineExceeded());
        return fail(errDeadlineExceeded());
      }
      return {};
    }
    state_->cv.wait_until(lk, wake);
  }
}

Context::Registration Context::onDone(std::function<void()> fn) const {
  Registration r;
  std::optional<Error> ended;
  {
    std::lock_guard lk(state_->mu);
    if (state_->error) {
      ended = state_->error;
    } else if (state_->cancellable || state_->deadline) {
      uint64_t id = state_->nextId++;
      state_->callbacks.emplace_back(id, std::move(fn));
      r.impl_ = std::make_unique<Registration::Impl>();
      r.impl_->state = state_;
      r.impl_->id = id;
      return r;
    } else {
      return r;  // the background context never ends
    }
  }
  // Runs on the caller's thread with the lock released, so `fn` may use this context. The returned
  // handle is empty.
  if (ended) fn();
  return r;
}

}  // namespace cv
