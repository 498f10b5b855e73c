#pragma once
// The display text of bytes that should be UTF-8, for every message writer,
// the one check that bytes are UTF-8, and the two byte rules every JSON
// string reader needs: a hexadecimal digit's value and a code point's UTF-8.

#include <cstdint>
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

// The value of a hexadecimal digit, or -1.
inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the code point (at most U+10FFFF) in UTF-8.
inline void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace vorn_base
