#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_client.h"
#include "figures.h"

namespace ravlin::bench {

// Worker threads, each with its own keep-alive connection, running
// poll -> complete until stopped. Thread-safe counters; `onDone` runs on the
// worker's thread after each accepted completion.
class WorkerPool {
 public:
  using OnDone = std::function<void(const PolledTask&, Clock::time_point)>;

  WorkerPool(const Endpoint& ep, int workers, OnDone onDone = nullptr, int pollTimeoutSec = 2);
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Ends every poll in progress (by closing its socket) and joins the threads.
  void Stop();

  uint64_t completed() const { return completed_.load(); }
  uint64_t errors() const { return errors_.load(); }
  std::string firstError() const;

 private:
  void run(ApiClient* client);

  OnDone onDone_;
  int pollTimeoutSec_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> completed_{0};
  std::atomic<uint64_t> errors_{0};
  mutable std::mutex mu_;
  std::string firstError_;
  std::vector<std::unique_ptr<ApiClient>> clients_;
  std::vector<std::thread> threads_;
};

// Creates workflows from several threads, each with its own connection.
// Bodies come from `body(i)` for i in [0, count); `onCreated(i, id, t)` runs
// after each 201 reply. Stops early at `deadline`.
struct CreateResult {
  uint64_t created = 0;
  uint64_t errors = 0;
  std::string firstError;
  double seconds = 0;
};
CreateResult CreateMany(
    const Endpoint& ep, int threads, long count, const std::function<std::string(long)>& body,
    const std::function<void(long, const std::string&, Clock::time_point)>& onCreated,
    Clock::time_point deadline);

}  // namespace ravlin::bench
