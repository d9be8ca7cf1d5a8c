#include "scenario.h"

namespace ravlin::bench {

const std::vector<Scenario>& AllScenarios() {
  static const std::vector<Scenario> kAll = {
      {"bulk", "one-task workflows created first, then drained by the workers", RunBulk},
      {"steady", "producers create while the workers drain", RunSteady},
      {"dag", "ten-task fan-out workflows, created while the workers drain", RunDag},
      {"pickup", "one waiting worker, tasks created 0-50 ms apart", RunPickup},
      {"idle", "waiting polls with nothing to do", RunIdle},
      {"scheduler", "running workflows whose tasks are all completed", RunScheduler},
  };
  return kAll;
}

Row FailedRow(const std::string& scenario, DbKind db, const std::string& why) {
  Row r;
  r.scenario = scenario;
  r.database = DbName(db);
  r.figures = "FAILED: " + why;
  return r;
}

}  // namespace ravlin::bench
