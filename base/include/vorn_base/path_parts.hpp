#pragma once
// The one check every relative path of a request or a document shares: its
// parts between slashes are plain names.

#include <string_view>

namespace vorn_base {

// True when every part of `path` between '/' separators is a name: none is
// empty, "." or "..". So an empty path, a leading, trailing or doubled slash
// is refused; no other byte is looked at.
[[nodiscard]] bool parts_are_names(std::string_view path);

}  // namespace vorn_base
