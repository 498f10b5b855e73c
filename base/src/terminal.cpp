#include "vorn_base/terminal.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

namespace vorn_base::terminal {

namespace {

constexpr unsigned char kEsc = 0x1b;
constexpr unsigned char kBel = 0x07;

unsigned char byte(std::string_view text, std::size_t at) { return static_cast<unsigned char>(text[at]); }

// The C1 control (0x80..0x9f) whose UTF-8 form starts at `at`, if any.
std::optional<unsigned char> c1_at(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size() || byte(text, at) != 0xc2) return std::nullopt;
  const unsigned char second = byte(text, at + 1);
  if (second < 0x80 || second > 0x9f) return std::nullopt;
  return second;
}

// The end of a control sequence's parameters and final byte, from `at`
// (just after its introducer).
Control csi_from(std::string_view text, std::size_t start, std::size_t at) {
  bool sgr_params = true;
  while (at < text.size()) {
    const unsigned char c = byte(text, at);
    if (c >= 0x30 && c <= 0x3f) {
      if (!((c >= '0' && c <= '9') || c == ';' || c == ':')) sgr_params = false;
      ++at;
      continue;
    }
    if (c >= 0x20 && c <= 0x2f) {
      sgr_params = false;
      ++at;
      continue;
    }
    if (c >= 0x40 && c <= 0x7e) {
      const bool sgr = sgr_params && c == 'm' && byte(text, start) == kEsc;
      return Control{at + 1 - start, sgr ? ControlKind::Sgr : ControlKind::Sequence, true};
    }
    // Not a byte of a control sequence: the sequence ends before it, as a
    // terminal would cancel it there.
    return Control{at - start, ControlKind::Sequence, true};
  }
  return Control{at - start, ControlKind::Sequence, false};
}

// A string sequence's body, from `at`, to its BEL or string terminator.
Control string_from(std::string_view text, std::size_t start, std::size_t at) {
  while (at < text.size()) {
    const unsigned char c = byte(text, at);
    if (c == kBel) return Control{at + 1 - start, ControlKind::Sequence, true};
    if (c == kEsc && at + 1 < text.size() && text[at + 1] == '\\')
      return Control{at + 2 - start, ControlKind::Sequence, true};
    if (c1_at(text, at) == 0x9c) return Control{at + 2 - start, ControlKind::Sequence, true};
    ++at;
  }
  return Control{at - start, ControlKind::Sequence, false};
}

// The UTF-8 code point at `at`: its value and length, or nothing for an
// invalid byte.
std::optional<std::pair<char32_t, std::size_t>> code_point_at(std::string_view text, std::size_t at) {
  const unsigned char c = byte(text, at);
  std::size_t length = 0;
  char32_t value = 0;
  if (c < 0x80) return std::pair<char32_t, std::size_t>{c, 1};
  if (c >= 0xc2 && c <= 0xdf) {
    length = 2;
    value = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    length = 3;
    value = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    length = 4;
    value = c & 0x07;
  } else {
    return std::nullopt;
  }
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = byte(text, at + k);
    if ((next & 0xc0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10ffff)) ||
      (value >= 0xd800 && value <= 0xdfff))
    return std::nullopt;
  return std::pair<char32_t, std::size_t>{value, length};
}

}  // namespace

std::optional<Control> control_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  const unsigned char c = byte(text, at);
  if (c == kEsc) {
    if (at + 1 == text.size()) return Control{1, ControlKind::Sequence, false};
    const unsigned char next = byte(text, at + 1);
    if (next == '[') return csi_from(text, at, at + 2);
    if (next == ']' || next == 'P' || next == 'X' || next == '^' || next == '_') return string_from(text, at, at + 2);
    // Other escapes: intermediates, then one final byte.
    std::size_t k = at + 1;
    while (k < text.size() && byte(text, k) >= 0x20 && byte(text, k) <= 0x2f) ++k;
    if (k == text.size()) return Control{k - at, ControlKind::Sequence, false};
    if (byte(text, k) >= 0x30 && byte(text, k) <= 0x7e) return Control{k + 1 - at, ControlKind::Sequence, true};
    // A lone ESC before something that continues no sequence.
    return Control{1, ControlKind::Control, true};
  }
  if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return Control{1, ControlKind::Control, true};
  if (const auto c1 = c1_at(text, at)) {
    if (*c1 == 0x9b) return csi_from(text, at, at + 2);
    if (*c1 == 0x9d || *c1 == 0x90 || *c1 == 0x98 || *c1 == 0x9e || *c1 == 0x9f) return string_from(text, at, at + 2);
    return Control{2, ControlKind::Control, true};
  }
  return std::nullopt;
}

bool may_hold_control(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f || c == 0xc2) return true;
  }
  return false;
}

bool invisible_format(char32_t cp) {
  return cp == 0x061c || cp == 0x115f || cp == 0x1160 || cp == 0x180e || (cp >= 0x200b && cp <= 0x200f) ||
         (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x206f) || cp == 0x3164 || cp == 0xfeff ||
         cp == 0xffa0 || (cp >= 0xfff9 && cp <= 0xfffb);
}

std::string printable(std::string_view text) {
  // Nearly every line is printable ASCII: it is copied as it is.
  bool plain = true;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t' && c != '\n') || c >= 0x7f) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t at = 0;
  while (at < text.size()) {
    if (const auto control = control_at(text, at)) {
      if (control->kind == ControlKind::Sgr) {
        out.append(text.substr(at, control->length));
        at += control->length;
        continue;
      }
      // Every byte of the sequence shown, so the reader sees what it was.
      const std::size_t end = at + control->length;
      while (at < end) {
        if (const auto c1 = c1_at(text, at)) {
          out += fmt::format("\\u{{{:x}}}", *c1);
          at += 2;
          continue;
        }
        const unsigned char c = byte(text, at);
        if (c < 0x20 || c >= 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
        ++at;
      }
      continue;
    }
    const auto point = code_point_at(text, at);
    if (!point) {
      out += fmt::format("\\x{:02x}", byte(text, at));
      ++at;
      continue;
    }
    if (invisible_format(point->first)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(point->first));
    } else {
      out.append(text.substr(at, point->second));
    }
    at += point->second;
  }
  return out;
}

}  // namespace vorn_base::terminal
