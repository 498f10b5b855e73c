#pragma once
// The display text of bytes that should be UTF-8, for every message writer,
// and the one check that bytes are UTF-8.

#include <string>
#include <string_view>

namespace vorn_base {

// The bytes as UTF-8 text: valid sequences are kept, and each maximal
// invalid subpart (a byte that cannot start a character, or the longest
// prefix of a character cut short) becomes one U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// True when the bytes are well-formed UTF-8: no overlong form, no surrogate,
// nothing above U+10FFFF, no sequence cut short.
[[nodiscard]] bool is_utf8(std::string_view bytes);

}  // namespace vorn_base
