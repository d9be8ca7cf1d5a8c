#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api_client.h"
#include "base/result.h"
#include "database.h"
#include "options.h"
#include "pg_counters.h"
#include "server_process.h"

namespace ravlin::bench {

// The server one scenario runs against: a ravlin process started on a fresh
// database, or (with --url) a server someone else runs, whose process figures
// are then unknown.
class Session {
 public:
  static base::Result<std::unique_ptr<Session>> Open(const Options& opt, DbKind kind,
                                                     const std::string& tag);
  ~Session();

  const Endpoint& endpoint() const { return ep_; }
  DbKind kind() const { return kind_; }
  bool external() const { return !server_; }
  // The fresh database; nullptr for an external server.
  const FreshDatabase* db() const { return db_.get(); }

  // Figures of the server process; nullopt for an external server.
  std::optional<double> CpuSeconds() const;
  std::optional<double> PeakRssMiB() const;
  std::optional<double> RssMiB() const;
  std::optional<long> Threads() const;

  // The PostgreSQL database's counters; nullopt on SQLite or an external server.
  std::optional<PgCounters> PgCountersNow() const;
  // Stops the server (so that its backends publish their counters) and then
  // reads them; figures of the process are gone afterwards.
  std::optional<PgCounters> PgCountersAfterStop();

  // Starts one more server on the same database, for scenarios that share it
  // between processes; the caller owns it and stops it before this session.
  base::Result<std::unique_ptr<ServerProcess>> StartPeer();

  // Stops the server, runs `sql` on its database and starts a new server on it.
  base::Error RestartAfter(const std::string& sql);
  // Stops the server; an error when it did not end cleanly.
  base::Error Close();

 private:
  Session() = default;
  base::Error startServer();

  const Options* opt_ = nullptr;
  DbKind kind_ = DbKind::kSqlite;
  std::string tag_;
  int starts_ = 0;
  int peers_ = 0;
  std::unique_ptr<FreshDatabase> db_;
  std::unique_ptr<ServerProcess> server_;
  Endpoint ep_;
};

}  // namespace ravlin::bench
