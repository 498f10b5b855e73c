#pragma once
// The removal of one retired setup or manifest container that a collection
// preview offered. Nothing is removed on the strength of the preview alone:
// the registry must still list the candidate, and Docker is asked twice, the
// second time right before the removal, whether the container is still the
// candidate's own and stopped. A container already gone is reconciled in the
// registry instead of removed. Every refusal is a Protocol error with a fixed
// text; registry failures pass through.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

#include "hosket_api/async_engine.hpp"
#include "vorn_engine/docker_engine.hpp"
#include "vorn_service/dispatch.hpp"
#include "vorn_service/registry_api.hpp"

namespace vorn_service::setup_gc {

// Bounds of the removal command.
inline constexpr std::uint64_t kRemoveMaxBytes = 16384;
inline constexpr std::chrono::seconds kRemoveDeadline{5};

inline constexpr std::string_view kStale = "setup gc preview is stale or protected";
inline constexpr std::string_view kRunning = "setup gc candidate is still running";
inline constexpr std::string_view kRemovalFailed = "setup gc container removal failed";
inline constexpr std::string_view kFinalizeFailed = "setup gc registry finalization failed after container removal";
inline constexpr std::string_view kBecameStale = "setup gc preview became stale";

// Applies the candidate `object` (the token's id, name and generation within
// its workspace).
hosket_api::async_engine::Async<std::expected<dispatch::SetupGcApplied, Error>> apply_setup_gc(
    registry_api::RegistryActor registry, registry_api::ManagedObject object,
    vorn_engine::DockerEngine engine = vorn_engine::DockerEngine::docker());

}  // namespace vorn_service::setup_gc
