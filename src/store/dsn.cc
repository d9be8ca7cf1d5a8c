#include "store/dsn.h"

#include <algorithm>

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
// parameters.
std::string maskURL(std::string_view dsn, size_t start) {
  std::string out;
  size_t end = dsn.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = dsn.size();
  std::string_view authority = dsn.substr(start, end - start);
  size_t at = authority.rfind('@');
  size_t colon =
      at == std::string_view::npos ? std::string_view::npos : authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) {
    out.assign(dsn.substr(0, end));
  } else {
    out.assign(dsn.substr(0, start + colon + 1));
    out += kMask;
    out += dsn.substr(start + at, end - start - at);
  }

  size_t query = dsn.find('?', end);
  size_t fragment = dsn.find('#', end);
  if (query == std::string_view::npos || query > fragment) {
    out += dsn.substr(end);
    return out;
  }
  out += dsn.substr(end, query + 1 - end);
  if (fragment == std::string_view::npos) fragment = dsn.size();
  std::string_view params = dsn.substr(query + 1, fragment - query - 1);
  for (size_t i = 0; i <= params.size();) {
    size_t amp = params.find('&', i);
    if (amp == std::string_view::npos) amp = params.size();
    std::string_view param = params.substr(i, amp - i);
    size_t eq = param.find('=');
    if (eq != std::string_view::npos && isSecretKey(percentDecoded(param.substr(0, eq)))) {
      out += param.substr(0, eq + 1);
      out += kMask;
    } else {
      out += param;
    }
    if (amp < params.size()) out.push_back('&');
    i = amp + 1;
  }
  out += dsn.substr(fragment);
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
