#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <libpq-fe.h>

#include "store/conn.h"

namespace ravlin::store {

// A PostgreSQL connection through libpq. Statements run as named prepared
// statements, prepared once per connection and cached by SQL text; waits for
// the server are cancellable: when the context ends, the waiting thread sends
// a cancel request to the server and the call fails with ctx.Err().
inline constexpr std::chrono::seconds kDefaultConnectTimeout{10};

class PGConn final : public Conn {
 public:
  // Connects with the connection string, which libpq reads unchanged. Gives
  // up with an error after the string's connect_timeout (in seconds; 0 or
  // less waits for ever), or kDefaultConnectTimeout when it sets none, and
  // with ctx.Err() as soon as ctx ends.
  static base::Result<std::unique_ptr<Conn>> Open(
      const std::string& connStr, const base::Context& ctx = base::Context::Background());
  ~PGConn() override;
  PGConn(const PGConn&) = delete;
  PGConn& operator=(const PGConn&) = delete;

  base::Result<int64_t> Exec(const base::Context& ctx, std::string_view sql,
                             std::span<const Arg> args) override;
  base::Result<std::unique_ptr<Cursor>> Query(const base::Context& ctx, std::string_view sql,
                                              std::span<const Arg> args) override;
  base::Error ExecScript(std::string_view script) override;
  // Gives the connection up when ctx ends, rather than asking the server to
  // cancel: a server that stopped answering would not answer that either.
  base::Error Ping(const base::Context& ctx) override;
  // Wakes the thread waiting on this connection, which then asks the server
  // to cancel; never blocks, so a context may be cancelled from any thread.
  void Interrupt() override;
  bool broken() const override;
  bool closedWhileIdle() override;
  bool txAborted() const override { return PQtransactionStatus(conn_) == PQTRANS_INERROR; }
  // The BEGIN is sent in one pipeline with the next statement.
  bool DeferBegin() override {
    beginPending_ = true;
    return true;
  }
  bool DropDeferredBegin() override { return std::exchange(beginPending_, false); }

  using ResultPtr = std::unique_ptr<PGresult, void (*)(PGresult*)>;

  struct Statement {
    std::string_view sql;
    std::span<const Arg> args;
  };
  struct Outcome {
    std::unique_ptr<Cursor> rows;
    int64_t changed = 0;  // rows the statement inserted, changed or deleted
  };
  // Runs the statements in order as one transaction, in one round trip: they
  // commit together once the last has run, or the first failure rolls all of
  // them back and is returned, and `failed` (when given) is set to the
  // index of the statement that failed, or -1 when none did (the commit,
  // the connection). Only outside a transaction.
  base::Result<std::vector<Outcome>> RunAtomically(const base::Context& ctx,
                                                   std::span<const Statement> stmts,
                                                   int* failed = nullptr);

 private:
  PGConn(PGconn* conn, PGcancel* cancel, int wake) : conn_(conn), cancel_(cancel), wake_(wake) {}
  void sendCancel();
  void drainWake();

  base::Result<ResultPtr> run(const base::Context& ctx, std::string_view sql,
                              std::span<const Arg> args);
  // The same for several statements; one result each. More than one go out
  // as one pipeline; with `transaction`, between a BEGIN and a COMMIT.
  base::Result<std::vector<ResultPtr>> runAll(const base::Context& ctx,
                                              std::span<const Statement> stmts, bool transaction,
                                              int* failedStmt);
  base::Result<ResultPtr> await(const base::Context& ctx);
  // Reads the results of `queued` pipelined queries and the sync that ends
  // them: the results of the queries at `want` (from 0), or the first failure.
  // `committing`: the last of the `queued` results is that of a COMMIT.
  base::Result<std::vector<ResultPtr>> awaitPipeline(const base::Context& ctx, int queued,
                                                     const std::vector<int>& want, bool committing,
                                                     int* failedAt);
  base::Error connError() const;

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  PGconn* conn_;
  PGcancel* cancel_;
  int wake_;  // eventfd written by Interrupt, polled beside the socket
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> prepared_;
  int64_t nextName_ = 0;
  bool beginPending_ = false;  // DeferBegin: BEGIN goes out with the next statement
  bool desynced_ = false;      // a pipeline's results did not end as expected
};

// How long connecting with `connStr` may take: its connect_timeout when set
// (none for 0 or less; 1 counts as 2, as libpq has it), else the default.
std::optional<std::chrono::seconds> connectTimeoutOf(const std::string& connStr);

}  // namespace ravlin::store
