/*
 * Runs a server binary as a child process on a loopback port, with its output going to a log file.
 * Start picks the port, forks, and returns the handle only once the health check answers 200. Stop
 * asks the child to end and kills it if it lingers; the destructor calls Stop, so dropping the
 * handle also ends the process. A negative pid_ means there is nothing to stop, and error messages
 * quote the log's tail.
 */
#include "server_process.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "http_conn.h"

namespace ravlin::bench {
namespace {

using base::Error;
using namespace std::chrono_literals;

// A port on 127.0.0.1 that was free a moment ago.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // sin_port is still 0, so bind lets the kernel choose an unused port and getsockname reads back
  // which one. If either call fails, port stays 0, which Start treats as an error.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Waits up to `timeout` for the child to end; true when it did.
bool waitExit(pid_t pid, std::chrono::milliseconds timeout, int* status) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0) return true;  // not our child any more
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

base::Result<std::unique_ptr<ServerProcess>> ServerProcess::Start(const std::string& binary,
                                                                  const std::string& dsn,
                                                                  const std::string& logPath) {
  if (::access(binary.c_str(), X_OK) != 0) return Error("no ravlin binary at " + binary);
  std::unique_ptr<ServerProcess> p(new ServerProcess());
  p->port_ = freePort();
  if (p->port_ == 0) return Error("no free port");
  p->logPath_ = logPath;

  // A clean environment: the caller's RAVLIN_* settings must not leak in.
  std::vector<std::string> env = {"RAVLIN_PORT=" + std::to_string(p->port_), "RAVLIN_DB=" + dsn,
                                  "RAVLIN_LOG_LEVEL=error", "RAVLIN_SHUTDOWN_TIMEOUT=3s"};
  for (const char* keep : {"PATH", "HOME", "TZ"}) {
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  // These pointers refer to the strings inside env, so env must not change from here until execve.
  std::vector<char*> envp;
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = binary, arg1 = "server", arg2 = "start";
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};

  // O_TRUNC keeps an earlier run's output out of LogTail. O_CLOEXEC closes this descriptor at
  // exec, while the dup2 copies stay open for the server.
  int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return Error("open " + logPath + ": " + std::strerror(errno));
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out);
    return Error(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // The server must not outlive a bench that is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come, so a changed parent
    // pid ends the child here.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execve(binary.c_str(), argv, envp.data());
    // Reached only when execve fails. Stdout is already the log, so Start's error shows this text,
    // with wait status 32512 (exit code 127 * 256).
    const char msg[] = "ravlin-bench: cannot execute the server\n";
    (void)!::write(STDOUT_FILENO, msg, sizeof msg - 1);
    ::_exit(127);
  }
  ::close(out);
  p->pid_ = pid;

  // Ready once the health check answers 200.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid has already reaped the child; without this the destructor would signal a pid that
      // the system may have reused.
      p->pid_ = -1;
      return Error("server exited during start-up (wait status " + std::to_string(status) +
                   "): " + p->LogTail());
    }
    HttpConn conn("127.0.0.1", p->port_, "", 2000ms);
    auto r = conn.Do("GET", "/v1/health");
    if (r.ok() && r->status == 200) return p;
    std::this_thread::sleep_for(50ms);
  }
  return Error("server did not answer its health check within 60 s: " + p->LogTail());
}

Error ServerProcess::Stop() {
  if (pid_ < 0) return Error();
  pid_t pid = pid_;
  // Cleared first, so a later Stop, such as the destructor's, returns at once without an error.
  pid_ = -1;
  ::kill(pid, SIGTERM);
  int status = 0;
  if (!waitExit(pid, 20s, &status)) {
    ::kill(pid, SIGKILL);
    // Collects the killed child so that it does not remain a zombie.
    waitExit(pid, 10s, &status);
    return Error("server did not stop within 20 s of SIGTERM; killed");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Error();
  return Error("server ended with status " + std::to_string(status) + ": " + LogTail());
}

ServerProcess::~ServerProcess() {
  (void)Stop();
}

std::string ServerProcess::LogTail() const {
  std::ifstream in(logPath_);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A 5000-byte log yields "..." and its last 2000 bytes.
  if (all.size() > 2000) all = "..." + all.substr(all.size() - 2000);
  return all;
}

}  // namespace ravlin::bench
