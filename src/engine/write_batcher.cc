#include "engine/write_batcher.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "base/quiet_thread.h"
#include "constants/notice.h"
#include "constants/status.h"
#include "store/clock.h"
#include "store/querier.h"
#include "store/tx.h"

namespace ravlin::engine {

using base::Context;
using base::Error;
using base::Result;

namespace {
// A batch larger than this waits for the next transaction: it bounds how long
// one commit holds its rows and how much a failed batch must retry alone.
constexpr size_t kMaxBatch = 512;

WriteError closedError() {
  return WriteError{Error("store is closed", base::ErrorKind::kClosed), WriteStage::kBegin};
}
}  // namespace

std::string noticePayload(std::string_view tenant) {
  if (tenant.size() > constants::kMaxNoticeTenant) return std::string(constants::kNoticeAll);
  return std::string(constants::kNoticeTenantPrefix) + std::string(tenant);
}

namespace {
// One payload per tenant, however many of the batch's writes named it.
std::vector<std::string> notices(const std::vector<std::string>& tenants) {
  std::set<std::string> unique;
  for (const std::string& tenant : tenants)
    unique.insert(noticePayload(tenant));
  return std::vector<std::string>(unique.begin(), unique.end());
}
}  // namespace

struct WriteBatcher::Item {
  enum Kind { kCreate, kComplete, kEnd, kClaim, kNotify, kHeartbeat } kind;
  std::string tenant;
  store::Store::NewWorkflow* workflow = nullptr;  // kCreate: the caller's, which waits
  store::Store::Completion completion;            // kComplete
  store::Store::AttemptEnd end;                   // kEnd
  std::string workflowID;                         // kEnd
  int64_t limit = 0;                              // kClaim
  std::vector<int64_t> leases;                    // kClaim
  store::Store::Heartbeat heartbeat;              // kHeartbeat

  std::optional<WriteError> error;
  std::optional<store::Task> completed;
  bool changed = false;
  std::vector<store::Task> claimed;
  std::optional<store::Store::Beat> beat;
  // Items nobody waits for: runs on the writer thread once the item's batch
  // has committed or failed.
  std::function<void(Item&)> onDone;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void Finish() {
    if (onDone) {
      done = true;
      return onDone(*this);
    }
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }
  void Await() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return done; });
  }
  // A task handed back was claimed for a poll that never got it: refusing
  // that write while stopping would leave the task running, handed to
  // nobody, for good.
  bool writtenWhileStopping() const { return kind == kEnd && end.handBack; }
};

WriteBatcher::WriteBatcher(store::Store& s, int writers, std::string notifyChannel,
                           AfterCommit afterCommit, ClaimHooks claims)
    : store_(s),
      channel_(std::move(notifyChannel)),
      afterCommit_(std::move(afterCommit)),
      claims_(std::move(claims)),
      writers_(std::max(writers, 1)),
      pipelined_(s.pipelinedWrites()) {
  for (int i = 0; i < writers_; ++i)
    threads_.push_back(base::QuietThread([this] { run(); }));
  if (!pipelined_) syncer_ = base::QuietThread([this] { syncLoop(); });
}

WriteBatcher::~WriteBatcher() {
  Stop();
}

void WriteBatcher::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_)
    t.join();
  threads_.clear();
  // The writers are done: what they committed is answered before the end.
  {
    std::lock_guard lock(mu_);
    syncerStopping_ = true;
  }
  syncCv_.notify_all();
  if (syncer_.joinable()) syncer_.join();
}

void WriteBatcher::syncLoop() {
  for (;;) {
    std::deque<Unsynced> ready;
    {
      std::unique_lock lock(mu_);
      syncCv_.wait(lock, [this] { return !unsynced_.empty() || syncerStopping_; });
      if (unsynced_.empty()) return;
      ready.swap(unsynced_);
    }
    // The first wait syncs for every batch taken here, all committed before
    // it started; the others then return at once.
    for (Unsynced& u : ready) {
      if (base::Error err = u.durable()) {
        failAll(u.batch, WriteError{err, WriteStage::kCommit});
        continue;
      }
      finish(u.batch, u.committed);
    }
    {
      std::lock_guard lock(mu_);
      syncing_ -= ready.size();
    }
    // A stopping writer waits for these answers, and what they hand back.
    cv_.notify_all();
  }
}

