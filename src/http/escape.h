#pragma once

#include <string>
#include <string_view>

namespace ravlin::http {

// Decodes %XX escapes. With `plusIsSpace` (query text) "+" also decodes to a
// blank. Returns false, leaving *out unspecified, when a "%" is not followed by
// two hexadecimal digits.
bool Unescape(std::string_view in, bool plusIsSpace, std::string* out);

// Like Unescape, but a malformed escape is kept as it stands rather than
// rejected; for path segments that were not validated by the server.
std::string UnescapeLenient(std::string_view in);

// True when every "%" in `in` starts a well-formed escape.
bool ValidEscapes(std::string_view in);

// Escapes the characters that would break an HTML attribute or text.
std::string HtmlEscape(std::string_view in);

}  // namespace ravlin::http
