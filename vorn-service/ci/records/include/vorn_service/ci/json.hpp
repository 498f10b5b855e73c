#pragma once
// The JSON reader and writer of the CI records.
//
// Reading goes through `Value`, a parsed document that keeps every member in
// the order and multiplicity of the text (so records can refuse repeated
// keys), tells unsigned, signed and floating numbers apart, and remembers the
// byte offsets of each token so that a record reader's fault names a line and
// a column. The same record readers run over a value collected from a larger
// document (a flattened view, a buffered tagged request); then faults carry no
// position and a few texts differ, as `Source` selects.
//
// Writing has two forms: the record form (`Writer`, declaration order,
// compact or indented) and the daemon form (a generic `nlohmann::json`
// whose objects sort their keys by bytes, printed with `dump_sorted`).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_core/json_writer.hpp"

namespace vorn_service::ci::json {

// Deepest nesting of arrays and objects that the parser accepts; deeper input
// is refused before it can exhaust the stack.
inline constexpr std::size_t kMaxDepth = 128;

enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

struct Member;

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string text;
  std::vector<Value> items;
  std::vector<Member> members;
  // Byte offsets of the value's first byte and one past its last byte.
  std::size_t begin = 0;
  std::size_t end = 0;

  bool is_null() const { return kind == Kind::Null; }
};

struct Member {
  std::string key;
  std::size_t key_end = 0;  // one past the key's closing quote
  Value value;
};

// Where a value came from: JSON text (faults carry a position) or a value
// collected from an enclosing document.
enum class Source : std::uint8_t { Text, Collected };

struct Fault {
  std::string message;
  // The byte offset whose line and column the text reader appends; none for
  // a collected value.
  std::optional<std::size_t> at;
  // Skip whitespace after `at` before taking the position.
  bool skip_ws = false;
};

template <class T>
using Read = std::expected<T, Fault>;

// Parses one JSON document (trailing whitespace only).
[[nodiscard]] Read<Value> parse(std::string_view text);

// The message with " at line L column C" when the fault has a position.
[[nodiscard]] std::string locate(std::string_view text, const Fault& fault);

// Parses `text` and reads it with `reader`; the error is the full message.
template <class T>
[[nodiscard]] std::expected<T, std::string> read_text(std::string_view text,
                                                      const std::function<Read<T>(const Value&, Source)>& reader) {
  auto value = parse(text);
  if (!value) return std::unexpected(locate(text, value.error()));
  auto out = reader(*value, Source::Text);
  if (!out) return std::unexpected(locate(text, out.error()));
  return std::move(*out);
}

// Reads a collected value; the error is the message.
template <class T>
[[nodiscard]] std::expected<T, std::string> read_collected(const Value& value,
                                                           const std::function<Read<T>(const Value&, Source)>& reader) {
  auto out = reader(value, Source::Collected);
  if (!out) return std::unexpected(std::move(out.error().message));
  return std::move(*out);
}

// A generic value turned into a collected `Value` (members in key order).
[[nodiscard]] Value from_generic(const nlohmann::json& value);
// A parsed value turned into a generic one; a repeated key keeps its last value.
[[nodiscard]] nlohmann::json to_generic(const Value& value);

// ---- faults -------------------------------------------------------------

// How a found value is named in faults: `string "x"`, "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
[[nodiscard]] std::string unexpected(const Value& v);
[[nodiscard]] Fault invalid_type(const Value& v, std::string_view expected, Source src);
[[nodiscard]] Fault invalid_value(const Value& v, std::string_view expected, Source src);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
[[nodiscard]] std::string one_of(std::span<const std::string_view> words);

// ---- scalar readers -------------------------------------------------------

[[nodiscard]] Read<std::uint64_t> get_u64(const Value& v, Source src);
// An unsigned size: a u64 whose faults name "usize".
[[nodiscard]] Read<std::uint64_t> get_usize(const Value& v, Source src);
[[nodiscard]] Read<std::uint32_t> get_u32(const Value& v, Source src);
[[nodiscard]] Read<std::int32_t> get_i32(const Value& v, Source src);
[[nodiscard]] Read<double> get_f64(const Value& v, Source src);
[[nodiscard]] Read<bool> get_bool(const Value& v, Source src);
[[nodiscard]] Read<std::string> get_string(const Value& v, Source src);
[[nodiscard]] Read<std::vector<std::string>> get_strings(const Value& v, Source src);
// Optional scalars: null reads as absent.
[[nodiscard]] Read<std::optional<std::string>> get_opt_string(const Value& v, Source src);
[[nodiscard]] Read<std::optional<std::uint64_t>> get_opt_u64(const Value& v, Source src);
[[nodiscard]] Read<std::optional<std::int32_t>> get_opt_i32(const Value& v, Source src);
[[nodiscard]] Read<std::optional<double>> get_opt_f64(const Value& v, Source src);

