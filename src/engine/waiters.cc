/*
 * Matches parked polls with the tasks that claims bring in, tenant by tenant. Wake or
 * StartClaimIfIdle sets a tenant's `claiming` flag, BeginClaim counts who is still waiting,
 * Distribute or FailSome answers them, and EndClaim either keeps the flag for another round or
 * clears it. The board's mutex guards the queues and flags, but each waiter's state is atomic, so
 * a poll can give up at any moment without that lock. Counts are therefore estimates, and the swap
 * in begin() decides each hand-over.
 */
#include "engine/waiters.h"

#include <algorithm>

namespace ravlin::engine {

// The middle state kHanding gives the winner sole use of `task_` and `error_` until publish()
// makes them readable.
bool Waiter::begin() {
  int expected = kWaiting;
  return state_.compare_exchange_strong(expected, kHanding);
}

void Waiter::publish() {
  {
    // Although the state is atomic, it changes under the lock: otherwise a poll that had just
    // tested it but not yet slept would miss the notification.
    std::lock_guard lock(mu_);
    state_.store(kHanded);
  }
  cv_.notify_all();
}

bool Waiter::TryHand(store::Task& task) {
  if (!begin()) return false;
  task_ = std::move(task);
  publish();
  return true;
}

bool Waiter::TryFail(base::Error err) {
  if (!begin()) return false;
  error_ = std::move(err);
  publish();
  return true;
}

bool Waiter::TryGiveUp() {
  int expected = kWaiting;
  return state_.compare_exchange_strong(expected, kGaveUp);
}

// Has no deadline, so it is for a poll whose TryGiveUp returned false; after a successful give-up
// it would never return.
void Waiter::WaitHanded() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return state_.load() == kHanded; });
}

void Waiter::Notify() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

size_t WaiterBoard::liveLocked(Tenant& t) {
  // Waiters that gave up remove themselves, but may not have yet.
  size_t n = 0;
  for (const auto& w : t.waiters) {
    if (w->state() == Waiter::kWaiting) ++n;
  }
  return n;
}

void WaiterBoard::Add(const std::string& tenant, std::shared_ptr<Waiter> w) {
  std::lock_guard lock(mu_);
  if (closed_) {
    w->TryGiveUp();
    return;
  }
  tenants_[tenant].waiters.push_back(std::move(w));
}

void WaiterBoard::Remove(const std::string& tenant, const std::shared_ptr<Waiter>& w) {
  std::lock_guard lock(mu_);
  auto it = tenants_.find(tenant);
  if (it == tenants_.end()) return;
  auto& q = it->second.waiters;
  q.erase(std::remove(q.begin(), q.end(), w), q.end());
  // An entry with a claim in flight stays even when empty: erasing it would lose `claiming`, and a
  // second claim could start beside the first.
  if (q.empty() && !it->second.claiming) tenants_.erase(it);
}

bool WaiterBoard::Wake(const std::string& tenant) {
  return startClaim(tenant, true);
}

bool WaiterBoard::StartClaimIfIdle(const std::string& tenant) {
  return startClaim(tenant, false);
}

bool WaiterBoard::startClaim(const std::string& tenant, bool againIfClaiming) {
  std::lock_guard lock(mu_);
  auto it = tenants_.find(tenant);
  if (it == tenants_.end() || closed_) return false;
  Tenant& t = it->second;
  if (t.claiming) {
    if (againIfClaiming) t.again = true;
    return false;
  }
  if (liveLocked(t) == 0) return false;
  t.claiming = true;
  t.again = false;
  return true;
}

size_t WaiterBoard::BeginClaim(const std::string& tenant, std::vector<int64_t>* leases) {
  std::lock_guard lock(mu_);
  auto it = tenants_.find(tenant);
  if (it == tenants_.end()) return 0;
  Tenant& t = it->second;
  // Cleared before counting: the coming claim covers earlier wake-ups, and a later one sets it
  // again.
  t.again = false;
  size_t n = closed_ ? 0 : liveLocked(t);
  if (leases != nullptr) leases->clear();
  if (n == 0) {
    t.claiming = false;
    // `t` goes with the erase: nothing may read it after.
    if (t.waiters.empty()) tenants_.erase(it);
    return 0;
  }
  if (leases != nullptr) {
    // States are read afresh, so a poll giving up since the count leaves fewer leases than `n`.
    for (const auto& w : t.waiters) {
      if (w->state() == Waiter::kWaiting) leases->push_back(w->leaseSec());
    }
  }
  return n;
}

