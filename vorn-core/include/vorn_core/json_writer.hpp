#pragma once
// The one JSON writer of the project's own formats: members in the order the
// caller gives them, compact (no whitespace) or indented (two spaces per
// level, ": "), with shortest round-trip numbers. The CI records and the
// Compose plan's canonical text both write through it; they differ only in
// what a string's bytes that are not UTF-8 become, which each format fixed
// long ago and whose stored digests depend on it.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn_core::json {

// What a string's bytes that are not well-formed UTF-8 become.
enum class InvalidUtf8 {
  replaced,  // each such byte becomes U+FFFD
  kept,      // each such byte is written as it is
};

// Appends `s` as a JSON string: short escapes for quotation mark, reverse
// solidus, backspace, form feed, line feed, carriage return and tab,
// "\u00xx" for other control characters, everything else as itself; bytes
// that are not UTF-8 as `invalid` says.
void append_string(std::string& out, std::string_view s, InvalidUtf8 invalid = InvalidUtf8::replaced);

namespace detail {
// Which bytes a string cannot be copied through as they are, per mode (row 0
// replaced, row 1 kept): the quotation mark, the reverse solidus, the control
// characters, and when replacing, every byte beyond ASCII (each is checked).
inline constexpr auto kStops = [] {
  std::array<std::array<bool, 256>, 2> t{};
  for (int c = 0; c < 256; ++c) {
    const bool stop = c == '"' || c == '\\' || c < 0x20;
    t[0][c] = stop || c >= 0x80;
    t[1][c] = stop;
  }
  return t;
}();
// For eight bytes read as one little-endian word: the high bit of each byte
// that is a stop in that mode (the quotation mark, the reverse solidus, a
// control character, and when replacing every byte from 0x80 up). Bytes
// after the first stop may be marked too; the lowest mark is always exact.
inline std::uint64_t stop_marks(std::uint64_t w, bool replaced) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  std::uint64_t found = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
  found |= replaced ? (w - kOnes * 0x20) | w : (w - kOnes * 0x20) & ~w;
  return found & kHighs;
}
// The number of bytes before the first stop that `stop_marks` gave.
inline std::size_t before_first_stop(std::uint64_t marks) {
  return static_cast<std::size_t>(__builtin_ctzll(marks)) / 8;
}
// The length of the prefix of `s` that needs no escape in that mode. Texts
// are mostly long runs of plain bytes: they are tested eight at a time.
inline std::size_t plain_prefix(std::string_view s, InvalidUtf8 invalid) {
  static_assert(std::endian::native == std::endian::little, "the words are read little-endian");
  const bool replaced = invalid == InvalidUtf8::replaced;
  const std::size_t n = s.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (const std::uint64_t marks = stop_marks(w, replaced)) return i + before_first_stop(marks);
  }
  const auto& stops = kStops[replaced ? 0 : 1];
  while (i < n && !stops[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}
// append_string for a text that has a byte to escape or check from `from` on.
void append_string_from(std::string& out, std::string_view s, std::size_t from, InvalidUtf8 invalid);
}  // namespace detail
// The shortest text that reads back as the same double, always with a
// fraction or exponent ("2.0"); "null" for a value that is not finite.
void append_double(std::string& out, double d);

namespace detail {
// Copies `n` bytes, those of the short texts a record is mostly made of
// (names, identifiers, times) in a few word moves in place, rather than
// through a call.
inline void copy_short(char* to, const char* from, std::size_t n) {
  if (n > 32) {
    std::memcpy(to, from, n);
  } else if (n >= 16) {
    std::memcpy(to, from, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}
// A key's first eight bytes, big-endian and padded with zeros: two keys whose
// prefixes differ are in the order of their prefixes.
constexpr std::uint64_t key_prefix(std::string_view key) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < 8; ++i) n = (n << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
  return n;
}
}  // namespace detail

// One of a format's own member names: a literal, checked when it is compiled
// to need no escape, so that writing it is a plain copy; the order key of a
// writer that sorts members is worked out then too.
class FieldName {
 public:
  // A literal name; one that would need an escape does not compile.
  consteval FieldName(const char* name) : FieldName(std::string_view(name)) {}
  // The same for a view of a literal, which must outlive the name.
  consteval explicit FieldName(std::string_view name) : text_(name), prefix_(detail::key_prefix(text_)) {
    for (char c : text_) {
      const auto b = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\' || b < 0x20 || b >= 0x80) throw "a field name is plain ASCII with nothing to escape";
    }
  }
  // The name as written, without quotes.
  constexpr std::string_view text() const { return text_; }
  // The order key: the name's first eight bytes, big-endian.
  constexpr std::uint64_t prefix() const { return prefix_; }

