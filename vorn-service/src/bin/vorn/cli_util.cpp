/*
 * Gives the verbs their shared text, path and output helpers. Raw bytes pass through lossy, which
 * walks them with utf8_sequence and swaps what does not decode for a replacement mark; display
 * does the same for a path. Both stream writers rest on write_all. No state is kept between calls,
 * and the environment is read afresh each time.
 */
#include "cli_util.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace vorn_native::cli {

namespace {

// Length of the valid UTF-8 sequence at `s[i]`, or 0 when none starts there.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII. The bounds
  // narrow just the second byte: E0 and F0 raise lo against overlong forms, ED lowers hi against
  // surrogates, and F4 lowers hi to stay within U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below, which would otherwise run past a sequence cut off at the
  // end.
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return len;
}

bool write_all(std::FILE* stream, std::string_view text) {
  const bool wrote = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  const bool flushed = std::fflush(stream) == 0;
  return wrote && flushed;
}

}  // namespace

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Steps over a single byte, so E2 82 41 becomes two marks and then "A".
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::filesystem::path default_state_dir() {
  if (const char* v = std::getenv("VORN_STATE_DIR")) return std::filesystem::path(v);
  if (const char* x = std::getenv("XDG_STATE_HOME")) return std::filesystem::path(x) / "vorn";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : ".") / ".local" / "state" / "vorn";
}

std::string display(const std::filesystem::path& path) { return lossy(path.native()); }

bool write_out(std::string_view text) { return write_all(stdout, text); }
bool write_err(std::string_view text) { return write_all(stderr, text); }

std::string json_line(const nlohmann::json& object) {
  // Without the replace handler, dump would throw on a string that is not valid UTF-8.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

}  // namespace vorn_native::cli
