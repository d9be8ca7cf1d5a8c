#include "store/listener.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/quiet_thread.h"
#include "store/dsn.h"

namespace ravlin::store {

using base::Error;
using base::Result;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kFirstBackoff = 50ms;
constexpr std::chrono::milliseconds kMaxBackoff = 2s;
// libpq's own connect_timeout is not applied to a connection made step by
// step, so a server that accepts the socket and never answers would hold the
// attempt for good. Connecting and LISTEN together get this long.
constexpr std::chrono::milliseconds kAttemptLimit = 10s;
// LISTEN truncates a longer name to this many bytes while pg_notify refuses
// it, so a longer channel could never be heard.
constexpr size_t kMaxChannelBytes = 63;

using ConnPtr = std::unique_ptr<PGconn, decltype(&PQfinish)>;

enum class Wait { kReady, kTimedOut, kStop, kFailed };
enum class Step { kDone, kFailed, kStop };

std::string trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.pop_back();
  return s;
}

void noNotices(void*, const char*) {}

// Waits until `fd` has one of `events`, the deadline passes, or the stop
// signal arrives on `wake`; the stop signal wins. A negative fd waits for the
// deadline or the stop signal alone.
Wait waitFor(int wake, int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    pollfd fds[2] = {{wake, POLLIN, 0}, {fd, events, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::kFailed;
    }
    if (fds[0].revents != 0) return Wait::kStop;
    return n == 0 ? Wait::kTimedOut : Wait::kReady;
  }
}

Step stepOf(Wait w) {
  return w == Wait::kStop ? Step::kStop : Step::kFailed;
}

// Connects without blocking, so that the stop signal is seen while the server
// is slow or silent. Host names are still resolved inside libpq, blocking.
Step connect(int wake, const std::string& connStr, Clock::time_point deadline, ConnPtr& out) {
  // A listener only reads, and with libpq's defaults a peer that vanished
  // without closing the socket goes unnoticed for hours, with every notice
  // lost meanwhile. Keepalives fail such a socket within about a minute.
  // They come before dbname, which expands connStr, so its settings win.
  const char* const keys[] = {"keepalives_idle", "keepalives_interval", "keepalives_count",
                              "dbname", nullptr};
  const char* const values[] = {"30", "10", "3", connStr.c_str(), nullptr};
  ConnPtr c(PQconnectStartParams(keys, values, 1), &PQfinish);
  if (c == nullptr || PQstatus(c.get()) == CONNECTION_BAD) return Step::kFailed;
  PQsetNoticeProcessor(c.get(), &noNotices, nullptr);
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) return Step::kFailed;
    // The socket may change between steps when several hosts are named.
    int fd = PQsocket(c.get());
    if (fd < 0) return Step::kFailed;
    Wait w = waitFor(wake, fd, st == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
    if (w != Wait::kReady) return stepOf(w);
    st = PQconnectPoll(c.get());
  }
  out = std::move(c);
  return Step::kDone;
}

Step listen(int wake, PGconn* c, const std::string& channel, Clock::time_point deadline) {
  std::unique_ptr<char, decltype(&PQfreemem)> quoted(
      PQescapeIdentifier(c, channel.data(), channel.size()), &PQfreemem);
  if (quoted == nullptr) return Step::kFailed;
  if (!PQsendQuery(c, ("LISTEN " + std::string(quoted.get())).c_str())) return Step::kFailed;
  bool ok = true;
  for (;;) {
    while (PQisBusy(c)) {
      Wait w = waitFor(wake, PQsocket(c), POLLIN, deadline);
      if (w != Wait::kReady) return stepOf(w);
      if (!PQconsumeInput(c)) return Step::kFailed;
    }
    PGresult* r = PQgetResult(c);
    if (r == nullptr) break;
    ok = ok && PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
  }
  return ok && PQstatus(c) == CONNECTION_OK ? Step::kDone : Step::kFailed;
}

