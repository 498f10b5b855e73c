#pragma once
// The typed readers of manifest TOML fields that every section shares. Each
// takes a table, a key and a context that names the place in messages.

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "vorn_core/manifest.hpp"

namespace vorn_core::manifest {

template <class T>
using Result = std::expected<T, ManifestError>;

// The table under the key, a shared empty table when absent;
// "[{context}.{key}] must be a table" otherwise.
[[nodiscard]] Result<const toml::table*> optional_table(const toml::table& t, std::string_view key, std::string_view context);
// Absent gives nothing; "[{context}] must be a string" for another kind.
[[nodiscard]] Result<std::optional<std::string>> optional_string(const toml::table& t, std::string_view key,
                                                   std::string_view context);
// "[{context}] must set `{key}`" when absent.
[[nodiscard]] Result<std::string> required_string(const toml::table& t, std::string_view key, std::string_view context);
// "[{name}] has unknown key {quoted}" for the first key (byte order) not allowed.
[[nodiscard]] Result<void> reject_unknown(const toml::table& t, std::initializer_list<std::string_view> allowed,
                            std::string_view name);

// An absolute path with "." and empty segments dropped and ".." folded
// lexically, never above "/" ("/" when nothing is left).
[[nodiscard]] std::string normalized_path(std::string_view value);

}  // namespace vorn_core::manifest
