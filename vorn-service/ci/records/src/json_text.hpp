#pragma once
// The byte rules of JSON strings that both readers share: hexadecimal
// digits, well-formed UTF-8 sequences and the UTF-8 form of a code point.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vorn_base/utf8.hpp"

namespace vorn_service::ci::json::text {

using vorn_base::hex_digit;
using vorn_base::put_utf8;

// The length of the well-formed UTF-8 sequence at s[i] (i < s.size()), or 0
// when none starts there.
inline std::size_t utf8_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  const unsigned char c = b(0);
  auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;
    if (c == 0xED && b(1) > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace vorn_service::ci::json::text
