#pragma once

#include <memory>
#include <string>

#include <sys/types.h>

#include "base/result.h"

namespace ravlin::bench {

// A `ravlin server start` child process on a free loopback port, in local
// mode, logging errors only. The destructor stops it (SIGTERM, then SIGKILL).
class ServerProcess {
 public:
  // Starts the server on `dsn` and waits until its health check answers.
  // Its standard output goes to `logPath`.
  static base::Result<std::unique_ptr<ServerProcess>> Start(const std::string& binary,
                                                            const std::string& dsn,
                                                            const std::string& logPath);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Orderly stop: SIGTERM and a wait; SIGKILL when it takes too long.
  // The error tells how it ended when that was not an exit with status 0.
  base::Error Stop();

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The last lines of the server's output, for error messages.
  std::string LogTail() const;

 private:
  ServerProcess() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string logPath_;
};

}  // namespace ravlin::bench
