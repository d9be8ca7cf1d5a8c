#include "http/clean_path.h"

namespace ravlin::http {
namespace {

// Lexical clean of a rooted path: the result never ends in "/" unless it is "/".
std::string CleanRooted(std::string_view p) {
  std::string out = "/";
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Drop the last segment; ".." at the root stays at the root.
      if (out.size() > 1) {
        size_t slash = out.rfind('/');
        out.resize(slash == 0 ? 1 : slash);
      }
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(seg);
  }
  return out;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p.front() != '/') {
    rooted = "/";
    rooted.append(p);
    p = rooted;
  }
  std::string np = CleanRooted(p);
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

}  // namespace ravlin::http
