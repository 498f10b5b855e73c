#pragma once
// A value from outside shown where its plain form is expected (a location
// built from a document's keys): unchanged when it is plain printable ASCII
// without `"` or `\`, otherwise quoted with escapes, so that no control
// character of it reaches a terminal.

#include <string>
#include <string_view>

#include "vorn_core/quoted.hpp"

namespace vorn_core {

inline std::string shown_text(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f || c == '"' || c == '\\') return quoted_text(text);
  }
  return std::string(text);
}

}  // namespace vorn_core
