#pragma once

#include <thread>
#include <utility>

#include <pthread.h>
#include <signal.h>

namespace ravlin::base {

// Starts a thread that takes no process signals: SIGINT and SIGTERM belong to
// the one thread the server sets aside to wait for them, and a background
// thread that received one would end the process instead.
template <class F>
std::thread QuietThread(F&& fn) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::thread t(std::forward<F>(fn));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

}  // namespace ravlin::base
