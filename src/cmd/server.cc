#include "cmd/server.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "api/bootstrap.h"
#include "api/handler.h"
#include "api/replies.h"
#include "base/allocator.h"
#include "base/context.h"
#include "engine/engine.h"
#include "http/fd_limit.h"
#include "http/router.h"
#include "http/server.h"
#include "log/logger.h"
#include "metrics/registry.h"
#include "store/dsn.h"
#include "store/store.h"

namespace ravlin::cmd {

namespace {

constexpr size_t kDefaultMaxConnections = 10000;

[[noreturn]] void exitNow(int status) {
  // Request threads may still run after a timed-out shutdown; ending without
  // running destructors keeps them from racing torn-down globals.
  std::fflush(stdout);
  std::_Exit(status);
}

sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// A load balancer polls this while the database may be gone; it must answer
// in a few seconds, not after the operating system's TCP timeout.
constexpr auto kHealthWait = std::chrono::seconds(3);

void health(store::Store& s, const base::Context& ctx, http::Response& res) {
  base::Error err = s.Ping(ctx.WithDeadline(base::Context::Clock::now() + kHealthWait));
  if (err) {
    api::writeJSON(res, 503, api::errorBody("db unreachable"));
    return;
  }
  json::Writer w;
  w.BeginObject().Key("status").String("ok").EndObject();
  api::writeJSON(res, 200, w.Take());
}

}  // namespace

void runServerCmd(const std::vector<std::string>& args) {
  std::string warning;
  ServerSettings s = readServerSettings(
      args,
      [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
      },
      &warning);
  if (!warning.empty()) {
    std::string line = warning + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) {
      // Nothing sensible to do when standard output is gone.
    }
  }
  log::SetLevel(s.logLevel);
  runServer(s.port, s.dbPath, s.adminKey, s.shutdownTimeout, s.recheckInterval, s.limits,
            s.defaultLease);
}

void runServer(const std::string& port, const std::string& dbPath, const std::string& adminKey,
               std::chrono::nanoseconds shutdownTimeout, std::chrono::nanoseconds recheckInterval,
               const ConnectionLimits& limits, std::chrono::seconds defaultLease) {
  base::TuneAllocatorForServer();
  // Every connection holds a descriptor; ask for all the system allows.
  const uint64_t openFiles = http::RaiseOpenFileLimit();
  http::ServerOptions httpOpts;
  httpOpts.max_connections = limits.maxConnections;
  if (httpOpts.max_connections == 0) {
    httpOpts.max_connections = http::ConnectionsThatFit(openFiles, kDefaultMaxConnections);
  }
  httpOpts.head_timeout = limits.headTimeout;
  httpOpts.body_timeout = limits.bodyTimeout;
  httpOpts.idle_timeout = limits.idleTimeout;
  httpOpts.write_timeout = limits.writeTimeout;

  auto opened = store::Store::Open(dbPath);
  if (!opened.ok()) {
    log::Error("failed to open db", {{"error", opened.error()}});
    exitNow(1);
  }
  std::unique_ptr<store::Store> db = std::move(opened).value();
  log::Info("db ready", {{"path", store::MaskDSNPassword(dbPath)}});
  if (httpOpts.max_connections < kDefaultMaxConnections && limits.maxConnections == 0) {
    log::Warn("connection limit lowered to fit the open-file limit",
              {{"max_connections", static_cast<int64_t>(httpOpts.max_connections)},
               {"open_files", static_cast<int64_t>(std::min<uint64_t>(openFiles, INT64_MAX))}});
  }

  if (!adminKey.empty()) api::BootstrapAdminKey(*db, adminKey);

  engine::EngineOptions engineOpts;
  // The engine waits for the period from now on the steady clock; a period of
  // centuries would carry that sum past what the clock holds and wrap it into
  // the past, turning the wait into a busy loop. A hundred years is never.
  constexpr std::chrono::milliseconds kLongestRecheck = std::chrono::hours(24 * 365 * 100);
  engineOpts.recheckPeriod =
      std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(recheckInterval),
                 std::chrono::milliseconds(1), kLongestRecheck);
  engineOpts.defaultLeaseSec = defaultLease.count();
  // Signals stay blocked in the engine's threads, like the scheduler's.
  const sigset_t blocked = shutdownSignals();
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  // The counts since start; outlives every thread that records into it.
  metrics::Registry stats(std::string(metrics::BuildVersion()));
  engine::Engine engine(*db, engineOpts, &stats);
  pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);

  api::Handler handler(*db, engine, adminKey);
  http::Router inner;
  api::RegisterRoutes(inner, handler);
  http::HandlerFunc authed = handler.AuthMiddleware(
      [&inner](http::Request& req, http::Response& res) { inner.Serve(req, res); });

  http::Router outer;
  store::Store* dbp = db.get();
  outer.Handle("GET /v1/health",
               [dbp](http::Request& req, http::Response& res) { health(*dbp, req.ctx, res); });
  // Labelled before authentication, so a refused request still counts under
  // the route it asked for.
  outer.Handle("/v1/", [&inner, authed](http::Request& req, http::Response& res) {
    inner.Label(req);
    authed(req, res);
  });
  api::RegisterPublicRoutes(outer);
  outer.Handle("GET /metrics",
               [&handler](http::Request& req, http::Response& res) { handler.Metrics(req, res); });
  std::vector<std::string> routes = outer.Paths();
  for (const std::string& r : inner.Paths())
    routes.push_back(r);
  stats.SetRoutes(routes);

  // Until the watcher is installed, SIGINT and SIGTERM keep their default
  // action. The scheduler thread starts with them blocked so that, once the
  // watcher waits for them, no other thread can receive them.
  const sigset_t signals = shutdownSignals();
  base::Context schedulerCtx = base::Context::Background().WithCancel();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  engine::Engine* eng = &engine;
  std::thread scheduler([schedulerCtx, eng] { eng->RunScheduler(schedulerCtx); });
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);

  httpOpts.metrics = &stats;
  http::Server server(
      ":" + port, [&outer](http::Request& req, http::Response& res) { outer.Serve(req, res); },
      httpOpts);

  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::promise<void> watcherDone;
  std::future<void> watcherFinished = watcherDone.get_future();
  std::thread watcher([&, signals] {
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    log::Info("shutdown signal received", {{"signal", sig == SIGINT ? "interrupt" : "terminated"}});
    base::Context shutdownCtx = base::Context::Background().WithDeadline(
        base::After(base::Context::Clock::now(), shutdownTimeout));
    // Waiting polls answer at once; requests doing real work get the limit.
    engine.ReleaseWaiters();
    base::Error err = server.Shutdown(shutdownCtx);
    if (err) log::Error("http shutdown error", {{"error", err}});
    schedulerCtx.Cancel();
    scheduler.join();
    // Requests still running after a timed-out shutdown see a closed engine.
    engine.Stop();
    log::Info("shutdown complete");
    watcherDone.set_value();
  });

  log::Info(adminKey.empty() ? "ravlin listening (auth disabled, local mode)"
                             : "ravlin listening (auth enabled)",
            {{"addr", ":" + port}});

  base::Error err = server.ListenAndServe();
  if (!err.Is(base::ErrorKind::kClosed)) {
    log::Error("server error", {{"error", err}});
    exitNow(1);
  }
  watcherFinished.wait();
  watcher.join();
  schedulerCtx.Cancel();
  (void)db->Close();
  exitNow(0);
}

}  // namespace ravlin::cmd