 private:
  std::string_view text_;
  std::uint64_t prefix_;
};

// The order in which an object's members come out.
enum class KeyOrder {
  given,   // as the caller writes them
  sorted,  // in ascending byte order of their keys as written (a key's
           // bytes that are not UTF-8 count as the U+FFFD they become); of
           // a repeated key only the last one written stays
};

// Writes one JSON value; the commas between members and items come by
// themselves. Never fails: the caller keeps keys and values paired.
class Writer {
 public:
  // Compact unless `indented` (then ": " after each key); `invalid` says
  // what becomes of bytes that are not UTF-8 in keys and strings.
  explicit Writer(bool indented = false, InvalidUtf8 invalid = InvalidUtf8::replaced,
                  KeyOrder order = KeyOrder::given)
      : indented_(indented), sorted_(order == KeyOrder::sorted), invalid_(invalid) {}

  // Room for `bytes` of output ahead, for a caller that knows its size.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  // Opens an object as the next value; its members follow as key and value.
  void begin_object() { open('{'); }
  // Closes the object opened last; with sorted keys its members are put in
  // order here.
  void end_object() { close('}'); }
  // Opens an array as the next value.
  void begin_array() { open('['); }
  // Closes the array opened last.
  void end_array() { close(']'); }
  // The next member's key, escaped as a string is; its value comes next.
  void key(std::string_view k) {
    const std::size_t before = out_.size();
    const bool comma = next_value();
    const bool plain = detail::plain_prefix(k, invalid_) == k.size();
    if (sorted_) begin_member(before, out_.size() + comma, k, plain);
    if (plain) {
      append(comma + k.size() + (indented_ ? 4 : 3), [&](char* p) {
        *p = ',';
        p += comma;
        *p++ = '"';
        detail::copy_short(p, k.data(), k.size());
        p += k.size();
        *p++ = '"';
        *p++ = ':';
        if (indented_) *p = ' ';
      });
    } else {
      if (comma) out_ += ',';
      detail::append_string_from(out_, k, 0, invalid_);
      out_.append(indented_ ? std::string_view(": ") : std::string_view(":"));
    }
    after_key_ = true;
  }
  // A member of one of the format's own names: the same bytes as key().
  void field(FieldName name) {
    const std::size_t before = out_.size();
    const bool comma = next_value();
    const std::string_view k = name.text();
    if (sorted_) begin_field(before, out_.size() + comma, name);
    append(comma + k.size() + (indented_ ? 4 : 3), [&](char* p) {
      *p = ',';
      p += comma;
      *p++ = '"';
      detail::copy_short(p, k.data(), k.size());
      p += k.size();
      *p++ = '"';
      *p++ = ':';
      if (indented_) *p = ' ';
    });
    after_key_ = true;
  }
  // A string value: the short escapes, \u00XX for other control bytes, and
  // bytes that are not UTF-8 as the writer was told.
  void string(std::string_view s) {
    const bool comma = next_value();
    const std::size_t plain = detail::plain_prefix(s, invalid_);
    if (plain == s.size()) {
      append(comma + s.size() + 2, [&](char* p) {
        *p = ',';
        p += comma;
        *p++ = '"';
        detail::copy_short(p, s.data(), s.size());
        p[s.size()] = '"';
      });
    } else {
      if (comma) out_ += ',';
      detail::append_string_from(out_, s, plain, invalid_);
    }
  }
  // An integer value in decimal.
  void u64(std::uint64_t n);
  // A signed integer value in decimal.
  void i64(std::int64_t n);
  // A number as `append_double` writes it ("null" when not finite).
  void f64(double d);
  // true or false.
  void boolean(bool b);
  // null.
  void null();
  // A generic value (objects with their keys in byte order).
  void generic(const nlohmann::json& v);

  // An optional scalar: its value, or null.
  void nullable(const std::optional<std::string>& s);
  void nullable(const std::optional<std::uint64_t>& n);
  void nullable(const std::optional<std::int32_t>& n);
  void nullable(const std::optional<double>& d);
  void nullable(const std::optional<bool>& b);

  // An array of strings, and an optional one (null when absent).
  void strings(const auto& list) {
    begin_array();
    for (const auto& s : list) string(s);
    end_array();
  }
  // The list as `strings` writes it, or null when absent.
  void nullable_strings(const std::optional<std::vector<std::string>>& list) {
    if (list) strings(*list);
    else null();
  }

