#include "http/disconnect_watcher.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "http/wake_epoll.h"

namespace ravlin::http {
namespace {

// The wake eventfd is registered under this token; connection tokens start at 1.
constexpr uint64_t kWakeToken = 0;

}  // namespace

base::Result<std::unique_ptr<DisconnectWatcher>> DisconnectWatcher::Start(size_t stackBytes) {
  epoll_data_t wakeData{};
  wakeData.u64 = kWakeToken;
  base::Result<WakeEpoll> fds = OpenWakeEpoll(wakeData);
  if (!fds.ok()) return fds.error();
  std::unique_ptr<DisconnectWatcher> w(new DisconnectWatcher(fds->epollFd, fds->wakeFd));
  DisconnectWatcher* raw = w.get();
  if (base::Error err = w->thread_.Start(stackBytes, [raw] { raw->Run(); })) return err;
  return w;
}

DisconnectWatcher::DisconnectWatcher(int epollFd, int wakeFd)
    : epollFd_(epollFd), wakeFd_(wakeFd) {}

DisconnectWatcher::~DisconnectWatcher() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.Join();
  }
  close(epollFd_);
  close(wakeFd_);
}

uint64_t DisconnectWatcher::Add(int fd) {
  uint64_t token;
  {
    std::lock_guard<std::mutex> lock(mu_);
    token = nextToken_++;
    watched_.emplace(token, Entry{});
  }
  epoll_event ev{};
  // Not EPOLLIN: readable bytes are the next request, not a departure.
  // EPOLLHUP and EPOLLERR (a reset) are always reported. One shot: each of
  // them lasts for the rest of the connection.
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = token;
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    std::lock_guard<std::mutex> lock(mu_);
    watched_.erase(token);
    return 0;
  }
  return token;
}

void DisconnectWatcher::Arm(uint64_t token, base::Context ctx) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = watched_.find(token);
    if (it == watched_.end()) return;
    if (!it->second.gone) {
      it->second.armed = std::move(ctx);
      return;
    }
  }
  ctx.Cancel();
}

void DisconnectWatcher::Disarm(uint64_t token) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = watched_.find(token);
  if (it != watched_.end()) it->second.armed.reset();
}

void DisconnectWatcher::Remove(int fd, uint64_t token) {
  if (token == 0) return;
  // Removing the descriptor before the entry means a late event can only name
  // a token that is gone, never another connection's.
  epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard<std::mutex> lock(mu_);
  watched_.erase(token);
}

void DisconnectWatcher::Run() {
  epoll_event events[64];
  for (;;) {
    int n = epoll_wait(epollFd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t token = events[i].data.u64;
      if (token == kWakeToken) return;
      std::optional<base::Context> armed;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = watched_.find(token);
        if (it == watched_.end()) continue;
        it->second.gone = true;
        armed.swap(it->second.armed);
      }
      // Outside the lock: cancelling runs the context's stop callbacks.
      if (armed) armed->Cancel();
    }
  }
}

}  // namespace ravlin::http
