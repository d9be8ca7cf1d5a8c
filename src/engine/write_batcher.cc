#include "engine/write_batcher.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/quiet_thread.h"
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
// PostgreSQL refuses payloads of 8000 bytes or more.
constexpr size_t kMaxNoticeTenant = 7000;

WriteError closedError() {
  return WriteError{Error("store is closed", base::ErrorKind::kClosed), WriteStage::kBegin};
}
}  // namespace

std::string noticePayload(std::string_view tenant) {
  if (tenant.size() > kMaxNoticeTenant) return "*";
  return "t:" + std::string(tenant);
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
};

WriteBatcher::WriteBatcher(store::Store& s, int writers, std::string notifyChannel,
                           AfterCommit afterCommit, ClaimHooks claims)
    : store_(s),
      channel_(std::move(notifyChannel)),
      afterCommit_(std::move(afterCommit)),
      claims_(std::move(claims)),
      writers_(std::max(writers, 1)),
      inlineWrites_(s.singleStatementWrites()) {
  for (int i = 0; i < writers_; ++i)
    threads_.push_back(base::QuietThread([this] { run(); }));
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

void WriteBatcher::runHere(std::vector<std::shared_ptr<Item>>& batch) {
  if (!batch.empty()) runBatch(batch);
  {
    std::lock_guard lock(mu_);
    --busy_;
  }
  cv_.notify_one();
}

bool WriteBatcher::enqueue(const std::vector<std::shared_ptr<Item>>& items) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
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
    if (stopping_) {
      item->error = closedError();
      return;
    }
    // Nothing waits and a writer's place is free: the caller writes at once
    // on its own thread, with no hand-over. Under load the places fill, and
    // what comes meanwhile queues up into batches.
    if (inlineWrites_ && queue_.empty() && busy_ < writers_) {
      ++busy_;
      inline_ = true;
    } else {
      queue_.push_back(item);
    }
  }
  if (inline_) {
    std::vector<std::shared_ptr<Item>> one{item};
    return runHere(one);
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
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] {
        return (stopping_ && queue_.empty()) ||
               ((!queue_.empty() || !wanted_.empty()) && busy_ < writers_);
      });
      // Stopping: the polls have been released, so claims are dropped.
      if (queue_.empty() && (stopping_ || wanted_.empty())) return;
      while (!queue_.empty() && batch.size() < kMaxBatch) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      if (!stopping_) wanted.swap(wanted_);
      ++busy_;
    }
    addClaims(wanted, batch);
    runHere(batch);
  }
}

std::optional<WriteError> WriteBatcher::apply(store::Querier& tx,
                                              std::vector<std::shared_ptr<Item>>& batch,
                                              Committed& out, std::vector<std::string>& notify) {
  const Context ctx = Context::Background();
  const int64_t now = store::nowUnix();
  std::set<std::string> ready;

  // Creates first and claims last, so a claim in the same batch already sees
  // the tasks that creates and completions made ready.
  std::unordered_map<std::string, std::vector<Item*>> createsByTenant;
  std::vector<Item*> completions, ends, claims, heartbeats;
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
        notify.push_back(item->tenant);
        break;
      case Item::kHeartbeat:
        heartbeats.push_back(item.get());
        break;
    }
  }

  for (auto& [tenant, items] : createsByTenant) {
    std::vector<store::Store::NewWorkflow> wfs;
    wfs.reserve(items.size());
    for (Item* i : items)
      wfs.push_back(std::move(*i->workflow));
    Error err = store_.CreateWorkflowsTx(ctx, tx, wfs, tenant, now);
    for (size_t k = 0; k < items.size(); ++k)
      *items[k]->workflow = std::move(wfs[k]);
    if (err) return WriteError{err, WriteStage::kApply};
    ready.insert(tenant);
  }

  if (!completions.empty()) {
    std::vector<store::Store::Completion> list;
    list.reserve(completions.size());
    for (Item* i : completions)
      list.push_back(i->completion);
    std::vector<std::string> unblocked;
    auto done = store_.CompleteTasksTx(ctx, tx, list, now, &unblocked);
    if (!done.ok()) return WriteError{done.error(), WriteStage::kApply};
    for (size_t k = 0; k < completions.size(); ++k) {
      completions[k]->completed = std::move((*done)[k]);
      if (completions[k]->completed) {
        out.settleWorkflows.push_back(completions[k]->completed->workflow_id);
      }
    }
    ready.insert(unblocked.begin(), unblocked.end());
  }

  if (!ends.empty()) {
    std::vector<store::Store::AttemptEnd> list;
    list.reserve(ends.size());
    for (Item* i : ends)
      list.push_back(i->end);
    auto changed = store_.EndAttemptsTx(ctx, tx, list, now);
    if (!changed.ok()) return WriteError{changed.error(), WriteStage::kApply};
    for (size_t k = 0; k < ends.size(); ++k) {
      Item* i = ends[k];
      i->changed = (*changed)[k];
      if (!i->changed || i->end.late) continue;
      if (i->end.handBack) {
        ready.insert(i->tenant);
      } else if (i->end.status == constants::kFailed) {
        out.settleWorkflows.push_back(i->workflowID);
      } else {
        out.retries.push_back({i->tenant, i->end.scheduledAt});
      }
    }
  }

  // Before the claims: a heartbeat that revives an expired attempt keeps
  // its task from being claimed in the same batch.
  if (!heartbeats.empty()) {
    std::vector<store::Store::Heartbeat> list;
    list.reserve(heartbeats.size());
    for (Item* i : heartbeats)
      list.push_back(i->heartbeat);
    auto beats = store_.HeartbeatsTx(ctx, tx, list, now);
    if (!beats.ok()) return WriteError{beats.error(), WriteStage::kApply};
    for (size_t k = 0; k < heartbeats.size(); ++k)
      heartbeats[k]->beat = std::move((*beats)[k]);
  }

  for (Item* i : claims) {
    auto claimed = store_.ClaimReadyTasksTx(ctx, tx, i->tenant, i->limit, now, i->leases);
    if (!claimed.ok()) return WriteError{claimed.error(), WriteStage::kApply};
    i->claimed = std::move(claimed).value();
  }

  out.readyTenants.assign(ready.begin(), ready.end());
  notify.insert(notify.end(), ready.begin(), ready.end());
  return std::nullopt;
}

