#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace ravlin::json {

enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

// One decoded JSON value. Numbers are kept only as their text (`raw`), so no
// precision is lost before a binder decides what they must be.
//
// Destruction is iterative, so a tree as deep as kMaxDepth can be dropped on a
// small thread stack; copying one is recursive and is best avoided for deep
// trees.
struct Value {
  Value() = default;
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  Type type = Type::kNull;
  // The value's exact text in the input, first to last character, inner white
  // space included. A view into the decoded buffer: valid while it lives.
  std::string_view raw;
  // kString: the decoded text. Escapes are resolved (\uXXXX surrogate pairs
  // included); lone surrogate escapes and bytes that are not valid UTF-8
  // become U+FFFD.
  std::string str;
  bool boolean = false;                                // kBool
  std::vector<Value> items;                            // kArray
  std::vector<std::pair<std::string, Value>> members;  // kObject: input order, duplicates kept
};

// Nesting deeper than this many arrays and objects is refused.
inline constexpr size_t kMaxDepth = 10000;

// Decodes the first JSON value of `body`, after leading white space (space,
// tab, LF, CR). Whatever follows a complete object or array is not read; a
// top-level number, literal or string must be followed by white space or the
// end of input. Strict RFC 8259 syntax, except that string contents may hold
// bytes that are not valid UTF-8 (they decode to U+FFFD).
// Errors: "EOF" for an empty or all-blank body; otherwise a message naming the
// offending character, "unexpected EOF", or "exceeded max depth".
// The parser keeps its nesting on the heap, so deep input costs no stack.
// The result's `raw` views point into `body`.
//
// With Unicode::kStrict, a string holding bytes that are not valid UTF-8 or
// an escaped surrogate that is not part of a pair is an error instead of
// U+FFFD, for callers that must store text exactly as it was sent.
enum class Unicode { kReplace, kStrict };
base::Result<Value> DecodeFirst(std::string_view body, Unicode mode = Unicode::kReplace);

}  // namespace ravlin::json
