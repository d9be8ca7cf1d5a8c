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

// Where a secret stands in a connection string: [begin, end).
struct Span {
  size_t begin, end;
};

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
std::vector<Span> urlSecrets(std::string_view dsn, size_t start) {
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
  std::vector<Span> merged;
  for (const Span& s : secrets) {
    if (!merged.empty() && s.begin <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

// The key/value form: `password = value` pairs separated by blanks, where a
// value is either a run of non-blanks or a single-quoted text, both with
// backslash escapes. Only keys at the start or after a blank count, so a file
// path that merely contains "password=" elsewhere is left alone.
std::vector<Span> keyValueSecrets(std::string_view dsn) {
  std::vector<Span> secrets;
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
      ++i;
      continue;
    }
    size_t v = eq + 1;
    while (v < dsn.size() && isBlank(dsn[v]))
      ++v;
    const size_t begin = v;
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
    secrets.push_back({begin, i});
  }
  return secrets;
}

// The secrets of either form, in order and apart.
std::vector<Span> secretsOf(std::string_view dsn) {
  if (dsn.starts_with(kPostgres)) return urlSecrets(dsn, kPostgres.size());
  if (dsn.starts_with(kPostgresql)) return urlSecrets(dsn, kPostgresql.size());
  return keyValueSecrets(dsn);
}

}  // namespace

std::string MaskDSNPassword(std::string_view dsn) {
  std::string out;
  size_t at = 0;
  for (const Span& s : secretsOf(dsn)) {
    out += dsn.substr(at, s.begin - at);
    out += kMask;
    at = s.end;
  }
  out += dsn.substr(at);
  return out;
}

std::string HideDSNSecrets(std::string_view text, std::string_view dsn) {
  const bool url = dsn.starts_with(kPostgres) || dsn.starts_with(kPostgresql);
  std::vector<std::string_view> secrets;
  for (const Span& s : secretsOf(dsn)) {
    if (s.end <= s.begin) continue;
    const std::string_view secret = dsn.substr(s.begin, s.end - s.begin);
    secrets.push_back(secret);
    if (!url) continue;
    // The client library ends a URL's password at its first "@" and quotes
    // what follows as part of the host name, so each piece between "@"s may
    // stand in the message alone.
    for (size_t from = 0; from < secret.size();) {
      const size_t at = std::min(secret.find('@', from), secret.size());
      if (at > from && at - from < secret.size()) secrets.push_back(secret.substr(from, at - from));
      from = at + 1;
    }
  }
  // The longest first, so that a secret inside another cannot leave the
  // rest of the longer one in view.
  std::sort(secrets.begin(), secrets.end(),
            [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  std::string out(text);
  for (std::string_view secret : secrets) {
    for (size_t at = out.find(secret); at != std::string::npos;
         at = out.find(secret, at + kMask.size())) {
      out.replace(at, secret.size(), kMask);
    }
  }
  return out;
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
