#include "json/value.h"

namespace ravlin::json {

Value::~Value() {
  if (items.empty() && members.empty()) return;
  // Detach the children into a worklist so that no destructor call nests
  // inside another; each popped value is childless when it dies.
  std::vector<Value> pending;
  const auto detach = [&pending](Value& v) {
    for (Value& item : v.items)
      pending.push_back(std::move(item));
    for (auto& member : v.members)
      pending.push_back(std::move(member.second));
    v.items.clear();
    v.members.clear();
  };
  detach(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    detach(v);
  }
}

}  // namespace ravlin::json
