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

// A version 1 setup document of the one service's pinned image, environment,
// bind mounts, workdir and `sh -lc` command; refuses any other number of
// services, top-level volumes or networks, and every service field the setup
// model cannot carry (build, ports, labels, restart, ...), each at its path.
[[nodiscard]] std::expected<setup::SetupDocument, ComposeError> translate_compose_to_setup(const ComposeDocument& document);

// The checks and field translations the steps use.
// Refuses an image that is not "name@sha256:<64 lowercase hex digits>".
[[nodiscard]] std::expected<void, ComposeError> validate_pinned_setup_image(std::string_view image, const std::string& path);
// Refuses a path that is not a safe workspace-relative one or cannot sit in
// a `--mount` option.
[[nodiscard]] std::expected<void, ComposeError> validate_setup_relative_path(std::string_view value, const std::string& path);
// Refuses a path that is not a normalised absolute container path or cannot
// sit in a `--mount` option.
[[nodiscard]] std::expected<void, ComposeError> validate_setup_container_path(std::string_view value, const std::string& path);
// Refuses more entries than the setup model holds, a name that is not a
// shell identifier, and a value too long or holding NUL.
[[nodiscard]] std::expected<void, ComposeError> validate_setup_environment(const StringMap& environment, const std::string& path);
// The bind mounts as workspace mounts; refuses named volumes, tmpfs, unsafe
// sources or targets and a target under /proc.
[[nodiscard]] std::expected<std::vector<setup::WorkspaceMount>, ComposeError> translate_bind_mounts(
    const std::vector<MountSpec>& mounts, const std::string& path);
// The workspace path of the working directory through the longest bind that
// covers it; nothing without one; refused when no bind covers it.
[[nodiscard]] std::expected<std::optional<std::string>, ComposeError> translate_workdir(
    const std::optional<std::string>& working_dir, const std::vector<setup::WorkspaceMount>& mounts,
    const std::string& path);
// The script of exactly [sh, -lc, SCRIPT] (non-empty, bounded, no NUL);
// nothing without a command; any other command is refused.
[[nodiscard]] std::expected<std::optional<std::string>, ComposeError> translate_command(
    const std::optional<std::vector<std::string>>& command, const std::string& path);

}  // namespace vorn_core::compose::translate
