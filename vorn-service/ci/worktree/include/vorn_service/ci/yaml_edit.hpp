#pragma once
// Small reading and editing helpers over the generic YAML value, shared by the
// workflow reader and the overlay's rewrite passes. Lookups see through tags
// (a tagged value counts as the value it carries); edits keep mapping order
// with the rules the overlay promises: a replaced key keeps its place, a new
// key goes to the end, and a removed key's place is taken by the last entry.

#include <optional>
#include <string>
#include <string_view>

#include "vorn_core/yaml_value.hpp"

namespace vorn_service::ci::yaml {

using vorn_core::YamlEntry;
using vorn_core::YamlMapping;
using vorn_core::YamlSequence;
using vorn_core::YamlValue;

// The value under any tags, writable.
YamlValue& untagged(YamlValue& value);

// The string a value holds under its tags, or null.
const std::string* string_of(const YamlValue& value);
YamlMapping* mapping_of(YamlValue& value);
const YamlMapping* mapping_of(const YamlValue& value);
YamlSequence* sequence_of(YamlValue& value);
const YamlSequence* sequence_of(const YamlValue& value);

// The value of the entry whose key is the string `key`, or null.
const YamlValue* find(const YamlMapping& map, std::string_view key);
YamlValue* find(YamlMapping& map, std::string_view key);

// Replaces the value of `key` where it stands, or appends the entry.
void set(YamlMapping& map, std::string_view key, YamlValue value);

// Removes `key`, moving the last entry into its place; true when it was there.
bool remove(YamlMapping& map, std::string_view key);

YamlValue string_value(std::string text);

// Trimmed of Unicode white space at both ends.
std::string_view trim(std::string_view text);
inline bool blank(std::string_view text) { return trim(text).empty(); }

// ASCII letters lowered; every other byte kept.
std::string ascii_lower(std::string_view text);
// Equal when ASCII letter case is ignored.
bool ascii_iequal(std::string_view a, std::string_view b);

// The inside of "${{ ... }}" when the trimmed text has that form and at
// least 5 characters, untrimmed; else null.
std::optional<std::string_view> expression_inside(std::string_view trimmed);

// The kind of a value as the readers name it in type errors ("a string",
// "a sequence", "a map", "an integer", "a boolean", "a float", "null").
std::string_view kind_name(const YamlValue& value);

}  // namespace vorn_service::ci::yaml
