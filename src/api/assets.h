#pragma once

#include <string_view>
#include <vector>

namespace ravlin::api {

// A file compiled into the executable (cmake/embed_files.cmake).
struct Asset {
  std::string_view name;   // its name in ui/, e.g. "app.js"
  std::string_view bytes;  // its whole content
};

// The web console's files, sorted by name. Never destroyed; safe from any
// thread.
const std::vector<Asset>& consoleAssets();

// The OpenAPI document of the API, as JSON text.
std::string_view openAPIDocument();

}  // namespace ravlin::api
