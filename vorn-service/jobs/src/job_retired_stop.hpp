#pragma once
// The stop of one retired setup or manifest container: the registry must
// still list it as a collection candidate, Docker must still show it as the
// candidate's own container, and the stop is confirmed to the registry only
// once the container is seen stopped.

#include <expected>
#include <string>

#include "hosket_api/async_engine.hpp"
#include "vorn_engine/docker_engine.hpp"
#include "vorn_service/registry_api.hpp"

namespace vorn_service::job_support {

enum class RetiredStop : std::uint8_t { NotRunning, Stopped };

// Output and time bound of the stop command; the grace time it gives the
// container's processes.
inline constexpr std::uint64_t kRetiredStopMaxBytes = 16384;
inline constexpr std::chrono::seconds kRetiredStopDeadline{5};
inline constexpr std::string_view kRetiredStopGraceSeconds = "1";

// NotRunning when the container is missing or already stopped (nothing
// done), Stopped when it was stopped and the registry confirmed it, or the
// failure text of the first step that refused.
hosket_api::async_engine::Async<std::expected<RetiredStop, std::string>> stop_retired_container(
    registry_api::RegistryActor registry, registry_api::ManagedObject object,
    vorn_engine::DockerEngine engine = vorn_engine::DockerEngine::docker());

}  // namespace vorn_service::job_support
