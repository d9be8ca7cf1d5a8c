// ravlin-bench: a load generator for the ravlin server. See --help.
#include <cstdio>
#include <filesystem>

#include <sys/resource.h>

#include "options.h"
#include "report.h"
#include "scenario.h"

namespace ravlin::bench {
namespace {

// The idle scenario holds a thousand sockets, and the server (our child)
// inherits the limit for its side of them.
void raiseFileLimit() {
  // Raising the soft limit up to the hard one needs no privilege. A failure is ignored and the old
  // limit stays.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

bool wanted(const Options& opt, const std::string& name) {
  if (opt.scenarios.empty()) return true;
  for (const auto& s : opt.scenarios) {
    if (s == name) return true;
  }
  return false;
}

// Runs each selected scenario once per database, giving it one callback that opens sessions and
// one that records rows. Returns 2 for rejected arguments and for --help, 1 if a row failed,
// otherwise 0.
int run(int argc, char** argv) {
  auto parsed = ParseOptions(argc, argv);
  if (!parsed.ok()) {
    std::printf("%s", parsed.error().message().c_str());
    return 2;
  }
  const Options& opt = *parsed;
  // Names are checked up front, so a typo ends the program before any scenario starts.
  for (const auto& s : opt.scenarios) {
    bool known = false;
    for (const auto& sc : AllScenarios())
      known = known || s == sc.name;
    if (!known) {
      std::printf("unknown scenario %s\n", s.c_str());
      return 2;
    }
  }
  raiseFileLimit();

  Report report(opt);
  bool failed = false;
  std::printf("%s", report.Render().c_str());
  std::fflush(stdout);
  // Counts sessions across all scenarios and databases, so repeated tags still differ: "bulk_1",
  // then "bulk_2".
  int seq = 0;
  // Scenarios run in the order of AllScenarios, not in the order given on the command line.
  for (const auto& sc : AllScenarios()) {
    if (!wanted(opt, sc.name)) continue;
    for (DbKind db : opt.dbs) {
      ScenarioEnv env{opt, db,
                      [&](const std::string& tag) {
                        return Session::Open(opt, db, tag + "_" + std::to_string(++seq));
                      },
                      [&](const Row& row) {
                        // Once set, the flag stays set, so a later good row cannot hide a failure.
                        failed = failed || row.figures.rfind("FAILED", 0) == 0;
                        report.Add(row);
                        std::printf("%s", Report::Line(row).c_str());
                        std::fflush(stdout);
                        // Saved after each row, not once at the end. A save error is printed but
                        // leaves the exit code alone.
                        std::string err = report.Save();
                        if (!err.empty()) std::printf("ravlin-bench: %s\n", err.c_str());
                      }};
      sc.run(env);
    }
  }
  if (!opt.out.empty()) std::printf("ravlin-bench: table written to %s\n", opt.out.c_str());
  if (failed) {
    std::printf("ravlin-bench: server logs kept in %s\n", opt.dataDir.c_str());
  } else if (opt.removeDataDir) {
    // Reached only for a folder ParseOptions made itself. With an error_code, a failed removal
    // does not throw.
    std::error_code ec;
    std::filesystem::remove_all(opt.dataDir, ec);
  }
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace ravlin::bench

int main(int argc, char** argv) {
  return ravlin::bench::run(argc, argv);
}
