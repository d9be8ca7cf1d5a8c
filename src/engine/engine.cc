#include "engine/engine.h"

#include <algorithm>

#include "base/quiet_thread.h"
#include "constants/notice.h"
#include "constants/status.h"
#include "log/logger.h"
#include "store/clock.h"

namespace ravlin::engine {

using base::Context;
using base::Error;
using base::Result;

namespace {

// Delay before the retry that follows the failure of attempt k (entry k,
// counting from 1); its length also bounds the number of retries.
constexpr int64_t backoffDelays[] = {5, 30};
constexpr int64_t kBackoffCount = sizeof(backoffDelays) / sizeof(backoffDelays[0]);

// How long a handed-out task had been ready: since its creation, its
// scheduled time (a retry's is after its dependencies completed) or the
// completion of its last dependency, whichever is latest. A first attempt of
// a task with dependencies that became ready before that moment was kept in
// its row is not observed.
std::optional<std::chrono::nanoseconds> readyFor(const store::Task& t) {
  if (!t.depends_on.empty() && t.attempt <= 1 && t.ready_at == 0) return std::nullopt;
  const auto readyAt = std::chrono::system_clock::time_point(
      std::chrono::seconds(std::max({t.scheduled_at, t.created_at, t.ready_at})));
  const auto waited = std::chrono::system_clock::now() - readyAt;
  return std::max(std::chrono::nanoseconds(0),
                  std::chrono::duration_cast<std::chrono::nanoseconds>(waited));
}

// Expired leases taken per statement of a pass; a pass goes on while full.
constexpr int64_t kExpireBatch = 512;

}  // namespace

Engine::Engine(store::Store& s, EngineOptions opts, metrics::Registry* metrics)
    : store_(s),
      opts_(std::move(opts)),
      ownMetrics_(metrics != nullptr
                      ? nullptr
                      : std::make_unique<metrics::Registry>(std::string(metrics::BuildVersion()))),
      metrics_(metrics != nullptr ? *metrics : *ownMetrics_) {
  const bool pg = s.driver() == "postgres";
  WriteBatcher::ClaimHooks claims;
  claims.begin = [this](const std::string& tenant, std::vector<int64_t>* leases) {
    return beginClaim(tenant, leases);
  };
  claims.end = [this](const std::string& tenant, size_t asked,
                      Result<std::vector<store::Task>> claimed) {
    endClaim(tenant, asked, std::move(claimed));
  };
  claims.ride = [this](const std::string& tenant) { return board_.StartClaimIfIdle(tenant); };
  batcher_ = std::make_unique<WriteBatcher>(
      s, pg ? opts_.postgresWriters : 1, pg ? opts_.channel : std::string(),
      [this](const Committed& c) { afterCommit(c); }, std::move(claims));
  threads_.push_back(base::QuietThread([this] { recheckThread(); }));
  threads_.push_back(base::QuietThread([this] { timerThread(); }));
  threads_.push_back(base::QuietThread([this] { leaseThread(); }));
  if (pg) {
    // Other servers' commits reach this one's waiting polls; after a
    // reconnect, notices may have been missed, so every tenant is woken.
    auto listener = s.Listen(
        opts_.channel, [this](std::string_view payload) { OnNotice(payload); },
        [this] { WakeAll(); });
    if (listener.ok()) {
      listener_ = std::move(listener).value();
    } else {
      log::Error("listener failed to start", {{"error", listener.error()}});
    }
  }
}

Engine::~Engine() {
  Stop();
}

void Engine::ReleaseWaiters() {
  board_.Close();
}

void Engine::Stop() {
  board_.Close();
  listener_.reset();
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_)
    t.join();
  threads_.clear();
  batcher_->Stop();
}

void Engine::OnNotice(std::string_view payload) {
  if (payload == constants::kNoticeAll) return WakeAll();
  if (payload.starts_with(constants::kNoticeTenantPrefix)) {
    wake(std::string(payload.substr(constants::kNoticeTenantPrefix.size())));
  }
}

