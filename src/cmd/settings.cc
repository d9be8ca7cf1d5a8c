/*
 * Builds the server's settings in layers: built-in defaults, then environment variables read
 * through the caller's lookup, then command-line flags, so a flag beats its variable. An unset or
 * empty variable changes nothing. A refused value keeps the default and adds a line to the warning
 * text, which a null pointer drops; it does not stop the start.
 */
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <system_error>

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

  // Must stay ahead of the other checks: its message is assigned, not appended, and would wipe out
  // lines already collected.
  std::string timeout = env("RAVLIN_SHUTDOWN_TIMEOUT");
  if (!timeout.empty()) {
    auto d = base::ParseDuration(timeout);
    if (d.ok()) {
      s.shutdownTimeout = *d;
    } else if (warning != nullptr) {
      *warning = "invalid RAVLIN_SHUTDOWN_TIMEOUT: " + d.error().message() + ", using default 15s";
    }
  }

  auto warn = [&](const char* name, const std::string& why, const char* fallback) {
    if (warning == nullptr) return;
    if (!warning->empty()) *warning += "\n";
    *warning += std::string("invalid ") + name + ": " + why + ", using default " + fallback;
  };
  auto positiveDuration = [&](const char* name, std::chrono::nanoseconds* field,
                              const char* fallback) {
    std::string v = env(name);
    if (v.empty()) return;
    auto d = base::ParseDuration(v);
    if (d.ok() && d->count() > 0) {
      *field = *d;
    } else {
      warn(name, d.ok() ? std::string("must be positive") : d.error().message(), fallback);
    }
  };
  positiveDuration("RAVLIN_RECHECK_INTERVAL", &s.recheckInterval, "1s");
  positiveDuration("RAVLIN_HEAD_TIMEOUT", &s.limits.headTimeout, "30s");
  positiveDuration("RAVLIN_BODY_TIMEOUT", &s.limits.bodyTimeout, "60s");
  positiveDuration("RAVLIN_IDLE_TIMEOUT", &s.limits.idleTimeout, "5m");
  positiveDuration("RAVLIN_WRITE_TIMEOUT", &s.limits.writeTimeout, "30s");

  std::string maxConns = env("RAVLIN_MAX_CONNECTIONS");
  if (!maxConns.empty()) {
    constexpr uint64_t kMost = 1000000000;
    uint64_t n = 0;
    // from_chars stops at the first other character and would read "10k" as 10, so the whole text
    // must be digits.
    bool digits =
        std::all_of(maxConns.begin(), maxConns.end(), [](char c) { return c >= '0' && c <= '9'; });
    // On overflow from_chars leaves n at 0, so this is tested before the zero case; a 30-digit
    // number would otherwise be reported as not positive.
    bool tooLarge =
        digits && std::from_chars(maxConns.data(), maxConns.data() + maxConns.size(), n).ec ==
                      std::errc::result_out_of_range;
    if (!digits) {
      warn("RAVLIN_MAX_CONNECTIONS", base::QuoteText(maxConns) + " is not a whole number", "10000");
    } else if (tooLarge || n > kMost) {
      warn("RAVLIN_MAX_CONNECTIONS", "must be at most 1000000000", "10000");
    } else if (n == 0) {
      warn("RAVLIN_MAX_CONNECTIONS", "must be positive", "10000");
    } else {
      s.limits.maxConnections = static_cast<size_t>(n);
    }
  }

  std::string lease = env("RAVLIN_DEFAULT_LEASE");
  if (!lease.empty()) {
    // Leases are whole seconds; a part of one counts as a whole.
    auto d = base::ParseDuration(lease);
    // Rounding up turns 1.5s into 2s and 200ms into 1s. The limit applies to the rounded value:
    // exactly 24h passes, a nanosecond more becomes 86401 seconds and is refused.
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

  // Unknown arguments are skipped and a repeated flag's last value wins. Unlike an empty variable,
  // an empty flag value is stored.
  for (size_t i = 3; i < args.size(); ++i) {
    std::string* field = nullptr;
    if (args[i] == "--port") {
      field = &s.port;
    } else if (args[i] == "--db") {
      field = &s.dbPath;
    } else if (args[i] == "--admin-key") {
      field = &s.adminKey;
    }
    // Stepping over the value keeps one that looks like a flag from being read as one; a last flag
    // without a value is ignored.
    if (field != nullptr && i + 1 < args.size()) {
      *field = args[++i];
    }
  }
  return s;
}

}  // namespace ravlin::cmd
