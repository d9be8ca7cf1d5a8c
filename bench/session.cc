/*
 * Holds a server process and the fresh database under it for one bench scenario, or only the
 * endpoint of a server named by URL. Open makes the database first and startServer then launches a
 * process on it; RestartAfter goes through startServer again. With a URL both pointers stay null,
 * and the other methods test them to tell the two cases apart.
 */
#include "session.h"

#include <chrono>
#include <thread>

#include "proc_stats.h"

namespace ravlin::bench {

using base::Error;

base::Result<std::unique_ptr<Session>> Session::Open(const Options& opt, DbKind kind,
                                                     const std::string& tag) {
  std::unique_ptr<Session> s(new Session());
  // Only the address is kept, so the options must outlive the session: startServer and StartPeer
  // read them later.
  s->opt_ = &opt;
  s->kind_ = kind;
  s->tag_ = tag;
  if (!opt.url.empty()) {
    auto ep = ParseLoopbackURL(opt.url);
    if (!ep.ok()) return ep.error();
    s->ep_ = *ep;
    s->ep_.apiKey = opt.apiKey;
    return s;
  }
  auto db = FreshDatabase::Create(kind, opt.dataDir, opt.pgURL, tag);
  if (!db.ok()) return Error::Wrap("fresh database", db.error());
  s->db_ = std::move(*db);
  if (Error err = s->startServer()) return err;
  return s;
}

Session::~Session() {
  // The server goes before its database.
  server_.reset();
  db_.reset();
}

Error Session::startServer() {
  // The counter gives a restart its own log: tag "a" writes a-1.log, then a-2.log.
  std::string log = opt_->dataDir + "/" + tag_ + "-" + std::to_string(++starts_) + ".log";
  auto server = ServerProcess::Start(opt_->ravlin, db_->dsn(), log);
  if (!server.ok()) return Error::Wrap("start server", server.error());
  server_ = std::move(*server);
  // A restart may change the port, so a copy of the endpoint taken earlier can be stale.
  ep_ = Endpoint{"127.0.0.1", server_->port(), ""};
  return Error();
}

base::Result<std::unique_ptr<ServerProcess>> Session::StartPeer() {
  if (!server_) return Error("needs a server started by the bench (not --url)");
  std::string log = opt_->dataDir + "/" + tag_ + "-peer-" + std::to_string(++peers_) + ".log";
  auto peer = ServerProcess::Start(opt_->ravlin, db_->dsn(), log);
  if (!peer.ok()) return Error::Wrap("start another server", peer.error());
  return std::move(*peer);
}

std::optional<double> Session::CpuSeconds() const {
  return server_ ? ProcStats::CpuSeconds(server_->pid()) : std::nullopt;
}
std::optional<double> Session::PeakRssMiB() const {
  return server_ ? ProcStats::PeakRssMiB(server_->pid()) : std::nullopt;
}
std::optional<double> Session::RssMiB() const {
  return server_ ? ProcStats::RssMiB(server_->pid()) : std::nullopt;
}
std::optional<long> Session::Threads() const {
  return server_ ? ProcStats::Threads(server_->pid()) : std::nullopt;
}

std::optional<PgCounters> Session::PgCountersNow() const {
  if (!db_ || db_->kind() != DbKind::kPostgres) return std::nullopt;
  return ReadPgCounters(db_->dsn());
}

std::optional<PgCounters> Session::PgCountersAfterStop() {
  if (!db_ || db_->kind() != DbKind::kPostgres) return std::nullopt;
  (void)Close();
  // Backends publish on exit, a moment after the client has gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return ReadPgCounters(db_->dsn());
}

Error Session::RestartAfter(const std::string& sql) {
  if (!server_) return Error("needs a server started by the bench (not --url)");
  if (Error err = server_->Stop()) return Error::Wrap("stop server", err);
  // The old process is gone before the SQL runs; if the edit or the new start fails, the session
  // keeps its database but has no server.
  server_.reset();
  if (Error err = db_->Exec(sql)) return Error::Wrap("edit database", err);
  return startServer();
}

Error Session::Close() {
  if (!server_) return Error();
  Error err = server_->Stop();
  // Dropped even when the stop failed, so a second Close finds nothing to stop and succeeds.
  server_.reset();
  return err;
}

}  // namespace ravlin::bench