void Engine::WakeAll() {
  for (const std::string& tenant : board_.TenantsWithWaiters())
    wake(tenant);
}

void Engine::wake(const std::string& tenant) {
  if (board_.Wake(tenant)) batcher_->WantClaim(tenant, false);
}

void Engine::afterCommit(const Committed& c) {
  for (const std::string& tenant : c.readyTenants)
    wake(tenant);
  nudges_.Add(c.settleWorkflows);
  if (!c.retries.empty()) {
    {
      std::lock_guard lock(mu_);
      for (const Committed::Retry& r : c.retries)
        retryTimers_.emplace(r.at, r.tenant);
    }
    cv_.notify_all();
  }
}

size_t Engine::beginClaim(const std::string& tenant, std::vector<int64_t>* leases) {
  const size_t n = board_.BeginClaim(tenant, leases);
  if (std::all_of(leases->begin(), leases->end(), [](int64_t l) { return l == 0; })) {
    leases->clear();
  }
  return n;
}

void Engine::endClaim(const std::string& tenant, size_t asked,
                      Result<std::vector<store::Task>> claimed) {
  if (!claimed.ok()) {
    board_.FailSome(tenant, asked, claimed.error());
    board_.AbandonClaim(tenant);
    return;
  }
  if (opts_.beforeHandOut && !claimed->empty()) opts_.beforeHandOut(tenant);
  const bool tookAll = claimed->size() == asked;
  // Only as many as there were live waiters: nothing is fetched ahead of
  // demand, so servers sharing a database share the work. A task whose
  // waiter gave up meanwhile goes back, in the next batch, before its claim.
  std::vector<store::Task> left = board_.Distribute(tenant, std::move(claimed).value());
  for (const store::Task& t : left) {
    batcher_->EndAttemptLater(t.tenant_id, t.workflow_id, handBackEnd(t),
                              [this, t](Result<bool> changed) { loggedHandBack(t, changed); });
  }
  if (board_.EndClaim(tenant, tookAll || !left.empty())) batcher_->WantClaim(tenant, false);
}

void Engine::recheckThread() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (cv_.wait_for(lock, opts_.recheckPeriod, [this] { return stopping_; })) return;
    lock.unlock();
    // One query for every tenant with waiting polls: the net under every
    // other wake-up (a lost notification, a retry timer of another server).
    std::vector<std::string> tenants = board_.TenantsWithWaiters();
    if (!tenants.empty()) {
      auto ready = store_.TenantsWithReadyTasks(Context::Background(), tenants, store::nowUnix());
      if (ready.ok()) {
        for (const std::string& t : *ready)
          wake(t);
      }
    }
    lock.lock();
  }
}

void Engine::leaseThread() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Just after each whole second: deadlines are whole seconds, so a lease
    // is noticed within a second of running out.
    const auto next =
        std::chrono::system_clock::time_point(std::chrono::seconds(store::nowUnix() + 1)) +
        std::chrono::milliseconds(10);
    if (cv_.wait_until(lock, next, [this] { return stopping_; })) return;
    lock.unlock();
    // Hand-backs first: a task whose lease ran out while its hand-back
    // waited for the database never reached a worker, and its expiry would
    // count an attempt that never ran.
    retryHandBacks();
    ExpireLeases();
    lock.lock();
  }
}

void Engine::ExpireLeases() {
  for (;;) {
    auto found = store_.ExpiredLeases(Context::Background(), store::nowUnix(), kExpireBatch);
    if (!found.ok()) {
      log::Error("lease expiry failed", {{"error", found.error()}});
      return;
    }
    if (found->empty()) return;
    const int64_t now = store::nowUnix();
    std::vector<WriteBatcher::End> ends;
    ends.reserve(found->size());
    for (const store::Task& t : *found) {
      int64_t retryIn = 0;
      store::Store::AttemptEnd e = failure(t, "lease expired", now, &retryIn);
      e.expire = true;
      ends.push_back({t.tenant_id, t.workflow_id, std::move(e)});
    }
    // Each end applies only while its lease is still out, so a heartbeat that
    // came first wins, and of servers sharing a database only one expires it.
    std::vector<Result<bool>> changed = batcher_->EndAttempts(std::move(ends));
    bool any = false;
    for (size_t i = 0; i < changed.size(); ++i) {
      const store::Task& t = (*found)[i];
      if (!changed[i].ok()) {
        log::Error("lease expiry failed", {{"task_id", t.id}, {"error", changed[i].error()}});
        continue;
      }
      if (!*changed[i]) continue;
      any = true;
      metrics_.LeaseExpired();
      log::Warn("task lease expired", {{"task_id", t.id},
                                       {"task_name", t.name},
                                       {"workflow_id", t.workflow_id},
                                       {"attempt", t.attempt}});
    }
    if (!any || static_cast<int64_t>(found->size()) < kExpireBatch) return;
  }
}

