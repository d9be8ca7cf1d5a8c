#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ravlin::e2e {

// Path of the ravlin binary under test (from RAVLIN_BIN).
std::string binaryPath();

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// A socket connected to `port` on 127.0.0.1, its receive buffer set to
// `receiveBuffer` bytes when that is not 0 (set before connecting, where it
// shapes the window); -1 when the connection failed.
int connectLoopback(int port, int receiveBuffer = 0);

// A fresh, empty PostgreSQL database on the test cluster; returns its URL.
// Fails the test when no cluster is configured and RAVLIN_REQUIRE_PG is set,
// skips it otherwise (the caller checks with pgAvailable()).
bool pgAvailable();
std::string freshPostgresURL();
// Drops the database of `url`, ending every connection to it.
void dropPostgresDatabase(const std::string& url);

// Runs one SQL statement on the database named by a server's RAVLIN_DB value
// (a SQLite path or a PostgreSQL URL); returns the first column of the first
// row as text (empty when there is none).
std::string execSQL(const std::string& dsn, const std::string& sql);

// A fresh temporary directory, removed after the last test when every test
// passed (a failed run keeps it for its logs).
std::string tempDir();

struct Reply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string error;                           // transport failure, empty when a reply came
};

// One HTTP request with libcurl. `headers` are "Name: value" lines.
Reply request(const std::string& method, const std::string& url, const std::string& body = "",
              const std::vector<std::string>& headers = {}, bool head = false);

// A ravlin server process with its standard output captured to a file.
class Server {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // added to a clean environment
    std::vector<std::string> args;           // after "server start"
    bool waitReady = true;                   // wait for the health check to answer
  };
  explicit Server(Options opts);
  ~Server();  // SIGKILLs the process when still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  Server(Server&& other) noexcept;

  static Server OnPort(int port, std::map<std::string, std::string> env,
                       std::vector<std::string> args = {});

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Everything the process wrote to standard output so far.
  std::string output() const;
  std::vector<std::string> lines() const;
  // Waits until a line containing `needle` appears.
  bool waitForOutput(const std::string& needle,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void signal(int sig) const;
  // Waits for the process to end; its exit status, or nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  Server() = default;
  void start(Options opts);
  pid_t pid_ = -1;
  int port_ = 0;
  std::string outPath_;
  bool exited_ = false;
  int status_ = 0;
};

struct CLIResult {
  int status = -1;
  std::string out;
};

// Runs `ravlin args...` with a clean environment plus `env` and returns its
// exit status and standard output.
CLIResult runCLI(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {});

// Runs `ravlin args...` like runCLI with its standard output written to
// `outPath` (a device such as /dev/full) and returns its exit status.
int runCLIWritingTo(const std::string& outPath, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {});

// Parses the JSON log lines into (msg, line) pairs for order checks.
std::vector<std::string> messages(const std::vector<std::string>& lines);

// Reads the string member `key` of a flat JSON object body (test helper).
std::string jsonField(const std::string& body, const std::string& key);
// Reads the integer member `key`.
long long jsonInt(const std::string& body, const std::string& key);

}  // namespace ravlin::e2e