  // Whether the members of each object come out in byte order of their keys.
  bool sorted() const { return sorted_; }

  // The text; with sorted keys, complete once the value written last is.
  const std::string& text() const { return out_; }
  // Moves the text out; the writer is not used after.
  std::string take() { return std::move(out_); }
  // How long the text was as the caller wrote it: its size, and with sorted
  // keys also the members that a repeated key dropped (with their commas),
  // which are left out once the value written last is complete.
  std::size_t written_size() const { return out_.size() + dropped_; }

 private:
  // Appends `n` bytes that `fill` writes, given where the first goes: one
  // step for what would be several small appends.
  template <class Fill>
  void append(std::size_t n, Fill&& fill) {
    const std::size_t at = out_.size();
    // The size handed to the operation is not used: g++ 12's library hands
    // it the grown capacity when the string grows.
    out_.resize_and_overwrite(at + n, [&](char* base, std::size_t) {
      fill(base + at);
      return at + n;
    });
  }
  // Takes the place of the next value, and tells whether a comma goes
  // before it, for the caller to write with the value; the indented form
  // writes its comma and line break here. Defined here so that a record's
  // many small calls inline into its writer.
  [[gnu::always_inline]] bool next_value() {
    if (after_key_) {
      after_key_ = false;
      return false;
    }
    if (has_value_.empty()) return false;
    const bool comma = has_value_.back() != 0;
    has_value_.back() = 1;
    if (indented_) {
      if (comma) out_ += ',';
      indent();
      return false;
    }
    return comma;
  }
  // A short token (a bracket, a literal, a number's digits) as the next value.
  void token(std::string_view t) {
    const bool comma = next_value();
    append(comma + t.size(), [&](char* p) {
      *p = ',';
      detail::copy_short(p + comma, t.data(), t.size());
    });
  }
  void open(char c) {
    token(std::string_view(&c, 1));
    has_value_.push_back(0);
    if (sorted_ && c == '{') open_object();
  }
  void close(char c) {
    if (sorted_ && c == '}') order_members();
    const bool had = has_value_.back() != 0;
    has_value_.pop_back();
    if (indented_ && had) indent();
    out_ += c;
    if (sorted_ && has_value_.empty() && !moves_.empty()) put_in_order();
  }
  void indent() {
    out_ += '\n';
    out_.append(2 * has_value_.size(), ' ');
  }
  // With sorted keys: an object opens at the brace just written.
  void open_object();
  // With sorted keys: a member of the innermost open object begins at
  // `begin`, with its key's quote; the member before it, if any, ended at
  // `before`, where the separator between them starts. `plain` says the key
  // is written as its own bytes.
  void begin_member(std::size_t before, std::size_t begin, std::string_view key, bool plain);
  // The same for a field name, whose order key is known and whose text
  // identifies it.
  void begin_field(std::size_t before, std::size_t begin, FieldName name);
  // With sorted keys: works out the order of the members of the object
  // being closed, to be applied once the whole value is written.
  void order_members();
  // With sorted keys, once the whole value is written: the text again with
  // each object's members in the order worked out for it.
  void put_in_order();
  char* put(char* at, std::size_t from, std::size_t to, std::size_t move, std::size_t moves_end) const;
  char* put_moved(char* at, std::size_t move) const;

  bool indented_;
  bool sorted_;
  InvalidUtf8 invalid_;
  bool after_key_ = false;
  // Per open object or array: whether it has a member yet (a byte each,
  // cheaper to test than the bits of a vector<bool>).
  std::vector<char> has_value_;
  std::string out_;

