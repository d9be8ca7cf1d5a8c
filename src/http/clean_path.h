#pragma once

#include <string>
#include <string_view>

namespace ravlin::http {

// The canonical form of a request path: rooted, without "." or ".." segments
// and without repeated slashes, decided on the text alone. Unlike a plain
// lexical clean it keeps a trailing slash, because "/v1/" and "/v1" route
// differently. "" becomes "/".
std::string CleanPath(std::string_view p);

}  // namespace ravlin::http
