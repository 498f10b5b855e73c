/*
 * Checks that a slash-separated path consists of names alone: an empty part, from a leading,
 * trailing or doubled slash, fails like "." and "..".
 */
#include "vorn_base/path_parts.hpp"

namespace vorn_base {

bool parts_are_names(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace vorn_base
