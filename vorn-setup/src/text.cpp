/*
 * Checks and reshapes text that arrives as raw bytes, and replaces files through a temporary
 * sibling. Failure output passes through lossy_utf8 first, so that the later cut by characters
 * works on valid UTF-8. The functions share no state. The views returned by trim_space and
 * split_on point into the caller's buffer, which must outlive them.
 */
#include "text.hpp"

#include <fmt/format.h>

#include "vorn_base/text.hpp"
#include "vorn_base/utf8.hpp"

namespace vorn_setup {

namespace fs = hosket_api::platform::fs;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Bytes outside A-Z stay as they are, so multi-byte UTF-8 survives and the length never changes.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  // Plain char may be signed; without the cast a byte such as 0xE2 could be negative and pass the
  // ASCII test below.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07;
  else return 0;
  // Must come before the loop, which reads the following bytes unchecked; a sequence cut off by
  // the end counts as invalid.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms: C0 80 decodes to 0 with n = 2, below 0x80. Values past U+10FFFF go
  // too, and surrogates on the next line.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

}  // namespace

bool is_utf8(std::string_view bytes) { return vorn_base::is_utf8(bytes); }

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a broken start is kept: E2 82
      // 41 gives two replacements, then "A".
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_space(std::string_view text) {
  static constexpr std::string_view kAscii = " \t\n\r\f\v";
  // Removing a wide space can expose ASCII space and the reverse, so passes repeat until one
  // removes nothing.
  for (;;) {
    const auto before = text.size();
    while (!text.empty() && kAscii.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
    while (!text.empty() && kAscii.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
    for (std::string_view wide : {std::string_view("\xC2\xA0"), std::string_view("\xE2\x80\x83"),
                                  std::string_view("\xE3\x80\x80")}) {
      if (text.starts_with(wide)) text.remove_prefix(wide.size());
      if (text.ends_with(wide)) text.remove_suffix(wide.size());
    }
    if (text.size() == before) return text;
  }
}

std::string first_chars(std::string_view text, std::size_t count) {
  return std::string(vorn_base::first_chars(text, count));
}

bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::vector<std::string_view> split_on(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    // A trailing separator leaves an empty view here, and the next round adds it as the last
    // piece: "a," gives "a" and "".
    text = text.substr(at + 1);
  }
}

bool is_image_identity(std::string_view text) {
  // 71 is the 7 characters of the prefix plus 64 digits.
  return text.size() == 71 && text.starts_with("sha256:") && is_lower_hex(text.substr(7), 64);
}

std::string failure_text(std::string_view stdout_bytes, std::string_view stderr_bytes) {
  const std::string lossy = lossy_utf8(stderr_bytes.empty() ? stdout_bytes : stderr_bytes);
  // The whole output is in the job's log; the failure names what failed.
  return first_chars(vorn_base::failure_line(lossy), kFailureDetailChars);
}

std::expected<std::pair<std::filesystem::path, fs::File>, vorn_base::IoError> create_temp_sibling(
    const std::filesystem::path& final_path, std::string_view infix, std::string_view fallback_name,
    std::string_view exhausted_message) {
  std::string name = final_path.filename().string();
  if (name.empty() || !is_utf8(name)) name = std::string(fallback_name);
  for (int attempt = 0; attempt < 32; ++attempt) {
    auto tmp = final_path.parent_path() / fmt::format(".{}{}{}", name, infix, attempt);
    auto file = fs::create_private_file(tmp);
    if (file) return std::pair{std::move(tmp), std::move(*file)};
    // Only a name collision is worth another number; other errors end the search at once.
    if (file.error().kind != vorn_base::IoErrorKind::AlreadyExists) return std::unexpected(file.error());
  }
  return std::unexpected(vorn_base::IoError::custom(vorn_base::IoErrorKind::AlreadyExists, std::string(exhausted_message)));
}

std::expected<void, vorn_base::IoError> replace_through_temp_sibling(const std::filesystem::path& final_path,
                                                                     std::string_view bytes, std::string_view infix,
                                                                     std::string_view fallback_name,
                                                                     std::string_view exhausted_message) {
  auto file = create_temp_sibling(final_path, infix, fallback_name, exhausted_message);
  if (!file) return std::unexpected(file.error());
  auto& [tmp, handle] = *file;
  // The bytes are flushed and the file closed before the move, so final_path is not switched to
  // unwritten content. The first failing step skips the rest.
  auto moved = [&]() -> std::expected<void, vorn_base::IoError> {
    if (auto r = handle.write_all(bytes); !r) return r;
    if (auto r = handle.sync_all(); !r) return r;
    if (auto r = handle.close(); !r) return r;
    return fs::replace_file(tmp, final_path);
  }();
  if (!moved) {
    // A failed removal is dropped so the caller sees the error that stopped the write.
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return moved;
  }
  // An error from here comes after the move: final_path already holds the new bytes.
  return fs::sync_directory(final_path.parent_path());
}

}  // namespace vorn_setup
