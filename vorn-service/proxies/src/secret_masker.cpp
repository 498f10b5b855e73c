#include "vorn_service/secret_masker.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "vorn_base/terminal.hpp"
#include "vorn_base/utf8.hpp"
#include "vorn_service/job_support.hpp"

namespace vorn_service::secrets {

namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard base64 with "=" padding.
std::string base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3) {
    const std::uint32_t n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 16) |
                            (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8) |
                            static_cast<unsigned char>(bytes[at + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kBase64Alphabet[(n >> shift) & 0x3f];
  }
  const std::size_t left = bytes.size() - at;
  if (left > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 16;
    if (left == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
    out += kBase64Alphabet[(n >> 18) & 0x3f];
    out += kBase64Alphabet[(n >> 12) & 0x3f];
    out += left == 2 ? kBase64Alphabet[(n >> 6) & 0x3f] : '=';
    out += '=';
  }
  return out;
}

// The base64 characters that depend on `value` alone when it is encoded
// starting `offset` bytes (0, 1 or 2) into a group of three: whatever comes
// before or after it, these characters appear in the encoding.
std::string base64_inner(std::string_view value, std::size_t offset) {
  std::string padded(offset, '\0');
  padded.append(value);
  padded.append(2, '\0');
  const std::string encoded = base64(padded);
  const std::size_t first_bit = 8 * offset;
  const std::size_t end_bit = 8 * (offset + value.size());
  const std::size_t first = (first_bit + 5) / 6;
  const std::size_t end = end_bit / 6;
  if (end <= first) return {};
  return encoded.substr(first, end - first);
}

// Percent-encoding of every byte outside the unreserved set, with upper- or
// lower-case hexadecimal digits.
std::string percent_encoded(std::string_view value, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0x0f];
    }
  }
  return out;
}

// An encoded form shorter than this is too likely to occur by chance in
// ordinary output to be masked wherever it appears.
constexpr std::size_t kShortestEncodedForm = 8;

}  // namespace

std::vector<std::string> encoded_forms(std::string_view value) {
  std::vector<std::string> out;
  if (value.empty()) return out;
  // The header value actions/checkout writes into git's configuration.
  out.push_back(base64("x-access-token:" + std::string(value)));
  for (std::size_t offset = 0; offset < 3; ++offset) {
    std::string inner = base64_inner(value, offset);
    if (inner.size() >= kShortestEncodedForm) out.push_back(std::move(inner));
  }
  for (const bool upper : {true, false}) {
    std::string url = percent_encoded(value, upper);
    if (url != value) out.push_back(std::move(url));
  }
  return out;
}

SecretMasker::SecretMasker(const std::vector<std::pair<std::string, std::string>>& env_pairs) {
  for (const auto& [name, value] : env_pairs) values_.push_back(value);
  normalise();
}

SecretMasker::SecretMasker(std::vector<std::string>&& values) : values_(std::move(values)) { normalise(); }

SecretMasker::SecretMasker(const std::vector<std::string>& values) : values_(values) { normalise(); }

