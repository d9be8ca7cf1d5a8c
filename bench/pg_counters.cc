/*
 * Gauges the load on a PostgreSQL database by comparing two readings of its own counters, taken by
 * ReadPgCounters and turned into text by DescribePgDelta.
 */
#include "pg_counters.h"

#include <cstdlib>

#include "figures.h"
#include "pg_exec.h"

namespace ravlin::bench {

std::optional<PgCounters> ReadPgCounters(const std::string& url) {
  auto v = PgQueryText(url,
                       "SELECT (xact_commit + xact_rollback)::text || ' ' || sessions::text "
                       "FROM pg_stat_database WHERE datname = current_database()");
  if (!v.ok() || v->empty()) return std::nullopt;
  PgCounters c;
  char* end = nullptr;
  // For "1520 37" the first strtod stops at the space and leaves end there; the second skips it
  // and reads 37.
  c.transactions = std::strtod(v->c_str(), &end);
  c.sessions = std::strtod(end, nullptr);
  return c;
}

std::string DescribePgDelta(const std::optional<PgCounters>& before,
                            const std::optional<PgCounters>& after, double units,
                            const std::string& unit) {
  if (!before || !after || units <= 0) return "";
  // The reading connections themselves count one transaction and one session each.
  double xacts = after->transactions - before->transactions - 1;
  // Going from 10 sessions to 15 reports 4.
  double sessions = after->sessions - before->sessions - 1;
  return Fmt("PostgreSQL: %.1f transactions per %s, %.0f connections opened", xacts / units,
             unit.c_str(), sessions);
}

}  // namespace ravlin::bench
