#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "http/response.h"

namespace ravlin::http {

struct ReplyOptions {
  bool head = false;             // the request was HEAD: headers only
  bool close = false;            // the connection closes after this reply
  bool keepAliveHeader = false;  // an HTTP/1.0 client asked for keep-alive
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// The bytes of an HTTP/1.1 reply: status line with the standard reason
// phrase, the handler's headers, Date unless the handler set one, and a
// Content-Length computed from the body. 1xx, 204 and 304 replies carry
// neither body nor Content-Length. HEAD replies carry no body but the length
// the body would have had (when the handler wrote one). No Content-Type is
// ever guessed.
std::string SerializeReply(const Response& res, const ReplyOptions& opts);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::chrono::system_clock::time_point t);

// The server's own error reply in the API's form: Content-Type
// application/json and the body {"error":"message"} with a newline.
// REQUIRES: message needs no JSON escaping.
Response JsonError(int status, std::string_view message);

// Whether the handler asked for the connection to be closed ("Connection: close").
bool ReplyWantsClose(const Response& res);

}  // namespace ravlin::http