std::vector<store::Task> WaiterBoard::Distribute(const std::string& tenant,
                                                 std::vector<store::Task> tasks) {
  std::vector<store::Task> left;
  std::lock_guard lock(mu_);
  auto it = tenants_.find(tenant);
  size_t i = 0;
  if (it != tenants_.end()) {
    auto& q = it->second.waiters;
    for (; i < tasks.size() && !q.empty(); ++i) {
      // Usually the first waiter asked for this task's lease; when one that
      // did has given up meanwhile, a later one may have asked for another.
      bool handed = false;
      for (size_t k = 0; k < q.size() && !handed;) {
        if (q[k]->state() != Waiter::kWaiting) {
          // Gave up, and will remove itself; nothing is handed to it.
          if (k == 0) {
            q.pop_front();
          } else {
            ++k;
          }
          continue;
        }
        if (q[k]->leaseSec() != tasks[i].lease_sec) {
          ++k;
          continue;
        }
        std::shared_ptr<Waiter> w = q[k];
        // After the erase, `k` already names the next waiter, so a lost swap goes on from there.
        q.erase(q.begin() + static_cast<std::ptrdiff_t>(k));
        // A waiter that lost the swap gave up; the task goes to the next one.
        handed = w->TryHand(tasks[i]);
      }
      if (!handed) left.push_back(std::move(tasks[i]));
    }
  }
  // Covers an unknown tenant (`i` is still 0) and a queue that ran dry.
  for (; i < tasks.size(); ++i)
    left.push_back(std::move(tasks[i]));
  return left;
}

void WaiterBoard::FailSome(const std::string& tenant, size_t n, const base::Error& err) {
  std::lock_guard lock(mu_);
  auto it = tenants_.find(tenant);
  if (it == tenants_.end()) return;
  auto& q = it->second.waiters;
  while (n > 0 && !q.empty()) {
    std::shared_ptr<Waiter> w = std::move(q.front());
    q.pop_front();
    // Only waiters that took the error count: with n = 2 and a queue of one given up and three
    // live, the first three leave and the last stays.
    if (w->TryFail(err)) --n;
  }
}

bool WaiterBoard::EndClaim(const std::string& tenant, bool tookAll) {
  std::lock_guard lock(mu_);
  auto it = tenants_.find(tenant);
  if (it == tenants_.end()) return false;
  Tenant& t = it->second;
  // Returning true leaves `claiming` set, so no other claim starts before the next BeginClaim.
  if (!closed_ && (t.again || tookAll) && liveLocked(t) > 0) return true;
  t.claiming = false;
  t.again = false;
  if (t.waiters.empty()) tenants_.erase(it);
  return false;
}

// Unlike EndClaim, this forgets a wake-up noted meanwhile; live waiters stay parked until another
// one comes.
void WaiterBoard::AbandonClaim(const std::string& tenant) {
  std::lock_guard lock(mu_);
  auto it = tenants_.find(tenant);
  if (it == tenants_.end()) return;
  it->second.claiming = false;
  it->second.again = false;
  if (it->second.waiters.empty()) tenants_.erase(it);
}

std::vector<std::string> WaiterBoard::TenantsWithWaiters() {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (auto& [name, t] : tenants_) {
    if (liveLocked(t) > 0) out.push_back(name);
  }
  return out;
}

void WaiterBoard::Close() {
  std::vector<std::shared_ptr<Waiter>> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [name, t] : tenants_) {
      for (auto& w : t.waiters)
        all.push_back(w);
    }
  }
  // Runs outside the board's lock on shared copies, so polls may remove themselves meanwhile. A
  // waiter already being handed a task keeps it.
  for (auto& w : all) {
    w->TryGiveUp();
    w->Notify();
  }
}

bool WaiterBoard::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t WaiterBoard::WaitingCount() {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto& [name, t] : tenants_)
    n += liveLocked(t);
  return n;
}

}  // namespace ravlin::engine
