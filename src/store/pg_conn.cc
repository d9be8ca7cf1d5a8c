#include "store/pg_conn.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "store/dsn.h"

namespace ravlin::store {

using base::Context;
using base::Error;
using base::ErrorKind;
using base::Result;

namespace {

// Statements beyond this many distinct texts run unnamed, so ad-hoc SQL cannot
// grow the per-connection cache without bound.
constexpr size_t kMaxPrepared = 128;
// How often a wait wakes to look at its context. A cancel request that reached
// the server before the statement did is sent again after this long.
constexpr std::chrono::milliseconds kWaitSlice{100};
// Around a kPlanOnce statement, in its pipeline. The settings are set for the
// session rather than the transaction so that the batch's other statements
// keep the usual planning; a failure in between rolls the first back with
// its transaction, and the connection is back to its defaults either way.
// Such a statement reaches its rows by key, so every join in it is a loop of
// key lookups: planned once for a table of a few thousand rows, a hash or
// merge join can look cheaper than a few hundred lookups, and the one plan
// then reads a whole index on every run, however the table grows.
constexpr std::string_view kPlanOnceOn =
    "SELECT set_config('plan_cache_mode', 'force_generic_plan', false), "
    "set_config('enable_seqscan', 'off', false), set_config('enable_hashjoin', 'off', false), "
    "set_config('enable_mergejoin', 'off', false)";
constexpr std::string_view kPlanOnceOff =
    "SELECT set_config('plan_cache_mode', NULL, false), set_config('enable_seqscan', NULL, false), "
    "set_config('enable_hashjoin', NULL, false), set_config('enable_mergejoin', NULL, false)";

std::string trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.pop_back();
  return s;
}

ErrorKind kindOfState(std::string_view state) {
  if (state.substr(0, 2) == "23") return ErrorKind::kConstraint;
  if (state == "55P03" || state == "40001" || state == "40P01") return ErrorKind::kBusy;
  return ErrorKind::kOther;
}

Error resultError(const PGresult* r) {
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  if (primary == nullptr) return Error(trimmed(PQresultErrorMessage(r)));
  std::string msg = severity != nullptr ? std::string(severity) + ": " : std::string();
  msg += primary;
  if (state != nullptr) msg += std::string(" (SQLSTATE ") + state + ")";
  return Error(std::move(msg), kindOfState(state != nullptr ? state : ""));
}

void noNotices(void*, const char*) {}

// The rows a statement inserted, changed or deleted; 0 for any other.
int64_t changedRows(PGresult* r) {
  const char* tuples = PQcmdTuples(r);
  return tuples != nullptr && *tuples != '\0' ? std::stoll(tuples) : int64_t{0};
}

class PGCursor final : public Cursor {
 public:
  explicit PGCursor(PGConn::ResultPtr res) : res_(std::move(res)), rows_(PQntuples(res_.get())) {}

  bool Next() override {
    if (next_ >= rows_) return false;
    int cols = PQnfields(res_.get());
    std::vector<Value>& values = row_.values();
    values.clear();
    values.reserve(static_cast<size_t>(cols));
    for (int c = 0; c < cols; ++c) {
      if (PQgetisnull(res_.get(), next_, c)) {
        values.emplace_back(std::monostate{});
      } else {
        values.emplace_back(std::string(PQgetvalue(res_.get(), next_, c),
                                        static_cast<size_t>(PQgetlength(res_.get(), next_, c))));
      }
    }
    ++next_;
    return true;
  }
  const RowValues& row() const override { return row_; }
  Error err() const override { return Error(); }

 private:
  PGConn::ResultPtr res_;
  int rows_;
  int next_ = 0;
  RowValues row_;
};

}  // namespace

std::optional<std::chrono::seconds> connectTimeoutOf(const std::string& connStr) {
  char* parseError = nullptr;
  PQconninfoOption* opts = PQconninfoParse(connStr.c_str(), &parseError);
  PQfreemem(parseError);
  // A string libpq cannot read fails in PQconnectStart, at once.
  if (opts == nullptr) return kDefaultConnectTimeout;
  std::optional<std::chrono::seconds> timeout = kDefaultConnectTimeout;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) != "connect_timeout" || o->val == nullptr || *o->val == '\0') {
      continue;
    }
    char* end = nullptr;
    errno = 0;
    const long secs = std::strtol(o->val, &end, 10);
    if (errno != 0 || end == o->val || *end != '\0') break;  // libpq refuses it when connecting
    if (secs <= 0) {
      timeout.reset();
    } else {
      timeout = std::chrono::seconds(std::max(secs, 2L));
    }
  }
  PQconninfoFree(opts);
  return timeout;
}

