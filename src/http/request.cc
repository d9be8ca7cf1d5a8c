/*
 * Splits a request target into path and query, and answers lookups of headers, path values and
 * query parameters. SetTarget stores the path and query still escaped; QueryValue parses raw_query
 * anew on each call and decodes as it goes, so nothing has to be kept in step when the query
 * changes.
 */
#include "http/request.h"

#include "http/escape.h"

namespace ravlin::http {

bool Request::SetTarget(std::string_view raw) {
  std::string_view rest = raw;
  if (raw == "*") {
    target = raw;
    path = "*";
    raw_query.clear();
    return true;
  }
  if (rest.empty()) return false;
  if (rest.front() != '/') {
    // Absolute form: scheme "://" authority, then the path (possibly empty).
    size_t sep = rest.find("://");
    // Rejects text without a scheme, such as "example.com:443" or "://host".
    if (sep == std::string_view::npos || sep == 0) return false;
    rest.remove_prefix(sep + 3);
    size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  size_t q = rest.find('?');
  std::string_view p = rest.substr(0, q);
  if (p.empty()) p = "/";
  if (p.front() != '/') return false;
  // Members are assigned only after the checks have passed, so a rejected target leaves the
  // request as it was.
  target = raw;
  path = p;
  raw_query = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  return true;
}

std::string_view Request::Header(std::string_view name) const {
  return FindHeader(headers, name);
}

bool Request::HasHeader(std::string_view name) const {
  return ContainsHeader(headers, name);
}

void Request::AddHeader(std::string_view name, std::string_view value) {
  headers.emplace_back(std::string(name), std::string(TrimBlanks(value)));
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values) {
    // Wildcard names match exactly, case included, unlike header names.
    if (k == name) return v;
  }
  return {};
}

void Request::SetPathValue(std::string_view name, std::string value) {
  for (auto& [k, v] : path_values) {
    if (k == name) {
      // Replacing the value keeps one entry per name, so a later call wins over an earlier one.
      v = std::move(value);
      return;
    }
  }
  path_values.emplace_back(std::string(name), std::move(value));
}

std::string Request::QueryValue(std::string_view name) const {
  std::string_view rest = raw_query;
  std::string key, value;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Decoding comes after the split, so an escaped "&" or "=" stays part of its name or value.
    // For "x=%zz&q=a+b", asking for "q" skips the first pair and returns "a b".
    if (!Unescape(k, true, &key) || !Unescape(v, true, &value)) continue;
    if (key == name) return value;
  }
  return {};
}

}  // namespace ravlin::http
