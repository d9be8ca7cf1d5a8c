#include "cmd/server.h"

#include <algorithm>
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
#include "base/context.h"
#include "engine/engine.h"
#include "http/router.h"
#include "http/server.h"
#include "log/logger.h"
#include "store/dsn.h"
#include "store/store.h"

namespace ravlin::cmd {

namespace {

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

void health(store::Store& s, http::Response& res) {
  base::Error err = s.Ping();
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
  runServer(s.port, s.dbPath, s.adminKey, s.shutdownTimeout, s.recheckInterval, s.defaultLease);
}

void runServer(const std::string& port, const std::string& dbPath, const std::string& adminKey,
               std::chrono::nanoseconds shutdownTimeout, std::chrono::nanoseconds recheckInterval,
               std::chrono::seconds defaultLease) {
  auto opened = store::Store::Open(dbPath);
  if (!opened.ok()) {
    log::Error("failed to open db", {{"error", opened.error()}});
    exitNow(1);
  }
  std::unique_ptr<store::Store> db = std::move(opened).value();
  log::Info("db ready", {{"path", store::MaskDSNPassword(dbPath)}});

  if (!adminKey.empty()) api::BootstrapAdminKey(*db, adminKey);

  engine::EngineOptions engineOpts;
  engineOpts.recheckPeriod =
      std::max(std::chrono::milliseconds(1),
               std::chrono::duration_cast<std::chrono::milliseconds>(recheckInterval));
  engineOpts.defaultLeaseSec = defaultLease.count();
  // Signals stay blocked in the engine's threads, like the scheduler's.
  const sigset_t blocked = shutdownSignals();
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  engine::Engine engine(*db, engineOpts);
  pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);

  api::Handler handler(*db, engine, adminKey);
  http::Router inner;
  api::RegisterRoutes(inner, handler);
  http::HandlerFunc authed = handler.AuthMiddleware(
      [&inner](http::Request& req, http::Response& res) { inner.Serve(req, res); });

  http::Router outer;
  store::Store* dbp = db.get();
  outer.Handle("GET /v1/health", [dbp](http::Request&, http::Response& res) { health(*dbp, res); });
  outer.Handle("/v1/", authed);

  // Until the watcher is installed, SIGINT and SIGTERM keep their default
  // action. The scheduler thread starts with them blocked so that, once the
  // watcher waits for them, no other thread can receive them.
  const sigset_t signals = shutdownSignals();
  base::Context schedulerCtx = base::Context::Background().WithCancel();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  engine::Engine* eng = &engine;
  std::thread scheduler([schedulerCtx, eng] { eng->RunScheduler(schedulerCtx); });
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);

  http::Server server(":" + port,
                      [&outer](http::Request& req, http::Response& res) { outer.Serve(req, res); });

  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::promise<void> watcherDone;
  std::future<void> watcherFinished = watcherDone.get_future();
  std::thread watcher([&, signals] {
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    log::Info("shutdown signal received", {{"signal", sig == SIGINT ? "interrupt" : "terminated"}});
    base::Context shutdownCtx = base::Context::Background().WithDeadline(
        base::Context::Clock::now() +
        std::chrono::duration_cast<base::Context::Clock::duration>(shutdownTimeout));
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
