/*
 * Keeps a set of sockets with deadlines, shared between callers and one thread under a mutex.
 * Close registers a descriptor with epoll and adds it to the set; Run takes it out when its
 * deadline passes or when Drained finds the stream ended. Each pass of Run derives its wait from
 * the nearest deadline. The eventfd interrupts that wait when the set stops being empty or the
 * object is being destroyed.
 */
#include "http/lingering_close.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/wake_epoll.h"

namespace ravlin::http {
namespace {

// The wake eventfd is registered under this value; sockets under their own
// descriptor, which is never negative.
constexpr int kWakeFd = -1;

}  // namespace

base::Result<std::unique_ptr<LingeringCloser>> LingeringCloser::Start(
    size_t stackBytes, std::chrono::milliseconds linger, size_t capacity) {
  epoll_data_t wakeData{};
  wakeData.fd = kWakeFd;
  base::Result<WakeEpoll> fds = OpenWakeEpoll(wakeData);
  if (!fds.ok()) return fds.error();
  std::unique_ptr<LingeringCloser> c(
      new LingeringCloser(fds->epollFd, fds->wakeFd, linger, capacity));
  LingeringCloser* raw = c.get();
  if (base::Error err = c->thread_.Start(stackBytes, [raw] { raw->Run(); })) return err;
  return c;
}

LingeringCloser::LingeringCloser(int epollFd, int wakeFd, std::chrono::milliseconds linger,
                                 size_t capacity)
    : epollFd_(epollFd), wakeFd_(wakeFd), linger_(linger), capacity_(capacity) {}

LingeringCloser::~LingeringCloser() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set before the wake-up is written, so the woken thread finds it true at the top of its loop.
    stopping_ = true;
  }
  uint64_t one = 1;
  while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.Join();
  for (const auto& [fd, until] : held_)
    close(fd);
  close(epollFd_);
  close(wakeFd_);
}

void LingeringCloser::Close(int fd) {
  std::unique_lock<std::mutex> lock(mu_);
  // The lock is held from this test until the socket is in the set, so concurrent callers cannot
  // exceed capacity_ together.
  if (stopping_ || held_.size() >= capacity_) {
    lock.unlock();
    close(fd);
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    lock.unlock();
    close(fd);
    return;
  }
  // With other sockets held no wake-up is needed: linger_ is the same for all and the clock is
  // steady, so the new deadline is never the earliest one.
  const bool wasEmpty = held_.empty();
  held_.emplace(fd, Clock::now() + linger_);
  lock.unlock();
  // An empty set is waited on without a time limit; this one needs one.
  if (wasEmpty) {
    uint64_t one = 1;
    while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

bool LingeringCloser::Drained(int fd) {
  char scratch[4096];
  for (;;) {
    ssize_t n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    // Nothing to read for now means the peer may still send, so the socket stays. End of stream
    // (0) and other errors count as drained.
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
}

void LingeringCloser::ForgetLocked(int fd) {
  // Only this thread closes held sockets, and it does so under the lock, so
  // a descriptor number reused by a new socket is never confused with it.
  epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  held_.erase(fd);
}

void LingeringCloser::Run() {
  epoll_event events[64];
  for (;;) {
    int waitMs = -1;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      const Clock::time_point now = Clock::now();
      for (auto it = held_.begin(); it != held_.end();) {
        // Taken first because ForgetLocked erases the entry that `it` points to.
        auto next = std::next(it);
        if (it->second <= now) ForgetLocked(it->first);
        it = next;
      }
      for (const auto& [fd, until] : held_) {
        // Rounded up: with 0.4 ms left, rounding down would give a wait of 0 and spin until the
        // deadline. An empty set leaves waitMs at -1, which waits without limit.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        waitMs = waitMs < 0 ? static_cast<int>(left) : std::min(waitMs, static_cast<int>(left));
      }
    }
    int n = epoll_wait(epollFd_, events, 64, waitMs);
    if (n < 0 && errno != EINTR) return;
    std::lock_guard<std::mutex> lock(mu_);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == kWakeFd) {
        // Reading resets the eventfd's counter; otherwise epoll would report it again at once on
        // each pass.
        uint64_t count;
        while (read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
        }
        continue;
      }
      if (held_.count(fd) != 0 && Drained(fd)) ForgetLocked(fd);
    }
  }
}

}  // namespace ravlin::http
