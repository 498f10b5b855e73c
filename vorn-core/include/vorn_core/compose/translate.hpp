#pragma once
// A one-service Compose document from a digest-pinned image, translated into
// a setup document; every Compose feature the setup model cannot carry is
// refused at its path.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_core/compose.hpp"
#include "vorn_core/setup.hpp"

namespace vorn_core::compose::translate {

// parse_compose_yaml, then translate_compose_to_setup.
[[nodiscard]] std::expected<setup::SetupDocument, ComposeError> parse_and_translate_compose_yaml(std::string_view text);

[[nodiscard]] std::expected<setup::SetupDocument, ComposeError> translate_compose_to_setup(const ComposeDocument& document);

// The checks and field translations the steps use.
[[nodiscard]] std::expected<void, ComposeError> validate_pinned_setup_image(std::string_view image, const std::string& path);
[[nodiscard]] std::expected<void, ComposeError> validate_setup_relative_path(std::string_view value, const std::string& path);
[[nodiscard]] std::expected<void, ComposeError> validate_setup_container_path(std::string_view value, const std::string& path);
[[nodiscard]] std::expected<void, ComposeError> validate_setup_environment(const StringMap& environment, const std::string& path);
[[nodiscard]] std::expected<std::vector<setup::WorkspaceMount>, ComposeError> translate_bind_mounts(
    const std::vector<MountSpec>& mounts, const std::string& path);
[[nodiscard]] std::expected<std::optional<std::string>, ComposeError> translate_workdir(
    const std::optional<std::string>& working_dir, const std::vector<setup::WorkspaceMount>& mounts,
    const std::string& path);
[[nodiscard]] std::expected<std::optional<std::string>, ComposeError> translate_command(
    const std::optional<std::vector<std::string>>& command, const std::string& path);

}  // namespace vorn_core::compose::translate
