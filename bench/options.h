#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "database.h"

namespace ravlin::bench {

// The command line of ravlin-bench.
struct Options {
  bool shortRun = false;               // --short (default) or --full
  std::vector<DbKind> dbs;             // --db sqlite|postgres|both
  std::string pgURL;                   // --pg-url, else RAVLIN_TEST_PG
  std::string url;                     // --url: drive this server instead of starting one
  std::string apiKey;                  // --api-key, for --url
  std::string ravlin;                  // --ravlin: the server binary
  std::vector<std::string> scenarios;  // --scenarios a,b,...; empty = all
  std::string out;                     // --out FILE: the Markdown table
  std::string dataDir;                 // --data-dir: SQLite files and server logs
  bool removeDataDir = false;          // the folder was made for this run
  std::string note;                    // --note: a line for the table's header
  int workers = 8;                     // --workers
  int maxSeconds = 600;                // --max-seconds: bound of every wait
};

// Parses argv; an error carries the usage text when asked for or wrong.
base::Result<Options> ParseOptions(int argc, char** argv);

}  // namespace ravlin::bench
