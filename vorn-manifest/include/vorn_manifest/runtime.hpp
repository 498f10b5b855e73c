#pragma once
// The runtime pieces of a manifest stack: path rules for container and
// workspace paths, tmpfs mounts, named volumes with deterministic names and
// labels, workspace binds, the host Docker socket bind, the translation of a
// container workdir into a workspace path, the runtime generation that
// identifies the whole runtime, the pinned-image rules and the plan of a
// Dockerfile build. Every failure is one message text.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hosket_api/hash.hpp"
#include "vorn_core/manifest.hpp"
#include "vorn_core/setup.hpp"
#include "vorn_setup/materialize.hpp"
#include "vorn_setup/plan.hpp"

namespace vorn_manifest {

using Message = std::string;
template <class T>
using Outcome = std::expected<T, Message>;

inline constexpr std::string_view kKeepAliveCommand = "trap 'exit 0' TERM INT; while :; do sleep 3600 & wait $!; done";
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxImageBytes = 512;
inline constexpr std::size_t kMaxMessageBytes = 2048;

// Cuts outside text in a message to the job log's line bound (on a UTF-8
// boundary, "..." appended). Never fails.
std::string bounded_message(std::string text);

// An absolute path of plain components, at most 4096 bytes, without comma,
// backslash, NUL or anything a `--mount` value cannot carry.
bool normalized_container_path(std::string_view path);
// Whether `path` is `root` or lies below it, component by component.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);
// A relative path of plain components, at most 4096 bytes, without
// backslash or NUL.
bool safe_manifest_relative_path(std::string_view path);

// The workspace-relative bind of a manifest mount whose source resolves, no
// link, inside the workspace; a refusal otherwise. Reads metadata.
[[nodiscard]] Outcome<vorn_core::setup::WorkspaceMount> manifest_workspace_mount(const std::filesystem::path& workspace,
                                                                                const vorn_core::manifest::Mount& mount);
// Nothing when the entry is not the host Docker socket; a refusal when its
// target is unsafe or the socket is missing or not a socket on this host.
[[nodiscard]] Outcome<std::optional<vorn_setup::SetupHostDockerSocket>> manifest_host_docker_socket(
    const vorn_core::manifest::Mount& mount, std::optional<std::string> proxy_dir);
// The workspace path a container workdir maps to through the longest
// covering directory bind; a refusal otherwise.
[[nodiscard]] Outcome<std::string> manifest_workdir_to_workspace_relative(
    const std::filesystem::path& workspace, std::string_view workdir,
    const std::vector<vorn_core::setup::WorkspaceMount>& mounts);
// The stack's tmpfs mounts with their options; a refusal for an unsafe or
// duplicated target, or a repeated or unsupported option.
[[nodiscard]] Outcome<std::vector<vorn_setup::SetupTmpfs>> manifest_tmpfs(const vorn_core::manifest::Stack& stack);
// 1 to 4 octal digits; a refusal otherwise.
[[nodiscard]] Outcome<std::uint32_t> parse_manifest_tmpfs_mode(std::string_view text);
// A positive decimal count with the unit b, k, m or g; a refusal otherwise.
[[nodiscard]] Outcome<vorn_setup::SetupTmpfsSize> parse_manifest_tmpfs_size(std::string_view text);

struct ManifestVolumeResource {
  std::string id;
  std::string name;
  std::string stack;
  std::string generation;
  std::string workspace;
  std::string destination;
  std::map<std::string, std::string> labels;
  vorn_core::manifest::VolumeRetention retention = vorn_core::manifest::VolumeRetention::Warm;
  vorn_core::manifest::VolumeScope scope = vorn_core::manifest::VolumeScope::Spec;
  bool operator==(const ManifestVolumeResource&) const = default;
};

// The stack's volumes with their deterministic names (by scope) and
// ownership labels; a refusal for an unsafe or duplicated target.
[[nodiscard]] Outcome<std::vector<ManifestVolumeResource>> manifest_named_volumes(
    const vorn_core::manifest::Stack& stack, std::string_view workspace, std::string_view runtime_generation);

// The "sha256:" digest of the stack generation and every runtime piece. Pure.
std::string manifest_runtime_generation(std::string_view stack_generation,
                                        const std::vector<vorn_core::setup::WorkspaceMount>& mounts,
                                        const std::optional<std::string>& workdir,
                                        const std::vector<vorn_core::manifest::Volume>& volumes,
                                        const std::vector<vorn_setup::SetupTmpfs>& tmpfs,
                                        const std::optional<vorn_setup::SetupHostDockerSocket>& socket,
                                        const std::optional<vorn_core::manifest::Guest>& guest);

// name@sha256:<64 lowercase hex>, at most 512 bytes, no space, control byte
// or leading "-".
bool valid_manifest_pinned_image(std::string_view text);
// The bounded refusal of an unpinned outside image, with how to pin it.
std::string unpinned_dockerfile_image_message(std::string_view dockerfile, std::string_view image);

struct ManifestDockerfileBuild {
  std::string generation;
  std::string dockerfile;
  std::string dockerfile_text;
  std::vector<vorn_setup::ManifestBuildEntry> entries;
};

// Blocking: collects the build context, requires every outside image pinned
// and derives the generation; each failure is one refusal text.
[[nodiscard]] Outcome<ManifestDockerfileBuild> manifest_dockerfile_build_plan(const vorn_core::manifest::Manifest& manifest,
                                                                const vorn_core::manifest::Stack& stack,
                                                                const std::filesystem::path& workspace);

}  // namespace vorn_manifest
