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

}  // namespace vorn_base
