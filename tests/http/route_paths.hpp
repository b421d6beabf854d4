// A path that a route's pattern matches, for the tests that walk the route table: each ":name"
// or "*name" segment as "x", every literal segment as it is.
#pragma once

#include <algorithm>
#include <string>

namespace http_test {

inline std::string path_of(const std::string& pattern) {
  std::string path;
  for (std::size_t at = 0; at < pattern.size();) {
    const std::size_t end = std::min(pattern.find('/', at + 1), pattern.size());
    const char first = at + 1 < pattern.size() ? pattern[at + 1] : '\0';
    path += first == ':' || first == '*' ? "/x" : pattern.substr(at, end - at);
    at = end;
  }
  return path;
}

}  // namespace http_test
