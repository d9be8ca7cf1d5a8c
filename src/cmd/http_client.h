#pragma once

#include <string>
#include <string_view>

namespace ravlin::cmd {

// The client's two settings, read from the environment on each command.
struct APIClient {
  std::string baseURL;  // RAVLIN_URL, used unchanged
  std::string key;      // RAVLIN_ADMIN_KEY; empty sends no Authorization header
};

APIClient getAPIClient();

// Sends one request and returns the whole reply body when its status is below
// 400. Otherwise prints "Request failed: ..." or "Error <status>: <body>" and
// ends the process with status 1. A null body sends none.
std::string doReq(std::string_view method, const std::string& url, const std::string* body,
                  const std::string& key);

// Percent-escapes `s` for use as one path segment.
std::string pathEscape(std::string_view s);
// Percent-escapes `s` for use as a query value (blanks become "+").
std::string queryEscape(std::string_view s);

}  // namespace ravlin::cmd
