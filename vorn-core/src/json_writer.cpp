#include "vorn_core/json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vorn_base/text.hpp"

namespace vorn_core::json {

namespace {

// For each byte with a short escape, the letter it is written with after
// the reverse solidus; zero for every other byte.
constexpr auto kShortEscapes = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  return t;
}();

// A key's first eight bytes as one number that orders as they do: the
// value of detail::key_prefix, read as one word.
std::uint64_t key_prefix(std::string_view key) {
  std::uint64_t n = 0;
  std::memcpy(&n, key.data(), std::min<std::size_t>(key.size(), 8));
  return __builtin_bswap64(n);
}

#if defined(__SSE2__)
// For sixteen bytes: a bit for each byte that is a stop in that mode, each
// exact (unlike the word's marks, whose later ones may be false).
unsigned block_stops(__m128i v, bool replaced) {
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  // Compared as signed bytes, every byte from 0x80 up is below 0x20 too.
  __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  if (!replaced) low = _mm_andnot_si128(_mm_cmplt_epi8(v, _mm_setzero_si128()), low);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), low)));
}
#endif

// Decimal exponents written in plain notation.
constexpr int kPlainMinExponent = -5;
constexpr int kPlainMaxExponent = 16;

}  // namespace

void append_string(std::string& out, std::string_view s, InvalidUtf8 invalid) {
  detail::append_string_from(out, s, detail::plain_prefix(s, invalid), invalid);
}

void detail::append_string_from(std::string& out, std::string_view s, std::size_t from, InvalidUtf8 invalid) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto& stops = kStops[invalid == InvalidUtf8::replaced ? 0 : 1];
  const std::size_t n = s.size();
  const std::size_t start = out.size();
  // Written through a pointer into room for the longest form: a byte takes
  // at most six ("\u00xx"), and one that starts no character three (U+FFFD).
  out.resize_and_overwrite(start + 2 + from + 6 * (n - from), [&](char* base, std::size_t) {
    char* p = base + start;
    *p++ = '"';
    std::memcpy(p, s.data(), from);
    p += from;
    const bool replaced = invalid == InvalidUtf8::replaced;
    std::size_t i = from;
    while (i < n) {
#if defined(__SSE2__)
      if (i + 16 <= n) {
        // Sixteen bytes at a time likewise, where the processor has them.
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
        const unsigned stops_here = block_stops(v, replaced);
        const std::size_t plain = stops_here ? static_cast<std::size_t>(__builtin_ctz(stops_here)) : 16;
        p += plain;
        i += plain;
        if (plain == 16) continue;
      } else
#endif
      if (i + 8 <= n) {
        // Eight bytes at a time are copied whole (there is room for them),
        // and the text goes on after those before the first stop.
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        std::memcpy(p, &w, 8);
        const std::uint64_t marks = stop_marks(w, replaced);
        const std::size_t plain = marks ? before_first_stop(marks) : 8;
        p += plain;
        i += plain;
        if (plain == 8) continue;
      }
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\') {
        // The stops of a JSON text carried as a string.
        p[0] = '\\';
        p[1] = static_cast<char>(c);
        p += 2;
        ++i;
        continue;
      }
      if (!stops[c]) {
        *p++ = static_cast<char>(c);
        ++i;
      } else if (c >= 0x80) {
        // One character, or one byte that starts none.
        const std::string_view one = vorn_base::first_chars(s.substr(i), 1);
        if (one.size() == 1) {
          std::memcpy(p, "\xEF\xBF\xBD", 3);
          p += 3;
        } else {
          std::memcpy(p, one.data(), one.size());
          p += one.size();
        }
        i += one.size();
      } else if (const char letter = kShortEscapes[c]) {
        *p++ = '\\';
        *p++ = letter;
        ++i;
      } else {
        std::memcpy(p, "\\u00", 4);
        p[4] = kHex[c >> 4];
        p[5] = kHex[c & 0xF];
        p += 6;
        ++i;
      }
    }
    *p++ = '"';
    return static_cast<std::size_t>(p - base);
  });
}

void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Plain notation for everyday magnitudes (times, durations), the exponent
  // form only for very large or very small values; shortest digits either way.
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view digits(buf, std::size_t(p - buf));
  int exponent = 0;
  if (auto e = digits.find('e'); e != std::string_view::npos)
    std::from_chars(digits.data() + e + (digits[e + 1] == '+' ? 2 : 1), digits.data() + digits.size(), exponent);
  if (d == 0 || (exponent >= kPlainMinExponent && exponent < kPlainMaxExponent)) {
    auto [q, ec2] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    (void)ec2;
    digits = std::string_view(buf, std::size_t(q - buf));
  }
  (void)ec;
  out += digits;
  if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void Writer::u64(std::uint64_t n) {
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, n);
  token(std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
}

void Writer::i64(std::int64_t n) {
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, n);
  token(std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
}

void Writer::f64(double d) {
  if (next_value()) out_ += ',';
  append_double(out_, d);
}

