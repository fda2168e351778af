// Cancellation contexts: a tree of cancellable scopes with optional
// deadlines. Cancelling a context cancels all of its children; a child's
// deadline is never later than its parent's. Waits are interruptible.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace cv {

using Clock = std::chrono::steady_clock;

// "context canceled" and "context deadline exceeded", compared by identity.
const Error& errCanceled();
const Error& errDeadlineExceeded();

class Context {
 public:
  // The root context: never cancelled, no deadline.
  static Context background();

  // A child that can be cancelled on its own (and is cancelled with its parent).
  Context withCancel() const;
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration timeout) const;

  // Cancels this context and its children with "context canceled".
  void cancel() const;

  // The error that ended the context, or nullopt while it is live. A passed
  // deadline is noticed here even when nobody waited on it.
  std::optional<Error> err() const;
  bool done() const { return err().has_value(); }
  Status check() const;

  std::optional<Clock::time_point> deadline() const;

  // Waits until `d` has passed (success) or the context ends (its error).
  Status sleep(Clock::duration d) const;

  // Calls `fn` once when the context ends (at once when it has already
  // ended). The returned handle unregisters on destruction. Callbacks run on
  // the cancelling thread and must not block.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept = default;
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    friend class Context;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace cv