std::shared_ptr<WriteBatcher::Item> WriteBatcher::endItem(std::string tenant,
                                                          std::string workflowID,
                                                          store::Store::AttemptEnd e) {
  auto item = std::make_shared<Item>();
  item->kind = Item::kEnd;
  item->tenant = std::move(tenant);
  item->workflowID = std::move(workflowID);
  item->end = std::move(e);
  return item;
}

void WriteBatcher::runHere(std::vector<std::shared_ptr<Item>>& batch, bool writes) {
  if (!batch.empty()) runBatch(batch);
  bool stopping = false;
  {
    std::lock_guard lock(mu_);
    --busy_;
    if (writes) writesBusy_ = false;
    stopping = stopping_;
  }
  // Stopping, every writer waits for the last batch to end, not just one.
  if (stopping) {
    cv_.notify_all();
  } else {
    cv_.notify_one();
  }
}

bool WriteBatcher::accepts(const Item& item) const {
  return !stopping_ || (item.writtenWhileStopping() && !writersGone_);
}

bool WriteBatcher::enqueue(const std::vector<std::shared_ptr<Item>>& items) {
  {
    std::lock_guard lock(mu_);
    for (const auto& item : items) {
      if (!accepts(*item)) return false;
    }
    for (const auto& item : items)
      queue_.push_back(item);
  }
  cv_.notify_one();
  return true;
}

void WriteBatcher::submit(const std::shared_ptr<Item>& item) {
  bool inline_ = false;
  {
    std::lock_guard lock(mu_);
    if (!accepts(*item)) {
      item->error = closedError();
      return;
    }
    // Nothing waits and no write is under way: the caller writes at once on
    // its own thread, with no hand-over. Under load what comes meanwhile
    // queues up into the next batch.
    if (pipelined_ && !stopping_ && queue_.empty() && busy_ < writers_ && !writesBusy_) {
      ++busy_;
      writesBusy_ = true;
      inline_ = true;
    } else {
      queue_.push_back(item);
    }
  }
  if (inline_) {
    std::vector<std::shared_ptr<Item>> one{item};
    addClaims({}, one);
    return runHere(one, true);
  }
  cv_.notify_one();
  item->Await();
}

void WriteBatcher::submitAll(const std::vector<std::shared_ptr<Item>>& items) {
  if (!enqueue(items)) {
    for (const auto& item : items)
      item->error = closedError();
    return;
  }
  for (const auto& item : items)
    item->Await();
}

void WriteBatcher::run() {
  for (;;) {
    std::vector<std::shared_ptr<Item>> batch;
    std::vector<std::string> wanted;
    bool writes = false;
    {
      std::unique_lock lock(mu_);
      // Stopping, a writer stays until nothing runs anywhere: a batch still
      // under way (here, on a caller's thread, or waiting for its sync) may
      // have claimed tasks for polls that have gone, and their hand-backs
      // must still be written.
      cv_.wait(lock, [this] {
        return (stopping_ && queue_.empty() && busy_ == 0 && syncing_ == 0) ||
               (busy_ < writers_ &&
                ((!queue_.empty() && !writesBusy_) || (!wanted_.empty() && !stopping_)));
      });
      // Only stopping gets here with nothing queued: the polls have been
      // released, so claims are dropped.
      if (queue_.empty() && (stopping_ || wanted_.empty())) {
        writersGone_ = true;
        lock.unlock();
        cv_.notify_all();
        return;
      }
      // Writes wait for the batch of writes under way, so that they gather
      // into one batch; claims need not wait for it.
      if (!writesBusy_) {
        while (!queue_.empty() && batch.size() < kMaxBatch) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
      }
      writes = !batch.empty();
      if (writes) writesBusy_ = true;
      if (!stopping_) wanted.swap(wanted_);
      ++busy_;
    }
    addClaims(std::move(wanted), batch);
    runHere(batch, writes);
  }
}

