#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ravlin::cmd {

// The server's settings, read once at start.
struct ServerSettings {
  std::string port = "8080";
  std::string dbPath = "ravlin.db";
  std::string adminKey;
  std::string logLevel = "info";
  std::chrono::nanoseconds shutdownTimeout = std::chrono::seconds(15);
  // How often waiting polls re-check the database in case a wake-up was lost.
  std::chrono::nanoseconds recheckInterval = std::chrono::seconds(1);
  // The lease of a poll that asks for none; 0: no lease.
  std::chrono::seconds defaultLease{0};
};

// Returns the variable's value, or the empty text when it is unset.
using Getenv = std::function<std::string(const char* name)>;

// Environment first, then the flags --port, --db and --admin-key from args[3]
// on. A shutdown timeout that does not parse keeps 15 s and puts the plain
// warning line (without newline) into *warning.
ServerSettings readServerSettings(const std::vector<std::string>& args, const Getenv& env,
                                  std::string* warning);

// `ravlin server start`: reads the settings, sets the log level, runs the server.
void runServerCmd(const std::vector<std::string>& args);

// Runs the server from start-up to the end of the orderly shutdown. Ends the
// process itself with status 1 on a fatal failure.
void runServer(const std::string& port, const std::string& dbPath, const std::string& adminKey,
               std::chrono::nanoseconds shutdownTimeout,
               std::chrono::nanoseconds recheckInterval = std::chrono::seconds(1),
               std::chrono::seconds defaultLease = std::chrono::seconds(0));

}  // namespace ravlin::cmd
