#pragma once
// The one JSON writer of the project's own formats: members in the order the
// caller gives them, compact (no whitespace) or indented (two spaces per
// level, ": "), with shortest round-trip numbers. The CI records and the
// Compose plan's canonical text both write through it; they differ only in
// what a string's bytes that are not UTF-8 become, which each format fixed
// long ago and whose stored digests depend on it.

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
// The shortest text that reads back as the same double, always with a
// fraction or exponent ("2.0"); "null" for a value that is not finite.
void append_double(std::string& out, double d);

// Writes one JSON value; the commas between members and items come by
// themselves. Never fails: the caller keeps keys and values paired.
class Writer {
 public:
  explicit Writer(bool indented = false, InvalidUtf8 invalid = InvalidUtf8::replaced)
      : indented_(indented), invalid_(invalid) {}

  // Room for `bytes` of output ahead, for a caller that knows its size.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void string(std::string_view s);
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
  void before_value();
  void open(char c);
  void close(char c);
  bool indented_;
  InvalidUtf8 invalid_;
  bool after_key_ = false;
  std::vector<bool> has_value_;
  std::string out_;
};

// A generic value printed compactly with its objects' keys in byte order.
[[nodiscard]] std::string dump_sorted(const nlohmann::json& v);

}  // namespace vorn_core::json
