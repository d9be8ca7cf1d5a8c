#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "http/header_list.h"

namespace ravlin::http {

class Request;

// What a handler writes back, collected in memory and sent by the server once
// the handler returns. Headers can be changed until the status is written;
// later changes are ignored. Not safe for concurrent use.
class Response {
 public:
  // Header names are stored in their conventional spelling.
  void SetHeader(std::string_view name, std::string_view value);  // replaces every earlier value
  void AddHeader(std::string_view name, std::string_view value);
  void DelHeader(std::string_view name);
  // First value of that name, "" when absent.
  std::string_view Header(std::string_view name) const;
  const HeaderList& headers() const { return headers_; }

  // The first call wins; later calls are ignored. 1xx codes are not supported
  // as interim replies and are ignored. A code outside 100..999 is a handler
  // fault: it throws std::invalid_argument, which the server catches.
  void WriteHeader(int status);
  // Appends to the body; writes status 200 first when none was written.
  void Write(std::string_view bytes);

  // Called once the server has tried to send the reply: true when every byte
  // went to the socket, false when the connection failed first (or no reply
  // was sent at all). Lets a handler take back what the reply handed out.
  void OnSent(std::function<void(bool sent)> fn) { on_sent_ = std::move(fn); }
  void NotifySent(bool sent) {
    if (on_sent_) std::exchange(on_sent_, nullptr)(sent);
  }
  // The reply hands something out: it goes only to a client that is still
  // there, and is otherwise reported not sent.
  bool hands_out() const { return static_cast<bool>(on_sent_); }

  bool wrote_header() const { return status_ != 0; }
  int status() const { return status_ == 0 ? 200 : status_; }  // 200 if nothing written
  const std::string& body() const { return body_; }

 private:
  HeaderList headers_;
  int status_ = 0;  // 0 until written
  std::string body_;
  std::function<void(bool)> on_sent_;
};

using HandlerFunc = std::function<void(Request&, Response&)>;

}  // namespace ravlin::http
