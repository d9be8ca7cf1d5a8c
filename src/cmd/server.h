#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace ravlin::cmd {

// What one client may hold of the server: connections and time.
struct ConnectionLimits {
  // Connections served at once; 0 picks 10,000, lowered to fit the
  // open-file limit.
  size_t maxConnections = 0;
  std::chrono::nanoseconds headTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds bodyTimeout = std::chrono::seconds(60);
  std::chrono::nanoseconds idleTimeout = std::chrono::minutes(5);
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(30);
};

// The server's settings, read once at start.
struct ServerSettings {
  std::string port = "8080";
  std::string dbPath = "ravlin.db";
  std::string adminKey;
  std::string logLevel = "info";
  std::chrono::nanoseconds shutdownTimeout = std::chrono::seconds(15);
  // How often waiting polls re-check the database in case a wake-up was lost.
  std::chrono::nanoseconds recheckInterval = std::chrono::seconds(1);
  ConnectionLimits limits;
  // The lease of a poll that asks for none; 0: no lease.
  std::chrono::seconds defaultLease{0};
};

// Returns the variable's value, or the empty text when it is unset.
using Getenv = std::function<std::string(const char* name)>;

// Environment first, then the flags --port, --db and --admin-key from args[3]
// on. A setting that does not parse (or, where it must be positive, is not)
// keeps its default and puts a plain warning line into *warning, the lines
// separated by newlines (none after the last).
ServerSettings readServerSettings(const std::vector<std::string>& args, const Getenv& env,
                                  std::string* warning);

// `ravlin server start`: reads the settings, sets the log level, runs the server.
void runServerCmd(const std::vector<std::string>& args);

// Runs the server from start-up to the end of the orderly shutdown. Ends the
// process itself with status 1 on a fatal failure.
void runServer(const std::string& port, const std::string& dbPath, const std::string& adminKey,
               std::chrono::nanoseconds shutdownTimeout,
               std::chrono::nanoseconds recheckInterval = std::chrono::seconds(1),
               const ConnectionLimits& limits = {},
               std::chrono::seconds defaultLease = std::chrono::seconds(0));

}  // namespace ravlin::cmd
