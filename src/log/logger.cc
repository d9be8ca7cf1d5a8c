/*
 * Turns log records into lines of JSON and sends them to a sink or to standard output. The free
 * functions pass a record to the shared Logger, whose Log drops it when it is below logLevel,
 * builds the line through Format and then writes it while holding the mutex. Format needs no lock,
 * as it works on its arguments and a local string, so slow formatting in one thread does not hold
 * up another's output.
 */
#include "log/logger.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

#include <time.h>
#include <unistd.h>

namespace ravlin::log {

// Log reads this without taking the mutex; being atomic, it may be changed by SetLevel while other
// threads are logging.
std::atomic<int> logLevel{kInfo};

void SetLevel(std::string_view level) {
  if (level == "debug") {
    logLevel.store(kDebug);
  } else if (level == "warn") {
    logLevel.store(kWarn);
  } else if (level == "error") {
    logLevel.store(kError);
  } else {
    logLevel.store(kInfo);
  }
}

namespace {

const char* levelName(Level level) {
  switch (level) {
    case kDebug:
      return "DEBUG";
    case kInfo:
      return "INFO";
    case kWarn:
      return "WARN";
    case kError:
      return "ERROR";
  }
  // Reached just for a Level value outside the four enumerators, which a cast can produce.
  return "INFO";
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8Len(std::string_view s, size_t i, uint32_t* cp) {
  unsigned char c = s[i];
  size_t n;
  uint32_t v;
  // Rejects continuation bytes (0x80 to 0xBF) as a start, and also 0xC0 and 0xC1, which could
  // begin nothing but overlong two-byte forms. That is why the range check further down has no
  // case for n == 2.
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    n = 2;
    v = c & 0x1F;
  } else if (c < 0xF0) {
    n = 3;
    v = c & 0x0F;
  } else if (c < 0xF5) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = s[i + k];
    if ((d & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 80 A8 starts as 0x2, becomes 0x80 and ends as
    // 0x2028.
    v = (v << 6) | (d & 0x3F);
  }
  // Overlong forms, values past U+10FFFF and surrogates have well-formed bytes, so they can be
  // told just from the finished value. E0 80 80, for instance, decodes to 0 and is refused here.
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
      (v >= 0xD800 && v <= 0xDFFF)) {
    return 0;
  }
  *cp = v;
  return n;
}

// Log strings keep "<", ">" and "&" as they are; control bytes other than
// \n, \r and \t are written as \u00XX, bad UTF-8 as \ufffd.
void appendString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(char(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = utf8Len(s, i, &cp);
    if (n == 0) {
      // Skipping a single byte lets decoding pick up again at the next possible start. A text
      // ending in the cut-off sequence E2 80 therefore yields two replacements.
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

// Appends the local time with its UTC offset, and a fraction only when it is not zero.
void appendTime(std::string& out, int64_t unixNanos) {
  time_t secs = time_t(unixNanos / 1000000000);
  int64_t frac = unixNanos % 1000000000;
  // Division truncates toward zero, so times before the epoch leave a negative remainder. For -1
  // ns, secs is 0 and frac is -1; borrowing a second gives -1 and 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm;
  // The reentrant form is needed because threads format their lines at the same time, outside the
  // lock.
  localtime_r(&secs, &tm);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out += buf;
  if (frac != 0) {
    snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string_view f(buf);
    // A nonzero fraction has a nonzero digit, so the loop stops before it reaches the point:
    // .120000000 becomes .12.
    while (f.back() == '0')
      f.remove_suffix(1);
    out += f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    // The sign is taken before off is made positive, or both fields would print as negative. An
    // offset of -12600 seconds becomes -03:30.
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // write may accept just part of the data, so the loop sends the rest. An interrupted call is
    // retried; another error drops what remains of the line.
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(size_t(n));
  }
}

}  // namespace

struct Logger::Impl {
  std::mutex mu;
  Sink sink;  // guarded by mu
};

Logger& Logger::Default() {
  static Logger* const kLogger = new Logger();  // never destroyed
  return *kLogger;
}

// The state is one function-local static, whose initialization C++ makes thread-safe, so two
// threads logging for the first time together get the same mutex and sink.
Logger::Impl* Logger::impl() {
  static Impl* const kImpl = new Impl();
  return kImpl;
}

std::string Logger::Format(int64_t unixNanos, Level level, std::string_view msg,
                           std::initializer_list<Attr> attrs) {
  std::string line;
  line.reserve(128);
  line += "{\"time\":\"";
  appendTime(line, unixNanos);
  line += "\",\"level\":\"";
  line += levelName(level);
  line += "\",\"msg\":";
  appendString(line, msg);
  for (const Attr& a : attrs) {
    line.push_back(',');
    appendString(line, a.key);
    line.push_back(':');
    // Errors were already turned into text by Attr's constructor, so the value is either a text
    // view or an integer. The views must stay valid until Format returns.
    if (auto* s = std::get_if<std::string_view>(&a.value)) {
      appendString(line, *s);
    } else {
      line += std::to_string(std::get<int64_t>(a.value));
    }
  }
  line += "}\n";
  return line;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (int(level) < logLevel.load()) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::string line =
      Format(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), level, msg, attrs);
  Impl* im = impl();
  std::lock_guard lock(im->mu);
  // The sink runs with the mutex held, so it must not log or call SetSink itself: the mutex is not
  // recursive.
  if (im->sink) {
    im->sink(line);
  } else {
    writeAll(STDOUT_FILENO, line);
  }
}

// Taking the same mutex as Log means that no call to the previous sink is still running when this
// returns.
void Logger::SetSink(Sink sink) {
  Impl* im = impl();
  std::lock_guard lock(im->mu);
  im->sink = std::move(sink);
}

void Debug(std::string_view msg, std::initializer_list<Attr> attrs) {
  Logger::Default().Log(kDebug, msg, attrs);
}
void Info(std::string_view msg, std::initializer_list<Attr> attrs) {
  Logger::Default().Log(kInfo, msg, attrs);
}
void Warn(std::string_view msg, std::initializer_list<Attr> attrs) {
  Logger::Default().Log(kWarn, msg, attrs);
}
void Error(std::string_view msg, std::initializer_list<Attr> attrs) {
  Logger::Default().Log(kError, msg, attrs);
}

}  // namespace ravlin::log
