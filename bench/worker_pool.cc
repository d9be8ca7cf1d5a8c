/*
 * Generates load in two ways: a pool of threads that poll for tasks and complete them until told
 * to stop, and a batch of threads that create workflows and are joined before the result is
 * returned. Each thread has its own client; the totals are atomic, and the first error text is
 * guarded by a mutex.
 */
#include "worker_pool.h"

namespace ravlin::bench {

using namespace std::chrono_literals;

WorkerPool::WorkerPool(const Endpoint& ep, int workers, OnDone onDone, int pollTimeoutSec)
    : onDone_(std::move(onDone)), pollTimeoutSec_(pollTimeoutSec) {
  for (int i = 0; i < workers; ++i) {
    clients_.push_back(std::make_unique<ApiClient>(ep));
  }
  // Threads start only once clients_ is full; each holds a raw pointer to its client, so the
  // clients must outlive the threads.
  for (auto& c : clients_)
    threads_.emplace_back([this, client = c.get()] { run(client); });
}

WorkerPool::~WorkerPool() {
  Stop();
}

// Must not be called on a worker thread, for example from onDone, as that thread would join
// itself.
void WorkerPool::Stop() {
  // Set before the aborts, so that fail ignores the errors they cause and the loops end.
  stop_ = true;
  for (auto& c : clients_)
    c->conn().Abort();
  for (auto& t : threads_) {
    // Lets the destructor call Stop again after an explicit one.
    if (t.joinable()) t.join();
  }
}

std::string WorkerPool::firstError() const {
  std::lock_guard lock(mu_);
  return firstError_;
}

void WorkerPool::run(ApiClient* client) {
  auto fail = [this](const base::Error& err) {
    if (stop_) return;  // an aborted exchange is not a failure
    errors_++;
    std::lock_guard lock(mu_);
    if (firstError_.empty()) firstError_ = err.message();
  };
  while (!stop_) {
    auto polled = client->Poll(pollTimeoutSec_);
    if (!polled.ok()) {
      fail(polled.error());
      std::this_thread::sleep_for(10ms);  // no hot loop against a failing server
      continue;
    }
    if (!polled->has_value()) continue;
    const PolledTask& task = **polled;
    if (base::Error err = client->Complete(task.id, "{\"ok\":true}")) {
      fail(err);
      continue;
    }
    completed_++;
    if (onDone_) onDone_(task, Clock::now());
  }
}

CreateResult CreateMany(
    const Endpoint& ep, int threads, long count, const std::function<std::string(long)>& body,
    const std::function<void(long, const std::string&, Clock::time_point)>& onCreated,
    Clock::time_point deadline) {
  std::atomic<long> next{0};
  std::atomic<uint64_t> created{0}, errors{0};
  std::mutex mu;
  std::string firstError;
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      ApiClient client(ep);
      // Each index goes to one thread and is not retried after an error. With count 3 and two
      // threads, 0, 1 and 2 are used, and drawing 3 and 4 ends the loops.
      for (long i = next++; i < count && Clock::now() < deadline; i = next++) {
        auto id = client.CreateWorkflow(body(i));
        if (!id.ok()) {
          errors++;
          std::lock_guard lock(mu);
          if (firstError.empty()) firstError = id.error().message();
          continue;
        }
        created++;
        // Runs outside the mutex and possibly on several threads at once, so the callback must do
        // its own locking.
        if (onCreated) onCreated(i, *id, Clock::now());
      }
    });
  }
  for (auto& t : pool)
    t.join();
  CreateResult r;
  r.created = created;
  r.errors = errors;
  r.firstError = firstError;
  r.seconds = SecondsBetween(start, Clock::now());
  return r;
}

}  // namespace ravlin::bench
