#pragma once
// The daemon's setup maintenance operations behind dispatch::SetupPort: the
// setup-ensure event page, collection preview and apply, done, adoption,
// stopping a retired container, and reconcile preview and repair; the
// manifest volume operations come through the same port. Each apply
// re-reads the registry candidate and re-inspects the container before it
// changes anything, so a stale or doubled token is refused, never acted on.

#include <chrono>
#include <cstdint>
#include <memory>

#include "vorn_engine/docker_engine.hpp"
#include "vorn_service/dispatch.hpp"
#include "vorn_service/executors.hpp"
#include "vorn_service/registry_api.hpp"

namespace vorn_service::setup_operations {

// Removing a collected container.
inline constexpr std::uint64_t kRemoveMaxBytes = 16384;
inline constexpr std::chrono::seconds kRemoveLimit{5};
// Stopping a retired container: a setup container gets 1 s of grace within
// 5 s, a manifest guest 120 s within 150 s.
inline constexpr std::uint64_t kStopMaxBytes = 16384;
inline constexpr std::string_view kManifestGuestPrefix = "manifest-guest:";

// The log lines of an adoption, which go nowhere.
inline constexpr std::size_t kAdoptLogCapacity = 16;

struct Parts {
  registry_api::RegistryActor registry;
  vorn_engine::DockerEngine engine;
  std::shared_ptr<executors::SetupAdoptExecutor> adopt;
  std::shared_ptr<executors::SetupReconcileExecutor> reconcile;
};

// The port over these parts; it keeps them for its whole life.
std::shared_ptr<dispatch::SetupPort> setup_port(Parts parts);

}  // namespace vorn_service::setup_operations
