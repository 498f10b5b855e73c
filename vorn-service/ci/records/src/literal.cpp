/*
 * Turns arbitrary bytes into text fit to show: quoted with escapes, cut to a bounded length, or
 * both. quote_literal walks its input one UTF-8 sequence at a time: utf8_sequence_length validates
 * it, decode computes the code point, and the range table decides whether it is escaped. echo and
 * quote_echo shorten long input first and then append its full size.
 */
#include "vorn_service/ci/literal.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "char_classes.hpp"

namespace vorn_service::ci {
namespace {

// upper_bound finds the first range starting above cp, so only the range before it can hold cp.
// This needs the table sorted by lo and free of overlaps.
bool escaped(std::uint32_t cp) {
  const auto* first = detail::kEscapedRanges;
  const auto* last = first + detail::kEscapedRangeCount;
  const auto* it = std::upper_bound(first, last, cp, [](std::uint32_t c, const detail::CodeRange& r) { return c < r.lo; });
  return it != first && cp <= (it - 1)->hi;
}

// Checks nothing itself: len must be a non-zero result of utf8_sequence_length for the same bytes.
// The bytes C3 A9 with len 2 give (0x03 << 6) | 0x29 = 0xE9.
std::uint32_t decode(std::string_view s, std::size_t len) {
  auto b = [&](std::size_t k) { return std::uint32_t(static_cast<unsigned char>(s[k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // C0 and C1 could only begin overlong forms of ASCII, so they fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // E0 below A0 is overlong; ED above 9F would encode a surrogate.
    if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // F0 below 90 is overlong; F4 above 8F would pass U+10FFFF.
    if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) > 0x8F)) return 0;
    return 4;
  }
  return 0;
}

std::string quote_literal(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = utf8_sequence_length(text.substr(i));
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // a byte that is not UTF-8 shows as U+FFFD
      // Skipping a single byte lets a valid character right after the bad one still be found.
      ++i;
      continue;
    }
    std::uint32_t cp = decode(text.substr(i), len);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (escaped(cp)) out += fmt::format("\\u{{{:x}}}", cp);
        else out.append(text.data() + i, len);
    }
    i += len;
  }
  out += '"';
  return out;
}

namespace {

// The kept part of an echo: at most kEchoBytes bytes, not ending inside a
// character.
std::string_view echo_part(std::string_view text) {
  if (text.size() <= kEchoBytes) return text;
  // text[end] is the first byte dropped, and the size test above keeps it in range.
  std::size_t end = kEchoBytes;
  // Back over continuation bytes to the start of the character there.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string cut_mark(std::string_view text) { return fmt::format("... [cut: {} bytes in all]", text.size()); }

}  // namespace

std::string echo(std::string_view text) {
  if (text.size() <= kEchoBytes) return std::string(text);
  return std::string(echo_part(text)) + cut_mark(text);
}

std::string quote_echo(std::string_view text) {
  if (text.size() <= kEchoBytes) return quote_literal(text);
  // The limit counts raw bytes, so the escaped result can be longer than kEchoBytes.
  return quote_literal(echo_part(text)) + cut_mark(text);
}

}  // namespace vorn_service::ci
