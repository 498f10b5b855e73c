#pragma once
// The engine lifecycle's part of the daemon's start and life, filled into
// the daemon's CI port by the program: at start the engine image pins are
// verified (a build without pins skips that) and the engines an earlier
// daemon left behind are retired before the recovery window is sealed; each
// maintenance period retries the retirements the start had to defer. An
// engine deferred because its creation may still land is watched for
// (act_engine_watch.hpp), without waiting for the period.

#include <memory>
#include <optional>
#include <string>

#include "vorn_engine/docker_engine.hpp"
#include "vorn_service/ci/act_engine_startup.hpp"
#include "vorn_service/ci/act_engine_watch.hpp"
#include "vorn_service/dispatch.hpp"
#include "vorn_service/registry_api.hpp"

namespace vorn_service::ci::act_runtime {

// The CI runtime's port (runtime_port.hpp) extends it with request handling.
class EngineLifecyclePort : public dispatch::CiPort {
 public:
  explicit EngineLifecyclePort(vorn_engine::DockerEngine docker, StartupRecoveryOptions options = {})
      : docker_(std::move(docker)), options_(options) {}

  // The manifests of the engine image pins; a build without pins has none.
  std::expected<void, std::string> load_manifests() override;
  // Loads the manifests first when load_manifests has not run.
  Async<std::expected<void, std::string>> start(const registry_api::RegistryActor& registry, std::string registry_id,
                                                hosket_api::async_engine::CancellationToken shutdown) override;
  Async<void> maintain() override;
  // Nothing runs here: the CI runtime's port closes its engines.
  Async<void> close_engines() override;
  // The watch over engines whose create may still land; the engine backend
  // nudges it when a retirement leaves such an engine.
  const std::shared_ptr<UnlandedWatch>& unlanded_watch() const { return watch_; }

 private:
  vorn_engine::DockerEngine docker_;
  StartupRecoveryOptions options_;
  // Set by a successful start; read by maintain, which only runs after it.
  std::optional<registry_api::RegistryActor> registry_;
  std::string registry_id_;
  Manifests manifests_;
  bool manifests_loaded_ = false;
  std::optional<hosket_api::async_engine::CancellationToken> shutdown_;
  std::shared_ptr<UnlandedWatch> watch_ = std::make_shared<UnlandedWatch>();
};

}  // namespace vorn_service::ci::act_runtime
