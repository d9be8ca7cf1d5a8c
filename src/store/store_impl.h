#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "store/dsn.h"
#include "store/pool.h"
#include "store/querier.h"
#include "store/store.h"

namespace ravlin::store {

// What a Store holds: its driver and its pool. Never changes after Open;
// the pool does all the locking.
struct Store::Impl {
  Impl(Driver d, std::shared_ptr<Pool> p, std::string c = {})
      : driver(std::move(d)), pool(p), db(std::move(p)), connStr(std::move(c)) {}

  std::string rebind(std::string_view query) const { return rebindFor(driver, query); }

  const Driver driver;
  const std::shared_ptr<Pool> pool;
  PoolQuerier db;  // runs each statement on a connection of its own from the pool
  // PostgreSQL's, for the connections kept outside the pool; empty for SQLite.
  const std::string connStr;
};

}  // namespace ravlin::store
