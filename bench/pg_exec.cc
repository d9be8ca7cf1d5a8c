/*
 * Runs SQL on PostgreSQL through libpq and edits or inspects its connection URLs. PgExec and
 * PgQueryText each open a connection, send one command string and close it again on return, so no
 * session state carries over between calls. WithDatabase and IsLoopbackPgURL work on text alone,
 * from the pieces splitURL cuts.
 */
#include "pg_exec.h"

#include <memory>

#include <libpq-fe.h>

namespace ravlin::bench {
namespace {

using base::Error;

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClearer {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnCloser>;
using ResultPtr = std::unique_ptr<PGresult, ResultClearer>;

base::Result<ConnPtr> connect(const std::string& url) {
  ConnPtr c(PQconnectdb(url.c_str()));
  // libpq returns an object even when the connection failed. The reason is read from it here,
  // before ConnPtr destroys it.
  if (!c || PQstatus(c.get()) != CONNECTION_OK) {
    return Error(std::string("connect to PostgreSQL: ") +
                 (c ? PQerrorMessage(c.get()) : "out of memory"));
  }
  return c;
}

// Splits "scheme://authority/path?query" around the path.
struct URLParts {
  std::string head;      // scheme://authority
  std::string database;  // path without its '/'
  std::string tail;      // "?query" or empty
};

base::Result<URLParts> splitURL(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return Error("not a URL: " + url);
  size_t pathStart = url.find_first_of("/?", scheme + 3);
  URLParts p;
  if (pathStart == std::string::npos) {
    p.head = url;
    return p;
  }
  p.head = url.substr(0, pathStart);
  size_t query = url.find('?', pathStart);
  if (url[pathStart] == '/') {
    p.database = url.substr(pathStart + 1,
                            query == std::string::npos ? std::string::npos : query - pathStart - 1);
  }
  if (query != std::string::npos) p.tail = url.substr(query);
  return p;
}

}  // namespace

base::Result<std::string> WithDatabase(const std::string& url, const std::string& name) {
  auto parts = splitURL(url);
  if (!parts.ok()) return parts.error();
  return parts->head + "/" + name + parts->tail;
}

bool IsLoopbackPgURL(const std::string& url) {
  auto parts = splitURL(url);
  if (!parts.ok()) return false;
  std::string authority = parts->head.substr(parts->head.find("://") + 3);
  // User and password end at the last '@'; what follows is host and port.
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return true;  // a local socket
  std::string host = authority;
  if (host.rfind("[::1]", 0) == 0) return true;
  host = host.substr(0, host.find(':'));
  return host == "localhost" || host.rfind("127.", 0) == 0;
}

Error PgExec(const std::string& url, const std::string& sql) {
  auto c = connect(url);
  if (!c.ok()) return c.error();
  ResultPtr r(PQexec(c->get(), sql.c_str()));
  auto st = PQresultStatus(r.get());
  // PQexec returns null when memory runs out, which PQresultStatus reports as a fatal error, so
  // null needs no check of its own.
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    return Error("PostgreSQL: " + std::string(PQerrorMessage(c->get())));
  }
  return Error();
}

base::Result<std::string> PgQueryText(const std::string& url, const std::string& sql) {
  auto c = connect(url);
  if (!c.ok()) return c.error();
  ResultPtr r(PQexec(c->get(), sql.c_str()));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    return Error("PostgreSQL: " + std::string(PQerrorMessage(c->get())));
  }
  // A NULL value also comes back as empty text, just like no row.
  if (PQntuples(r.get()) == 0 || PQnfields(r.get()) == 0) return std::string();
  return std::string(PQgetvalue(r.get(), 0, 0));
}

}  // namespace ravlin::bench
