/*
 * Collects a reply in memory. A nonzero status freezes the headers, so the header setters must run
 * before WriteHeader or the first Write, which settles on 200 itself.
 */
#include "http/response.h"

#include <stdexcept>

namespace ravlin::http {

void Response::SetHeader(std::string_view name, std::string_view value) {
  if (wrote_header()) return;
  RemoveHeader(headers_, name);
  headers_.emplace_back(CanonicalHeaderName(name), std::string(value));
}

void Response::AddHeader(std::string_view name, std::string_view value) {
  if (wrote_header()) return;
  headers_.emplace_back(CanonicalHeaderName(name), std::string(value));
}

void Response::DelHeader(std::string_view name) {
  if (wrote_header()) return;
  RemoveHeader(headers_, name);
}

std::string_view Response::Header(std::string_view name) const {
  return FindHeader(headers_, name);
}

void Response::WriteHeader(int status) {
  if (status < 100 || status > 999) {
    throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
  }
  // The range check comes first, so a late call with 99 still throws; 103 passes it but leaves
  // status_ at 0, and headers stay open.
  if (wrote_header() || status < 200) return;
  status_ = status;
}

void Response::Write(std::string_view bytes) {
  if (!wrote_header()) WriteHeader(200);
  body_.append(bytes);
}

}  // namespace ravlin::http
