#pragma once
// The small text helpers every reader and writer of the project shares:
// trimming by one of the white-space sets the formats use, and cutting a
// text to a number of characters. Each function returns a view into its
// argument and never fails.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn_base {

// Space, tab, line feed, vertical tab, form feed and carriage return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// True for the six bytes of kAsciiSpace.
[[nodiscard]] bool is_ascii_space(char c);

// True when the text holds an ASCII control byte: one below 0x20, or DEL.
[[nodiscard]] bool has_ascii_control(std::string_view text);

// True when every "/"-separated component of the path is a name: none is
// empty, "." or "..". Nothing else of the path is looked at.
[[nodiscard]] bool plain_path_components(std::string_view path);

// The text with A-Z as a-z and every other byte as it is (no locale).
[[nodiscard]] std::string ascii_lower(std::string_view text);

// The unsigned decimal number the whole text spells, one leading "+"
// allowed; nothing for an empty text, any other byte, or a number of 2^64
// or more.
[[nodiscard]] std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// The text without any byte of `bytes` at either end.
[[nodiscard]] std::string_view trim_bytes(std::string_view text, std::string_view bytes);

// The text without ASCII white space (kAsciiSpace) at either end.
[[nodiscard]] std::string_view trim_ascii_space(std::string_view text);

// The text without carriage returns and line feeds at its end.
[[nodiscard]] std::string_view trim_line_ends(std::string_view text);

// True for a code point of Unicode's White_Space property (U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
[[nodiscard]] bool is_white_space(char32_t c);

// How a trim reads bytes that are not well-formed UTF-8.
enum class Utf8Reading {
  // Only well-formed sequences are characters: an over-long, surrogate or
  // out-of-range form of a space is not white space.
  strict,
  // A lead byte with its continuation bytes is decoded whatever value it
  // gives, so an over-long form of a space counts as white space too.
  lenient,
};

// The byte length of the White_Space character at the start of `text`, or 0.
[[nodiscard]] std::size_t white_space_length(std::string_view text, Utf8Reading reading = Utf8Reading::strict);

// The text without Unicode White_Space characters at either end. Bytes that
// are not a character under `reading` are kept.
[[nodiscard]] std::string_view trim_white_space(std::string_view text, Utf8Reading reading = Utf8Reading::strict);

// The longest prefix of at most `count` characters: each well-formed UTF-8
// sequence is one character, and so is each byte of anything else.
[[nodiscard]] std::string_view first_chars(std::string_view text, std::size_t count);

// The line of a program's output that says what failed, trimmed of white
// space: Docker's client surrounds its error with notices that say nothing
// of it (the legacy builder's deprecation paragraph, warnings, a usage
// paragraph, a pointer to --help), so those are passed over; of the lines
// left, the last one that gives the engine's own answer ("Error response
// from daemon: ..."), else the last one (where a build, a traceback or a
// shell puts its verdict). Output that is nothing but such notices is given
// back whole, trimmed.
[[nodiscard]] std::string_view failure_line(std::string_view output);

// Text safe inside an HTML attribute or element: & < > " ' become entities,
// every other byte stays as it is.
[[nodiscard]] std::string html_escaped(std::string_view text);

}  // namespace vorn_base
