#pragma once
// A generic YAML value tree and the one reader that builds it from text.
//
// Plain scalars are typed by the YAML 1.2 core schema (null, true/false,
// integers, floats); every other plain scalar and every quoted scalar is a
// string, so `on`, `yes` and `no` stay strings. Anchors and aliases are
// expanded into copies under a budget, nesting depth is bounded, and duplicate
// keys within one mapping are refused.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn_core {

struct YamlNull {
  bool operator==(const YamlNull&) const = default;
};

// A number as the core schema reads it.
struct YamlNumber {
  enum class Kind { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;  // Kind::Unsigned
  std::int64_t negative_value = 0;   // Kind::Negative (always < 0)
  double float_value = 0.0;          // Kind::Float
  bool operator==(const YamlNumber& other) const;
};

struct YamlValue;
struct YamlEntry;
using YamlSequence = std::vector<YamlValue>;
using YamlMapping = std::vector<YamlEntry>;  // document order

// An application tag (`!name`) and the value under it (exactly one element).
struct YamlTagged {
  std::string tag;
  std::vector<YamlValue> inner;
  bool operator==(const YamlTagged& other) const;
};

struct YamlValue {
  std::variant<YamlNull, bool, YamlNumber, std::string, YamlSequence, YamlMapping, YamlTagged> data;

  // Whether the value is null itself (a tagged null is not).
  bool is_null() const { return std::holds_alternative<YamlNull>(data); }
  // The value as that type, or null when it holds another (a tag is not
  // looked through; see `untagged`).
  const std::string* as_string() const { return std::get_if<std::string>(&data); }
  const YamlSequence* as_sequence() const { return std::get_if<YamlSequence>(&data); }
  const YamlMapping* as_mapping() const { return std::get_if<YamlMapping>(&data); }
  const YamlTagged* as_tagged() const { return std::get_if<YamlTagged>(&data); }
  // The value under any number of tags.
  const YamlValue& untagged() const;
  bool operator==(const YamlValue& other) const;
};

struct YamlEntry {
  YamlValue key;
  YamlValue value;
  bool operator==(const YamlEntry& other) const;
};

// Bounds of one read. Expansion counts the nodes and scalar bytes that alias
// copies add beyond the text itself.
struct YamlLimits {
  static constexpr std::size_t kMaxDepth = 128;
  static constexpr std::size_t kMaxAliasNodes = 100'000;
  static constexpr std::size_t kMaxAliasBytes = 16u << 20;

  std::size_t max_depth = kMaxDepth;
  std::size_t max_alias_nodes = kMaxAliasNodes;
  std::size_t max_alias_bytes = kMaxAliasBytes;

  // Refuses a zero bound or one above the built-in ceiling.
  [[nodiscard]] std::expected<YamlLimits, std::string> checked() const;
};

// Why a text could not be read; the message names the fault and, where the
// reader knows it, the line and column (both from 1).
struct [[nodiscard]] YamlError {
  std::string message;
  // The repeated key, when the refusal is a duplicate string key.
  std::optional<std::string> duplicate_key = std::nullopt;
  // True when the text holds no document at all (empty, or only comments).
  bool no_document = false;
};

// Reads exactly one YAML document. No document, more than one document, a
// syntax fault, a duplicate key, a nesting too deep or an alias expansion over
// budget are refused.
[[nodiscard]] std::expected<YamlValue, YamlError> read_yaml(std::string_view text, const YamlLimits& limits = {});

// Whether a plain (unquoted) scalar with this text reads back as something
// other than this string under the core schema ("true", "1", "null", "").
bool resolves_as_non_string(std::string_view text);

// Writes one value as a YAML document in block style. Strings that would
// re-resolve as another type are quoted, multi-line strings are written as
// literal blocks where libyaml allows it, floats keep a fraction or exponent.
// Reading the text back with read_yaml gives the same value (tags included).
// Comments and layout of a text the value came from are not kept.
[[nodiscard]] std::expected<std::string, YamlError> write_yaml(const YamlValue& value);

}  // namespace vorn_core
