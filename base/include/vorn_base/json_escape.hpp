#pragma once
// The escapes of a JSON string as every JSON string reader decodes them: the
// byte each one-letter escape stands for, the four hexadecimal digits of a
// \u escape, and the one code point a pair of UTF-16 surrogates makes.

#include <cstdint>
#include <string_view>

#include "vorn_base/utf8.hpp"

namespace vorn_base {

// The byte that the escape letter after a reverse solidus stands for, or -1
// for any other letter (among them 'u', which four hexadecimal digits follow).
constexpr int json_escaped_byte(char letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return -1;
  }
}

// The value of the four hexadecimal digits that `digits` starts with, or -1
// when it does not start with four.
inline int json_hex4(std::string_view digits) {
  if (digits.size() < 4) return -1;
  int value = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_digit(digits[k]);
    if (h < 0) return -1;
    value = value * 16 + h;
  }
  return value;
}

constexpr bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The code point of a high surrogate followed by a low one.
constexpr std::uint32_t from_surrogates(std::uint32_t high, std::uint32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

}  // namespace vorn_base
