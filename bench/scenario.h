#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "options.h"
#include "session.h"

namespace ravlin::bench {

// One line of the results table.
struct Row {
  std::string scenario;
  std::string database;
  std::string figures;
  std::optional<double> cpuSeconds;          // server CPU over the measured window
  std::optional<double> peakRssMiB;          // server VmHWM at the end
  std::optional<double> machineBusyPercent;  // all cores, any process, same window
  std::string goal;                          // the goal and whether it was met, or empty
};

// What a scenario gets: the options, the database kind and a way to start
// a fresh server. It returns its rows; a failure becomes a row saying so.
struct ScenarioEnv {
  const Options& opt;
  DbKind db;
  std::function<base::Result<std::unique_ptr<Session>>(const std::string& tag)> open;
  // Called with each row as soon as it is known.
  std::function<void(const Row&)> emit;
};

using ScenarioFn = void (*)(const ScenarioEnv&);

struct Scenario {
  const char* name;
  const char* what;
  ScenarioFn run;
};

void RunBulk(const ScenarioEnv& env);
void RunSteady(const ScenarioEnv& env);
void RunDag(const ScenarioEnv& env);
void RunPickup(const ScenarioEnv& env);
void RunIdle(const ScenarioEnv& env);
void RunScheduler(const ScenarioEnv& env);
void RunStore(const ScenarioEnv& env);
void RunTwoServers(const ScenarioEnv& env);
void RunWide(const ScenarioEnv& env);
void RunCreate(const ScenarioEnv& env);

// Every scenario, in the order they run.
const std::vector<Scenario>& AllScenarios();

// A row that reports a failure of the scenario.
Row FailedRow(const std::string& scenario, DbKind db, const std::string& why);

}  // namespace ravlin::bench
