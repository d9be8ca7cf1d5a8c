#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "store/dsn.h"
#include "store/pool.h"
#include "store/querier.h"
#include "store/store.h"

namespace ravlin::store {

// Moves a SQLite database's write-ahead log into the main file in the
// background (passive: it never waits for, nor blocks, the writer or the
// readers), so that commits on the writer never pay for a checkpoint.
class Checkpointer {
 public:
  explicit Checkpointer(std::unique_ptr<Conn> conn);
  ~Checkpointer();  // stops and joins
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

 private:
  void round();

  std::unique_ptr<Conn> conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

// What a Store holds: its driver and its pools. Never changes after Open;
// the pools do all the locking.
//
// `pool` holds the connections that write. On PostgreSQL it serves reads as
// well. On SQLite it is the one writable connection, and `readPool` holds
// read-only connections beside it: in WAL mode readers see the last commit
// and never wait for the writer.
struct Store::Impl {
  Impl(Driver d, std::shared_ptr<Pool> p, std::shared_ptr<Pool> r = nullptr)
      : driver(std::move(d)),
        pool(p),
        readPool(r ? r : p),
        db(std::move(p)),
        readDb(r ? std::move(r) : pool) {}

  std::string rebind(std::string_view query) const { return rebindFor(driver, query); }

  const Driver driver;
  const std::shared_ptr<Pool> pool;
  const std::shared_ptr<Pool> readPool;
  PoolQuerier db;       // runs each statement on a connection of its own from `pool`
  PoolQuerier readDb;   // the same for reads, from `readPool`
  std::string connStr;  // PostgreSQL's connection string
  std::unique_ptr<Checkpointer> checkpointer;  // SQLite only
};

}  // namespace ravlin::store