struct WriteBatcher::Sorted {
  // Creates first and claims last, so a claim in the same batch already
  // sees the tasks that creates and completions made ready.
  std::map<std::string, std::vector<Item*>> createsByTenant;
  std::vector<Item*> completions, ends, heartbeats, claims;
  std::vector<std::string> notices;  // tenants of kNotify items

  explicit Sorted(std::vector<std::shared_ptr<Item>>& batch) {
    for (auto& item : batch) {
      switch (item->kind) {
        case Item::kCreate:
          createsByTenant[item->tenant].push_back(item.get());
          break;
        case Item::kComplete:
          completions.push_back(item.get());
          break;
        case Item::kEnd:
          ends.push_back(item.get());
          break;
        case Item::kClaim:
          claims.push_back(item.get());
          break;
        case Item::kNotify:
          notices.push_back(item->tenant);
          break;
        case Item::kHeartbeat:
          heartbeats.push_back(item.get());
          break;
      }
    }
  }

  std::vector<store::Store::Completion> completionList() const {
    std::vector<store::Store::Completion> list;
    list.reserve(completions.size());
    for (Item* i : completions)
      list.push_back(i->completion);
    return list;
  }
  std::vector<store::Store::AttemptEnd> endList() const {
    std::vector<store::Store::AttemptEnd> list;
    list.reserve(ends.size());
    for (Item* i : ends)
      list.push_back(i->end);
    return list;
  }
  std::vector<store::Store::Heartbeat> heartbeatList() const {
    std::vector<store::Store::Heartbeat> list;
    list.reserve(heartbeats.size());
    for (Item* i : heartbeats)
      list.push_back(i->heartbeat);
    return list;
  }
};

template <typename Write>
auto WriteBatcher::withWorkflows(const std::vector<Item*>& items, Write write) {
  std::vector<store::Store::NewWorkflow> wfs;
  wfs.reserve(items.size());
  for (auto* i : items)
    wfs.push_back(std::move(*i->workflow));
  auto result = write(wfs);
  for (size_t k = 0; k < items.size(); ++k)
    *items[k]->workflow = std::move(wfs[k]);
  return result;
}

std::optional<WriteError> WriteBatcher::applyTx(store::Querier& tx, Sorted& sorted,
                                                std::vector<std::string>& unblocked) {
  const Context ctx = Context::Background();
  const int64_t now = store::nowUnix();
  for (auto& [tenant, items] : sorted.createsByTenant) {
    Error err = withWorkflows(items, [&](std::vector<store::Store::NewWorkflow>& wfs) {
      return store_.CreateWorkflowsTx(ctx, tx, wfs, tenant, now);
    });
    if (err) return WriteError{err, WriteStage::kApply};
  }
  if (!sorted.completions.empty()) {
    auto done = store_.CompleteTasksTx(ctx, tx, sorted.completionList(), now, &unblocked);
    if (!done.ok()) return WriteError{done.error(), WriteStage::kApply};
    for (size_t k = 0; k < sorted.completions.size(); ++k)
      sorted.completions[k]->completed = std::move((*done)[k]);
  }
  if (!sorted.ends.empty()) {
    auto changed = store_.EndAttemptsTx(ctx, tx, sorted.endList(), now);
    if (!changed.ok()) return WriteError{changed.error(), WriteStage::kApply};
    for (size_t k = 0; k < sorted.ends.size(); ++k)
      sorted.ends[k]->changed = (*changed)[k];
  }
  // Before the claims: a heartbeat that revives an expired attempt keeps
  // its task from being claimed in the same batch.
  if (!sorted.heartbeats.empty()) {
    auto beats = store_.HeartbeatsTx(ctx, tx, sorted.heartbeatList(), now);
    if (!beats.ok()) return WriteError{beats.error(), WriteStage::kApply};
    for (size_t k = 0; k < sorted.heartbeats.size(); ++k)
      sorted.heartbeats[k]->beat = std::move((*beats)[k]);
  }
  for (Item* i : sorted.claims) {
    auto claimed = store_.ClaimReadyTasksTx(ctx, tx, i->tenant, i->limit, now, i->leases);
    if (!claimed.ok()) return WriteError{claimed.error(), WriteStage::kApply};
    i->claimed = std::move(claimed).value();
  }
  return std::nullopt;
}

