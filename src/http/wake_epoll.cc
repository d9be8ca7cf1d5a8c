/*
 * Builds an epoll set that already watches an eventfd, undoing the earlier steps if a later one
 * fails.
 */
#include "http/wake_epoll.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/eventfd.h>
#include <unistd.h>

namespace ravlin::http {

base::Result<WakeEpoll> OpenWakeEpoll(epoll_data_t wakeData) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return base::Error(std::string("epoll_create1: ") + std::strerror(errno));
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // The message is built before close, which may overwrite errno.
    base::Error err(std::string("eventfd: ") + std::strerror(errno));
    close(ep);
    return err;
  }
  epoll_event ev{};
  // Level-triggered: the set keeps reporting the eventfd until its counter is read.
  ev.events = EPOLLIN;
  ev.data = wakeData;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
    base::Error err(std::string("epoll_ctl: ") + std::strerror(errno));
    close(ep);
    close(wake);
    return err;
  }
  return WakeEpoll{ep, wake};
}

}  // namespace ravlin::http
