#include <cstdlib>

#include "base/duration.h"
#include "cmd/server.h"

namespace ravlin::cmd {

ServerSettings readServerSettings(const std::vector<std::string>& args, const Getenv& env,
                                  std::string* warning) {
  ServerSettings s;
  auto setFromEnv = [&](const char* name, std::string* field) {
    std::string v = env(name);
    if (!v.empty()) *field = v;
  };
  setFromEnv("RAVLIN_PORT", &s.port);
  setFromEnv("RAVLIN_DB", &s.dbPath);
  setFromEnv("RAVLIN_ADMIN_KEY", &s.adminKey);
  setFromEnv("RAVLIN_LOG_LEVEL", &s.logLevel);

  std::string timeout = env("RAVLIN_SHUTDOWN_TIMEOUT");
  if (!timeout.empty()) {
    auto d = base::ParseDuration(timeout);
    if (d.ok()) {
      s.shutdownTimeout = *d;
    } else if (warning != nullptr) {
      *warning = "invalid RAVLIN_SHUTDOWN_TIMEOUT: " + d.error().message() + ", using default 15s";
    }
  }

  std::string recheck = env("RAVLIN_RECHECK_INTERVAL");
  if (!recheck.empty()) {
    auto d = base::ParseDuration(recheck);
    if (d.ok() && d->count() > 0) {
      s.recheckInterval = *d;
    } else if (warning != nullptr) {
      if (!warning->empty()) *warning += "\n";
      *warning += "invalid RAVLIN_RECHECK_INTERVAL: " +
                  (d.ok() ? std::string("must be positive") : d.error().message()) +
                  ", using default 1s";
    }
  }

  std::string lease = env("RAVLIN_DEFAULT_LEASE");
  if (!lease.empty()) {
    // Leases are whole seconds; a part of one counts as a whole.
    auto d = base::ParseDuration(lease);
    const auto secs =
        d.ok() ? std::chrono::ceil<std::chrono::seconds>(*d) : std::chrono::seconds(0);
    if (d.ok() && d->count() > 0 && secs <= std::chrono::hours(24)) {
      s.defaultLease = secs;
    } else if (warning != nullptr) {
      if (!warning->empty()) *warning += "\n";
      *warning += "invalid RAVLIN_DEFAULT_LEASE: " +
                  (d.ok() ? std::string("must be between 1s and 24h") : d.error().message()) +
                  ", using no lease";
    }
  }

  for (size_t i = 3; i < args.size(); ++i) {
    std::string* field = nullptr;
    if (args[i] == "--port") {
      field = &s.port;
    } else if (args[i] == "--db") {
      field = &s.dbPath;
    } else if (args[i] == "--admin-key") {
      field = &s.adminKey;
    }
    if (field != nullptr && i + 1 < args.size()) {
      *field = args[++i];
    }
  }
  return s;
}

}  // namespace ravlin::cmd
