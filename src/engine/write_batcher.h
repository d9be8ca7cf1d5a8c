#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "store/conn.h"
#include "store/store.h"

namespace ravlin::engine {

// The notification payload that wakes a tenant's polls on other servers:
// "t:" and the tenant, or "*" (every tenant) for a tenant too long for a
// notification.
std::string noticePayload(std::string_view tenant);

// Where a write failed: the caller logs each stage in its own words.
enum class WriteStage { kBegin, kApply, kCommit };

struct WriteError {
  base::Error err;
  WriteStage stage = WriteStage::kApply;
};

// What committed writes may have changed, for the engine's wake-ups.
struct Committed {
  std::vector<std::string> readyTenants;     // tenants that may have new ready tasks
  std::vector<std::string> settleWorkflows;  // workflows that may now settle
  struct Retry {
    std::string tenant;
    int64_t at = 0;
  };
  std::vector<Retry> retries;  // tasks set back until a later time
};

// Group commit. Requests queue their writes and wait; a writer thread takes
// everything queued into one transaction, commits, and only then answers
// every request in it. While one batch commits the next one fills, so batches
// grow with load and a lone request waits for no timer. On SQLite the writer
// leaves each commit's log sync to a second thread, which answers the batch
// once it is durable: the writer runs the next batch while the disk syncs
// the last, and one sync covers every batch committed meanwhile. One item that fails
// (a constraint, bad text) does not fail the others: the batch is rolled back
// and its items retried one transaction each. A failed commit fails every
// item in the batch, and nothing of it is written.
class WriteBatcher {
 public:
  using AfterCommit = std::function<void(const Committed&)>;

  // Claims for waiting polls ride the batches: a tenant asked for with
  // WantClaim is claimed for in the next batch to start, for as many tasks
  // as `begin` says at that moment, so a claim is never a batch late and
  // counts every poll that arrived while the one before it committed.
  struct ClaimHooks {
    // As the batch starts: how many tasks to claim for the tenant, with each
    // one's lease in `leases` (empty: none leased). 0 claims nothing.
    std::function<size_t(const std::string& tenant, std::vector<int64_t>* leases)> begin;
    // Once the batch has committed (or failed): what the claim took. Runs on
    // the writer thread; it must not wait for a write.
    std::function<void(const std::string& tenant, size_t asked,
                       base::Result<std::vector<store::Task>> claimed)>
        end;
    // As a batch with creates starts: true when the tenant's claim is to
    // ride it (the tenant has waiting polls and no claim under way). The
    // claim then runs after the creates in the same transaction, so a
    // waiting poll is handed a new task with the create's commit rather
    // than by a second transaction after it. Unset: claims ride no creates.
    std::function<bool(const std::string& tenant)> ride;
  };

  // `writers` threads run batches side by side (SQLite: 1, its one writable
  // connection), but only one batch with writes at a time: writes that
  // arrive meanwhile wait to form the next batch, since on PostgreSQL two
  // small batches cost the database more than one twice their size. A batch
  // of claims alone may run beside it, so that a waiting poll's claim never
  // queues behind a batch of writes. `notifyChannel`: PostgreSQL channel
  // told, inside each batch, which tenants may have ready tasks.
  // `afterCommit` runs on the writer thread once a batch is durable and its
  // callers are answered.
  WriteBatcher(store::Store& s, int writers, std::string notifyChannel, AfterCommit afterCommit,
               ClaimHooks claims = {});
  ~WriteBatcher();  // Stop()
  WriteBatcher(const WriteBatcher&) = delete;
  WriteBatcher& operator=(const WriteBatcher&) = delete;

  // Refuses new work (kClosed), finishes what is queued or under way, with
  // the hand-backs of claims that commit meanwhile, and joins.
  void Stop();

  // Each call blocks until its batch has committed (or failed).
  std::optional<WriteError> Create(std::string tenant, store::Store::NewWorkflow& wf);
  base::Result<std::optional<store::Task>> Complete(store::Store::Completion c);
  // The tenant and workflow let the wake-ups follow the attempt's end: a
  // retry wakes the tenant at its scheduled time, a final failure may settle
  // the workflow, a hand-back wakes the tenant at once. False when the task
  // was no longer running that attempt.
  base::Result<bool> EndAttempt(std::string tenant, std::string workflowID,
                                store::Store::AttemptEnd e);
  // Many ends queued at once, so that they share a batch; one result each.
  struct End {
    std::string tenant;
    std::string workflowID;
    store::Store::AttemptEnd end;
  };
  std::vector<base::Result<bool>> EndAttempts(std::vector<End> ends);
  base::Result<std::optional<store::Store::Beat>> Heartbeat(store::Store::Heartbeat h);
  // Only tells other servers (PostgreSQL) that the tenant may have ready work.
  void Notify(std::string tenant);

