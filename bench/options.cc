/*
 * Turns the command line and one environment variable into checked options. ParseOptions sets
 * defaults, lets the arguments overwrite them from left to right, validates the result and then
 * fills in paths left empty. The temporary folder comes last, so a rejected command line leaves
 * nothing on disk.
 */
#include "options.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <unistd.h>

namespace ravlin::bench {
namespace {

using base::Error;

const char kUsage[] =
    "usage: ravlin-bench [--short|--full] [--db sqlite|postgres|both] [--pg-url URL]\n"
    "                    [--url http://127.0.0.1:PORT [--api-key KEY]] [--ravlin PATH]\n"
    "                    [--scenarios bulk,steady,dag,pickup,idle,scheduler,store,\n"
    "                                 two-servers,wide] [--out FILE]\n"
    "                    [--data-dir DIR] [--workers N] [--max-seconds N] [--note TEXT]\n"
    "Starts a ravlin server per scenario on a fresh database (or drives --url),\n"
    "prints one Markdown table row per scenario and writes the table to --out.\n";

// Empty items are dropped: "bulk,,dag," gives bulk and dag.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// The folder of this executable: the server binary is built beside it.
std::string selfDir() {
  std::error_code ec;
  // On Linux this link names the running binary. If it cannot be read, the current folder is used.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "." : p.parent_path().string();
}

}  // namespace

base::Result<Options> ParseOptions(int argc, char** argv) {
  Options o;
  o.shortRun = true;
  std::string db = "sqlite";
  // Read before the arguments, so --pg-url overrides it.
  if (const char* pg = std::getenv("RAVLIN_TEST_PG")) o.pgURL = pg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and advances i so that the loop skips it. That argument is taken
    // even if it starts with dashes; false means there was none.
    auto value = [&](std::string* out) -> bool {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string n;
    bool ok = true;
    if (a == "--short")
      o.shortRun = true;
    else if (a == "--full")
      o.shortRun = false;
    else if (a == "--db")
      ok = value(&db);
    else if (a == "--pg-url")
      ok = value(&o.pgURL);
    else if (a == "--url")
      ok = value(&o.url);
    else if (a == "--api-key")
      ok = value(&o.apiKey);
    else if (a == "--ravlin")
      ok = value(&o.ravlin);
    else if (a == "--out")
      ok = value(&o.out);
    else if (a == "--data-dir")
      ok = value(&o.dataDir);
    else if (a == "--note")
      ok = value(&o.note);
    else if (a == "--scenarios" && (ok = value(&n)))
      o.scenarios = split(n);
    else if (a == "--workers" && (ok = value(&n)))
      o.workers = std::atoi(n.c_str());
    else if (a == "--max-seconds" && (ok = value(&n)))
      o.maxSeconds = std::atoi(n.c_str());
    else if (a == "-h" || a == "--help")
      return Error(kUsage);
    else
      return Error("unknown argument " + a + "\n" + kUsage);
    if (!ok) return Error("missing value after " + a + "\n" + kUsage);
  }
  if (db == "sqlite")
    o.dbs = {DbKind::kSqlite};
  else if (db == "postgres")
    o.dbs = {DbKind::kPostgres};
  else if (db == "both")
    o.dbs = {DbKind::kSqlite, DbKind::kPostgres};
  else
    return Error("--db must be sqlite, postgres or both\n" + std::string(kUsage));
  // atoi turns text without a leading number into 0, so "--workers abc" is refused here, while
  // "8x" counts as 8.
  if (o.workers < 1 || o.workers > 256) return Error("--workers must be 1..256");
  if (o.maxSeconds < 10) return Error("--max-seconds must be at least 10");
  if (o.ravlin.empty()) o.ravlin = selfDir() + "/ravlin";
  if (o.dataDir.empty()) {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ravlin-bench.XXXXXX";
    if (!::mkdtemp(tmpl)) return Error("cannot make a data folder under /tmp");
    o.dataDir = tmpl;
    o.removeDataDir = true;
  }
  return o;
}

}  // namespace ravlin::bench
