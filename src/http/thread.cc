/*
 * Runs a callable on a POSIX thread whose stack size the caller picks. Start passes a heap-held
 * callable to Trampoline, which runs it on the new thread and frees it. The flag started_ alone
 * tells whether id_ names a thread still to be joined or detached, so moves hand it over and Join
 * and Detach clear it.
 */
#include "http/thread.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include <limits.h>

namespace ravlin::http {
namespace {

void* Trampoline(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

Thread::Thread(Thread&& other) noexcept
    : id_(other.id_), started_(std::exchange(other.started_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Waits for the thread held so far; overwriting id_ first would lose the handle needed to join
    // it.
    if (started_) Join();
    id_ = other.id_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

Thread::~Thread() {
  if (started_) Join();
}

size_t Thread::StackSizeFor(size_t stackBytes) {
#if defined(__SANITIZE_ADDRESS__)
  stackBytes *= 4;
#endif
  return std::max<size_t>(stackBytes, PTHREAD_STACK_MIN);
}

base::Error Thread::Start(size_t stackBytes, std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, StackSizeFor(stackBytes));
  auto heapFn = std::make_unique<std::function<void()>>(std::move(fn));
  // If this fails, heapFn still owns the callable and frees it on return.
  if (rc == 0) rc = pthread_create(&id_, &attr, Trampoline, heapFn.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return base::Error(std::string("create thread: ") + std::strerror(rc));
  heapFn.release();  // now owned by the new thread
  started_ = true;
  return base::Error();
}

void Thread::Join() {
  if (!started_) return;
  pthread_join(id_, nullptr);
  started_ = false;
}

void Thread::Detach() {
  if (!started_) return;
  pthread_detach(id_);
  started_ = false;
}

}  // namespace ravlin::http