  // Claims for the tenant in the next batch (see ClaimHooks). With
  // `mayRunHere`, nothing queued and a writer's place free, the caller runs
  // that batch on its own thread instead of handing it to a writer.
  void WantClaim(const std::string& tenant, bool mayRunHere);
  // Queues the end of an attempt without waiting for it; `done` runs on the
  // writer thread once its batch has committed or failed.
  void EndAttemptLater(std::string tenant, std::string workflowID, store::Store::AttemptEnd e,
                       std::function<void(base::Result<bool>)> done);

 private:
  struct Item;
  void run();
  void runBatch(std::vector<std::shared_ptr<Item>>& batch);
  // Answers a committed batch's items, then runs afterCommit.
  void finish(std::vector<std::shared_ptr<Item>>& batch, const Committed& committed);
  static void failAll(std::vector<std::shared_ptr<Item>>& batch, const WriteError& e);
  // The syncer thread: answers committed batches once they are durable.
  void syncLoop();
  struct Sorted;  // a batch's items by kind
  // Runs the batch's writes inside `tx`, leaving each item's result in it
  // and the tenants whose tasks a completion unblocked in `unblocked`.
  std::optional<WriteError> applyTx(store::Querier& tx, Sorted& sorted,
                                    std::vector<std::string>& unblocked);
  // The same as one pipeline that commits (PostgreSQL), with the batch's
  // notification inside. `committed` tells a failure that came after the
  // commit, when the items must not run again.
  std::optional<WriteError> applySteps(Sorted& sorted, std::vector<std::string>& unblocked,
                                       bool& committed);
  // Runs `write` over the workflows of one tenant's creates, moved out of
  // their items and back, since the store stamps them.
  template <typename Write>
  static auto withWorkflows(const std::vector<Item*>& items, Write write);
  // What the committed batch may have changed.
  static void record(const Sorted& sorted, const std::vector<std::string>& unblocked,
                     Committed& out);
  static std::shared_ptr<Item> endItem(std::string tenant, std::string workflowID,
                                       store::Store::AttemptEnd e);
  void submit(const std::shared_ptr<Item>& item);
  void submitAll(const std::vector<std::shared_ptr<Item>>& items);
  // Whether an item may still be queued: anything until Stop, and after it
  // a hand-back while a writer remains to write it. Needs mu_.
  bool accepts(const Item& item) const;
  // Queues items for a writer; false, queuing nothing, when one of them is
  // no longer accepted.
  bool enqueue(const std::vector<std::shared_ptr<Item>>& items);
  // Runs a batch on this thread in the writer's place it holds, then frees
  // the place, and the right to write when `writes` says it held that.
  void runHere(std::vector<std::shared_ptr<Item>>& batch, bool writes);
  // Claim items for the tenants asked for, as a batch starts, and for the
  // tenants of its creates whose claim may ride it (ClaimHooks::ride).
  void addClaims(std::vector<std::string> tenants, std::vector<std::shared_ptr<Item>>& batch);

  store::Store& store_;
  const std::string channel_;
  const AfterCommit afterCommit_;
  const ClaimHooks claims_;
  std::mutex mu_;
  std::condition_variable cv_;
  const int writers_;
  // PostgreSQL: each batch is one pipeline, its own transaction, and a
  // caller may write on its own thread. SQLite keeps every write on its one
  // writer thread, inside a transaction there.
  const bool pipelined_;
  std::deque<std::shared_ptr<Item>> queue_;  // guarded by mu_
  std::vector<std::string> wanted_;          // tenants to claim for; guarded by mu_
  int busy_ = 0;                             // batches running; guarded by mu_
  bool writesBusy_ = false;                  // a batch with writes runs; guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  bool writersGone_ = false;                 // a writer has stopped; guarded by mu_
  size_t syncing_ = 0;  // batches left to the syncer, not yet answered; guarded by mu_
  std::vector<std::thread> threads_;
  // Batches committed but not yet known durable, oldest first.
  struct Unsynced {
    std::vector<std::shared_ptr<Item>> batch;
    Committed committed;
    store::DurableWait durable;
  };
  std::condition_variable syncCv_;
  std::deque<Unsynced> unsynced_;  // guarded by mu_
  bool syncerStopping_ = false;    // guarded by mu_
  std::thread syncer_;             // SQLite only
};

}  // namespace ravlin::engine
