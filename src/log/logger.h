#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace ravlin::log {

enum Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// The adjustable minimum level of the process's logger; starts at INFO.
extern std::atomic<int> logLevel;

// Sets logLevel from a level name: "debug", "warn" and "error" (exactly, in
// lower case) pick those levels; every other text picks INFO.
void SetLevel(std::string_view level);

// One attribute of a record: a text, an integer or an error (written as its message).
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, int64_t v) : key(k), value(v) {}
  Attr(std::string_view k, int v) : key(k), value(int64_t{v}) {}
  Attr(std::string_view k, const base::Error& e) : key(k), value(std::string_view(e.message())) {}

  std::string_view key;
  std::variant<std::string_view, int64_t> value;
};

// The one structured logger of the process. Each record is one JSON line:
// {"time":...,"level":...,"msg":...,<attributes in order>}\n, written with a
// single write under a lock, so lines from different threads never mix. It is
// never destroyed, so threads still logging at exit are safe.
class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  static Logger& Default();

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs);

  // Replaces where lines go (standard output by default); for tests. Passing
  // an empty sink restores standard output.
  void SetSink(Sink sink);

  // Builds the line for a record at the given time (nanoseconds since the
  // epoch), without writing it; exposed for tests.
  static std::string Format(int64_t unixNanos, Level level, std::string_view msg,
                            std::initializer_list<Attr> attrs);

 private:
  Logger() = default;
  struct Impl;
  Impl* impl();
};

void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Info(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Error(std::string_view msg, std::initializer_list<Attr> attrs = {});

}  // namespace ravlin::log
