/*
 * Builds a tree of contexts in which a child holds its parent's state alive and cancellation is
 * pushed downwards through stop callbacks. Derived contexts start in WithCancel, which copies the
 * deadline and links the stop sources; WithDeadline and WithValue then adjust the new state before
 * anyone else can see it. A deadline, by contrast, is only compared with the clock when Done, Err
 * or WaitFor asks.
 */
#include "base/context.h"

#include <condition_variable>
#include <functional>
#include <mutex>

namespace ravlin::base {

struct Context::State {
  std::shared_ptr<const State> parent;
  std::stop_source source;
  bool cancellable = true;
  std::optional<Clock::time_point> deadline;
  std::optional<std::type_index> keyType;
  std::string keyText;
  std::any value;
  // Propagates the parent's cancellation to this context's source.
  std::optional<std::stop_callback<std::function<void()>>> link;
};

Context Context::Background() {
  auto s = std::make_shared<State>();
  s->cancellable = false;
  return Context(std::move(s));
}

Context Context::WithCancel() const {
  auto s = std::make_shared<State>();
  s->parent = s_;
  s->deadline = s_->deadline;
  std::stop_source child = s->source;
  // The callback captures a copy of the child's stop source, not its State, so no ownership cycle
  // arises. If the parent has already stopped, the callback runs right here and the child starts
  // out cancelled.
  s->link.emplace(s_->source.get_token(),
                  std::function<void()>([child]() mutable { child.request_stop(); }));
  return Context(std::move(s));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = WithCancel();
  if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
  return c;
}

Context Context::WithValue(std::type_index keyType, std::string keyText, std::any value) const {
  Context c = WithCancel();
  c.s_->cancellable = false;  // ends only with its parent
  c.s_->keyType = keyType;
  c.s_->keyText = std::move(keyText);
  c.s_->value = std::move(value);
  return c;
}

void Context::Cancel() const {
  if (s_->cancellable) s_->source.request_stop();
}

bool Context::Done() const {
  if (s_->source.stop_requested()) return true;
  return s_->deadline && Clock::now() >= *s_->deadline;
}

Error Context::Err() const {
  // Tested before the deadline, so a context that is both cancelled and late reports kCancelled.
  if (s_->source.stop_requested()) return Error("context canceled", ErrorKind::kCancelled);
  if (s_->deadline && Clock::now() >= *s_->deadline) {
    return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
  }
  return Error();
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  return s_->deadline;
}

std::stop_token Context::token() const {
  return s_->source.get_token();
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  auto until = Clock::now() + d;
  bool limitedByDeadline = false;
  if (s_->deadline && *s_->deadline < until) {
    until = *s_->deadline;
    limitedByDeadline = true;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token token = s_->source.get_token();
  // The predicate is constantly false, so only the time limit or a stop request ends the wait. The
  // call returns false either way, which is why the token is asked again.
  bool stopped = cv.wait_until(lock, token, until, [] { return false; }) || token.stop_requested();
  return !stopped && !limitedByDeadline;
}

const std::any* Context::Value(std::type_index keyType, std::string_view keyText) const {
  for (const State* s = s_.get(); s != nullptr; s = s->parent.get()) {
    if (s->keyType && *s->keyType == keyType && s->keyText == keyText) return &s->value;
  }
  return nullptr;
}

Context::Clock::time_point After(Context::Clock::time_point from, std::chrono::nanoseconds d) {
  using Clock = Context::Clock;
  const auto left =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - from);
  // Comparing with the room left avoids forming a sum that would overflow.
  if (d >= left) return Clock::time_point::max();
  return from + std::chrono::duration_cast<Clock::duration>(d);
}

}  // namespace ravlin::base
