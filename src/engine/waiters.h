#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "store/records.h"

namespace ravlin::engine {

// One parked poll. Its fate is decided once, by a compare-and-swap on its
// state: either a claim hands it a task (or the claim's error), or the
// poll gives up (deadline, client gone, shutdown). Whoever loses the swap
// backs off: a poll that lost has a task to reply with even if its deadline
// passed meanwhile; a claim that lost offers the task to the next waiter.
class Waiter {
 public:
  enum State : int { kWaiting, kHanding, kHanded, kGaveUp };

  // `leaseSec`: the lease the poll's task is to be held with; 0 for none.
  explicit Waiter(int64_t leaseSec = 0) : leaseSec_(leaseSec) {}
  int64_t leaseSec() const { return leaseSec_; }

  // Claim side. False when the poll has already given up; the task is
  // then left where it was, for the next waiter.
  bool TryHand(store::Task& task);
  bool TryFail(base::Error err);
  // Poll side. False when a hand-off won; the task (or error) is then ready
  // or about to be, and Wait returns it.
  bool TryGiveUp();

  // Parks until handed or until `until` passes or `stop()` holds; `stop` is
  // re-checked whenever Notify is called.
  template <class Clock, class Duration, class Pred>
  void Wait(std::chrono::time_point<Clock, Duration> until, Pred stop) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [&] { return state_.load() == kHanded || stop(); });
  }
  // Waits for a hand-off that has won the swap to finish publishing.
  void WaitHanded();
  // Wakes Wait to re-check its stop condition.
  void Notify();

  State state() const { return static_cast<State>(state_.load()); }
  // Valid once state() is kHanded: the task, or the claim's error.
  std::optional<store::Task>& task() { return task_; }
  const base::Error& error() const { return error_; }

 private:
  bool begin();
  void publish();

  const int64_t leaseSec_;
  std::atomic<int> state_{kWaiting};
  std::optional<store::Task> task_;
  base::Error error_;
  std::mutex mu_;
  std::condition_variable cv_;
};

// The parked polls of every tenant, each tenant's in arrival order, and which
// tenants have a claim in flight. Thread-safe.
class WaiterBoard {
 public:
  // Registers the waiter; true when the tenant needs a claim started now
  // (none is in flight).
  void Add(const std::string& tenant, std::shared_ptr<Waiter> w);
  // Forgets a waiter that gave up.
  void Remove(const std::string& tenant, const std::shared_ptr<Waiter>& w);

  // A wake-up for the tenant: true when the caller must start a claim (the
  // tenant has live waiters and no claim in flight); when a claim is in
  // flight, it is asked to run once more.
  bool Wake(const std::string& tenant);
  // The same, but a claim in flight is left as it is: for a claim that is
  // to ride a write of the caller's, which wakes the tenant once the write
  // has committed should this return false.
  bool StartClaimIfIdle(const std::string& tenant);
  // The number of live waiters to claim for, or 0 and the claim flag cleared
  // (the claim ends). Called by the claimer before each claim. `leases`, when
  // given, receives the lease each of them asks for, in arrival order.
  size_t BeginClaim(const std::string& tenant, std::vector<int64_t>* leases = nullptr);
  // Hands the tasks out in arrival order, each to the first waiter that asked
  // for the lease the task was claimed with; returns those nobody took.
  std::vector<store::Task> Distribute(const std::string& tenant, std::vector<store::Task> tasks);
  // Fails up to n waiters with the claim's error.
  void FailSome(const std::string& tenant, size_t n, const base::Error& err);
  // After a claim: true when it must run again (a wake-up came meanwhile, or
  // it took all it asked for and waiters remain); else clears the flag.
  bool EndClaim(const std::string& tenant, bool tookAll);
  // Clears the flag after a claim that cannot go on.
  void AbandonClaim(const std::string& tenant);

  std::vector<std::string> TenantsWithWaiters();
  // Gives every waiter up (their polls see shutdown) and refuses new ones.
  void Close();
  bool closed();
  size_t WaitingCount();

 private:
  struct Tenant {
    std::deque<std::shared_ptr<Waiter>> waiters;
    bool claiming = false;
    bool again = false;
  };
  size_t liveLocked(Tenant& t);
  bool startClaim(const std::string& tenant, bool againIfClaiming);

  std::mutex mu_;
  std::unordered_map<std::string, Tenant> tenants_;  // guarded by mu_
  bool closed_ = false;                              // guarded by mu_
};

}  // namespace ravlin::engine