void SecretMasker::normalise() {
  std::erase_if(values_, [](const std::string& v) { return v.empty(); });
  // Each value is hidden also in the forms tools write it in.
  const std::size_t given = values_.size();
  for (std::size_t k = 0; k < given; ++k)
    for (auto& form : encoded_forms(values_[k])) values_.push_back(std::move(form));
  std::stable_sort(values_.begin(), values_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // Duplicates removed anywhere in the list: an encoded form of one value
  // may equal another value or its form.
  std::vector<std::string> kept;
  kept.reserve(values_.size());
  for (auto& v : values_)
    if (std::find(kept.begin(), kept.end(), v) == kept.end()) kept.push_back(std::move(v));
  values_ = std::move(kept);
  if (!values_.empty()) starts_ = std::make_shared<const StartTable>(values_);
}

namespace {

// What a byte may be to the matcher.
constexpr unsigned char kStart = 1;    // the first byte of some value
constexpr unsigned char kControl = 2;  // may begin a terminal control
constexpr unsigned char kAlone = 4;    // the whole of some one-byte value

// The longest unfinished control held back at the end of a chunk.
constexpr std::size_t kLongestHeldControl = 256;

// With at most this many first-two-byte pairs (and one-byte values) the
// scan tests sixteen bytes at a time; with more, byte by byte from a table.
constexpr std::size_t kMostVectorPairs = 16;

bool control_byte(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7f || c == 0xc2; }

using Block = unsigned char __attribute__((vector_size(16)));
using Mask = signed char __attribute__((vector_size(16)));  // what comparing Blocks gives

Block load(const char* at) {
  Block b;
  std::memcpy(&b, at, sizeof b);
  return b;
}

bool any(Mask b) {
  std::uint64_t half[2];
  std::memcpy(half, &b, sizeof half);
  return (half[0] | half[1]) != 0;
}

}  // namespace

// The values as one trie, and the bytes where a walk through it may begin,
// built once per masker. The matcher works on the text as a reader sees it:
// terminal controls (escape sequences, C0 controls but tab and line feed,
// DEL, C1 controls) are stepped over where they lie, so a value split by
// one is found, and bytes inside a control never begin a value. An
// unfinished control ends the text the values are looked for in.
//
// Nearly all text holds no value and no control: the scan passes over it
// sixteen bytes at a time, stopping only at a control byte or at a value's
// first two bytes (or a first byte just before a control byte or at the
// end), so the trie is walked only where a value may really begin.
class SecretMasker::StartTable {
 public:
  explicit StartTable(const std::vector<std::string>& values) {
    nodes_.emplace_back();
    for (int c = 0; c < 256; ++c)
      if (control_byte(static_cast<unsigned char>(c))) class_[c] |= kControl;
    for (const auto& v : values) {
      const auto first = static_cast<unsigned char>(v.front());
      class_[first] |= kStart;
      if (v.size() == 1) {
        class_[first] |= kAlone;
      } else {
        const unsigned pair = first << 8 | static_cast<unsigned char>(v[1]);
        if (!(pairs_[pair / 64] >> (pair % 64) & 1))
          vector_pairs_.emplace_back(Block{} + first, Block{} + static_cast<unsigned char>(v[1]));
        pairs_[pair / 64] |= std::uint64_t{1} << (pair % 64);
      }
      std::uint32_t node = 0;
      for (const char ch : v) {
        const auto c = static_cast<unsigned char>(ch);
        std::uint32_t next = child(node, c);
        if (next == 0) {
          next = static_cast<std::uint32_t>(nodes_.size());
          nodes_[node].edges.emplace_back(c, next);
          nodes_.emplace_back();
        }
        node = next;
      }
      nodes_[node].terminal = true;
    }
    for (int c = 0; c < 256; ++c)
      if (class_[c] & kAlone) vector_alone_.push_back(Block{} + static_cast<unsigned char>(c));
    vectors_ = vector_pairs_.size() + vector_alone_.size() <= kMostVectorPairs;
  }

  // How the values meet the text at a visible byte `at` that starts one.
  struct Walk {
    enum Kind { None, Match, Held } kind = None;
    std::size_t end = 0;  // Match: just after the value's last byte
  };

  // Where the scan of `bytes` from `from` must look closer: a control byte,
  // or a byte that may begin a value given the byte after it.
  std::size_t next(std::string_view bytes, std::size_t from) const {
    const std::size_t n = bytes.size();
    std::size_t at = from;
    // A text shorter than a block and the byte after it goes byte by byte.
    if (vectors_ && n - from > sizeof(Block)) {
      bool hit = false;
      for (; at + sizeof(Block) < n; at += sizeof(Block)) {
        if (any(stops(load(bytes.data() + at), load(bytes.data() + at + 1)))) {
          hit = true;
          break;
        }
      }
      if (!hit) {
        // The last block ends one byte before the end: it overlaps bytes
        // already passed, which stop it no more than they did.
        at = n - 1 - sizeof(Block);
        if (!any(stops(load(bytes.data() + at), load(bytes.data() + at + 1)))) {
          // The last byte stops the scan if it may begin a value the next
          // chunk goes on with, or is a control byte (which the byte
          // before it may start a value across).
          const unsigned char last = class_[static_cast<unsigned char>(bytes[n - 1])];
          if (last & kControl) return exact(bytes, n - 2);
          return last & kStart ? n - 1 : n;
        }
      }
      // The byte before the block may start a value cut by a control that
      // begins the block.
      if (at > from) --at;
    }
    return exact(bytes, at);
  }

  // The value that starts at the visible byte `at`, the longest one; or,
  // unless `final`, that the text ends inside one.
  Walk walk(std::string_view bytes, std::size_t at, bool final) const {
    const std::size_t n = bytes.size();
    std::uint32_t node = 0;
    Walk out;
    bool ran_out = false;
    while (true) {
      // The next byte a reader sees.
      while (at < n && (class_[static_cast<unsigned char>(bytes[at])] & kControl)) {
        const auto control = vorn_base::terminal::control_at(bytes, at);
        if (!control) break;
        if (!control->complete) {
          at = n;
          break;
        }
        at += control->length;
      }
      if (at == n) {
        ran_out = true;
        break;
      }
      node = child(node, static_cast<unsigned char>(bytes[at]));
      if (node == 0) break;
      ++at;
      if (nodes_[node].terminal) {
        out.kind = Walk::Match;
        out.end = at;
      }
      if (nodes_[node].edges.empty()) break;
    }
    // A value ends the walk's path: the longest is the one found last. A
    // text that ends inside a longer value only is held back.
    if (out.kind == Walk::None && ran_out && node != 0 && !final) out.kind = Walk::Held;
    return out;
  }

  unsigned char kind(unsigned char c) const { return class_[c]; }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, std::uint32_t>> edges;
    bool terminal = false;
  };

  // The lanes of `x` (with `y` the bytes one further on) where the scan
  // stops: a control byte, a value's first two bytes, a one-byte value.
  Mask stops(Block x, Block y) const {
    const Block low = Block{} + 0x08, span = Block{} + 0x14;
    // Below 0x20 but tab and line feed; DEL; the first byte of a C1.
    Mask hit = (x <= low) | (static_cast<Block>(x - 0x0b) <= span) | (x == 0x7f) | (x == 0xc2);
    for (const auto& [a, b] : vector_pairs_) hit |= (x == a) & (y == b);
    for (const Block& a : vector_alone_) hit |= x == a;
    return hit;
  }

  std::uint32_t child(std::uint32_t node, unsigned char c) const {
    for (const auto& [byte, next] : nodes_[node].edges)
      if (byte == c) return next;
    return 0;
  }

  bool pair(unsigned char a, unsigned char b) const {
    const unsigned p = static_cast<unsigned>(a) << 8 | b;
    return pairs_[p / 64] >> (p % 64) & 1;
  }

  // The first byte at or after `at` where the scan must look closer.
  std::size_t exact(std::string_view bytes, std::size_t at) const {
    const std::size_t n = bytes.size();
    for (; at < n; ++at) {
      const auto c = static_cast<unsigned char>(bytes[at]);
      const unsigned char k = class_[c];
      if (k & kControl) return at;
      if (!(k & kStart)) continue;
      if ((k & kAlone) || at + 1 == n) return at;
      const auto d = static_cast<unsigned char>(bytes[at + 1]);
      if (pair(c, d) || (class_[d] & kControl)) return at;
    }
    return n;
  }

  std::array<unsigned char, 256> class_{};
  std::array<std::uint64_t, 1024> pairs_{};
  std::vector<std::pair<Block, Block>> vector_pairs_;  // each byte in every lane
  std::vector<Block> vector_alone_;
  bool vectors_ = false;
  std::vector<Node> nodes_;  // nodes_[0] the root; 0 as a child: none
};

