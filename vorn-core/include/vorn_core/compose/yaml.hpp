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

[[nodiscard]] Result<const YamlMapping*> mapping(const YamlValue& value, const std::string& path);
[[nodiscard]] Result<const YamlMapping*> required_mapping(const YamlMapping& mapping, std::string_view key,
                                            const std::string& path);
[[nodiscard]] Result<std::string> key_string(const YamlValue& key, const std::string& path);
[[nodiscard]] Result<void> check_keys(const YamlMapping& mapping, const std::vector<std::string_view>& allowed,
                        const std::string& path);
[[nodiscard]] Result<void> identifier(std::string_view name, const std::string& path);
[[nodiscard]] Result<std::string> scalar_string(const YamlValue& value, const std::string& path);
[[nodiscard]] Result<std::optional<std::string>> optional_string(const YamlMapping& mapping, std::string_view key,
                                                   const std::string& path);
[[nodiscard]] Result<std::string> required_string(const YamlMapping& mapping, std::string_view key, const std::string& path);
[[nodiscard]] Result<std::optional<std::uint64_t>> optional_u64(const YamlMapping& mapping, std::string_view key,
                                                  const std::string& path);
[[nodiscard]] Result<std::optional<bool>> optional_bool(const YamlMapping& mapping, std::string_view key,
                                          const std::string& path);
[[nodiscard]] Result<std::vector<std::string>> string_list(const YamlValue& value, const std::string& path);
[[nodiscard]] Result<std::optional<std::vector<std::string>>> optional_string_list(const YamlMapping& mapping,
                                                                     std::string_view key, const std::string& path);
[[nodiscard]] Result<std::vector<std::string>> string_or_list(const YamlValue& value, const std::string& path);
[[nodiscard]] Result<std::optional<std::vector<std::string>>> optional_command(const YamlMapping& mapping, std::string_view key,
                                                                 const std::string& path);
[[nodiscard]] Result<void> reject_present(const YamlMapping& mapping, std::string_view key, const std::string& path);
[[nodiscard]] Result<StringMap> parse_string_map(const YamlValue& value, const std::string& path);
[[nodiscard]] Result<StringMap> parse_string_map_or_list(const YamlValue& value, const std::string& path);
[[nodiscard]] Result<std::string> normalize_relative_path(std::string_view text, const std::string& path);
[[nodiscard]] Result<std::string> normalize_container_path(std::string_view text, const std::string& path);
// Resolves every "<<" merge key of the value; faults are reported at `path`.
[[nodiscard]] Result<YamlValue> resolve_merges(YamlValue value, const std::string& path);

// A number as scalar text: integers in decimal; floats in the shortest form
// that reads back the same, plain for magnitudes in [1e-5, 1e16), else with
// an exponent; ".nan", ".inf", "-.inf".
std::string number_text(const YamlNumber& number);

}  // namespace vorn_core::compose::yaml