namespace {

// Connects without blocking, in slices, so that a server that does not answer
// costs at most the timeout and a caller whose context ends stops waiting at
// once. Host names are still resolved inside libpq, blocking.
Result<PGconn*> connectWithin(const std::string& connStr, const Context& ctx) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (auto timeout = connectTimeoutOf(connStr)) deadline = Clock::now() + *timeout;
  std::unique_ptr<PGconn, decltype(&PQfinish)> c(PQconnectStart(connStr.c_str()), &PQfinish);
  if (c == nullptr) return Error("out of memory while connecting");
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (PQstatus(c.get()) != CONNECTION_BAD && st != PGRES_POLLING_OK &&
         st != PGRES_POLLING_FAILED) {
    if (ctx.Done()) return ctx.Err();
    const Clock::time_point now = Clock::now();
    if (deadline && now >= *deadline) return Error("could not connect: timeout expired");
    auto wait = kWaitSlice;
    if (deadline)
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
    // The socket may change between steps when several hosts are named.
    pollfd fd = {PQsocket(c.get()),
                 static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    if (fd.fd < 0) break;
    const int n = ::poll(&fd, 1, static_cast<int>(wait.count()));
    if (n < 0 && errno != EINTR) return Error("could not connect: poll failed");
    if (n > 0) st = PQconnectPoll(c.get());
  }
  // libpq quotes a string it cannot read, or the part it stumbled on, and
  // the message ends up in the log.
  if (PQstatus(c.get()) != CONNECTION_OK) {
    return Error(HideDSNSecrets(trimmed(PQerrorMessage(c.get())), connStr));
  }
  return c.release();
}

}  // namespace

Result<std::unique_ptr<Conn>> PGConn::Open(const std::string& connStr, const Context& ctx) {
  Result<PGconn*> connected = connectWithin(connStr, ctx);
  if (!connected.ok()) return connected.error();
  PGconn* c = *connected;
  // IF NOT EXISTS and the like send notices; the store never logs.
  PQsetNoticeProcessor(c, &noNotices, nullptr);
  PGcancel* cancel = PQgetCancel(c);
  if (cancel == nullptr) {
    PQfinish(c);
    return Error("cannot make a cancel request for the connection");
  }
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    PQfreeCancel(cancel);
    PQfinish(c);
    return Error("eventfd failed");
  }
  return std::unique_ptr<Conn>(new PGConn(c, cancel, wake));
}

PGConn::~PGConn() {
  PQfreeCancel(cancel_);
  PQfinish(conn_);
  ::close(wake_);
}