using StartFinder = SecretMasker::StartTable;

namespace {

// The values in `bytes`, left to right without overlap, the longest first at
// each place: `on_match(start, end)` for each (it returns false to stop the
// scan). Gives where a tail that may still begin a value, or an unfinished
// control, starts that is held back (never when `final`).
template <class OnMatch>
std::optional<std::size_t> find_values(const StartFinder& starts, std::string_view bytes, bool final,
                                       OnMatch&& on_match) {
  const std::size_t n = bytes.size();
  std::size_t p = 0;
  while (true) {
    const std::size_t q = starts.next(bytes, p);
    if (q == n) return std::nullopt;
    const unsigned char k = starts.kind(static_cast<unsigned char>(bytes[q]));
    if (k & kControl) {
      if (const auto control = vorn_base::terminal::control_at(bytes, q)) {
        // An unfinished control is held back only while it is short: a job
        // that opens a string sequence and never ends it must not make the
        // carry grow with all it writes after.
        if (!control->complete && !final && control->length <= kLongestHeldControl) return q;
        p = q + control->length;
        continue;
      }
    }
    if (k & kStart) {
      const auto walk = starts.walk(bytes, q, final);
      if (walk.kind == StartFinder::Walk::Match) {
        if (!on_match(q, walk.end)) return std::nullopt;
        p = walk.end;
        continue;
      }
      if (walk.kind == StartFinder::Walk::Held) return q;
    }
    p = q + 1;
  }
}

}  // namespace

