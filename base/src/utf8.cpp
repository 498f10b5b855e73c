#include "vorn_base/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vorn_base {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 with `bad`
// set to the length of the maximal invalid subpart to replace.
std::size_t valid_sequence(std::string_view s, std::size_t& bad) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) need = 2, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) need = 2;
  else if (c == 0xED) need = 2, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) need = 2;
  else if (c == 0xF0) need = 3, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) need = 3, hi = 0x8F;
  else {
    bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    const unsigned char first_lo = i == 1 ? lo : 0x80, first_hi = i == 1 ? hi : 0xBF;
    if (i >= s.size() || b(i) < first_lo || b(i) > first_hi) {
      bad = i;
      return 0;
    }
  }
  return need + 1;
}

// The first byte at or after `from` that is not ASCII, looking at eight
// bytes at a time: log lines are nearly all ASCII.
std::size_t ascii_end(std::string_view s, std::size_t from) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (from + sizeof(std::uint64_t) <= s.size()) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + from, sizeof word);
    if (word & kHighBits) break;
    from += sizeof word;
  }
  while (from < s.size() && static_cast<unsigned char>(s[from]) < 0x80) ++from;
  return from;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  // Output lines are mostly well-formed: each valid stretch is copied in one
  // append, and only an invalid subpart costs a replacement of its own.
  std::string out;
  out.reserve(bytes.size());
  std::size_t run = 0;  // bytes at the front known valid, not yet copied
  while (run < bytes.size()) {
    run = ascii_end(bytes, run);
    if (run == bytes.size()) break;
    std::size_t bad = 0;
    const std::size_t n = valid_sequence(bytes.substr(run), bad);
    if (n > 0) {
      run += n;
      continue;
    }
    out.append(bytes.substr(0, run));
    out.append(kReplacement);
    bytes.remove_prefix(run + bad);
    run = 0;
  }
  out.append(bytes);
  return out;
}

bool is_utf8(std::string_view bytes) {
  // Frames and records are mostly ASCII: those bytes take no call.
  std::size_t i = 0;
  while (i < bytes.size()) {
    i = ascii_end(bytes, i);
    if (i == bytes.size()) break;
    std::size_t bad = 0;
    const std::size_t n = valid_sequence(bytes.substr(i), bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace vorn_base
