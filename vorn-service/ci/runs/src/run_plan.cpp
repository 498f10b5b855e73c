/*
 * Gathers what a run's engine is made from before one is created: the registry's owner, the engine
 * image, the host's resources, the sizing, the cache volume and the pinned images. These are
 * fetched in turn, and the first that fails ends the plan with its error text. The result carries
 * an engine spec with the cache volume and the owner it was built from. The spec can then be
 * turned into an intent for a given run identity.
 */
#include "vorn_service/ci/run_plan.hpp"

#include <fmt/format.h>

#include "vorn_service/ci/act_engine_cache.hpp"
#include "vorn_service/ci/pins.hpp"
#include "vorn_service/ci/sizing.hpp"

namespace vorn_service::ci::runtime {

vr::ActEngineIntent EngineSpec::intent(const RunIdentity& identity, bool spare) const {
  vr::ActEngineIntent i;
  i.run_id = identity.run_id;
  i.workspace = identity.workspace;
  i.candidate_sha = identity.candidate_sha;
  i.payload_sha256 = identity.payload_sha256;
  i.snapshot_sha256 = identity.snapshot_sha256;
  i.act_version = std::string(engine::kActVersion);
  i.act_image_digest = "sha256:" + act.archive_sha256;
  i.engine_image_digest = engine_image_digest;
  i.runner_image_digest = runner_image_digest;
  // The clock is read at each call, so two intents made from one spec and one identity can differ
  // in their creation time.
  i.created_at = lifecycle::now_seconds();
  i.creation_profile = profile;
  i.spare = spare;
  return i;
}

lifecycle::Async<std::expected<PlannedEngine, std::string>> engine_spec(registry_api::RegistryActor registry,
                                                                        lifecycle::Backend backend,
                                                                        config::EngineConfig engine) {
  using Failed = std::unexpected<std::string>;
  auto owning = lifecycle::registry_owner(registry);
  auto owner = co_await std::move(owning);
  if (!owner) co_return Failed(std::move(owner.error()));
  auto ensuring = backend->ensure_engine_image();
  auto image = co_await std::move(ensuring);
  if (!image) co_return Failed(std::move(image.error()));
  auto reading = backend->host_resources();
  auto host = co_await std::move(reading);
  if (!host) co_return Failed(std::move(host.error()));
  auto sized = limits::size_engine(*host, engine);
  if (!sized) co_return Failed(std::move(sized.error()));
  auto cache = engine::CacheVolume::machine(*owner, lifecycle::now_seconds());
  if (!cache) co_return Failed(std::move(cache.error()));
  // Sizing has to come first: the cache mount is added to the sized profile, and the combined
  // profile is what the intent later carries.
  auto profile = act_engine::cache::creation_profile_with_cache(*sized, cache->mount());
  if (!profile) co_return Failed(std::move(profile.error()));

  // The pins are compiled in; a build without them never gets this far
  // (its submissions are refused), but says so all the same.
  auto act = engine::builtin_act_release();
  auto image_pins = pins::engine_image();
  auto runner = pins::runner_image();
  if (!act || !image_pins || !runner) co_return Failed(std::string(pins::kNoEnginePins));
  const std::string_view reference = runner->reference;
  const auto at = reference.rfind('@');
  // Only the part after the last '@' is kept, so `name@sha256:ab` gives `sha256:ab`; a reference
  // without '@' gives an empty digest.
  EngineSpec spec{*profile, *act, std::string(image_pins->manifest_digest),
                  std::string(at == std::string_view::npos ? std::string_view() : reference.substr(at + 1))};
  co_return PlannedEngine{std::move(spec), std::move(*cache), std::move(*owner)};
}

}  // namespace vorn_service::ci::runtime
