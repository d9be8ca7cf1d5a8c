/*
 * Looks up, removes and normalizes header fields in a plain ordered list. Lookups are linear scans
 * through HeaderNameEquals, which folds ASCII letters only and so does not depend on the locale.
 * Repeated fields may coexist: FindHeader takes the first, RemoveHeader drops them all.
 */
#include "http/header_list.h"

#include <algorithm>

namespace ravlin::http {
namespace {

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char Upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

std::string_view TrimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
    v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  return v;
}

bool HeaderNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string CanonicalHeaderName(std::string_view name) {
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? Upper(c) : Lower(c);
    // A letter is raised at the start and after each "-", and lowered elsewhere: "x-request-ID"
    // becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

std::string_view FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    // The view points into the list, so it must not be used after that field is changed or
    // removed. An empty value looks the same as a missing field; ContainsHeader tells them apart.
    if (HeaderNameEquals(k, name)) return v;
  }
  return {};
}

bool ContainsHeader(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& kv) { return HeaderNameEquals(kv.first, name); });
}

void RemoveHeader(HeaderList& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& kv) { return HeaderNameEquals(kv.first, name); });
}

}  // namespace ravlin::http
