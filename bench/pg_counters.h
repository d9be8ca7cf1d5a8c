#pragma once

#include <optional>
#include <string>

namespace ravlin::bench {

// Activity counters of one PostgreSQL database (pg_stat_database). Backends
// publish them about once a second and when they exit, so a reading is
// exact once the server that used the database has stopped.
struct PgCounters {
  double transactions = 0;  // committed plus rolled back
  double sessions = 0;      // connections opened
};

// Reads the counters of the database `url` names; nullopt when unreadable.
std::optional<PgCounters> ReadPgCounters(const std::string& url);

// "PostgreSQL: 3.1 transactions per task, 812 connections opened", from two
// readings over `units` pieces of work named `unit`; "" when either is missing.
std::string DescribePgDelta(const std::optional<PgCounters>& before,
                            const std::optional<PgCounters>& after, double units,
                            const std::string& unit);

}  // namespace ravlin::bench