void PGConn::Interrupt() {
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void PGConn::drainWake() {
  uint64_t n;
  while (::read(wake_, &n, sizeof n) > 0) {
  }
}

void PGConn::sendCancel() {
  char buf[256];
  PQcancel(cancel_, buf, sizeof buf);
}

bool PGConn::broken() const {
  return beginPending_ || desynced_ || PQstatus(conn_) != CONNECTION_OK ||
         PQtransactionStatus(conn_) != PQTRANS_IDLE;
}

bool PGConn::closedWhileIdle() {
  // An idle session is sent nothing it did not ask for but the message that
  // ends it (a termination by an administrator, a shutdown) and then the end
  // of the stream. Anything to read means the session is going away: the end
  // of the stream may lag behind the message, most on a loaded machine, and a
  // statement sent meanwhile would fail. Looking takes no round trip, so a
  // live connection costs one poll.
  if (PQstatus(conn_) != CONNECTION_OK) return true;
  pollfd fd = {PQsocket(conn_), POLLIN, 0};
  int n;
  do {
    n = ::poll(&fd, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n != 0;
}

Error PGConn::connError() const {
  return Error(trimmed(PQerrorMessage(conn_)));
}

Result<PGConn::ResultPtr> PGConn::await(const Context& ctx) {
  using Clock = std::chrono::steady_clock;
  // A wake left over from an earlier statement must not cancel this one.
  drainWake();
  InterruptOnStop onStop(ctx.token(), InterruptConn{this});
  bool stop = false;
  std::optional<Clock::time_point> lastCancel;
  // Sent again each slice while wanted: a request that reached the server
  // before the statement did is lost.
  auto cancelIfWanted = [&] {
    Clock::time_point now = Clock::now();
    if (stop && (!lastCancel || now - *lastCancel >= kWaitSlice)) {
      sendCancel();
      lastCancel = now;
    }
  };
  ResultPtr last(nullptr, &PQclear);
  Error err;
  for (;;) {
    while (PQisBusy(conn_)) {
      stop = stop || ctx.Done();
      cancelIfWanted();
      auto wait = kWaitSlice;
      if (auto d = ctx.deadline(); d && !stop) {
        wait = std::min(wait,
                        std::max(std::chrono::milliseconds(0),
                                 std::chrono::ceil<std::chrono::milliseconds>(*d - Clock::now())));
      }
      pollfd fds[2] = {{PQsocket(conn_), POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, static_cast<int>(wait.count())) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        drainWake();
        stop = true;
        cancelIfWanted();
      }
      if (!PQconsumeInput(conn_)) break;
    }
    PGresult* raw = PQgetResult(conn_);
    if (raw == nullptr) break;
    ResultPtr r(raw, &PQclear);
    ExecStatusType st = PQresultStatus(raw);
    if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
      if (err.ok()) err = resultError(raw);
    } else {
      last = std::move(r);
    }
    if (PQstatus(conn_) == CONNECTION_BAD) {
      if (err.ok()) err = connError();
      break;
    }
  }
  if (err.ok() && PQstatus(conn_) == CONNECTION_BAD) err = connError();
  if (err.ok() && last == nullptr) err = Error("no result from server");
  if (err) return ctx.Done() ? ctx.Err() : err;
  return last;
}

Result<PGConn::ResultPtr> PGConn::run(const Context& ctx, std::string_view sql,
                                      std::span<const Arg> args) {
  const Statement one{sql, args};
  Result<std::vector<ResultPtr>> r = runAll(ctx, std::span(&one, 1), false, nullptr);
  if (!r.ok()) return r.error();
  return std::move(r->front());
}

Result<std::vector<PGConn::ResultPtr>> PGConn::runAll(const Context& ctx,
                                                      std::span<const Statement> stmts,
                                                      bool transaction, int* failedStmt) {
  if (failedStmt != nullptr) *failedStmt = -1;
  if (ctx.Done()) return ctx.Err();
  // Text-format parameters must end in NUL, which a borrowed text need not do.
  std::vector<std::vector<std::string>> texts(stmts.size());
  std::vector<std::vector<const char*>> values(stmts.size());
  bool planOnce = false;
  for (size_t i = 0; i < stmts.size(); ++i) {
    texts[i].reserve(stmts[i].args.size());
    for (const Arg& a : stmts[i].args) {
      if (const auto* text = std::get_if<std::string_view>(&a)) {
        texts[i].emplace_back(*text);
      } else {
        texts[i].push_back(std::to_string(std::get<int64_t>(a)));
      }
    }
    for (const std::string& t : texts[i])
      values[i].push_back(t.c_str());
    planOnce = planOnce || stmts[i].sql.starts_with(kPlanOnce);
  }
  // A deferred BEGIN, the statements' preparations, the statements and,
  // for a transaction of their own, its COMMIT go out as one pipeline: one
  // round trip where there were several.
  const bool begin = std::exchange(beginPending_, false) || transaction;
  const bool pipeline = begin || planOnce || stmts.size() > 1;
  // For each place in the pipeline, the statement it serves (-1: none).
  std::vector<int> owner;
  // A pipeline left half sent, or a BEGIN that never went out, leaves the
  // connection out of step with its transaction: the pool discards it.
  auto sendFailed = [&] {
    if (pipeline) desynced_ = true;
    return connError();
  };
  if (pipeline && !PQenterPipelineMode(conn_)) return sendFailed();
  if (begin) {
    if (!PQsendQueryParams(conn_, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0)) {
      return sendFailed();
    }
    owner.push_back(-1);
  }
  // Statements prepared in this pipeline: known once it ran, as they then
  // were. Outside a pipeline a preparation is awaited on its own.
  std::vector<std::pair<std::string_view, std::string>> preparing;
  int last = -1;  // where the last statement sent stands in the pipeline
  int current = -1;
  auto send = [&](std::string_view text, int nParams, const char* const* params) -> Error {
    std::string name;
    if (auto it = prepared_.find(text); it != prepared_.end()) {
      name = it->second;
    } else if (auto p = std::find_if(preparing.begin(), preparing.end(),
                                     [&](const auto& e) { return e.first == text; });
               p != preparing.end()) {
      name = p->second;
    } else if (prepared_.size() + preparing.size() < kMaxPrepared) {
      name = "ravlin_" + std::to_string(++nextName_);
      if (!PQsendPrepare(conn_, name.c_str(), std::string(text).c_str(), 0, nullptr)) {
        return sendFailed();
      }
      if (pipeline) {
        owner.push_back(current);
        preparing.emplace_back(text, name);
      } else {
        Result<ResultPtr> prep = await(ctx);
        if (!prep.ok()) return prep.error();
        prepared_.emplace(std::string(text), name);
      }
    }
    const int sent = name.empty() ? PQsendQueryParams(conn_, std::string(text).c_str(), nParams,
                                                      nullptr, params, nullptr, nullptr, 0)
                                  : PQsendQueryPrepared(conn_, name.c_str(), nParams, params,
                                                        nullptr, nullptr, 0);
    if (!sent) return sendFailed();
    last = static_cast<int>(owner.size());
    owner.push_back(current);
    return Error();
  };
  std::vector<int> wanted;  // where each statement's result stands in the pipeline
  wanted.reserve(stmts.size());
  // Marked statements next to each other share one pair of settings
  // statements around them.
  bool planningOnce = false;
  for (size_t i = 0; i < stmts.size(); ++i) {
    const bool once = stmts[i].sql.starts_with(kPlanOnce);
    if (once != planningOnce) {
      // The settings statement belongs to the statement it serves: the
      // following one when it turns the settings on, the one before when off.
      current = static_cast<int>(once ? i : i - 1);
      if (Error err = send(once ? kPlanOnceOn : kPlanOnceOff, 0, nullptr)) return err;
      planningOnce = once;
    }
    current = static_cast<int>(i);
    if (Error err = send(stmts[i].sql, static_cast<int>(values[i].size()), values[i].data())) {
      if (!pipeline && failedStmt != nullptr) *failedStmt = 0;
      return err;
    }
    if (!pipeline) {
      Result<ResultPtr> r = await(ctx);
      if (!r.ok()) {
        if (failedStmt != nullptr) *failedStmt = 0;
        return r.error();
      }
      std::vector<ResultPtr> one;
      one.push_back(std::move(r).value());
      return one;
    }
    wanted.push_back(last);
  }
  if (planningOnce) {
    if (Error err = send(kPlanOnceOff, 0, nullptr)) return err;
  }
  if (transaction) {
    if (!PQsendQueryParams(conn_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0)) {
      return sendFailed();
    }
    owner.push_back(-1);
  }
  if (!PQpipelineSync(conn_)) return sendFailed();
  int failedAt = -1;
  Result<std::vector<ResultPtr>> r =
      awaitPipeline(ctx, static_cast<int>(owner.size()), wanted, transaction, &failedAt);
  if (failedStmt != nullptr && failedAt >= 0) {
    *failedStmt = owner[static_cast<size_t>(failedAt)];
  }
  if (r.ok()) {
    for (auto& [text, name] : preparing)
      prepared_.emplace(std::string(text), std::move(name));
  }
  return r;
}

Result<std::vector<PGConn::ResultPtr>> PGConn::awaitPipeline(const Context& ctx, int queued,
                                                             const std::vector<int>& want,
                                                             bool committing, int* failedAt) {
  if (failedAt != nullptr) *failedAt = -1;
  std::vector<ResultPtr> wanted;
  wanted.reserve(want.size());
  Error first;
  for (int i = 0; i < queued; ++i) {
    Result<ResultPtr> r = await(ctx);
    if (!r.ok()) {
      if (first.ok()) {
        first = r.error();
        if (failedAt != nullptr) *failedAt = i;
      }
      if (PQstatus(conn_) == CONNECTION_BAD) return first;
      continue;
    }
    // After a failure the server skips the rest until the sync.
    if (PQresultStatus(r->get()) == PGRES_PIPELINE_ABORTED) {
      if (first.ok()) first = Error("statement skipped after an earlier failure");
      continue;
    }
    if (std::find(want.begin(), want.end(), i) != want.end())
      wanted.push_back(std::move(r).value());
  }
  Result<ResultPtr> sync = await(ctx);
  if (!sync.ok()) {
    // Every reply came, the COMMIT's too: the transaction has committed,
    // whatever became of the connection after it (a shutdown ends a session
    // as it reads the sync). Taken as failed, its writes would be answered
    // with errors, and tasks it claimed handed to nobody.
    if (committing && first.ok() && wanted.size() == want.size()) {
      desynced_ = true;  // the pool discards it
      return wanted;
    }
    return first.ok() ? sync.error() : first;
  }
  if (PQresultStatus(sync->get()) != PGRES_PIPELINE_SYNC || !PQexitPipelineMode(conn_)) {
    // Out of step with the server: the pool discards the connection.
    desynced_ = true;
    return first.ok() ? Error("pipeline out of step with the server") : first;
  }
  if (first) return ctx.Done() ? ctx.Err() : first;
  if (wanted.size() != want.size()) return Error("no result from server");
  return wanted;
}

Result<std::vector<PGConn::Outcome>> PGConn::RunAtomically(const Context& ctx,
                                                           std::span<const Statement> stmts,
                                                           int* failed) {
  if (failed != nullptr) *failed = -1;
  if (beginPending_ || PQtransactionStatus(conn_) != PQTRANS_IDLE) {
    return Error("statements run atomically only outside a transaction");
  }
  // One statement alone commits on its own. Several get a BEGIN and a
  // COMMIT of their own in the pipeline, rather than the implicit
  // transaction a pipeline makes: a failure at the commit (a deferred
  // check) then comes back as the COMMIT's, not as the last statement's.
  const bool transaction = stmts.size() > 1;
  Result<std::vector<ResultPtr>> r = runAll(ctx, stmts, transaction, failed);
  if (!r.ok()) {
    // A failed statement leaves the transaction aborted, waiting for its
    // ROLLBACK; without one the pool discards the connection.
    if (!desynced_ && PQstatus(conn_) == CONNECTION_OK &&
        PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      (void)run(Context::Background(), "ROLLBACK", {});
    }
    return r.error();
  }
  std::vector<Outcome> out;
  out.reserve(r->size());
  for (ResultPtr& res : *r) {
    const int64_t changed = changedRows(res.get());
    out.push_back(Outcome{std::make_unique<PGCursor>(std::move(res)), changed});
  }
  return out;
}

Result<int64_t> PGConn::Exec(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  Result<ResultPtr> r = run(ctx, sql, args);
  if (!r.ok()) return r.error();
  return changedRows(r->get());
}

Result<std::unique_ptr<Cursor>> PGConn::Query(const Context& ctx, std::string_view sql,
                                              std::span<const Arg> args) {
  Result<ResultPtr> r = run(ctx, sql, args);
  if (!r.ok()) return r.error();
  return std::unique_ptr<Cursor>(std::make_unique<PGCursor>(std::move(r).value()));
}

Error PGConn::ExecScript(std::string_view script) {
  std::string text = std::exchange(beginPending_, false) ? "BEGIN; " : "";
  text += script;
  if (!PQsendQuery(conn_, text.c_str())) return connError();
  Result<ResultPtr> r = await(Context::Background());
  return r.ok() ? Error() : r.error();
}

Error PGConn::Ping(const Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  if (!PQsendQuery(conn_, "")) return connError();
  Error err;
  for (;;) {
    while (PQisBusy(conn_)) {
      // Left busy, the connection counts as broken and is closed on return.
      if (ctx.Done()) return ctx.Err();
      auto wait = kWaitSlice;
      if (auto d = ctx.deadline()) {
        wait = std::min(wait, std::max(std::chrono::milliseconds(0),
                                       std::chrono::ceil<std::chrono::milliseconds>(
                                           *d - std::chrono::steady_clock::now())));
      }
      pollfd fd = {PQsocket(conn_), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(wait.count())) < 0 && errno != EINTR) {
        return Error("ping: poll failed");
      }
      if (!PQconsumeInput(conn_)) return connError();
    }
    ResultPtr r(PQgetResult(conn_), &PQclear);
    if (r == nullptr) break;
    const ExecStatusType st = PQresultStatus(r.get());
    if (err.ok() && (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE))
      err = resultError(r.get());
  }
  if (err.ok() && PQstatus(conn_) == CONNECTION_BAD) err = connError();
  return err;
}

}  // namespace ravlin::store
