#pragma once

#include <functional>
#include <string>
#include <vector>

#include "api_client.h"
#include "figures.h"

namespace ravlin::bench {

// What one pickup measurement saw.
struct PickupSamples {
  std::vector<double> ms;  // create reply -> poll reply, one per sample handed out
  // Create reply -> the end of the wait, one per sample created but not handed out.
  std::vector<double> unpickedAgesMs;
  long workerErrors = 0;
  long foreign = 0;       // tasks handed out that were no sample (left running)
  std::string error;      // why the samples could not all be created; empty when they were
  std::string shortfall;  // which samples were not handed out in time; empty when none
};

// One worker waits in a long poll; one producer creates a one-task workflow
// whose input is {"sample":i}, then sleeps a random 0-50 ms (the same
// sequence on every call), and so on. A sample is the time from the
// producer's reading of the create reply to the worker's reading of the poll
// reply that hands that task out (a poll reply read first counts as 0).
// `onStart` runs once the worker's first poll is waiting, just before the
// first create.
PickupSamples MeasurePickup(const Endpoint& ep, long samples, Clock::time_point deadline,
                            const std::function<void()>& onStart);

}  // namespace ravlin::bench
