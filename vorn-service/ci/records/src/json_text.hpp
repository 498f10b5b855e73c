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
  return vorn_base::utf8_sequence_length(s.substr(i));
}

}  // namespace vorn_service::ci::json::text
