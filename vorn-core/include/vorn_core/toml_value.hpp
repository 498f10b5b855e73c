#pragma once
// A generic TOML value tree with the source region of every value and key,
// and the one reader that builds it from text, so that a library above reads
// a TOML document without the parser's own types.
//
// A table keeps its keys in the order they appear in the document. Dates,
// times and date-times are one kind, without their value. A text that is not
// valid TOML gives the parser's description of the fault and where it is.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn_core {

// A line and column, both counted from 1; 0 when the parser gave none.
struct TomlPosition {
  std::size_t line = 0;
  std::size_t column = 0;
  bool operator==(const TomlPosition&) const = default;
};

// Where a value or key stands in the text: its first position and the one
// just after it.
struct TomlRegion {
  TomlPosition begin;
  TomlPosition end;
  bool operator==(const TomlRegion&) const = default;
};

// A date, a time or a date-time.
struct TomlDateTime {
  bool operator==(const TomlDateTime&) const = default;
};

struct TomlValue;
struct TomlEntry;
using TomlArray = std::vector<TomlValue>;
using TomlTable = std::vector<TomlEntry>;  // document order

struct TomlValue {
  std::variant<bool, std::int64_t, double, std::string, TomlArray, TomlTable, TomlDateTime> data;
  TomlRegion where;

  // The value as that type, or null when it holds another; the pointer
  // lives as long as the value.
  const bool* as_boolean() const { return std::get_if<bool>(&data); }
  const std::int64_t* as_integer() const { return std::get_if<std::int64_t>(&data); }
  const double* as_float() const { return std::get_if<double>(&data); }
  const std::string* as_string() const { return std::get_if<std::string>(&data); }
  const TomlArray* as_array() const { return std::get_if<TomlArray>(&data); }
  const TomlTable* as_table() const { return std::get_if<TomlTable>(&data); }
  bool operator==(const TomlValue& other) const;
};

struct TomlEntry {
  std::string key;
  TomlRegion key_where;
  TomlValue value;
  bool operator==(const TomlEntry& other) const;
};

// Why a text is not a TOML document.
struct TomlParseError {
  std::string description;
  TomlRegion where;
  bool operator==(const TomlParseError&) const = default;
};

// The document's root table (a value whose data is a TomlTable), or the
// parser's fault. Never throws.
[[nodiscard]] std::expected<TomlValue, TomlParseError> parse_toml(std::string_view text);

}  // namespace vorn_core
