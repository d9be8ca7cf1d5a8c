/*
 * Collects result rows and renders them as a Markdown page. The constructor gathers the run's
 * conditions once, Add appends rows, and Save renders everything held so far and replaces the
 * results file. Line and Render both format through cells, so a row printed alone has the same
 * columns as in the table.
 */
#include "report.h"

#include <ctime>
#include <fstream>

#include <unistd.h>

#include "figures.h"
#include "markdown_table.h"
#include "pg_exec.h"

namespace ravlin::bench {
namespace {

// Column titles, in the order cells returns its values; change both together.
const std::vector<std::string> kHeader = {"scenario",     "database",     "figures",
                                          "server CPU s", "machine busy", "server peak RSS MiB",
                                          "goal"};

// A figure that was not measured shows as "-", which keeps it apart from a measured zero. For
// example, 1.234 CPU seconds become "1.23" and 42.6 percent becomes "43%".
std::vector<std::string> cells(const Row& r) {
  return {r.scenario,
          r.database,
          r.figures,
          r.cpuSeconds ? Fmt("%.2f", *r.cpuSeconds) : "-",
          r.machineBusyPercent ? Fmt("%.0f%%", *r.machineBusyPercent) : "-",
          r.peakRssMiB ? Fmt("%.1f", *r.peakRssMiB) : "-",
          r.goal.empty() ? "-" : r.goal};
}

std::string cpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // The first core's entry speaks for the machine. Adding 2 skips the colon and the blank after
    // it.
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown CPU";
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  // The first field is the average over one minute.
  std::string one;
  in >> one;
  return one.empty() ? "unknown" : one;
}

std::string today() {
  std::time_t t = std::time(nullptr);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", std::localtime(&t));
  return buf;
}

}  // namespace

// Only a reference to the options is kept, so they must outlive the report. Build it before the
// scenarios start, since the load average is read here and is labelled as the one at the start.
Report::Report(const Options& opt) : opt_(opt) {
  conditions_.push_back("Run: " + today() + ", " + (opt.shortRun ? "short" : "full") +
                        " version, " + std::to_string(opt.workers) + " workers.");
  if (!opt.note.empty()) conditions_.push_back(opt.note);
  conditions_.push_back(
      Fmt("Machine: %ld cores (%s), load average %s at the start; the bench, the server and "
          "the database share them.",
          ::sysconf(_SC_NPROCESSORS_ONLN), cpuModel().c_str(), loadAverage().c_str()));
  if (!opt.url.empty()) {
    conditions_.push_back("Server: the one at " + opt.url +
                          " (its process figures are not known to the bench).");
  }
  for (DbKind db : opt.dbs) {
    // With a server given by URL, the bench does not choose the database, so nothing is said about
    // it.
    if (db != DbKind::kPostgres || !opt.url.empty()) continue;
    // These settings decide what a commit costs, so figures are comparable only between runs where
    // they match. A failed query does not stop the run: its error text takes the place of the
    // settings.
    auto v = PgQueryText(opt.pgURL,
                         "SELECT current_setting('server_version') || ', fsync ' || "
                         "current_setting('fsync') || ', synchronous_commit ' || "
                         "current_setting('synchronous_commit')");
    conditions_.push_back("PostgreSQL: " + (v.ok() ? *v : v.error().message()) +
                          "; a fresh database per scenario.");
  }
  for (DbKind db : opt.dbs) {
    if (db == DbKind::kSqlite && opt.url.empty()) {
      conditions_.push_back("SQLite: a fresh file per scenario in " + opt.dataDir + ".");
    }
  }
}

void Report::Add(const Row& row) {
  rows_.push_back(row);
}

std::string Report::Line(const Row& row) {
  return MarkdownTable::RenderRow(cells(row));
}

std::string Report::Render() const {
  std::string out = "# ravlin-bench results\n\n";
  for (const auto& c : conditions_)
    out += "- " + c + "\n";
  out += "\n";
  MarkdownTable table(kHeader);
  for (const auto& r : rows_)
    table.Add(cells(r));
  out += table.Render();
  out +=
      "\nServer CPU s: user + system CPU seconds of the server process over the scenario's "
      "measured window (/proc/<pid>/stat). Machine busy: the share of all cores busy over the "
      "same window, whoever used them (server, database, bench, anything else). Peak RSS: the "
      "server's VmHWM at the end of the "
      "scenario (/proc/<pid>/status). Each scenario runs a new server on a new database.\n\n";
  out += "What each scenario measures:\n\n";
  // The legend lists every scenario, including those with no row in this run.
  for (const auto& sc : AllScenarios())
    out += std::string("- ") + sc.name + ": " + sc.what + ".\n";
  return out;
}

std::string Report::Save() const {
  if (opt_.out.empty()) return "";
  // The text goes to a neighbour of the target, so the rename stays within one directory and
  // replaces the old file in one step. A write error noticed below returns first and leaves the
  // earlier results in place.
  std::string tmp = opt_.out + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << Render();
    if (!f) return "cannot write " + tmp;
  }
  if (std::rename(tmp.c_str(), opt_.out.c_str()) != 0) return "cannot write " + opt_.out;
  return "";
}

}  // namespace ravlin::bench