std::optional<WriteError> WriteBatcher::applySteps(Sorted& sorted,
                                                   std::vector<std::string>& unblocked,
                                                   bool& committed) {
  committed = false;
  const int64_t now = store::nowUnix();
  // The same statements as applyTx, in the same order, sent as one pipeline:
  // one round trip and one commit for the whole batch.
  std::vector<store::WriteStep> steps;
  std::vector<std::string> notify = sorted.notices;
  for (auto& [tenant, items] : sorted.createsByTenant) {
    steps.push_back(withWorkflows(items, [&](std::vector<store::Store::NewWorkflow>& wfs) {
      return store_.CreateWorkflowsStep(wfs, tenant, now);
    }));
    notify.push_back(tenant);
  }
  std::vector<std::optional<store::Task>> completed;
  if (!sorted.completions.empty()) {
    steps.push_back(
        store_.CompleteTasksStep(sorted.completionList(), now, channel_, &completed, &unblocked));
  }
  std::vector<bool> changed;
  for (store::WriteStep& step : store_.EndAttemptsSteps(sorted.endList(), now, &changed))
    steps.push_back(std::move(step));
  // Whether a hand-back applies is known only once it ran; the
  // notification goes out for each, and a needless one costs another
  // server one empty claim.
  for (Item* i : sorted.ends) {
    if (i->end.handBack) notify.push_back(i->tenant);
  }
  std::vector<std::optional<store::Store::Beat>> beats;
  for (store::WriteStep& step : store_.HeartbeatsSteps(sorted.heartbeatList(), now, &beats))
    steps.push_back(std::move(step));
  for (Item* i : sorted.claims)
    steps.push_back(store_.ClaimStep(i->tenant, i->limit, now, i->leases, &i->claimed));
  const size_t writes = steps.size();
  if (!channel_.empty() && !notify.empty())
    steps.push_back(store_.NotifyStep(channel_, notices(notify)));

  if (auto failed = store_.RunSteps(Context::Background(), steps)) {
    committed = failed->committed;
    WriteStage stage = WriteStage::kApply;
    if (failed->noConnection) {
      stage = WriteStage::kBegin;
    } else if (!failed->step || *failed->step >= writes) {
      stage = WriteStage::kCommit;  // the commit, or the notification that rides it
    }
    return WriteError{failed->err, stage};
  }
  for (size_t k = 0; k < sorted.completions.size(); ++k)
    sorted.completions[k]->completed = std::move(completed[k]);
  for (size_t k = 0; k < sorted.ends.size(); ++k)
    sorted.ends[k]->changed = changed[k];
  for (size_t k = 0; k < sorted.heartbeats.size(); ++k)
    sorted.heartbeats[k]->beat = std::move(beats[k]);
  return std::nullopt;
}

void WriteBatcher::record(const Sorted& sorted, const std::vector<std::string>& unblocked,
                          Committed& out) {
  std::set<std::string> ready(unblocked.begin(), unblocked.end());
  for (const auto& [tenant, items] : sorted.createsByTenant)
    ready.insert(tenant);
  for (const Item* i : sorted.completions) {
    if (i->completed) out.settleWorkflows.push_back(i->completed->workflow_id);
  }
  for (const Item* i : sorted.ends) {
    if (!i->changed || i->end.late) continue;
    if (i->end.handBack) {
      ready.insert(i->tenant);
    } else if (i->end.status == constants::kFailed) {
      out.settleWorkflows.push_back(i->workflowID);
    } else {
      out.retries.push_back({i->tenant, i->end.scheduledAt});
    }
  }
  // A claim in the batch ran after its writes and saw what they made ready;
  // waking its tenant again would only start a claim that finds nothing.
  // Should it have taken all it asked for, it runs once more by itself.
  for (const Item* i : sorted.claims)
    ready.erase(i->tenant);
  out.readyTenants.assign(ready.begin(), ready.end());
}

