/*
 * Text helpers for parsing, trimming, escaping and picking a line out of command output. White
 * space trimming and first_chars share decode_front, whose length 0 means that no character starts
 * there. The trims, first_chars and failure_line return views into the caller's buffer, which must
 * outlive them.
 */
#include "vorn_base/text.hpp"

#include <limits>
#include <span>

namespace vorn_base {

namespace {

struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 0;  // 0: no character starts here
};

// The character at the start of `s`. The lenient reading takes a lead byte's
// length from its high bits alone (up to four bytes) and checks only that
// the continuation bytes are there; the strict one refuses over-long forms,
// surrogates and values above U+10FFFF.
Decoded decode_front(std::string_view s, Utf8Reading reading) {
  if (s.empty()) return {};
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return {lead, 1};
  // A continuation byte (0x80 to 0xBF) cannot lead, so it gets 0.
  const std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (n == 0 || s.size() < n) return {};
  // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. E2 80 83
  // starts as 2, becomes 0x80, then 0x2003.
  char32_t c = lead & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {};
    c = (c << 6) | (b(i) & 0x3F);
  }
  if (reading == Utf8Reading::strict) {
    // The mask drops a bit of leads from 0xF8 up, so F9 would read like F1 and could pass the
    // value checks below.
    if (lead > 0xF4) return {};
    const char32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {};
  }
  return {c, n};
}

// The byte length of the White_Space character that ends `text`, or 0.
std::size_t white_space_length_at_end(std::string_view text, Utf8Reading reading) {
  // Steps back over continuation bytes to the nearest possible lead, at most four bytes from the
  // end.
  for (std::size_t len = 1; len <= 4 && len <= text.size(); ++len) {
    if ((static_cast<unsigned char>(text[text.size() - len]) & 0xC0) == 0x80) continue;
    // The character must reach exactly to the end: a space followed by a stray 0x80 has length 1,
    // not 2, and is not trimmed.
    return white_space_length(text.substr(text.size() - len), reading) == len ? len : 0;
  }
  return 0;
}

}  // namespace

bool is_ascii_space(char c) { return kAsciiSpace.find(c) != std::string_view::npos; }

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  // One plus sign is accepted; "+" alone and "++1" are refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(ch - '0');
    // Tested before multiplying, as unsigned arithmetic would wrap silently. After
    // 1844674407370955161 a 5 still fits, giving the maximum, and a 6 does not.
    if (out > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  return out;
}

bool has_ascii_control(std::string_view text) {
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for controls without
    // this cast.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool plain_path_components(std::string_view path) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t slash = path.find('/', at);
    const auto part = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    // "", "/a", "a/" and "a//b" each yield an empty part.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::string_view trim_bytes(std::string_view text, std::string_view bytes) {
  const auto first = text.find_first_not_of(bytes);
  // All bytes were trimmed: the result is an empty view at the end of text.
  if (first == std::string_view::npos) return text.substr(text.size());
  return text.substr(first, text.find_last_not_of(bytes) - first + 1);
}

std::string_view trim_ascii_space(std::string_view text) { return trim_bytes(text, kAsciiSpace); }

std::string_view trim_line_ends(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t white_space_length(std::string_view text, Utf8Reading reading) {
  const Decoded d = decode_front(text, reading);
  return d.length != 0 && is_white_space(d.code_point) ? d.length : 0;
}

// A byte that decodes to no character yields 0 and stops the trim on its side.
std::string_view trim_white_space(std::string_view text, Utf8Reading reading) {
  while (const std::size_t n = white_space_length(text, reading)) text.remove_prefix(n);
  while (const std::size_t n = white_space_length_at_end(text, reading)) text.remove_suffix(n);
  return text;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) {
    const std::size_t len = decode_front(text.substr(at), Utf8Reading::strict).length;
    // An invalid byte counts as one character, which also keeps the loop moving.
    at += len == 0 ? 1 : len;
  }
  return text.substr(0, at);
}

namespace {

// A notice that runs to the next blank line: its first line starts so.
constexpr std::string_view kNoticeParagraphs[] = {"DEPRECATED:", "Usage:"};
// A notice of one line.
constexpr std::string_view kNoticeLines[] = {"WARNING:", "See 'docker", "Run 'docker"};
// These lines win over any other candidate, even one printed later.
constexpr std::string_view kEngineAnswers[] = {"Error response from daemon:", "docker: Error response from daemon:"};

bool starts_with_any(std::string_view line, std::span<const std::string_view> prefixes) {
  for (const auto p : prefixes)
    if (line.starts_with(p)) return true;
  return false;
}

}  // namespace

std::string_view failure_line(std::string_view output) {
  std::string_view chosen, engine_answer;
  bool in_notice = false;
  // at passes size() only after the last line, so empty output still makes one turn, with an empty
  // line.
  for (std::size_t at = 0; at <= output.size();) {
    std::size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = trim_white_space(output.substr(at, end - at));
    at = end + 1;
    if (line.empty()) {
      in_notice = false;
      continue;
    }
    // Until a blank line ends the notice, even an engine answer is skipped.
    if (in_notice) continue;
    if (starts_with_any(line, kNoticeParagraphs)) {
      in_notice = true;
      continue;
    }
    if (starts_with_any(line, kNoticeLines)) continue;
    // Each later candidate replaces the earlier one, so the last line wins.
    chosen = line;
    if (starts_with_any(line, kEngineAnswers)) engine_answer = line;
  }
  if (!engine_answer.empty()) return engine_answer;
  if (!chosen.empty()) return chosen;
  // Only notices or blank lines were found, so the whole output is returned rather than nothing.
  return trim_white_space(output);
}

std::string html_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each input byte is handled once, so the ampersand of an added entity is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace vorn_base
