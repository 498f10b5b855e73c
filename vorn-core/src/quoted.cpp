#include "vorn_core/quoted.hpp"

#include "vorn_base/quoted.hpp"

namespace vorn_core {

namespace {

// Decodes one UTF-8 sequence at text[i]; returns its code point and length,
// or (byte, 1) for a byte that does not start a valid sequence.
std::pair<char32_t, std::size_t> decode_one(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; }
  else return {b0, 1};
  if (i + len > text.size()) return {b0, 1};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return {b0, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

}  // namespace

std::string quoted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [cp, len] = decode_one(text, i);
    // A code point with no escape, non-ASCII letters included, is shown as it is.
    if (!vorn_base::append_quoted_escape(out, cp)) out.append(text.substr(i, len));
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string quoted_list(std::span<const std::string> texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += quoted_text(texts[i]);
  }
  out += "]";
  return out;
}

}  // namespace vorn_core
