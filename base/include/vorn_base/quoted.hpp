#pragma once
// A value between double quotes with quotes, backslashes and control bytes
// escaped, so that an error can show exactly what it was given.

#include <string>
#include <string_view>

namespace vorn_base {

// `"` and `\` are escaped with a backslash; tab, carriage return, line feed
// and NUL as \t \r \n \0; other control bytes and DEL as \u{hex}. Every other
// byte is kept as it is.
[[nodiscard]] std::string debug_quoted(std::string_view s);

// Appends the escape quoting gives the character `c` and says whether it did:
// `"` and `\` with a backslash; tab, carriage return, line feed and NUL as
// \t \r \n \0; every other control character (below 0x20, DEL, and 0x80 to
// 0x9F) as \u{hex}. Any other character is left to the caller.
bool append_quoted_escape(std::string& out, char32_t c);

}  // namespace vorn_base