SecretMasker::Scan SecretMasker::scan(const std::vector<std::string>& values, std::string_view bytes, bool final) {
  if (bytes.empty() || values.empty()) return scan_with(nullptr, values, bytes, final);
  const StartFinder starts(values);
  return scan_with(&starts, values, bytes, final);
}

SecretMasker::Scan SecretMasker::scan_with(const StartTable* table, const std::vector<std::string>& values,
                                           std::string_view bytes, bool final) {
  Scan r;
  if (bytes.empty()) return r;
  if (values.empty()) {
    r.output = bytes;
    return r;
  }
  // A value is replaced with the controls inside it; the controls outside
  // values stay where they were.
  std::size_t copied = 0;
  const auto held = find_values(*table, bytes, final, [&](std::size_t start, std::size_t end) {
    if (copied == 0) r.output.reserve(bytes.size());
    r.output.append(bytes.substr(copied, start - copied));
    r.output += kMask;
    copied = end;
    return true;
  });
  if (held) {
    r.output.append(bytes.substr(copied, *held - copied));
    r.held = bytes.substr(*held);
  } else {
    r.output.append(bytes.substr(copied));
  }
  return r;
}

std::string SecretMasker::push(OutputStream stream, std::string_view chunk) {
  if (values_.empty()) return std::string(chunk);
  std::string& held = carry(stream);
  // The chunk is matched where it lies unless a held-back start goes first.
  Scan s;
  if (held.empty()) {
    s = scan_with(starts_.get(), values_, chunk, false);
  } else {
    held.append(chunk);
    s = scan_with(starts_.get(), values_, held, false);
  }
  held = std::move(s.held);
  return std::move(s.output);
}

std::string SecretMasker::finish(OutputStream stream) {
  const std::string pending = std::exchange(carry(stream), std::string());
  return scan_with(starts_.get(), values_, pending, true).output;
}

std::string SecretMasker::mask_text(std::string_view text) const {
  if (values_.empty()) return std::string(text);
  // A text that holds no value needs no matching copy.
  std::string masked;
  std::size_t copied = 0;
  (void)find_values(*starts_, text, true, [&](std::size_t start, std::size_t end) {
    masked.append(text.substr(copied, start - copied));
    masked += kMask;
    copied = end;
    return true;
  });
  if (copied == 0) return job_support::lossy_utf8(text);
  masked.append(text.substr(copied));
  return job_support::lossy_utf8(masked);
}

bool SecretMasker::mask_in_place(std::string& text) const {
  if (values_.empty()) return false;
  // Nearly every text holds no value and is UTF-8 already: it stays as it
  // is, with no copy made.
  bool holds = false;
  (void)find_values(*starts_, text, true, [&](std::size_t, std::size_t) {
    holds = true;
    return false;
  });
  if (!holds && vorn_base::is_utf8(text)) return false;
  std::string masked = mask_text(text);
  if (masked == text) return false;
  text = std::move(masked);
  return true;
}

vorn_engine::EngineEvent SecretMasker::mask_engine_event(vorn_engine::EngineEvent event) {
  if (values_.empty()) return event;
  event.bytes = push(event.stream, event.bytes);
  return event;
}

}  // namespace vorn_service::secrets
