#pragma once
// The one JSON writer of the project's own formats: members in the order the
// caller gives them, compact (no whitespace) or indented (two spaces per
// level, ": "), with shortest round-trip numbers. The CI records and the
// Compose plan's canonical text both write through it; they differ only in
// what a string's bytes that are not UTF-8 become, which each format fixed
// long ago and whose stored digests depend on it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
// The length of the prefix of `s` that needs no escape in that mode.
inline std::size_t plain_prefix(std::string_view s, InvalidUtf8 invalid) {
  const auto& stops = kStops[invalid == InvalidUtf8::replaced ? 0 : 1];
  std::size_t i = 0;
  while (i < s.size() && !stops[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}
// append_string for a text that has a byte to escape or check from `from` on.
void append_string_from(std::string& out, std::string_view s, std::size_t from, InvalidUtf8 invalid);
}  // namespace detail
// The shortest text that reads back as the same double, always with a
// fraction or exponent ("2.0"); "null" for a value that is not finite.
void append_double(std::string& out, double d);

// One of a format's own member names: a literal, checked when it is compiled
// to need no escape, so that writing it is a plain copy.
class FieldName {
 public:
  consteval FieldName(const char* name) : text_(name) {
    for (char c : text_) {
      const auto b = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\' || b < 0x20 || b >= 0x80) throw "a field name is plain ASCII with nothing to escape";
    }
  }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// Writes one JSON value; the commas between members and items come by
// themselves. Never fails: the caller keeps keys and values paired.
class Writer {
 public:
  explicit Writer(bool indented = false, InvalidUtf8 invalid = InvalidUtf8::replaced)
      : indented_(indented), invalid_(invalid) {}

  // Room for `bytes` of output ahead, for a caller that knows its size.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k) {
    before_value();
    quoted(k);
    out_ += indented_ ? ": " : ":";
    after_key_ = true;
  }
  // A member of one of the format's own names: the same bytes as key().
  void field(FieldName name) {
    before_value();
    out_ += '"';
    out_.append(name.text());
    out_ += indented_ ? "\": " : "\":";
    after_key_ = true;
  }
  void string(std::string_view s) {
    before_value();
    quoted(s);
  }
  void u64(std::uint64_t n);
  void i64(std::int64_t n);
  void f64(double d);
  void boolean(bool b);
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
  void nullable_strings(const std::optional<std::vector<std::string>>& list) {
    if (list) strings(*list);
    else null();
  }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  // append_string with its common case, a text with nothing to escape, inline.
  void quoted(std::string_view s) {
    const std::size_t plain = detail::plain_prefix(s, invalid_);
    if (plain == s.size()) {
      out_ += '"';
      out_.append(s);
      out_ += '"';
    } else {
      detail::append_string_from(out_, s, plain, invalid_);
    }
  }
  // Defined here so that a record's many small calls inline into its writer.
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (has_value_.empty()) return;
    if (has_value_.back()) out_ += ',';
    has_value_.back() = 1;
    if (indented_) indent();
  }
  void open(char c) {
    before_value();
    out_ += c;
    has_value_.push_back(0);
  }
  void close(char c) {
    const bool had = has_value_.back() != 0;
    has_value_.pop_back();
    if (indented_ && had) indent();
    out_ += c;
  }
  void indent() {
    out_ += '\n';
    out_.append(2 * has_value_.size(), ' ');
  }
  bool indented_;
  InvalidUtf8 invalid_;
  bool after_key_ = false;
  // Per open object or array: whether it has a member yet (a byte each,
  // cheaper to test than the bits of a vector<bool>).
  std::vector<char> has_value_;
  std::string out_;
};

// A generic value printed compactly with its objects' keys in byte order.
[[nodiscard]] std::string dump_sorted(const nlohmann::json& v);

}  // namespace vorn_core::json
