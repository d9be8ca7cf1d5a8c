#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace ravlin::base {

// What callers branch on. The message is for people and logs; the kind is for code.
enum class ErrorKind {
  kOther,
  kNoRows,            // a single-row query found no row
  kCancelled,         // the caller's context was cancelled
  kDeadlineExceeded,  // the caller's context ran out of time
  kBusy,              // the database stayed locked past its busy timeout
  kClosed,            // the store (or another resource) was closed
  kConstraint,        // a uniqueness or foreign-key rule refused a write
};

// An error value: none (ok) or a message with a kind and an optional cause.
// Cheap to copy; the cause is shared and immutable. A wrapped error keeps its
// cause attached, so `Is` finds a kind anywhere down the chain.
class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther);

  // "prefix: " + cause's message, with the cause attached and its kind inherited.
  static Error Wrap(std::string_view prefix, const Error& cause);

  bool ok() const { return rep_ == nullptr; }
  // True when this holds an error, so `if (err)` reads as "if it failed".
  explicit operator bool() const { return rep_ != nullptr; }

  // The empty text when ok.
  const std::string& message() const;
  ErrorKind kind() const;
  // The error this one wraps, or an ok error.
  Error cause() const;
  // True when this error or any error in its cause chain has kind `k`.
  bool Is(ErrorKind k) const;

 private:
  struct Rep {
    std::string message;
    ErrorKind kind;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

}  // namespace ravlin::base