void Engine::timerThread() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return;
    if (retryTimers_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const int64_t at = retryTimers_.begin()->first;
    const auto due = std::chrono::system_clock::time_point(std::chrono::seconds(at));
    if (std::chrono::system_clock::now() < due) {
      cv_.wait_until(lock, due);
      continue;
    }
    std::vector<std::string> tenants;
    while (!retryTimers_.empty() && retryTimers_.begin()->first <= at) {
      tenants.push_back(std::move(retryTimers_.begin()->second));
      retryTimers_.erase(retryTimers_.begin());
    }
    lock.unlock();
    for (const std::string& t : tenants) {
      wake(t);
      batcher_->Notify(t);
    }
    lock.lock();
  }
}

std::optional<WriteError> Engine::CreateWorkflow(const std::string& tenant,
                                                 store::Store::NewWorkflow& wf) {
  std::optional<WriteError> err = batcher_->Create(tenant, wf);
  if (!err) metrics_.WorkflowCreated();
  return err;
}

Engine::PollResult Engine::Poll(const Context& ctx, const std::string& tenant,
                                std::chrono::steady_clock::time_point deadline, int64_t leaseSec) {
  PollResult out;
  auto w = std::make_shared<Waiter>(leaseSec > 0 ? leaseSec : opts_.defaultLeaseSec);
  board_.Add(tenant, w);
  if (w->state() != Waiter::kGaveUp) {
    // With a writer's place free the poll makes the claim itself, saving a
    // hop to a writer thread.
    if (board_.Wake(tenant)) batcher_->WantClaim(tenant, true);
    std::stop_callback onStop(ctx.token(), [w] { w->Notify(); });
    w->Wait(deadline, [&] { return w->state() == Waiter::kGaveUp || ctx.Done(); });
  }
  if (w->state() != Waiter::kHanded) {
    if (w->TryGiveUp() || w->state() == Waiter::kGaveUp) {
      board_.Remove(tenant, w);
      if (board_.closed()) {
        out.kind = PollResult::kShutdown;
      } else if (ctx.Done()) {
        out.kind = PollResult::kCancelled;
      } else {
        out.kind = PollResult::kTimeout;
      }
      return out;
    }
    w->WaitHanded();  // the hand-off won the swap
  }
  if (w->error()) {
    out.kind = PollResult::kError;
    out.err = w->error();
    return out;
  }
  out.kind = PollResult::kTask;
  out.task = std::move(w->task());
  return out;
}

void Engine::HandedOut(const store::Task& task) {
  metrics_.TaskHandedOut(readyFor(task));
}

store::Store::AttemptEnd Engine::handBackEnd(const store::Task& task) {
  store::Store::AttemptEnd e;
  e.id = task.id;
  e.attempt = task.attempt;
  e.handBack = true;
  // Only the claim it undoes: tried again after a failure whose commit took
  // effect after all, it must not undo a later claim of the same attempt.
  e.claims = task.claims;
  return e;
}

void Engine::loggedHandBack(const store::Task& task, const Result<bool>& changed) {
  if (changed.ok() && *changed) {
    log::Info("task handed back", {{"task_id", task.id},
                                   {"task_name", task.name},
                                   {"workflow_id", task.workflow_id},
                                   {"attempt", task.attempt}});
  } else if (!changed.ok()) {
    log::Error("hand back failed", {{"task_id", task.id}, {"error", changed.error()}});
    std::lock_guard lock(mu_);
    handBacksDue_.push_back(task);
  }
}