void WriteBatcher::addClaims(std::vector<std::string> tenants,
                             std::vector<std::shared_ptr<Item>>& batch) {
  if (claims_.ride) {
    // A tenant asked for already has its claim in this batch, after the
    // creates; any other is asked once, however many creates it has.
    const auto asked = static_cast<std::ptrdiff_t>(tenants.size());
    for (const auto& item : batch) {
      if (item->kind == Item::kCreate &&
          std::find(tenants.begin(), tenants.end(), item->tenant) == tenants.end()) {
        tenants.push_back(item->tenant);
      }
    }
    tenants.erase(std::remove_if(tenants.begin() + asked, tenants.end(),
                                 [this](const std::string& t) { return !claims_.ride(t); }),
                  tenants.end());
  }
  for (const std::string& tenant : tenants) {
    auto item = std::make_shared<Item>();
    const size_t n = claims_.begin(tenant, &item->leases);
    if (n == 0) continue;  // nobody waits any more: the tenant's claim has ended
    item->kind = Item::kClaim;
    item->tenant = tenant;
    item->limit = static_cast<int64_t>(n);
    item->onDone = [this](Item& i) {
      if (i.error) return claims_.end(i.tenant, static_cast<size_t>(i.limit), i.error->err);
      claims_.end(i.tenant, static_cast<size_t>(i.limit), std::move(i.claimed));
    };
    batch.push_back(std::move(item));
  }
}

void WriteBatcher::WantClaim(const std::string& tenant, bool mayRunHere) {
  std::vector<std::string> wanted;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (std::find(wanted_.begin(), wanted_.end(), tenant) == wanted_.end()) {
      wanted_.push_back(tenant);
    }
    // As with a write: nothing waits and a place is free, so the claim runs
    // at once here rather than after a hop to a writer thread.
    if (mayRunHere && pipelined_ && queue_.empty() && busy_ < writers_) {
      ++busy_;
      wanted.swap(wanted_);
    }
  }
  if (wanted.empty()) {
    cv_.notify_one();
    return;
  }
  std::vector<std::shared_ptr<Item>> batch;
  addClaims(std::move(wanted), batch);
  runHere(batch, false);
}

void WriteBatcher::EndAttemptLater(std::string tenant, std::string workflowID,
                                   store::Store::AttemptEnd e,
                                   std::function<void(base::Result<bool>)> done) {
  auto item = endItem(std::move(tenant), std::move(workflowID), std::move(e));
  item->onDone = [done = std::move(done)](Item& i) {
    if (i.error) return done(i.error->err);
    done(i.changed);
  };
  if (!enqueue({item})) {
    // Closed: answered here, as a waiting caller would be.
    item->error = closedError();
    item->Finish();
  }
}

void WriteBatcher::failAll(std::vector<std::shared_ptr<Item>>& batch, const WriteError& e) {
  for (auto& item : batch) {
    item->error = e;
    item->Finish();
  }
}

void WriteBatcher::finish(std::vector<std::shared_ptr<Item>>& batch, const Committed& committed) {
  for (auto& item : batch)
    item->Finish();
  if (afterCommit_) afterCommit_(committed);
}

