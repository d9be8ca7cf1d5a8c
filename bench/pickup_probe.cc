#include "pickup_probe.h"

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "waiting.h"
#include "workflow_bodies.h"

namespace ravlin::bench {

using namespace std::chrono_literals;

namespace {
// How long the worker may take, after the last create, to be handed what is left.
constexpr auto kStragglers = 10s;
}  // namespace

PickupSamples MeasurePickup(const Endpoint& ep, long samples, Clock::time_point deadline,
                            const std::function<void()>& onStart) {
  std::mutex mu;
  std::vector<Clock::time_point> createdAt(static_cast<size_t>(samples));
  std::vector<Clock::time_point> pickedAt(static_cast<size_t>(samples));
  std::vector<bool> seen(static_cast<size_t>(samples));
  std::vector<bool> created(static_cast<size_t>(samples));
  std::atomic<long> picked{0};
  std::atomic<long> workerErrors{0};
  std::atomic<long> foreign{0};
  std::atomic<bool> stop{false};

  ApiClient worker(ep);
  std::thread workerThread([&] {
    while (!stop && picked < samples && Clock::now() < deadline) {
      auto polled = worker.Poll(30);
      auto now = Clock::now();
      if (!polled.ok()) {
        if (!stop) workerErrors++;
        std::this_thread::sleep_for(10ms);
        continue;
      }
      if (!polled->has_value()) continue;
      long i = InputNumber((*polled)->input, "sample");
      if (i < 0 || i >= samples) {
        // Not ours to finish: whoever made it decides what becomes of it.
        foreign++;
        continue;
      }
      {
        std::lock_guard lock(mu);
        pickedAt[size_t(i)] = now;
        seen[size_t(i)] = true;
      }
      // Counted once completed, so that stopping never cuts a completion off
      // and leaves a sample's workflow running behind the next measurement.
      if (worker.Complete((*polled)->id, "{\"ok\":true}") && !stop) workerErrors++;
      picked++;
    }
  });

  // Let the worker's first poll reach the server and start waiting.
  std::this_thread::sleep_for(200ms);
  if (onStart) onStart();
  ApiClient producer(ep);
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> gapMs(0, 50);
  PickupSamples out;
  for (long i = 0; i < samples && Clock::now() < deadline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs(rng)));
    auto id = producer.CreateWorkflow(OneTaskWorkflow("sample", i));
    auto now = Clock::now();
    if (!id.ok()) {
      out.error = id.error().message();
      break;
    }
    std::lock_guard lock(mu);
    createdAt[size_t(i)] = now;
    created[size_t(i)] = true;
  }
  bool all = out.error.empty() &&
             WaitUntil(Clock::now() + kStragglers, 5ms, [&] { return picked >= samples; });
  auto waitEnd = Clock::now();
  stop = true;
  worker.conn().Abort();
  workerThread.join();

  out.workerErrors = workerErrors;
  out.foreign = foreign;
  if (out.error.empty() && !all) {
    out.shortfall = Fmt("only %ld of %ld tasks picked up within %.0f s of the last create",
                        picked.load(), samples, std::chrono::duration<double>(kStragglers).count());
  }
  std::lock_guard lock(mu);
  for (long i = 0; i < samples; ++i) {
    if (seen[size_t(i)]) {
      out.ms.push_back(
          std::max(0.0, SecondsBetween(createdAt[size_t(i)], pickedAt[size_t(i)]) * 1000));
    } else if (created[size_t(i)]) {
      out.unpickedAgesMs.push_back(SecondsBetween(createdAt[size_t(i)], waitEnd) * 1000);
    }
  }
  return out;
}

}  // namespace ravlin::bench
