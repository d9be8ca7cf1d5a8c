#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "store/querier.h"
#include "store/value.h"

namespace ravlin::store {

// One statement of the write path and what reads its result. On PostgreSQL a
// batch's steps go out together, in one round trip and one transaction
// (Store::RunSteps), and each is read once all of them have committed; the
// same step can also run alone inside a transaction (runStep).
struct WriteStep {
  std::string_view sql;  // a constant text
  std::vector<std::variant<std::string, int64_t>> args;
  // False: the statement's rows are not read, only how many it changed.
  bool rows = true;
  // Gets the rows (null when `rows` is false) and the count changed.
  std::function<base::Error(Rows* rows, int64_t changed)> read;
  // Turns a failure of the statement into the operation's error.
  std::function<base::Error(const base::Error&)> wrap;

  // The arguments as a statement takes them; they borrow from `args`.
  std::vector<Arg> bound() const;
};

// Runs one step on `q` and reads its result.
base::Error runStep(const base::Context& ctx, Querier& q, WriteStep& step);

}  // namespace ravlin::store
