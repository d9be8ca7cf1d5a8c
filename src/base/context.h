#pragma once

#include <any>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <typeindex>

#include "base/error.h"

namespace ravlin::base {

// A cancellable context shared between threads: a stop source, an optional
// deadline and request-scoped values. Copies share the same state, so
// cancelling a copy cancels them all. A child made with WithCancel, WithDeadline
// or WithValue ends when its parent ends; cancelling a child leaves the parent
// alone. All members are safe to call from any thread.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends on its own. Cancel() on it does nothing.
  static Context Background();

  // A child that can be ended with Cancel().
  Context WithCancel() const;
  // A child that also ends at `deadline` (the earlier of it and the parent's).
  Context WithDeadline(Clock::time_point deadline) const;
  // A child that carries `value` under the key (type, text). Keys of different
  // types never collide, even with the same text.
  Context WithValue(std::type_index keyType, std::string keyText, std::any value) const;

  // Ends this context and its children. Idempotent. No effect on Background.
  void Cancel() const;

  // True once cancelled or past the deadline.
  bool Done() const;
  // Ok while not done; else "context canceled" (kCancelled) or
  // "context deadline exceeded" (kDeadlineExceeded).
  Error Err() const;
  std::optional<Clock::time_point> deadline() const;
  // Requested when the context is cancelled (not when the deadline passes:
  // callers that care about the deadline check Done() or use WaitFor).
  std::stop_token token() const;

  // Waits `d` or until the context ends, whichever comes first. Returns true
  // when the full time passed with the context still alive.
  bool WaitFor(std::chrono::nanoseconds d) const;

  // The value stored under the key by this context or an ancestor, nearest
  // first; nullptr when there is none.
  const std::any* Value(std::type_index keyType, std::string_view keyText) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// `from` + `d`, or the clock's last instant (never) when the sum lies beyond
// its range: a timeout of centuries is valid, and wrapped it would lie in the
// past and end a wait at once.
Context::Clock::time_point After(Context::Clock::time_point from, std::chrono::nanoseconds d);

}  // namespace ravlin::base
