#include "vorn_base/quoted.hpp"

#include <fmt/format.h>

namespace vorn_base {

bool append_quoted_escape(std::string& out, char32_t c) {
  switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    case 0: out += "\\0"; return true;
    default:
      if (c >= 0x20 && (c < 0x7F || c >= 0xA0)) return false;
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
      return true;
  }
}

// Bytes from 0x80 up are no characters of their own here: they are kept.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (const unsigned char c : s)
    if (c >= 0x80 || !append_quoted_escape(out, c)) out += static_cast<char>(c);
  out += '"';
  return out;
}

}  // namespace vorn_base
