#pragma once
// The quoted-literal form in which CI messages show a text they refuse:
// between double quotes, with a reverse solidus before a quotation mark or a
// reverse solidus, \0 \t \r \n for NUL, tab, carriage return and line feed,
// and \u{hex} for other invisible, format, unassigned, private-use and
// separator characters (the space excepted) and for combining extenders.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn_service::ci {

[[nodiscard]] std::string quote_literal(std::string_view text);

// The length of the well-formed UTF-8 sequence at the front of `s`, or 0.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view s);

}  // namespace vorn_service::ci
