#pragma once
// Small text and file helpers shared by the setup modules.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hosket_api/platform/fs.hpp"
#include "vorn_base/io_error.hpp"

namespace vorn_setup {

std::string ascii_lower(std::string_view text);
bool is_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Unicode white space trimmed at both ends (ASCII white space and the few
// multi-byte spaces docker could print).
std::string_view trim_space(std::string_view text);
// The first `count` characters (scalar values) of valid UTF-8.
std::string first_chars(std::string_view text, std::size_t count);
bool is_lower_hex(std::string_view text, std::size_t length);
// The pieces of `text` between the `separator`s, empty ones kept: one piece
// for text without one, two empty pieces for the separator alone.
std::vector<std::string_view> split_on(std::string_view text, char separator);
// "sha256:" and 64 lowercase hexadecimal digits.
bool is_image_identity(std::string_view text);
// Docker's failure text of a step: of stderr when not empty, else of stdout,
// lossy, the line that says what failed (vorn_base::failure_line), at most
// 4096 characters.
std::string failure_text(std::string_view stdout_bytes, std::string_view stderr_bytes);
inline constexpr std::size_t kFailureDetailChars = 4096;

// A new owner-only file beside `final_path` named ".", its name, `infix` and
// an attempt number 0..31; an existing name moves on to the next number.
[[nodiscard]] std::expected<std::pair<std::filesystem::path, hosket_api::platform::fs::File>, vorn_base::IoError> create_temp_sibling(
    const std::filesystem::path& final_path, std::string_view infix, std::string_view fallback_name,
    std::string_view exhausted_message);

// Writes `bytes` under a temporary sibling (create_temp_sibling), flushes it,
// moves it over `final_path` and flushes the directory. A failed write removes
// its own temporary file, so failures never use up the 32 names.
[[nodiscard]] std::expected<void, vorn_base::IoError> replace_through_temp_sibling(
    const std::filesystem::path& final_path, std::string_view bytes, std::string_view infix,
    std::string_view fallback_name, std::string_view exhausted_message);

}  // namespace vorn_setup
