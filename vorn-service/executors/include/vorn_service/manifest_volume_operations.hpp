#pragma once
// The daemon's manifest volume operations: previews of the workspace's
// collectable (retired, warm) and releasable (durable) named volumes, and
// the apply of one preview token. An apply re-reads the registry candidate
// and inspects the volume twice (a release reads the candidate once more)
// before `docker volume rm`, so a stale token, a volume some container uses
// or one whose name or labels are no longer ours is refused, never removed.

#include <chrono>
#include <cstdint>

#include "hosket_api/async_engine.hpp"
#include "vorn_engine/docker_engine.hpp"
#include "vorn_service/registry_api.hpp"
#include "vorn_service/wire.hpp"

namespace vorn_service::manifest_volume_operations {

// Removing a collected volume.
inline constexpr std::uint64_t kRemoveMaxBytes = 16384;
inline constexpr std::chrono::seconds kRemoveLimit{5};

// Whether the operation is one of the manifest volume operations.
bool handles(std::uint32_t operation);

// Answers a manifest volume operation; the failure code for a refusal.
hosket_api::async_engine::Async<wire::ReplyWire> answer(registry_api::RegistryActor registry,
                                                        vorn_engine::DockerEngine engine, wire::Request request);

}  // namespace vorn_service::manifest_volume_operations