void WriteBatcher::addClaims(const std::vector<std::string>& tenants,
                             std::vector<std::shared_ptr<Item>>& batch) {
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
    if (mayRunHere && inlineWrites_ && queue_.empty() && busy_ < writers_) {
      ++busy_;
      wanted.swap(wanted_);
    }
  }
  if (wanted.empty()) {
    cv_.notify_one();
    return;
  }
  std::vector<std::shared_ptr<Item>> batch;
  addClaims(wanted, batch);
  runHere(batch);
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

void WriteBatcher::runBatch(std::vector<std::shared_ptr<Item>>& batch) {
  auto failAll = [&](const WriteError& e) {
    for (auto& item : batch) {
      item->error = e;
      item->Finish();
    }
  };
  // A batch of one write that is one statement commits on its own: a lone
  // request on a quiet server pays no BEGIN and COMMIT round trips. The
  // notification then follows the commit; it is only a hint, and the
  // re-check covers its loss.
  const Item::Kind kind = batch.front()->kind;
  if (batch.size() == 1 && store_.singleStatementWrites() &&
      (kind == Item::kCreate || kind == Item::kComplete || kind == Item::kClaim ||
       kind == Item::kHeartbeat)) {
    auto w = store_.Writer(Context::Background());
    if (!w.ok()) return failAll(WriteError{w.error(), WriteStage::kBegin});
    Committed committed;
    std::vector<std::string> notify;
    if (std::optional<WriteError> failed = apply(**w, batch, committed, notify)) {
      return failAll(*failed);
    }
    batch.front()->Finish();
    if (!notify.empty() && !channel_.empty()) {
      (void)store_.NotifyTx(Context::Background(), **w, channel_, notices(notify));
    }
    if (afterCommit_) afterCommit_(committed);
    return;
  }
  auto tx = store_.BeginWrite(Context::Background());
  if (!tx.ok()) return failAll(WriteError{tx.error(), WriteStage::kBegin});
  Committed committed;
  std::vector<std::string> notify;
  std::optional<WriteError> failed = apply(**tx, batch, committed, notify);
  if (failed) {
    (void)(*tx)->Rollback();
    tx->reset();
    if (batch.size() == 1) return failAll(*failed);
    // One bad item must not fail the rest: each goes alone.
    for (auto& item : batch) {
      item->completed.reset();
      item->claimed.clear();
      item->beat.reset();
      item->changed = false;
      std::vector<std::shared_ptr<Item>> one{item};
      runBatch(one);
    }
    return;
  }
  // The notification rides with the COMMIT: listeners hear of the batch
  // only if it committed.
  if (channel_.empty()) notify.clear();
  if (Error err = store_.CommitNotifying(**tx, channel_, notices(notify))) {
    return failAll(WriteError{err, WriteStage::kCommit});
  }
  tx->reset();
  for (auto& item : batch)
    item->Finish();
  if (afterCommit_) afterCommit_(committed);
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
