/*
 * Reads the tokens of a compact JSON text in place, moving one shared index past what it accepts
 * and reporting success or failure alone. White space is not skipped, so a blank between tokens
 * makes the next read fail. A failed read may leave the index moved and the output partly written,
 * so neither is to be used afterwards.
 */
#include "vorn_service/ci/compact_reader.hpp"

#include <charconv>
#include <cstring>

#include "json_text.hpp"
#include "vorn_base/json_escape.hpp"

namespace vorn_service::ci::json {
namespace {

bool read_hex4(std::string_view s, std::size_t& i, std::uint32_t& out) {
  const int value = vorn_base::json_hex4(s.substr(i));
  if (value < 0) return false;
  out = static_cast<std::uint32_t>(value);
  i += 4;
  return true;
}

bool plain_string_byte(unsigned char c) { return c != '"' && c != '\\' && c >= 0x20 && c < 0x80; }

}  // namespace

// A mismatch, or a text that ends inside the word, leaves i_ where it was, which lets boolean try
// one word after the other.
bool CompactReader::literal(std::string_view word) {
  if (s_.substr(i_, word.size()) != word) return false;
  i_ += word.size();
  return true;
}

bool CompactReader::next_is(char c) {
  if (i_ >= s_.size() || s_[i_] != c) return false;
  ++i_;
  return true;
}

bool CompactReader::u64(std::uint64_t& out) {
  const std::size_t start = i_;
  while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
  if (i_ == start || (s_[start] == '0' && i_ - start > 1)) return false;
  // A fraction or an exponent makes it another kind of number.
  if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
  // The run holds digits alone by now, so what can still fail is the range: 18446744073709551616
  // is refused.
  auto [end, ec] = std::from_chars(s_.data() + start, s_.data() + i_, out);
  return ec == std::errc() && end == s_.data() + i_;
}

bool CompactReader::boolean(bool& out) {
  if (literal("true")) {
    out = true;
    return true;
  }
  if (literal("false")) {
    out = false;
    return true;
  }
  return false;
}

// After the reverse solidus.
bool CompactReader::escape(std::string& out) {
  if (i_ >= s_.size()) return false;
  const char e = s_[i_++];
  if (e != 'u') {
    const int byte = vorn_base::json_escaped_byte(e);
    if (byte < 0) return false;
    out += static_cast<char>(byte);
    return true;
  }
  std::uint32_t cp = 0;
  if (!read_hex4(s_, i_, cp) || vorn_base::is_low_surrogate(cp)) return false;
  if (vorn_base::is_high_surrogate(cp)) {
    std::uint32_t lo = 0;
    if (!literal("\\u") || !read_hex4(s_, i_, lo) || !vorn_base::is_low_surrogate(lo)) return false;
    cp = vorn_base::from_surrogates(cp, lo);
  }
  text::put_utf8(out, cp);
  return true;
}

// Appends to out without clearing it, taking each run of plain bytes in one copy.
bool CompactReader::string(std::string& out) {
  if (!next_is('"')) return false;
  for (;;) {
    std::size_t run = i_;
    while (run < s_.size() && plain_string_byte(static_cast<unsigned char>(s_[run]))) ++run;
    out.append(s_.data() + i_, run - i_);
    i_ = run;
    if (i_ >= s_.size()) return false;
    const auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      const std::size_t n = text::utf8_length(s_, i_);
      if (n == 0) return false;
      out.append(s_.data() + i_, n);
      i_ += n;
      continue;
    }
    ++i_;
    if (!escape(out)) return false;
  }
}

}  // namespace vorn_service::ci::json
