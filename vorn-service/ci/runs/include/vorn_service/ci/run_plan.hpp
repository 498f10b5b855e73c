#pragma once
// The engine a run (or a spare) needs: the engine specification, built from
// config.toml, the registry, the pinned engine image and the host's
// resources, and the intent made from it for one run identity. A run's
// planning and the spare keeper's build the engine description the same way, so
// a spare made from it can serve the next run that asks for the same engine.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "hosket_api/async_engine.hpp"
#include "vorn_registry/act_records.hpp"
#include "vorn_service/ci/backend.hpp"
#include "vorn_service/ci/config.hpp"
#include "vorn_service/ci/lifecycle.hpp"
#include "vorn_service/registry_api.hpp"

namespace vorn_service::ci::runtime {

namespace vr = vorn_registry;

// Who an engine is for: a run's record, or a spare's own new identity.
struct RunIdentity {
  std::string run_id;
  std::string workspace;
  std::string candidate_sha;
  std::string payload_sha256;
  std::string snapshot_sha256;
};

// What an engine is made of.
struct EngineSpec {
  vr::ActEngineCreationProfile profile;  // with the cache volume
  engine::ActRelease act;
  std::string engine_image_digest;  // "sha256:" and 64 hex digits
  std::string runner_image_digest;  // the part after the runner reference's last "@"

  // The intent recorded in the ledger before the engine exists; `spare`
  // is false for a run, true for a spare engine. Never fails.
  [[nodiscard]] vr::ActEngineIntent intent(const RunIdentity& identity, bool spare) const;
};

// The specification with what it was made from.
struct PlannedEngine {
  EngineSpec spec;
  engine::CacheVolume cache;
  std::string registry_id;
};

// The shared planning steps: the registry's id ("registry: ..."), the
// engine image on the host, the host's resources, the engine's size from
// `[engine]`, the cache volume and the creation profile. The first failure
// is the error text.
lifecycle::Async<std::expected<PlannedEngine, std::string>> engine_spec(registry_api::RegistryActor registry,
                                                                        lifecycle::Backend backend,
                                                                        config::EngineConfig engine);

// Where a run's planning asks for a prepared spare engine. The runtime
// holds at most one; without it no run is offered a spare.
class SpareSource {
 public:
  virtual ~SpareSource() = default;
  // Closed at shutdown: nothing is taken any more.
  [[nodiscard]] virtual bool closed() const = 0;
  // The prepared spare, if one is ready; waits for it only a bounded time
  // (never past `deadline`) and gives up when `cancel` fires.
  virtual lifecycle::Async<std::optional<lifecycle::Spare>> take(ae::Deadline deadline,
                                                                 ae::CancellationToken cancel) = 0;
  // A spare that does not fit the run, or was taken for a run whose
  // planning failed: retired without waiting.
  virtual void retire_in_background(lifecycle::Spare spare) = 0;
};

}  // namespace vorn_service::ci::runtime