void WriteBatcher::runBatch(std::vector<std::shared_ptr<Item>>& batch) {
  // One bad item must not fail the rest: each goes alone.
  auto retryAlone = [&] {
    for (auto& item : batch) {
      item->completed.reset();
      item->claimed.clear();
      item->beat.reset();
      item->changed = false;
      std::vector<std::shared_ptr<Item>> one{item};
      runBatch(one);
    }
  };
  Sorted sorted(batch);
  std::vector<std::string> unblocked;
  if (pipelined_) {
    bool committed = false;
    if (std::optional<WriteError> failed = applySteps(sorted, unblocked, committed)) {
      // A failed commit fails every item; only a failed statement is
      // worth running the items again one by one.
      if (batch.size() == 1 || committed || failed->stage != WriteStage::kApply) {
        return failAll(batch, *failed);
      }
      return retryAlone();
    }
  } else {
    // SQLite: no other server shares the database, so nobody is told.
    auto tx = store_.BeginWrite(Context::Background());
    if (!tx.ok()) return failAll(batch, WriteError{tx.error(), WriteStage::kBegin});
    if (std::optional<WriteError> failed = applyTx(**tx, sorted, unblocked)) {
      (void)(*tx)->Rollback();
      tx->reset();
      if (batch.size() == 1) return failAll(batch, *failed);
      return retryAlone();
    }
    store::DurableWait durable;
    if (Error err = (*tx)->CommitLeavingSync(&durable)) {
      return failAll(batch, WriteError{err, WriteStage::kCommit});
    }
    tx->reset();
    if (durable) {
      Unsynced u{std::move(batch), {}, std::move(durable)};
      record(sorted, unblocked, u.committed);
      bool handOver = false;
      {
        std::lock_guard lock(mu_);
        // With nothing for the writer to do next, it syncs itself: a hop to
        // the syncer would only add to a lone request's wait.
        handOver = !queue_.empty() || !wanted_.empty() || !unsynced_.empty();
        if (handOver) {
          unsynced_.push_back(std::move(u));
          ++syncing_;
        }
      }
      if (handOver) {
        syncCv_.notify_one();
        return;
      }
      if (Error err = u.durable()) return failAll(u.batch, WriteError{err, WriteStage::kCommit});
      return finish(u.batch, u.committed);
    }
  }
  Committed committed;
  record(sorted, unblocked, committed);
  finish(batch, committed);
}

std::optional<WriteError> WriteBatcher::Create(std::string tenant, store::Store::NewWorkflow& wf) {
  auto item = std::make_shared<Item>();
  item->kind = Item::kCreate;
  item->tenant = std::move(tenant);
  item->workflow = &wf;
  submit(item);
  return item->error;
}

Result<std::optional<store::Task>> WriteBatcher::Complete(store::Store::Completion c) {
  auto item = std::make_shared<Item>();
  item->kind = Item::kComplete;
  item->tenant = c.tenantID;
  item->completion = std::move(c);
  submit(item);
  if (item->error) return item->error->err;
  return std::move(item->completed);
}

Result<bool> WriteBatcher::EndAttempt(std::string tenant, std::string workflowID,
                                      store::Store::AttemptEnd e) {
  auto item = endItem(std::move(tenant), std::move(workflowID), std::move(e));
  submit(item);
  if (item->error) return item->error->err;
  return item->changed;
}

std::vector<Result<bool>> WriteBatcher::EndAttempts(std::vector<End> ends) {
  std::vector<std::shared_ptr<Item>> items;
  items.reserve(ends.size());
  for (End& e : ends)
    items.push_back(endItem(std::move(e.tenant), std::move(e.workflowID), std::move(e.end)));
  submitAll(items);
  std::vector<Result<bool>> changed;
  changed.reserve(items.size());
  for (const auto& item : items) {
    if (item->error) {
      changed.emplace_back(item->error->err);
    } else {
      changed.emplace_back(item->changed);
    }
  }
  return changed;
}

Result<std::optional<store::Store::Beat>> WriteBatcher::Heartbeat(store::Store::Heartbeat h) {
  auto item = std::make_shared<Item>();
  item->kind = Item::kHeartbeat;
  item->tenant = h.tenantID;
  item->heartbeat = std::move(h);
  submit(item);
  if (item->error) return item->error->err;
  return std::move(item->beat);
}

void WriteBatcher::Notify(std::string tenant) {
  if (channel_.empty()) return;
  auto item = std::make_shared<Item>();
  item->kind = Item::kNotify;
  item->tenant = std::move(tenant);
  submit(item);
}

}  // namespace ravlin::engine
