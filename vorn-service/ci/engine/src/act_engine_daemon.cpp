#include "vorn_service/ci/act_engine_daemon.hpp"

#include <algorithm>
#include <iostream>

#include "vorn_service/ci/act_engine_manifest.hpp"
#include "vorn_service/ci/pins.hpp"

namespace vorn_service::ci::act_runtime {

namespace ae = hosket_api::async_engine;

std::expected<void, std::string> EngineLifecyclePort::load_manifests() {
  // A build without pins has no image to check; its recovery still seals
  // the window, and whatever it cannot prove stays deferred.
  Manifests manifests;
  if (pins::engine_image()) {
    auto bundled = act_engine::bundled_engine_manifests();
    if (!bundled) return std::unexpected(bundled.error().message());
    manifests = std::move(*bundled);
  }
  manifests_ = std::move(manifests);
  manifests_loaded_ = true;
  return {};
}

Async<std::expected<void, std::string>> EngineLifecyclePort::start(const registry_api::RegistryActor& registry,
                                                                   std::string registry_id,
                                                                   ae::CancellationToken shutdown) {
  if (!manifests_loaded_) {
    if (auto loaded = load_manifests(); !loaded) co_return loaded;
  }
  const Manifests manifests = manifests_;
  registry_api::RegistryActor actor = registry;
  auto pending = startup_recovery(actor, docker_, registry_id, manifests, shutdown, std::cerr, options_);
  auto recovered = co_await std::move(pending);
  if (!recovered) co_return std::unexpected(recovered.error().text());
  const bool landing = std::any_of(recovered->entries.begin(), recovered->entries.end(),
                                   [](const StartupRecoveryEntry& e) { return e.error == kCreationInFlight; });
  // An engine whose create may still land is looked for every few seconds
  // from now on, not only at the next maintenance period.
  watch_->arm(actor, docker_, registry_id, manifests, shutdown);
  if (landing) watch_->nudge();
  registry_ = std::move(actor);
  registry_id_ = std::move(registry_id);
  shutdown_ = std::move(shutdown);
  co_return std::expected<void, std::string>{};
}

Async<void> EngineLifecyclePort::maintain() {
  if (!registry_ || !shutdown_) co_return;
  auto pending = retire_left_over_engines(*registry_, docker_, registry_id_, manifests_, *shutdown_);
  auto passed = co_await std::move(pending);  // what is still deferred is tried again next period
  if (passed && std::any_of(passed->entries.begin(), passed->entries.end(),
                            [](const StartupRecoveryEntry& e) { return e.error == kCreationInFlight; }))
    watch_->nudge();
}

Async<void> EngineLifecyclePort::close_engines() { co_return; }

}  // namespace vorn_service::ci::act_runtime
