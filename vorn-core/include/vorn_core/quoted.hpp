#pragma once
// How documents show user-supplied names, keys, paths and values in messages:
// in double quotes with escapes, so that a stray control character or quote
// can never make a message ambiguous.

#include <span>
#include <string>
#include <string_view>

namespace vorn_core {

// The text in double quotes; `"` `\` tab CR LF NUL as backslash escapes, other
// control characters (and DEL) as \u{hex}; everything else unchanged.
std::string quoted_text(std::string_view text);

// "[" + quoted texts joined by ", " + "]"; an empty list is "[]".
std::string quoted_list(std::span<const std::string> texts);

}  // namespace vorn_core
