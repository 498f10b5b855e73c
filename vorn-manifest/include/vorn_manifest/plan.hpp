#pragma once
// The plan of one manifest stack (and optionally one of its tasks): an inert,
// validated description of the container the daemon ensures for the stack,
// carried as a SetupPlan so that stacks go through the same image
// preparation and ensure pipeline as setups, plus what only stacks have.
// Planning reads files; it writes only the per-job Docker proxy directory
// (when the daemon runs its proxy) and the materialised build context of a
// Dockerfile stack under the state directory. Every failure is one message.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hosket_api/async_engine.hpp"
#include "vorn_core/manifest.hpp"
#include "vorn_manifest/guest.hpp"
#include "vorn_manifest/runtime.hpp"
#include "vorn_setup/plan.hpp"

namespace vorn_manifest {

inline constexpr std::size_t kMaxManifestBytes = 1'048'576;
inline constexpr std::size_t kMaxStackEnvironment = 128;
inline constexpr std::size_t kMaxEnvValueBytes = 16'384;
inline constexpr std::size_t kMaxTaskCommandBytes = 16'384;

// A task that runs on the stack's macOS guest over ssh.
struct ManifestGuestPayload {
  std::string source;       // workspace-relative
  std::string destination;  // normalised, inside the guest
  bool operator==(const ManifestGuestPayload&) const = default;
};

struct ManifestGuestTask {
  std::string ssh_user;
  std::string command;
  std::optional<std::string> workdir;
  std::optional<ManifestGuestPayload> payload;
  std::uint16_t ssh_port = 0;
  bool operator==(const ManifestGuestTask&) const = default;
};

struct ManifestRuntimePlan {
  vorn_setup::SetupPlan setup;
  std::string generation;  // "sha256:" and 64 lowercase hex digits
  std::vector<ManifestVolumeResource> volumes;
  std::vector<std::string> task_secrets;
  // The stack's job caches; empty unless the stack binds the host socket.
  std::vector<vorn_core::manifest::JobCache> job_caches;
  // Present when a task was selected on a stack with a macOS guest.
  std::optional<ManifestGuestTask> guest_task;
  bool macos_guest_kind = false;
  bool default_stack = false;
  bool github_api_proxy = false;
};

struct LoadedManifest {
  std::filesystem::path workspace;  // canonical
  vorn_core::manifest::Manifest manifest;
};

// Blocking: canonicalises the workspace, confines the manifest path to it and
// reads and parses the manifest; each failure is its own refusal text.
[[nodiscard]] Outcome<LoadedManifest> load_native_manifest(const std::filesystem::path& workspace,
                                                           std::string_view manifest);

// The names of the manifest's stacks in its (lexical) order; fails as
// `load_native_manifest`, or when it declares no stack.
[[nodiscard]] Outcome<std::vector<std::string>> manifest_converge_stack_names(const std::filesystem::path& workspace,
                                                                              std::string_view manifest);

struct ManifestPlanRequest {
  std::filesystem::path workspace;
  std::string manifest;
  std::string stack;
  std::optional<std::string> task;
  // Without one, Dockerfile stacks are refused.
  std::optional<std::filesystem::path> state_dir;
  // The per-job Docker proxy directory when the daemon runs its proxy.
  std::optional<std::filesystem::path> docker_proxy_dir;
  // What the host offers a macOS guest; observed when absent.
  std::optional<GuestHostCapability> guest_host = std::nullopt;
};

// The per-job Docker proxy directory a stack's plan hands its host Docker
// socket bind: none without a state directory, for a stack that declares a
// `kind`, or when the daemon runs no proxy (`proxy_dir` absent). Otherwise
// `proxy_dir` is created if missing and made 0700 again for this plan, and
// its parent too when it lies in the shared "/tmp" (an owner-private folder
// of the user there; one of another user, shared or world-writable is
// refused): "docker proxy directory unavailable: {}" with the system's
// error. A path that is not UTF-8 gives "docker proxy directory is not
// UTF-8"; otherwise its text.
[[nodiscard]] Outcome<std::optional<std::string>> manifest_docker_proxy_dir(
    const std::optional<std::filesystem::path>& state_dir, const std::optional<std::filesystem::path>& proxy_dir,
    bool declares_kind);

// The validated plan of the requested stack (and task); every refusal of the
// manifest, the stack, its runtime pieces or its build context is one
// message. File-system heavy steps run on the blocking pool.
hosket_api::async_engine::Async<Outcome<ManifestRuntimePlan>> manifest_stack_plan(ManifestPlanRequest request);

}  // namespace vorn_manifest