void Writer::boolean(bool b) { token(b ? std::string_view("true") : std::string_view("false")); }

void Writer::null() { token("null"); }

void Writer::nullable(const std::optional<std::string>& s) {
  if (s) string(*s);
  else null();
}

void Writer::nullable(const std::optional<std::uint64_t>& n) {
  if (n) u64(*n);
  else null();
}

void Writer::nullable(const std::optional<std::int32_t>& n) {
  if (n) i64(*n);
  else null();
}

void Writer::nullable(const std::optional<double>& d) {
  if (d) f64(*d);
  else null();
}

void Writer::nullable(const std::optional<bool>& b) {
  if (b) boolean(*b);
  else null();
}

void Writer::generic(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      null();
      break;
    case nlohmann::json::value_t::boolean:
      boolean(v.get<bool>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      u64(v.get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_integer:
      i64(v.get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      f64(v.get<double>());
      break;
    case nlohmann::json::value_t::string:
      string(v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::array:
      begin_array();
      for (const auto& item : v) generic(item);
      end_array();
      break;
    case nlohmann::json::value_t::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        generic(it.value());
      }
      end_object();
      break;
  }
}

void Writer::open_object() {
  objects_.push_back(Object{members_.size(), keys_.size(), moves_.size(), moved_, 0, true, true});
  moves_.push_back(Move{out_.size() - 1, 0, 0, 0, 0, 0, 0, false});
}

void Writer::begin_member(std::size_t before, std::size_t begin, std::string_view key, bool plain) {
  Object& object = objects_.back();
  Member member{begin, 0, begin + 1, 0, nullptr, static_cast<std::uint32_t>(key.size()), false};
  if (!plain && invalid_ == InvalidUtf8::replaced) {
    // The key as a reader gets it back: escapes undone, and each byte that
    // starts no character the U+FFFD it was written as.
    member.key_at = keys_.size();
    member.decoded = true;
    for (std::size_t i = 0; i < key.size();) {
      if (static_cast<unsigned char>(key[i]) < 0x80) {
        keys_ += key[i++];
        continue;
      }
      const std::string_view one = vorn_base::first_chars(key.substr(i), 1);
      if (one.size() == 1) keys_ += "\xEF\xBF\xBD";
      else keys_.append(one);
      i += one.size();
    }
    member.key_size = static_cast<std::uint32_t>(keys_.size() - member.key_at);
  } else if (!plain) {
    // Kept as they are, but escapes in the output: compared as given.
    member.key_at = keys_.size();
    member.decoded = true;
    keys_.append(key);
  }
  // The key is compared before it is written, so a plain one is read from
  // `key` here.
  const std::string_view current = member.decoded ? key_of(member) : key;
  member.prefix = key_prefix(current);
  object.named = false;
  if (members_.size() > object.first_member) {
    Member& last = members_.back();
    last.end = before;
    if (object.ordered && !(last.prefix < member.prefix || (last.prefix == member.prefix && key_of(last) < current)))
      object.ordered = false;
  }
  members_.push_back(member);
}

void Writer::begin_field(std::size_t before, std::size_t begin, FieldName name) {
  Object& object = objects_.back();
  const std::string_view key = name.text();
  object.shape = (object.shape ^ reinterpret_cast<std::uintptr_t>(key.data())) * 0x9E3779B97F4A7C15u;
  if (members_.size() > object.first_member) {
    Member& last = members_.back();
    last.end = before;
    if (object.ordered && !(last.prefix < name.prefix() || (last.prefix == name.prefix() && key_of(last) < key)))
      object.ordered = false;
  }
  members_.push_back(
      Member{begin, 0, begin + 1, name.prefix(), key.data(), static_cast<std::uint32_t>(key.size()), false});
}

std::span<const std::uint32_t> Writer::member_order(std::span<const Member> members, bool named,
                                                    std::uint64_t shape) {
  const auto count = static_cast<std::uint32_t>(members.size());
  // A field name's text is one literal: the same texts in the same order
  // are the same keys, whose order is then known.
  std::size_t slot = shape >> 58;
  bool cached = named;
  if (named) {
    for (std::size_t probe = 0; probe < kShapeSlots; ++probe, slot = (slot + 1) % kShapeSlots) {
      if (shape_slots_[slot] == 0) break;
      const Shape& known = shapes_[shape_slots_[slot] - 1];
      if (known.hash != shape || known.count != count) continue;
      const auto names = std::span(shape_names_).subspan(known.names_at, count);
      bool same = true;
      for (std::uint32_t k = 0; k < count && same; ++k) same = names[k] == members[k].name;
      if (same) return std::span<const std::uint32_t>(shape_order_).subspan(known.order_at, known.kept);
    }
    cached = shape_slots_[slot] == 0;
  }
  order_.resize(count);
  for (std::uint32_t k = 0; k < count; ++k) order_[k] = k;
  // Ties in written order, so that of a repeated key the last comes last.
  std::sort(order_.begin(), order_.end(), [&](std::uint32_t i, std::uint32_t j) {
    const Member& a = members[i];
    const Member& b = members[j];
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const auto order = key_of(a).compare(key_of(b));
    return order < 0 || (order == 0 && i < j);
  });
  // Of a repeated key only the last one written stays.
  std::size_t kept = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const Member& a = members[order_[k]];
    if (k + 1 < count) {
      const Member& b = members[order_[k + 1]];
      if (a.prefix == b.prefix && key_of(a) == key_of(b)) continue;
    }
    order_[kept++] = order_[k];
  }
  order_.resize(kept);
  if (!cached) return order_;
  const auto names_at = static_cast<std::uint32_t>(shape_names_.size());
  const auto order_at = static_cast<std::uint32_t>(shape_order_.size());
  for (const Member& m : members) shape_names_.push_back(m.name);
  shape_order_.insert(shape_order_.end(), order_.begin(), order_.end());
  shapes_.push_back(Shape{shape, names_at, count, order_at, static_cast<std::uint32_t>(kept)});
  shape_slots_[slot] = static_cast<std::uint32_t>(shapes_.size());
  return order_;
}

void Writer::order_members() {
  const Object object = objects_.back();
  objects_.pop_back();
  const auto members = std::span(members_).subspan(object.first_member);
  if (!members.empty()) members.back().end = out_.size();
  if (object.ordered) {
    // Nothing inside it moves either: it needs no entry, nor do those inside.
    if (moved_ == object.moved_before) moves_.resize(object.move);
  } else {
    // An object out of order has two members at least. Every separator
    // between two is the same: a comma, and in the indented form the line
    // break and indent after it; the first one stands after the first member.
    const std::size_t begin = members.front().begin, end = members.back().end;
    const std::size_t separator_at = members[0].end, separator_size = members[1].begin - members[0].end;
    const std::size_t first_span = spans_.size();
    for (const std::uint32_t k : member_order(members, object.named, object.shape))
      spans_.push_back(Span{members[k].begin, members[k].end});
    const std::size_t inner = moves_.size() - object.move - 1;
    moves_[object.move] =
        Move{begin, end, first_span, spans_.size() - first_span, separator_at, separator_size, inner, true};
    ++moved_;
  }
  members_.resize(object.first_member);
  keys_.resize(object.first_key);
}

char* Writer::put(char* at, std::size_t from, std::size_t to, std::size_t move, std::size_t moves_end) const {
  // The entries at [move, moves_end) lie at or after `from`, in text order;
  // those that begin before `to` lie inside [from, to), each followed by
  // those inside it.
  while (move < moves_end && moves_[move].begin < to) {
    const Move& m = moves_[move];
    if (!m.moved) {
      ++move;
      continue;
    }
    detail::copy_short(at, out_.data() + from, m.begin - from);
    at = put_moved(at + (m.begin - from), move);
    from = m.end;
    move += 1 + m.inner;
  }
  detail::copy_short(at, out_.data() + from, to - from);
  return at + (to - from);
}

char* Writer::put_moved(char* at, std::size_t move) const {
  const Move& m = moves_[move];
  const std::size_t inner_begin = move + 1, inner_end = move + 1 + m.inner;
  const char* separator = out_.data() + m.separator_at;
  for (std::size_t k = 0; k < m.span_count; ++k) {
    if (k > 0) {
      // Mostly a lone comma.
      if (m.separator_size == 1) *at = *separator;
      else std::memcpy(at, separator, m.separator_size);
      at += m.separator_size;
    }
    const Span& span = spans_[m.first_span + k];
    if (m.inner == 0) {
      detail::copy_short(at, out_.data() + span.begin, span.end - span.begin);
      at += span.end - span.begin;
      continue;
    }
    // The first entry inside this member, if any.
    const auto first = std::lower_bound(moves_.begin() + static_cast<std::ptrdiff_t>(inner_begin),
                                        moves_.begin() + static_cast<std::ptrdiff_t>(inner_end), span.begin,
                                        [](const Move& a, std::size_t at_) { return a.begin < at_; });
    at = put(at, span.begin, span.end, static_cast<std::size_t>(first - moves_.begin()), inner_end);
  }
  return at;
}

void Writer::put_in_order() {
  // The entries are in text order, each followed by those inside it.
  // Members are only ever left out, so the text never grows.
  std::string ordered;
  ordered.resize_and_overwrite(out_.size(), [&](char* base, std::size_t) {
    return static_cast<std::size_t>(put(base, 0, out_.size(), 0, moves_.size()) - base);
  });
  dropped_ += out_.size() - ordered.size();
  out_ = std::move(ordered);
  moves_.clear();
  spans_.clear();
}

std::string dump_sorted(const nlohmann::json& v) {
  Writer w;
  w.generic(v);
  return w.take();
}

}  // namespace vorn_core::json
