/*
 * Runs a write step on a querier: its owned arguments are turned into bound ones, and the rows or
 * the changed count go to the step's `read`.
 */
#include "store/write_step.h"

namespace ravlin::store {

std::vector<Arg> WriteStep::bound() const {
  std::vector<Arg> out;
  out.reserve(args.size());
  for (const auto& a : args) {
    if (const auto* text = std::get_if<std::string>(&a)) {
      out.emplace_back(std::string_view(*text));
    } else {
      out.emplace_back(std::get<int64_t>(a));
    }
  }
  return out;
}

base::Error runStep(const base::Context& ctx, Querier& q, WriteStep& step) {
  const std::vector<Arg> args = step.bound();
  if (!step.rows) {
    base::Result<int64_t> n = q.ExecContext(ctx, step.sql, args);
    // A failed statement returns here, so `read` sees successful results only; without `wrap` the
    // error passes on unchanged.
    if (!n.ok()) return step.wrap ? step.wrap(n.error()) : n.error();
    return step.read(nullptr, *n);
  }
  base::Result<Rows> rows = q.QueryContext(ctx, step.sql, args);
  if (!rows.ok()) return step.wrap ? step.wrap(rows.error()) : rows.error();
  return step.read(&rows.value(), 0);
}

}  // namespace ravlin::store
