/*
 * Measures how long sampled workflows take to settle. Callers register a sample, record its create
 * reply and queue its key; watchers take keys from the queue, ask the server for the status and
 * either mark the sample settled or put the key back. The map and the queue share one mutex, which
 * is not held during requests.
 */
#include "settle_watch.h"

#include <thread>

namespace ravlin::bench {

using namespace std::chrono_literals;

void SettleWatch::Expect(long key) {
  std::lock_guard lock(mu_);
  samples_.try_emplace(key);
}

void SettleWatch::Created(long key, const std::string& id, Clock::time_point t) {
  std::lock_guard lock(mu_);
  auto it = samples_.find(key);
  if (it == samples_.end()) return;
  it->second.id = id;
  it->second.createdAt = t;
  it->second.created = true;
}

void SettleWatch::LastTaskDone(long key) {
  std::lock_guard lock(mu_);
  if (samples_.count(key) == 0) return;
  queue_.push_back(key);
}

void SettleWatch::Watch(const Endpoint& ep, Clock::time_point deadline) {
  ApiClient api(ep);
  while (resolved_ < target_ && !cancelled_ && Clock::now() < deadline) {
    long key = -1;
    std::string id;
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) {
        key = queue_.front();
        // While a key is out of the queue, no other watcher picks up that entry.
        queue_.pop_front();
        id = samples_[key].id;
      }
    }
    if (key < 0) {
      std::this_thread::sleep_for(2ms);
      continue;
    }
    // The create reply may not have been read yet: ask again later.
    base::Result<std::string> status(std::string{});
    // Without an id the status stays an empty success, which is neither final nor an error, so the
    // key goes back.
    if (!id.empty()) {
      status = api.WorkflowStatus(id);
      reads_++;
    }
    // Taken before locking, so waiting for the mutex does not add to the latency.
    auto now = Clock::now();
    if (status.ok() && (*status == "completed" || *status == "failed")) {
      {
        std::lock_guard lock(mu_);
        samples_[key].settledAt = now;
        samples_[key].settled = true;
      }
      if (*status == "failed") failed_++;
      resolved_++;
      continue;
    }
    if (!status.ok()) errors_++;
    {
      std::lock_guard lock(mu_);
      queue_.push_front(key);
    }
    // The scheduler settles once a second: no need to ask again at once.
    std::this_thread::sleep_for(recheck_);
  }
}

std::vector<double> SettleWatch::LatenciesMs() const {
  std::lock_guard lock(mu_);
  std::vector<double> out;
  for (const auto& [key, s] : samples_) {
    // Settled implies an id and so a create time: created at 10.0 s and settled at 11.25 s gives
    // 1250.
    if (s.settled) out.push_back(SecondsBetween(s.createdAt, s.settledAt) * 1000);
  }
  return out;
}

std::vector<double> SettleWatch::UnresolvedAgesMs(Clock::time_point until) const {
  std::lock_guard lock(mu_);
  std::vector<double> out;
  for (const auto& [key, s] : samples_) {
    if (s.created && !s.settled) out.push_back(SecondsBetween(s.createdAt, until) * 1000);
  }
  return out;
}

}  // namespace ravlin::bench