  // With sorted keys the text is written in the caller's order, and each
  // object whose keys did not come in order is noted as a move: the span of
  // its members, and the spans of the members it keeps in their order. Once
  // the whole value is written, the text is copied once with every move
  // applied, so a member nested deep in objects that move is still copied
  // only once.
  //
  // Each member of the objects being written, from its key's quote to its
  // value's end, and its key as a reader gets it back. A plain key is read
  // where it was written, just after the quote; any other is decoded onto
  // keys_. `prefix` holds the key's first eight bytes, big-endian and padded
  // with zeros: two keys whose prefixes differ are in the order of their
  // prefixes. `name` is the text of the field name the key is, or null.
  struct Member {
    std::size_t begin;
    std::size_t end;
    std::size_t key_at;
    std::uint64_t prefix;
    const char* name;
    std::uint32_t key_size;
    bool decoded;
  };
  // Per open object: where its members and decoded keys start, its entry
  // among the moves, how many objects had moved when it opened, whether its
  // keys came in order so far, and whether all were field names, with a
  // hash of their sequence (the shape).
  struct Object {
    std::size_t first_member;
    std::size_t first_key;
    std::size_t move;
    std::size_t moved_before;
    std::uint64_t shape;
    bool ordered;
    bool named;
  };
  struct Span {
    std::size_t begin;
    std::size_t end;
  };
  // Each object that opened, in the order of its opening brace (the text's),
  // as long as it or an object inside it moves: an object that moves has its
  // members from the first one's key to the last one's value, the spans it
  // keeps, in order, at spans_[first_span, first_span + count), the
  // separator between two members, as written after the first, and how many
  // entries follow it inside it. One that stays, `moved` false, only marks
  // where it opened; the entries of what moves inside it follow it.
  struct Move {
    std::size_t begin;
    std::size_t end;
    std::size_t first_span;
    std::size_t span_count;
    std::size_t separator_at;
    std::size_t separator_size;
    std::size_t inner;
    bool moved;
  };
  // A sequence of field names met in an object out of order, the same
  // field names' texts at shape_names_[names_at, + count), and the order
  // worked out for it at shape_order_[order_at, + kept). The shapes are
  // found through a small table of their hashes; once it is full, further
  // shapes are sorted each time.
  struct Shape {
    std::uint64_t hash;
    std::uint32_t names_at;
    std::uint32_t count;
    std::uint32_t order_at;
    std::uint32_t kept;
  };
  static constexpr std::size_t kShapeSlots = 64;
  // With sorted keys: the order of the members of an object out of order,
  // as the positions of those it keeps among those written; through the
  // shapes already met when `named` (its keys are all field names).
  std::span<const std::uint32_t> member_order(std::span<const Member> members, bool named, std::uint64_t shape);
  std::string_view key_of(const Member& m) const {
    return std::string_view((m.decoded ? keys_.data() : out_.data()) + m.key_at, m.key_size);
  }
  std::vector<Member> members_;
  std::vector<Object> objects_;
  std::string keys_;
  std::vector<Move> moves_;
  std::size_t moved_ = 0;
  std::vector<Span> spans_;
  std::vector<Shape> shapes_;
  std::array<std::uint32_t, kShapeSlots> shape_slots_{};
  std::vector<const char*> shape_names_;
  std::vector<std::uint32_t> shape_order_;
  std::vector<std::uint32_t> order_;
  std::size_t dropped_ = 0;
};

// A record's member names in the record's own order, with their byte order
// worked out when it is compiled. A record writes its members through
// each(): in its own order for the record text, and in key order for a
// writer that sorts keys, which then has nothing of it to move.
template <std::size_t N>
class Members {
 public:
  static_assert(N > 0 && N <= 256);
  // The names in the record's order; a repeated name does not compile.
  consteval explicit Members(const std::string_view (&names)[N])
      : names_(field_names(names, std::make_index_sequence<N>())) {
    for (std::size_t k = 0; k < N; ++k) by_bytes_[k] = static_cast<std::uint8_t>(k);
    std::sort(by_bytes_.begin(), by_bytes_.end(), [&](std::uint8_t a, std::uint8_t b) { return names[a] < names[b]; });
    for (std::size_t k = 1; k < N; ++k)
      if (names[by_bytes_[k - 1]] == names[by_bytes_[k]]) throw "a record names each member once";
  }

  // Calls put(k, name) for each member k (its index in the record's own
  // order) in the order `w` takes them; put writes the member's field and
  // value, or nothing for a member it leaves out.
  template <class Put>
  void each(const Writer& w, Put&& put) const {
    for (std::size_t k = 0; k < N; ++k) {
      const std::size_t member = w.sorted() ? by_bytes_[k] : k;
      put(member, names_[member]);
    }
  }

 private:
  template <std::size_t... I>
  static consteval std::array<FieldName, N> field_names(const std::string_view (&names)[N],
                                                        std::index_sequence<I...>) {
    return {FieldName(names[I])...};
  }

  std::array<FieldName, N> names_;
  std::array<std::uint8_t, N> by_bytes_{};
};

// A generic value printed compactly with its objects' keys in byte order.
[[nodiscard]] std::string dump_sorted(const nlohmann::json& v);

}  // namespace vorn_core::json
