#include "vorn_base/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vorn_base {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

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
    const std::size_t n = utf8_sequence_length(bytes.substr(run), bad);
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
    const std::size_t n = utf8_sequence_length(bytes.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace vorn_base
