#pragma once
// The display text of bytes that should be UTF-8, for every message writer,
// the one check that bytes are UTF-8 and the one rule of a well-formed
// sequence that both use, and the two byte rules every JSON string reader
// needs: a hexadecimal digit's value and a code point's UTF-8.

#include <cstddef>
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

// The length of the well-formed UTF-8 sequence that the non-empty `s` starts
// with (1 for an ASCII byte), or 0 when none starts there: an over-long
// form, a surrogate, a value past U+10FFFF, a byte that starts no character
// or a character cut short. With 0, `bad` is the length of the maximal
// invalid subpart there (the byte, or the prefix of the cut character).
inline std::size_t utf8_sequence_length(std::string_view s, std::size_t& bad) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) need = 2, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) need = 2;
  else if (c == 0xED) need = 2, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) need = 2;
  else if (c == 0xF0) need = 3, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) need = 3, hi = 0x8F;
  else {
    bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    const unsigned char first_lo = i == 1 ? lo : 0x80, first_hi = i == 1 ? hi : 0xBF;
    if (i >= s.size() || b(i) < first_lo || b(i) > first_hi) {
      bad = i;
      return 0;
    }
  }
  return need + 1;
}

// The same length, for a reader that needs no invalid subpart.
inline std::size_t utf8_sequence_length(std::string_view s) {
  std::size_t bad = 0;
  return utf8_sequence_length(s, bad);
}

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