// Hands over notifications until the connection breaks or stop is asked.
// Each wake-up reads what arrived, so a socket that stays readable is either
// making progress or found closed; the loop never spins.
Step serve(int wake, PGconn* c, const Listener::OnNotify& onNotify) {
  for (;;) {
    // LISTEN's round trip may already have brought some in.
    while (PGnotify* raw = PQnotifies(c)) {
      std::unique_ptr<PGnotify, decltype(&PQfreemem)> n(raw, &PQfreemem);
      onNotify(n->extra != nullptr ? std::string_view(n->extra) : std::string_view());
    }
    if (PQstatus(c) != CONNECTION_OK) return Step::kFailed;
    Wait w = waitFor(wake, PQsocket(c), POLLIN, std::nullopt);
    if (w != Wait::kReady) return stepOf(w);
    // A terminated backend's last error arrives while idle and goes to the
    // notice processor; the end of the stream that follows fails this.
    if (!PQconsumeInput(c)) return Step::kFailed;
  }
}

// Sleeps for `delay` unless stop is asked first.
Step pause(int wake, std::chrono::milliseconds delay) {
  Wait w = waitFor(wake, -1, 0, Clock::now() + delay);
  if (w == Wait::kStop) return Step::kStop;
  // Without poll, still never retry at full speed.
  if (w == Wait::kFailed) std::this_thread::sleep_for(delay);
  return Step::kDone;
}

Error checkArguments(const std::string& connStr, const std::string& channel,
                     const Listener::OnNotify& onNotify) {
  if (!onNotify) return Error("listener: no notification callback");
  if (channel.empty()) return Error("listener: empty channel name");
  if (channel.size() > kMaxChannelBytes) return Error("listener: channel name too long");
  if (channel.find('\0') != std::string::npos) return Error("listener: NUL in channel name");
  if (connStr.find('\0') != std::string::npos) return Error("listener: NUL in connection string");
  // A malformed string would fail every attempt forever; refuse it now.
  char* msg = nullptr;
  PQconninfoOption* opts = PQconninfoParse(connStr.c_str(), &msg);
  if (opts == nullptr) {
    Error err("listener: " + (msg != nullptr ? HideDSNSecrets(trimmed(msg), connStr)
                                             : std::string("out of memory")));
    PQfreemem(msg);
    return err;
  }
  PQconninfoFree(opts);
  return Error();
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Start(std::string connStr, std::string channel,
                                                  OnNotify onNotify, OnConnected onConnected) {
  if (Error err = checkArguments(connStr, channel, onNotify)) return err;
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) return Error("listener: eventfd failed");
  std::unique_ptr<Listener> l(new Listener(std::move(connStr), std::move(channel),
                                           std::move(onNotify), std::move(onConnected), wake));
  try {
    l->thread_ = base::QuietThread([self = l.get()] { self->run(); });
  } catch (const std::system_error& e) {
    return Error(std::string("listener: cannot start its thread: ") + e.what());
  }
  return l;
}

Listener::~Listener() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }
  ::close(wake_);
}

int Listener::backendPid() const {
  return pid_.load();
}

void Listener::run() {
  std::chrono::milliseconds backoff = kFirstBackoff;
  for (;;) {
    ConnPtr conn(nullptr, &PQfinish);
    const Clock::time_point deadline = Clock::now() + kAttemptLimit;
    Step s = connect(wake_, connStr_, deadline, conn);
    if (s == Step::kDone) s = listen(wake_, conn.get(), channel_, deadline);
    if (s == Step::kDone) {
      backoff = kFirstBackoff;
      pid_.store(PQbackendPID(conn.get()));
      if (onConnected_) onConnected_();
      s = serve(wake_, conn.get(), onNotify_);
      pid_.store(0);
    }
    if (s == Step::kStop) return;
    conn.reset();  // not held open while waiting
    if (pause(wake_, backoff) == Step::kStop) return;
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
}

}  // namespace ravlin::store
