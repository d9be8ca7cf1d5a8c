#include "engine/engine.h"

#include "base/quiet_thread.h"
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

// Claims for different tenants run side by side; one tenant's never do.
constexpr int kDispatchers = 2;

// How long a handed-out task had been ready, when that is cheap to know: a
// task without dependencies became ready when it was created or at its
// scheduled time, whichever is later (0 schedules at once), and so did a
// retry (set back to a time after its dependencies had completed). A first
// attempt of a task with dependencies became ready when the last of them
// completed, which its row does not record, so it is not observed.
std::optional<std::chrono::nanoseconds> readyFor(const store::Task& t) {
  if (!t.depends_on.empty() && t.attempt <= 1) return std::nullopt;
  const auto readyAt = std::chrono::system_clock::time_point(
      std::chrono::seconds(std::max(t.scheduled_at, t.created_at)));
  const auto waited = std::chrono::system_clock::now() - readyAt;
  return std::max(std::chrono::nanoseconds(0),
                  std::chrono::duration_cast<std::chrono::nanoseconds>(waited));
}

}  // namespace

Engine::Engine(store::Store& s, EngineOptions opts, metrics::Registry* metrics)
    : store_(s),
      opts_(std::move(opts)),
      ownMetrics_(metrics != nullptr
                      ? nullptr
                      : std::make_unique<metrics::Registry>(std::string(metrics::BuildVersion()))),
      metrics_(metrics != nullptr ? *metrics : *ownMetrics_) {
  const bool pg = s.driver() == "postgres";
  batcher_ = std::make_unique<WriteBatcher>(s, pg ? opts_.postgresWriters : 1,
                                            pg ? opts_.channel : std::string(),
                                            [this](const Committed& c) { afterCommit(c); });
  for (int i = 0; i < kDispatchers; ++i)
    threads_.push_back(base::QuietThread([this] { dispatcherThread(); }));
  threads_.push_back(base::QuietThread([this] { recheckThread(); }));
  threads_.push_back(base::QuietThread([this] { timerThread(); }));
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
  claimCv_.notify_all();
  for (std::thread& t : threads_)
    t.join();
  threads_.clear();
  batcher_->Stop();
}

void Engine::OnNotice(std::string_view payload) {
  if (payload == "*") return WakeAll();
  if (payload.substr(0, 2) == "t:") wake(std::string(payload.substr(2)));
}

void Engine::WakeAll() {
  for (const std::string& tenant : board_.TenantsWithWaiters())
    wake(tenant);
}

void Engine::wake(const std::string& tenant) {
  if (board_.Wake(tenant)) queueClaim(tenant);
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

void Engine::dispatcherThread() {
  for (;;) {
    std::string tenant;
    {
      std::unique_lock lock(mu_);
      claimCv_.wait(lock, [this] { return stopping_ || !claimQueue_.empty(); });
      if (stopping_) return;
      tenant = std::move(claimQueue_.front());
      claimQueue_.erase(claimQueue_.begin());
    }
    claimLoop(tenant);
  }
}

void Engine::claimLoop(const std::string& tenant) {
  while (claimOnce(tenant)) {
  }
}

bool Engine::claimOnce(const std::string& tenant) {
  const size_t n = board_.BeginClaim(tenant);
  if (n == 0) return false;
  // Only as many as there are live waiters: nothing is fetched ahead of
  // demand, so servers sharing a database share the work.
  auto claimed = batcher_->Claim(tenant, static_cast<int64_t>(n));
  if (!claimed.ok()) {
    board_.FailSome(tenant, n, claimed.error());
    board_.AbandonClaim(tenant);
    return false;
  }
  const bool tookAll = claimed->size() == n;
  std::vector<store::Task> left = board_.Distribute(tenant, std::move(claimed).value());
  for (const store::Task& t : left)
    HandBack(t);
  return board_.EndClaim(tenant, tookAll || !left.empty());
}

void Engine::queueClaim(const std::string& tenant) {
  {
    std::lock_guard lock(mu_);
    claimQueue_.push_back(tenant);
  }
  claimCv_.notify_one();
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
                                std::chrono::steady_clock::time_point deadline) {
  PollResult out;
  auto w = std::make_shared<Waiter>();
  board_.Add(tenant, w);
  if (w->state() != Waiter::kGaveUp) {
    // The poll makes the first claim itself, saving a hop through a
    // dispatcher thread; should the tenant need more, a dispatcher goes on.
    if (board_.Wake(tenant) && claimOnce(tenant)) queueClaim(tenant);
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
  metrics_.TaskHandedOut(readyFor(*out.task));
  return out;
}

void Engine::HandBack(const store::Task& task) {
  store::Store::AttemptEnd e;
  e.id = task.id;
  e.attempt = task.attempt;
  e.handBack = true;
  auto changed = batcher_->EndAttempt(task.tenant_id, task.workflow_id, e);
  if (changed.ok() && *changed) {
    log::Info("task handed back", {{"task_id", task.id},
                                   {"task_name", task.name},
                                   {"workflow_id", task.workflow_id},
                                   {"attempt", task.attempt}});
  } else if (!changed.ok()) {
    log::Error("hand back failed", {{"task_id", task.id}, {"error", changed.error()}});
  }
}

Result<std::optional<store::Task>> Engine::Complete(const std::string& tenant,
                                                    const std::string& taskID, std::string output) {
  auto done = batcher_->Complete({taskID, tenant, std::move(output)});
  if (done.ok() && done->has_value()) metrics_.TaskReport(metrics::ReportOutcome::kCompleted);
  return done;
}

Result<Engine::FailResult> Engine::Fail(const store::Task& task, const std::string& error) {
  FailResult out;
  const int64_t attempt = task.attempt;
  store::Store::AttemptEnd e;
  e.id = task.id;
  e.attempt = attempt;
  e.error = error;
  if (attempt < task.max_attempts && attempt - 1 < kBackoffCount) {
    // A running task has counted at least one attempt; should a row say
    // otherwise, it still gets the first delay rather than none.
    out.retried = true;
    out.retryIn = backoffDelays[attempt < 1 ? 0 : attempt - 1];
    e.status = constants::kPending;
    e.scheduledAt = store::nowUnix() + out.retryIn;
  } else {
    e.status = constants::kFailed;
    e.scheduledAt = task.scheduled_at;
  }
  auto changed = batcher_->EndAttempt(task.tenant_id, task.workflow_id, e);
  if (!changed.ok()) return changed.error();
  out.applied = *changed;
  if (out.applied) {
    metrics_.TaskReport(out.retried ? metrics::ReportOutcome::kRetried
                                    : metrics::ReportOutcome::kFailed);
  }
  return out;
}

void Engine::RunScheduler(const Context& ctx) {
  engine::RunScheduler(ctx, store_, &nudges_, std::chrono::milliseconds(20), &metrics_);
}

}  // namespace ravlin::engine
