#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "http/header_list.h"

namespace ravlin::http {

// One HTTP request as a handler sees it: fully read, body included. The
// server builds it on the connection's thread and hands it to the handler by
// reference; it lives until the handler returns. Not safe for concurrent use.
class Request {
 public:
  std::string method;       // as sent, e.g. "GET"
  std::string target;       // raw request-target
  std::string path;         // escaped path part of target (before '?')
  std::string raw_query;    // after '?', without it
  std::string body;         // the whole body, de-chunked
  std::string remote_addr;  // "ip:port" of the client
  // Ends when the client goes away while the handler runs. Handlers may
  // replace it with a child of it (WithValue) before passing the request on.
  base::Context ctx = base::Context::Background();
  HeaderList headers;      // in arrival order; values without surrounding blanks
  HeaderList path_values;  // wildcard name → decoded segment; set by the router
  // The path of the route pattern that matched, e.g. "/v1/workflows/{id}";
  // empty when none did. Set by the router (the innermost one that matched);
  // it points into the router's table, which outlives every request.
  std::string_view route;

  // Sets target, path and raw_query from a request-target in origin form
  // ("/p?q"), absolute form ("http://host/p?q") or "*". Returns false, leaving
  // the request unchanged, for anything else.
  bool SetTarget(std::string_view raw);

  // First field of that name (any case), "" when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  void AddHeader(std::string_view name, std::string_view value);

  // The percent-decoded value of wildcard {name} in the matched pattern; "" if none.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);

  // First value of that query parameter, decoded ("+" as blank, %XX); "" when
  // absent. Pairs with malformed escapes or a ";" are skipped.
  std::string QueryValue(std::string_view name) const;
};

}  // namespace ravlin::http
