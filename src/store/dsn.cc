#include "store/dsn.h"

#include <algorithm>
#include <vector>

namespace ravlin::store {

namespace {
constexpr std::string_view kPostgres = "postgres://";
constexpr std::string_view kPostgresql = "postgresql://";
constexpr std::string_view kSQLite = "sqlite://";
}  // namespace

std::pair<std::string, std::string> parseDSN(std::string_view dsn) {
  if (dsn.starts_with(kPostgres) || dsn.starts_with(kPostgresql)) {
    return {"postgres", std::string(dsn)};
  }
  if (dsn.starts_with(kSQLite)) return {"sqlite", std::string(dsn.substr(kSQLite.size()))};
  return {"sqlite", std::string(dsn)};
}

namespace {

constexpr std::string_view kMask = "xxxxx";

// libpq's keys that hold secrets.
bool isSecretKey(std::string_view key) {
  return key == "password" || key == "sslpassword";
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// libpq percent-decodes a URL's parameter names too, so "pass%77ord" counts.
std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A URL: the password of the user information and the values of secret query
// parameters, read as libpq reads them. Its user information ends at an "@"
// before the first "/", so "?" and "#" before that "@" belong to the
// password; its parameters follow the first "?" after that "@", are split at
// "&" only, and have no fragment. Where an unescaped "@" makes the reading
// doubtful, more is hidden rather than less: the password runs to the last
// "@" before the first "/", and overlapping secrets are hidden as one.
std::string maskURL(std::string_view dsn, size_t start) {
  struct Span {
    size_t begin, end;
  };
  std::vector<Span> secrets;
  const size_t slash = std::min(dsn.find('/', start), dsn.size());
  const std::string_view authority = dsn.substr(start, slash - start);
  const size_t lastAt = authority.rfind('@');
  if (lastAt != std::string_view::npos) {
    const size_t colon = authority.substr(0, lastAt).find(':');
    if (colon != std::string_view::npos) secrets.push_back({start + colon + 1, start + lastAt});
  }
  const size_t firstAt = authority.find('@');
  const size_t hostStart = firstAt == std::string_view::npos ? start : start + firstAt + 1;
  const size_t query = dsn.find('?', hostStart);
  if (query != std::string_view::npos) {
    for (size_t i = query + 1; i <= dsn.size();) {
      const size_t amp = std::min(dsn.find('&', i), dsn.size());
      const std::string_view param = dsn.substr(i, amp - i);
      const size_t eq = param.find('=');
      if (eq != std::string_view::npos && isSecretKey(percentDecoded(param.substr(0, eq)))) {
        secrets.push_back({i + eq + 1, amp});
      }
      i = amp + 1;
    }
  }
  std::sort(secrets.begin(), secrets.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  size_t at = 0;
  for (size_t k = 0; k < secrets.size();) {
    size_t end = secrets[k].end;
    size_t next = k + 1;
    while (next < secrets.size() && secrets[next].begin <= end) {
      end = std::max(end, secrets[next].end);
      ++next;
    }
    out += dsn.substr(at, secrets[k].begin - at);
    out += kMask;
    at = end;
    k = next;
  }
  out += dsn.substr(at);
  return out;
}

// The key/value form: `password = value` pairs separated by blanks, where a
// value is either a run of non-blanks or a single-quoted text, both with
// backslash escapes. Only keys at the start or after a blank count, so a file
// path that merely contains "password=" elsewhere is left alone.
std::string maskKeyValues(std::string_view dsn) {
  std::string out;
  size_t i = 0;
  while (i < dsn.size()) {
    const bool keyStart = i == 0 || isBlank(dsn[i - 1]);
    size_t keyEnd = i;
    while (keyEnd < dsn.size() && !isBlank(dsn[keyEnd]) && dsn[keyEnd] != '=')
      ++keyEnd;
    size_t eq = keyEnd;
    while (eq < dsn.size() && isBlank(dsn[eq]))
      ++eq;
    if (!keyStart || keyEnd == i || eq >= dsn.size() || dsn[eq] != '=' ||
        !isSecretKey(dsn.substr(i, keyEnd - i))) {
      out.push_back(dsn[i++]);
      continue;
    }
    size_t v = eq + 1;
    while (v < dsn.size() && isBlank(dsn[v]))
      ++v;
    out += dsn.substr(i, v - i);
    out += kMask;
    if (v < dsn.size() && dsn[v] == '\'') {
      for (++v; v < dsn.size() && dsn[v] != '\''; ++v) {
        if (dsn[v] == '\\') ++v;
      }
      if (v < dsn.size()) ++v;  // the closing quote
    } else {
      for (; v < dsn.size() && !isBlank(dsn[v]); ++v) {
        if (dsn[v] == '\\') ++v;
      }
    }
    i = std::min(v, dsn.size());
  }
  return out;
}

}  // namespace

std::string MaskDSNPassword(std::string_view dsn) {
  if (dsn.starts_with(kPostgres)) return maskURL(dsn, kPostgres.size());
  if (dsn.starts_with(kPostgresql)) return maskURL(dsn, kPostgresql.size());
  return maskKeyValues(dsn);
}

std::string rebindFor(std::string_view driver, std::string_view query) {
  if (driver != "postgres") return std::string(query);
  std::string out;
  out.reserve(query.size() + 16);
  int n = 1;
  for (char c : query) {
    if (c == '?') {
      out += '$';
      out += std::to_string(n++);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace ravlin::store
