#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "api_client.h"
#include "figures.h"

namespace ravlin::bench {

// Sampled workflows whose last task is done, waiting to be seen "completed".
// Watchers take the oldest, read its status and put it back in front when the
// scheduler has not settled it yet. A sample is known by a key (the number in
// its tasks' input); only expected keys are watched, so a scenario may sample
// a subset of what it creates.
class SettleWatch {
 public:
  // Watchers stop by themselves once `target` samples are resolved; an
  // unsettled sample is read again after `recheck`.
  explicit SettleWatch(long target,
                       std::chrono::milliseconds recheck = std::chrono::milliseconds(5))
      : target_(target), recheck_(recheck) {}

  // Makes `key` a sample; call before its task can be done.
  void Expect(long key);
  // The create reply of a sample was read at `t`.
  void Created(long key, const std::string& id, Clock::time_point t);
  // The sample's last task is done: watch it from now on. Ignored for a key
  // that is not a sample.
  void LastTaskDone(long key);

  // Runs one watcher until `target` samples are resolved, Cancel() or `deadline`.
  void Watch(const Endpoint& ep, Clock::time_point deadline);
  void Cancel() { cancelled_ = true; }

  long resolved() const { return resolved_; }
  long failed() const { return failed_; }
  long errors() const { return errors_; }
  // Status reads made by all watchers so far.
  long reads() const { return reads_; }

  // Create reply to settled, in milliseconds, of every resolved sample;
  // valid once the watchers are joined.
  std::vector<double> LatenciesMs() const;
  // Create reply to `until`, in milliseconds, of every created sample not
  // resolved: a lower bound of its latency.
  std::vector<double> UnresolvedAgesMs(Clock::time_point until) const;

 private:
  struct Sample {
    std::string id;
    Clock::time_point createdAt;
    Clock::time_point settledAt;
    bool created = false;
    bool settled = false;
  };

  const long target_;
  const std::chrono::milliseconds recheck_;
  mutable std::mutex mu_;
  std::deque<long> queue_;                    // guarded by mu_
  std::unordered_map<long, Sample> samples_;  // guarded by mu_
  std::atomic<long> resolved_{0}, failed_{0}, errors_{0}, reads_{0};
  std::atomic<bool> cancelled_{false};
};

}  // namespace ravlin::bench
