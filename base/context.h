// Context: cancellation and deadlines passed down through every blocking call.
// A context ends when it is cancelled, when its deadline passes or when its
// parent ends; every wait on it (sleep, onDone callbacks) wakes at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace vorn {

using Clock = std::chrono::steady_clock;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // The background context: never ends.
  Context();
  static Context background() { return Context(); }

  bool done() const;
  // Canceled or DeadlineExceeded once the context has ended, else nothing.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Sleeps for `d` unless the context ends first. Returns the context's error
  // if it ended (before or during the sleep), otherwise success.
  Status sleep(Clock::duration d) const;

  // Runs `fn` once when the context ends (on the cancelling thread, or at
  // once if it has already ended). The returned handle removes the callback
  // when destroyed, so `fn` may capture things that live as long as it.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept = default;
    ~Registration();
    void reset();

   private:
    friend class Context;
    std::weak_ptr<struct ContextState> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

  // Children: cancelled when the parent ends, or by their own cancel function.
  friend std::pair<Context, CancelFunc> withCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point at);

 private:
  explicit Context(std::shared_ptr<struct ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<struct ContextState> state_;  // null for background
};

std::pair<Context, CancelFunc> withCancel(const Context& parent);
std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point at);
inline std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock::duration d) {
  return withDeadline(parent, Clock::now() + d);
}

}  // namespace vorn
