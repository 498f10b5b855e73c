#pragma once
// Typed readers over the generic YAML value that every Compose reader shares.
// Each takes the path to report last and fails with a ComposeError at exactly
// that path unless it says otherwise.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_core/compose.hpp"
#include "vorn_core/yaml_value.hpp"

namespace vorn_core::compose::yaml {

template <class T>
using Result = std::expected<T, ComposeError>;

// The value whose key is the string equal to `key` (tagged keys are not found).
const YamlValue* get(const YamlMapping& mapping, std::string_view key);
// The child path: the key alone under "compose", else parent + "." + key.
std::string join(std::string_view parent, std::string_view key);
// parent + "[" + index + "]".
std::string index_path(std::string_view parent, std::size_t index);

// `read(mapping, key, join(parent, key))`, for one of the optional readers
// below. An absent key reads as nothing without that path being built: most
// optional keys of a document are absent, and the path is needed only for
// a refusal.
template <class Read>
auto optional_at(const YamlMapping& mapping, std::string_view key, std::string_view parent, Read read)
    -> decltype(read(mapping, key, std::string())) {
  if (!get(mapping, key)) return typename decltype(read(mapping, key, std::string()))::value_type{};
  return read(mapping, key, join(parent, key));
}

// The value's mapping (a tag is looked through).
[[nodiscard]] Result<const YamlMapping*> mapping(const YamlValue& value, const std::string& path);
// The mapping under `key`; a missing key is refused as a missing field.
[[nodiscard]] Result<const YamlMapping*> required_mapping(const YamlMapping& mapping, std::string_view key,
                                            const std::string& path);
// The key's string; any other key is refused.
[[nodiscard]] Result<std::string> key_string(const YamlValue& key, const std::string& path);
// Refuses a non-string key and any key outside `allowed` (reported at its own
// path, the allowed keys named); "x-" extension keys always pass.
[[nodiscard]] Result<void> check_keys(const YamlMapping& mapping, const std::vector<std::string_view>& allowed,
                        const std::string& path);
// Refuses a name that is empty or holds anything but ASCII letters, digits,
// "_", "-" and ".".
[[nodiscard]] Result<void> identifier(std::string_view name, const std::string& path);
// A string as it is, a boolean as "true"/"false", a number as `number_text`;
// anything else is refused.
[[nodiscard]] Result<std::string> scalar_string(const YamlValue& value, const std::string& path);
// `scalar_string` of the value under `key`; nothing when the key is absent.
[[nodiscard]] Result<std::optional<std::string>> optional_string(const YamlMapping& mapping, std::string_view key,
                                                   const std::string& path);
// `scalar_string` of the value under `key`; a missing key is refused.
[[nodiscard]] Result<std::string> required_string(const YamlMapping& mapping, std::string_view key, const std::string& path);
// A non-negative integer under `key`, nothing when absent; any other value
// is refused.
[[nodiscard]] Result<std::optional<std::uint64_t>> optional_u64(const YamlMapping& mapping, std::string_view key,
                                                  const std::string& path);
// A boolean under `key`, nothing when absent; any other value is refused.
[[nodiscard]] Result<std::optional<bool>> optional_bool(const YamlMapping& mapping, std::string_view key,
                                          const std::string& path);
// A list of scalars as texts, each refusal at its item's path.
[[nodiscard]] Result<std::vector<std::string>> string_list(const YamlValue& value, const std::string& path);
// `string_list` under `key`; nothing when absent.
[[nodiscard]] Result<std::optional<std::vector<std::string>>> optional_string_list(const YamlMapping& mapping,
                                                                     std::string_view key, const std::string& path);
// One string as a list of one, or a list of scalars as texts.
[[nodiscard]] Result<std::vector<std::string>> string_or_list(const YamlValue& value, const std::string& path);
// `string_or_list` under `key`; nothing when absent.
[[nodiscard]] Result<std::optional<std::vector<std::string>>> optional_command(const YamlMapping& mapping, std::string_view key,
                                                                 const std::string& path);
// Refuses as unsupported a mount option under `key` when it is present.
[[nodiscard]] Result<void> reject_present(const YamlMapping& mapping, std::string_view key, const std::string& path);
// A mapping of string keys to scalars, as texts; a repeated key keeps its
// last value.
[[nodiscard]] Result<StringMap> parse_string_map(const YamlValue& value, const std::string& path);
// As `parse_string_map`, or a list of "KEY=VALUE" items; an item without
// "=" is refused as ambiguous, one with an empty key as invalid.
[[nodiscard]] Result<StringMap> parse_string_map_or_list(const YamlValue& value, const std::string& path);
// A relative path with "." and empty segments dropped ("." when nothing is
// left); refuses an empty or absolute one, a backslash and any "..".
[[nodiscard]] Result<std::string> normalize_relative_path(std::string_view text, const std::string& path);
// An absolute path with "." and empty segments dropped ("/" when nothing is
// left); refuses a relative one, a backslash and any "..".
[[nodiscard]] Result<std::string> normalize_container_path(std::string_view text, const std::string& path);
// Resolves every "<<" merge key of the value; faults are reported at `path`.
[[nodiscard]] Result<YamlValue> resolve_merges(YamlValue value, const std::string& path);

// A number as scalar text: integers in decimal; floats in the shortest form
// that reads back the same, plain for magnitudes in [1e-5, 1e16), else with
// an exponent; ".nan", ".inf", "-.inf".
std::string number_text(const YamlNumber& number);

}  // namespace vorn_core::compose::yaml
