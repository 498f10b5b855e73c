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

// Where the next value could start: the first byte at or after `from` that
// begins some value and whose next byte (if the text goes on) is that
// value's second byte. Every other byte is copied as it is, so the matcher
// only stops where a match or a held-back start is possible at all; the
// second byte keeps it from stopping at every common letter that begins
// one of many values.
class SecretMasker::StartTable {
 public:
  explicit StartTable(const std::vector<std::string>& values) : pairs_(65536, false) {
    for (const auto& v : values) {
      const auto c = static_cast<unsigned char>(v.front());
      if (!is_start_[c]) ++distinct_;
      is_start_[c] = true;
      only_ = c;
      if (v.size() == 1) any_second_[c] = true;
      else pairs_[c << 8 | static_cast<unsigned char>(v[1])] = true;
    }
  }
  std::size_t next(std::string_view bytes, std::size_t from) const {
    if (distinct_ == 1) {
      while (from < bytes.size()) {
        const void* hit = std::memchr(bytes.data() + from, only_, bytes.size() - from);
        if (!hit) return bytes.size();
        from = static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data());
        if (second_fits(bytes, from)) return from;
        ++from;
      }
      return bytes.size();
    }
    while (from < bytes.size() &&
           !(is_start_[static_cast<unsigned char>(bytes[from])] && second_fits(bytes, from)))
      ++from;
    return from;
  }

 private:
  bool second_fits(std::string_view bytes, std::size_t at) const {
    const auto c = static_cast<unsigned char>(bytes[at]);
    if (any_second_[c] || at + 1 == bytes.size()) return true;
    return pairs_[c << 8 | static_cast<unsigned char>(bytes[at + 1])];
  }

  std::array<bool, 256> is_start_{};
  std::array<bool, 256> any_second_{};
  std::vector<bool> pairs_;
  std::size_t distinct_ = 0;
  unsigned char only_ = 0;
};

using StartFinder = SecretMasker::StartTable;

namespace {

// Where the values occur in `bytes`, left to right without overlap, longest
// value first at each position; and, unless `final`, where a tail that may
// still begin a value starts.
struct Hits {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;  // [start, end)
  std::optional<std::size_t> held_from;
};

Hits find_hits(const StartFinder& starts, const std::vector<std::string>& values, std::string_view bytes, bool final) {
  Hits r;
  std::size_t p = 0;
  while (p < bytes.size()) {
    p = starts.next(bytes, p);
    if (p == bytes.size()) break;
    const std::string_view rest = bytes.substr(p);
    bool matched = false;
    for (const auto& v : values) {
      if (rest.starts_with(v)) {
        r.ranges.emplace_back(p, p + v.size());
        p += v.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (!final) {
      for (const auto& v : values) {
        if (rest.size() < v.size() && std::string_view(v).starts_with(rest)) {
          r.held_from = p;
          return r;
        }
      }
    }
    ++p;
  }
  return r;
}

// The longest unfinished control held back at the end of a chunk.
constexpr std::size_t kLongestHeldControl = 256;

// The scan of a text that holds terminal controls: the values are looked
// for in the text with every control set aside (an escape sequence, a
// carriage return, any other C0 or C1 control), so that a value a job split
// with one is found all the same. A match is replaced with the controls
// inside it; the controls outside matches stay where they were. An
// unfinished control at the end is held back with the tail, unless `final`.
// The text with its controls set aside, and where each byte kept came
// from; the buffers are the calling thread's, kept from one text to the
// next. `open_control`: where an unfinished control begins that is held
// back (never when `final`).
struct Projection {
  std::string& visible;
  std::vector<std::size_t>& origin;  // origin[i]: where visible[i] is in the text
  std::optional<std::size_t> open_control;
};

Projection project(std::string_view bytes, bool final) {
  thread_local std::string visible;
  thread_local std::vector<std::size_t> origin;
  visible.clear();
  origin.clear();
  Projection out{visible, origin, std::nullopt};
  for (std::size_t at = 0; at < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[at]);
    const bool plain = (c >= 0x20 && c != 0x7f && c != 0xc2) || c == '\t' || c == '\n';
    if (!plain) {
      if (const auto control = vorn_base::terminal::control_at(bytes, at)) {
        // An unfinished control is held back only while it is short: a job
        // that opens a string sequence and never ends it must not make the
        // carry grow with all it writes after.
        if (!control->complete && !final && control->length <= kLongestHeldControl) {
          out.open_control = at;
          break;
        }
        at += control->length;
        continue;
      }
    }
    visible += bytes[at];
    origin.push_back(at);
    ++at;
  }
  return out;
}

SecretMasker::Scan scan_set_aside(const StartFinder& starts, const std::vector<std::string>& values,
                                  std::string_view bytes, bool final) {
  const Projection projection = project(bytes, final);
  const std::string& visible = projection.visible;
  const std::vector<std::size_t>& origin = projection.origin;
  const std::optional<std::size_t> open_control = projection.open_control;
  const Hits hits = find_hits(starts, values, visible, final);
  SecretMasker::Scan r;
  r.output.reserve(bytes.size());
  std::size_t copied = 0;
  for (const auto& [start, end] : hits.ranges) {
    const std::size_t from = origin[start];
    r.output.append(bytes.substr(copied, from - copied));
    r.output += kMask;
    copied = origin[end - 1] + 1;
  }
  std::optional<std::size_t> held;
  if (hits.held_from) held = origin[*hits.held_from];
  if (open_control && (!held || *open_control < *held)) held = open_control;
  if (held) {
    r.output.append(bytes.substr(copied, *held - copied));
    r.held = bytes.substr(*held);
  } else {
    r.output.append(bytes.substr(copied));
  }
  return r;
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
  const StartFinder& starts = *table;
  if (vorn_base::terminal::may_hold_control(bytes)) return scan_set_aside(starts, values, bytes, final);
  r.output.reserve(bytes.size());
  std::size_t p = 0;
  while (p < bytes.size()) {
    const std::size_t q = starts.next(bytes, p);
    r.output.append(bytes.substr(p, q - p));
    p = q;
    if (p == bytes.size()) break;
    const std::string_view rest = bytes.substr(p);
    bool matched = false;
    for (const auto& v : values) {
      if (rest.starts_with(v)) {
        r.output += kMask;
        p += v.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (!final) {
      for (const auto& v : values) {
        if (rest.size() < v.size() && std::string_view(v).starts_with(rest)) {
          r.held = rest;
          return r;
        }
      }
    }
    r.output += bytes[p];
    ++p;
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
  // A text in which no value can start needs no matching copy.
  if (!vorn_base::terminal::may_hold_control(text) && starts_->next(text, 0) == text.size())
    return job_support::lossy_utf8(text);
  return job_support::lossy_utf8(scan_with(starts_.get(), values_, text, true).output);
}

bool SecretMasker::mask_in_place(std::string& text) const {
  if (values_.empty()) return false;
  // Nearly every text holds no value and is UTF-8 already: it stays as it
  // is, with no copy made. A text with a control in it may hold a value
  // split by the control.
  bool holds = false;
  if (vorn_base::terminal::may_hold_control(text)) {
    const Projection projection = project(text, true);
    holds = !find_hits(*starts_, values_, projection.visible, true).ranges.empty();
  } else if (starts_->next(text, 0) != text.size()) {
    // A place where a value may start: whether one does, without a copy.
    holds = !find_hits(*starts_, values_, text, true).ranges.empty();
  }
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