void Engine::retryHandBacks() {
  std::vector<store::Task> due;
  {
    std::lock_guard lock(mu_);
    due.swap(handBacksDue_);
  }
  if (due.empty()) return;
  std::vector<WriteBatcher::End> ends;
  ends.reserve(due.size());
  for (const store::Task& t : due)
    ends.push_back({t.tenant_id, t.workflow_id, handBackEnd(t)});
  std::vector<Result<bool>> changed = batcher_->EndAttempts(std::move(ends));
  std::vector<store::Task> still;
  for (size_t i = 0; i < changed.size(); ++i) {
    if (!changed[i].ok()) {
      still.push_back(std::move(due[i]));  // logged when it first failed
    } else if (*changed[i]) {
      loggedHandBack(due[i], changed[i]);
    }
  }
  if (still.empty()) return;
  std::lock_guard lock(mu_);
  handBacksDue_.insert(handBacksDue_.end(), std::make_move_iterator(still.begin()),
                       std::make_move_iterator(still.end()));
}

void Engine::HandBack(const store::Task& task) {
  loggedHandBack(task, batcher_->EndAttempt(task.tenant_id, task.workflow_id, handBackEnd(task)));
}

Result<std::optional<store::Task>> Engine::Complete(const std::string& tenant,
                                                    const std::string& taskID, std::string output,
                                                    int64_t attempt) {
  auto done = batcher_->Complete({taskID, tenant, std::move(output), attempt});
  if (done.ok() && done->has_value()) metrics_.TaskReport(metrics::ReportOutcome::kCompleted);
  return done;
}

store::Store::AttemptEnd Engine::failure(const store::Task& task, const std::string& error,
                                         int64_t now, int64_t* retryIn) {
  const int64_t attempt = task.attempt;
  store::Store::AttemptEnd e;
  e.id = task.id;
  e.attempt = attempt;
  e.error = error;
  if (attempt < task.max_attempts && attempt - 1 < kBackoffCount) {
    // A running task has counted at least one attempt; should a row say
    // otherwise, it still gets the first delay rather than none.
    *retryIn = backoffDelays[attempt < 1 ? 0 : attempt - 1];
    e.status = constants::kPending;
    e.scheduledAt = now + *retryIn;
  } else {
    *retryIn = 0;
    e.status = constants::kFailed;
    e.scheduledAt = task.scheduled_at;
  }
  return e;
}

Result<Engine::FailResult> Engine::Fail(const store::Task& task, const std::string& error) {
  FailResult out;
  store::Store::AttemptEnd e = failure(task, error, store::nowUnix(), &out.retryIn);
  out.retried = e.status == constants::kPending;
  auto changed = batcher_->EndAttempt(task.tenant_id, task.workflow_id, e);
  if (!changed.ok()) return changed.error();
  out.applied = *changed;
  if (out.applied) {
    metrics_.TaskReport(out.retried ? metrics::ReportOutcome::kRetried
                                    : metrics::ReportOutcome::kFailed);
  }
  return out;
}

Result<bool> Engine::LateFail(const store::Task& task, const std::string& error) {
  store::Store::AttemptEnd e;
  e.id = task.id;
  e.attempt = task.attempt;
  e.error = error;
  e.late = true;
  return batcher_->EndAttempt(task.tenant_id, task.workflow_id, e);
}

Result<std::optional<store::Store::Beat>> Engine::Heartbeat(const std::string& tenant,
                                                            const std::string& taskID,
                                                            int64_t attempt, int64_t leaseSec) {
  return batcher_->Heartbeat({taskID, tenant, attempt, leaseSec});
}

void Engine::RunScheduler(const Context& ctx) {
  engine::RunScheduler(ctx, store_, &nudges_, std::chrono::milliseconds(20), &metrics_);
}

}  // namespace ravlin::engine
