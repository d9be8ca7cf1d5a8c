#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravlin::http {

// An ordered list of header fields; names compare without regard to ASCII case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

bool HeaderNameEquals(std::string_view a, std::string_view b);

// `v` without the blanks and tabs that may surround a field value or a list
// element.
std::string_view TrimBlanks(std::string_view v);

// The conventional spelling of a field name ("content-type" → "Content-Type").
// Names holding anything but letters, digits and "-" are returned unchanged.
std::string CanonicalHeaderName(std::string_view name);

// The value of the first field named `name`, or "" when there is none.
std::string_view FindHeader(const HeaderList& headers, std::string_view name);
bool ContainsHeader(const HeaderList& headers, std::string_view name);
void RemoveHeader(HeaderList& headers, std::string_view name);

}  // namespace ravlin::http
