#pragma once
// Steps of the stack plan that only the plan (and its tests) use.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "vorn_core/manifest.hpp"
#include "vorn_manifest/runtime.hpp"

namespace vorn_manifest {

// The built-in rule that keeps act's tool cache: its volume and replicas.
inline constexpr std::string_view kActToolcacheVolume = "act-toolcache";
inline constexpr std::uint32_t kActToolcacheReplicas = 4;

// The job cache rules of a stack: none without the host Docker socket;
// otherwise the stack's own, in order, then the act tool cache rule (name
// and volume "act-toolcache", 4 exclusive machine-wide replicas) unless one
// of them already names that volume. Pure.
std::vector<vorn_core::manifest::JobCache> manifest_job_caches(const vorn_core::manifest::Stack& stack,
                                                               bool host_docker_socket);

// manifest_dockerfile_build_plan, ending its collection early once `stop`
// is set (its caller no longer waits).
[[nodiscard]] Outcome<ManifestDockerfileBuild> manifest_dockerfile_build_plan_until(
    const vorn_core::manifest::Manifest& manifest, const vorn_core::manifest::Stack& stack,
    const std::filesystem::path& workspace, const std::atomic<bool>* stop);

}  // namespace vorn_manifest
