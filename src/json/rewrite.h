#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace ravlin::json {

// Rewrites stored JSON text compactly without re-encoding it: blanks, tabs,
// CRs and LFs outside strings are removed; "<", ">" and "&" become \u003c,
// \u003e and \u0026 and U+2028/U+2029 become \u2028/\u2029 wherever they
// stand, strings included; every other byte is copied, so string contents,
// escapes and number forms stay as stored.
// Fails when `raw` is not one JSON value with optional white space around it.
base::Result<std::string> Compact(std::string_view raw);

// Re-indents `body` for people to read: `indent` per nesting level, a newline
// after every "{" or "[" that is not closed at once and after every ",", a
// newline before the "}" or "]" of a non-empty container, one blank after
// ":"; empty {} and [] stay as they are; strings, numbers and literals are
// copied. White space before the value is dropped and white space after it is
// copied unchanged. Gives the empty text when `body` is not one JSON value
// followed only by white space.
std::string Indent(std::string_view body, std::string_view indent = "  ");

}  // namespace ravlin::json
