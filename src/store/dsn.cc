#include "store/dsn.h"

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

std::string MaskDSNPassword(std::string_view dsn) {
  size_t start;
  if (dsn.starts_with(kPostgres)) {
    start = kPostgres.size();
  } else if (dsn.starts_with(kPostgresql)) {
    start = kPostgresql.size();
  } else {
    return std::string(dsn);
  }
  size_t end = dsn.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = dsn.size();
  std::string_view authority = dsn.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(dsn);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(dsn);
  std::string out(dsn.substr(0, start + colon + 1));
  out += "xxxxx";
  out += dsn.substr(start + at);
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
