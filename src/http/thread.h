#pragma once

#include <cstddef>
#include <functional>

#include <pthread.h>

#include "base/error.h"

namespace ravlin::http {

// A joinable thread with a chosen stack size, which std::thread cannot set.
// Move-only. The destructor joins a thread that was neither joined nor
// detached. Start/Join/Detach must not race with each other on one object.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  // Runs fn on a new thread with a stack of StackSizeFor(stackBytes). Fails
  // (with the system's reason) when the thread cannot be created; fn is then
  // not run. REQUIRES: !joinable().
  base::Error Start(size_t stackBytes, std::function<void()> fn);

  bool joinable() const { return started_; }
  void Join();
  void Detach();

  // The stack actually requested: at least the system minimum, and four times
  // larger under AddressSanitizer, whose instrumentation grows every frame.
  static size_t StackSizeFor(size_t stackBytes);

 private:
  pthread_t id_{};
  bool started_ = false;
};

}  // namespace ravlin::http
