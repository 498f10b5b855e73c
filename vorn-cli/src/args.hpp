#pragma once
// Parsers for single option values. They print nothing and never end the
// process: a refusal is an empty result, and the calling verb answers it with
// the usage text and status 2. Range checks ("1..=64") are the callers'.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn_native::args {

// Longest request text a verb passes on to the daemon.
inline constexpr std::size_t kMaxRequestTextBytes = 8192;
// Longest stack or task name.
inline constexpr std::size_t kMaxNameBytes = 64;

bool is_utf8(std::string_view bytes);

// Unsigned decimal integer text: an optional "+" and one or more ASCII digits.
std::optional<std::uint64_t> parse_u64(std::string_view value);
std::optional<std::size_t> parse_usize(std::string_view value);

// UTF-8, 1 to 8192 bytes, no NUL byte.
std::optional<std::string> parse_setup_request_text(std::string_view value);

// The set-once parsers fill an empty slot with a validated value, or refuse
// (false) when the slot is already full, the value is absent (the option was
// the last argument), or the value fails the check; a refusal leaves the slot
// as it was.
bool set_once_text(std::optional<std::string>& slot, const std::optional<std::string_view>& value);
bool set_once_number(std::optional<double>& slot, const std::optional<std::string_view>& value);
bool set_once_relative_path(std::optional<std::string>& slot,
                            const std::optional<std::string_view>& value);
bool set_once_name(std::optional<std::string>& slot, const std::optional<std::string_view>& value);

// Checks of the set-once instances, usable on their own.
bool is_relative_path(std::string_view value);
bool is_name(std::string_view value);
std::optional<double> parse_number(std::string_view value);

}  // namespace vorn_native::args
