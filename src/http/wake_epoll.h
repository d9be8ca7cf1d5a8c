#pragma once

#include <sys/epoll.h>

#include "base/result.h"

namespace ravlin::http {

// An epoll set holding a non-blocking eventfd, for a thread that sleeps on
// sockets until another thread writes to the eventfd. The caller owns both
// descriptors.
struct WakeEpoll {
  int epollFd = -1;
  int wakeFd = -1;
};

// Opens the pair; the eventfd's events carry `wakeData`. On failure nothing
// stays open.
base::Result<WakeEpoll> OpenWakeEpoll(epoll_data_t wakeData);

}  // namespace ravlin::http
