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

// The most of a refused text that a message repeats, so that a huge
// argument never makes a huge message.
inline constexpr std::size_t kEchoBytes = 256;
// `text` whole when it has at most kEchoBytes bytes; otherwise its first
// kEchoBytes bytes, cut back to the start of a UTF-8 character, and the mark
// "... [cut: N bytes in all]" with the whole text's length.
[[nodiscard]] std::string echo(std::string_view text);
// quote_literal of what echo keeps, with the same mark after the quotes.
[[nodiscard]] std::string quote_echo(std::string_view text);

// The length of the well-formed UTF-8 sequence at the front of `s`, or 0.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view s);

}  // namespace vorn_service::ci