// Stores a read value into `dst`, or passes the fault on.
template <class T>
[[nodiscard]] Read<void> set(T& dst, Read<T>&& r) {
  if (!r) return std::unexpected(std::move(r.error()));
  dst = std::move(*r);
  return {};
}

// An optional value: null reads as absent.
template <class T, class F>
[[nodiscard]] Read<std::optional<T>> get_optional(const Value& v, Source src, F&& read) {
  if (v.is_null()) return std::optional<T>{};
  auto out = read(v, src);
  if (!out) return std::unexpected(std::move(out.error()));
  return std::optional<T>(std::move(*out));
}

// A list of records.
template <class T, class F>
[[nodiscard]] Read<std::vector<T>> get_list(const Value& v, Source src, F&& read) {
  if (v.kind != Kind::Array) return std::unexpected(invalid_type(v, "a sequence", src));
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto one = read(item, src);
    if (!one) return std::unexpected(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

// An enumeration: its word as a string, or an object whose one key is the
// word with a null value. Gives the index of the word in `words`.
[[nodiscard]] Read<std::size_t> get_enum(const Value& v, Source src, std::span<const std::string_view> words);

template <class E>
[[nodiscard]] Read<E> get_word(const Value& v, Source src, std::span<const std::string_view> words) {
  auto k = get_enum(v, src, words);
  if (!k) return std::unexpected(std::move(k.error()));
  return static_cast<E>(*k);
}

// The word of an enumeration value whose words are listed in declared order.
template <class E>
[[nodiscard]] std::string_view word_of(E e, std::span<const std::string_view> words) {
  return words[static_cast<std::size_t>(e)];
}

// ---- records ----------------------------------------------------------------

// The shape of a record as its readers see it.
struct Shape {
  std::string_view name;  // "struct Job"
  std::span<const std::string_view> fields;  // declared order
  // Refuse keys that are not fields; else skip them with their values.
  bool deny_unknown = false;
  // The array form: whether accepted, and the fields that take their default
  // when the array ends before them (every other missing value is refused).
  bool arrays = true;
  std::span<const std::size_t> array_defaults = {};
};

// Calls `field(index, value)` for each member of an object in document order
// (or each element of the array form), refusing repeated and (when the shape
// says so) unknown keys; then refuses the first missing field of `required`,
// in declared order. Returns which fields were seen.
using FieldFn = std::function<Read<void>(std::size_t, const Value&)>;
[[nodiscard]] Read<std::vector<bool>> visit_struct(const Value& v, Source src, const Shape& shape,
                                                   std::span<const std::size_t> required, const FieldFn& field);

// The same over a set of collected members that an enclosing record gathered:
// members the shape does not name are refused or ignored as it says.
[[nodiscard]] Read<std::vector<bool>> visit_members(std::span<const Member* const> members, const Shape& shape,
                                                    std::span<const std::size_t> required, const FieldFn& field);

// A record of type `T` read by `visit_struct`: `field(out, index, value)`
// sets one field of the default-made record.
template <class T, class F>
[[nodiscard]] Read<T> read_struct(const Value& v, Source src, const Shape& shape, std::span<const std::size_t> required,
                                  F&& field) {
  T out;
  auto seen = visit_struct(v, src, shape, required, [&](std::size_t k, const Value& x) { return field(out, k, x); });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return out;
}

[[nodiscard]] Fault missing_field(std::string_view name, const Value& record, Source src);
// The fault of a member whose key its record has already read; in a text it
// points just past that key.
[[nodiscard]] Fault duplicate_field(const Member& member, Source src);

// A record tagged by one of its keys ("op", "action", "command"): the index of
// the tag's word in `names` and the other members, in text order.
struct Tagged {
  std::size_t variant = 0;
  std::vector<const Member*> rest;
};
// `expecting` names the union in faults ("internally tagged enum CiRequest").
[[nodiscard]] Read<Tagged> read_tagged(const Value& v, Source src, std::string_view tag, std::string_view expecting,
                                       std::span<const std::string_view> names);

// ---- writing ------------------------------------------------------------------

// The record form is written with the project's one JSON writer; its
// strings replace bytes that are not UTF-8 with U+FFFD.
using vorn_core::json::append_double;
using vorn_core::json::append_string;
using vorn_core::json::dump_sorted;
using vorn_core::json::Writer;

}  // namespace vorn_service::ci::json
