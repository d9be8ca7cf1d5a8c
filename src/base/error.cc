/*
 * Implements errors as shared pointers to immutable records, where a null pointer means ok. Wrap
 * links a new record to the cause's, and Is follows those links.
 */
#include "base/error.h"

namespace ravlin::base {

namespace {
const std::string& emptyText() {
  // Allocated once and never destroyed, so a reference from message() stays valid even during
  // static destruction at exit.
  static const std::string* const kEmpty = new std::string();
  return *kEmpty;
}
}  // namespace

Error::Error(std::string message, ErrorKind kind)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), kind, nullptr})) {}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  // An ok cause adds nothing: the result is still an error, with kind kOther.
  if (cause.ok()) return Error(std::string(prefix));
  std::string message;
  message.reserve(prefix.size() + 2 + cause.message().size());
  message.append(prefix).append(": ").append(cause.message());
  return Error(std::make_shared<const Rep>(Rep{std::move(message), cause.kind(), cause.rep_}));
}

const std::string& Error::message() const {
  return rep_ ? rep_->message : emptyText();
}

ErrorKind Error::kind() const {
  return rep_ ? rep_->kind : ErrorKind::kOther;
}

Error Error::cause() const {
  return rep_ ? Error(rep_->cause) : Error();
}

bool Error::Is(ErrorKind k) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->kind == k) return true;
  }
  return false;
}

}  // namespace ravlin::base
