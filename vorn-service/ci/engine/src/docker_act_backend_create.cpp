// DockerActBackend's engine creation: the ledger learns of the engine before
// it exists and of its exact identity before it starts, and nothing runs in a
// container that has not been proven to be the one its intent describes.
#include <cmath>

#include <fmt/format.h>

#include "act_engine_json.hpp"
#include "vorn_service/ci/act_engine_cache.hpp"
#include "vorn_service/ci/act_engine_manifest.hpp"
#include "vorn_service/ci/act_engine_observe.hpp"
#include "vorn_service/ci/act_engine_registry.hpp"
#include "vorn_service/ci/act_engine_startup.hpp"
#include "vorn_service/ci/backend.hpp"

namespace vorn_service::ci::engine {

namespace reg = act_registry;
using act_engine::create::docker_control;

namespace {

// A container this creation made but could not prove: removed only when a
// fresh inspection shows our engine name and every ownership label of the
// intent, then the ledger closes the unregistered engine. Anything else,
// a missing or mistyped member among them, is left to start-up recovery.
Async<void> discard_unproven(const vorn_engine::DockerEngine& docker, const registry_api::RegistryActor& actor,
                             const vr::ActEngineIntent& intent, const std::string& registry_id, const std::string& id,
                             double at) {
  // Without the full set of labels ownership cannot be shown, so the container is left alone.
  auto labels = intent.required_labels(registry_id);
  if (!labels) co_return;
  std::vector<std::string> inspect_args = {"container", "inspect", id};
  auto pending1 = docker_control(docker, std::move(inspect_args));
  auto inspected = co_await std::move(pending1);
  if (!inspected) co_return;
  // Exceptions are turned off: malformed output yields a discarded value, which the array test
  // below rejects.
  auto doc = nlohmann::json::parse(*inspected, nullptr, false);
  if (!doc.is_array() || doc.size() != 1 || !doc[0].is_object()) co_return;
  namespace jr = act_engine::json_read;
  const auto& c = doc[0];
  // Docker reports container names with a leading slash, hence the "/" before the engine name.
  if (!jr::is_text(jr::member(c, "Id"), id) || !jr::is_text(jr::member(c, "Name"), "/" + intent.engine_name()))
    co_return;
  const auto* config = jr::member(c, "Config");
  const auto* seen = config ? jr::member(*config, "Labels") : nullptr;
  if (!seen || !seen->is_object()) co_return;
  // Labels beyond the required ones are accepted, but each required one must be present as a
  // string of exactly the same value.
  for (const auto& [k, v] : *labels) {
    auto it = seen->find(k);
    if (it == seen->end() || !it->is_string() || it->get<std::string>() != v) co_return;
  }
  // The full id is used rather than the name, so a different container that has since taken the
  // name is not hit. The --volumes option also removes the container's anonymous volumes.
  std::vector<std::string> rm_args = {"container", "rm", "--force", "--volumes", id};
  auto pending2 = docker_control(docker, std::move(rm_args));
  if (!co_await std::move(pending2)) co_return;
  // An empty listing, with stopped containers included, shows that the container is gone. The
  // ledger is told after that, so it does not close an engine that still exists.
  std::vector<std::string> ls_args = {"container", "ls", "--all", "--no-trunc", "--filter", "id=" + id,
                                               "--format", "{{.ID}}"};
  auto pending3 = docker_control(docker, std::move(ls_args));
  auto left = co_await std::move(pending3);
  if (!left || act_engine::trimmed(*left) != "") co_return;
  // Cleanup is requested before it is finalized, and a refused request ends the work here.
  auto pending4 = reg::act_registry(actor, reg::RequestCleanup{intent.run_id, at, vr::ActRunOutcome::Failed});
  if (!co_await std::move(pending4)) co_return;
  auto pending5 = reg::act_registry(actor, reg::FinalizeCleanup{intent.run_id, {intent.engine_name(), std::nullopt}, at});
  (void)co_await std::move(pending5);
}

// The steps run in a fixed order: ledger entry, image and cache volume checks, container creation,
// inspection, registration, start. Each must succeed before the next. The reference parameters
// must outlive every suspension; create holds them in its own frame while it awaits.
Async<Result<vr::ActEngineObservation>> create_inner(const vorn_engine::DockerEngine& docker,
                                                     const registry_api::RegistryActor& actor,
                                                     const vr::ActEngineIntent& intent, const std::string& registry_id,
                                                     double requested_at, const act_engine::ActEngineLimits& limits,
                                                     const act_engine::manifest::VerifiedEngineManifest& proof) {
  using Obs = vr::ActEngineObservation;
  auto fail = [](std::string m) -> Result<Obs> { return std::unexpected(std::move(m)); };
  // The arguments are built before the ledger or Docker is touched, so an intent that gives none
  // leaves no trace.
  auto args = act_engine::create::create_arguments(intent, registry_id, limits, proof.registry_host);
  if (!args) co_return fail(args.error());
  // The finiteness test is needed because a NaN compares false with everything and would pass the
  // check against created_at.
  if (!std::isfinite(requested_at) || requested_at < intent.created_at || !act_engine::is_image_digest(proof.config_digest))
    co_return fail("invalid engine config identity or observation time");
  auto pending6 = reg::act_registry(actor, reg::BeginEngine{intent});
  if (auto begun = co_await std::move(pending6); !begun)
    co_return fail(begun.error().display());

  // The image is addressed by the digest in the intent, so a moved tag cannot change which image
  // is inspected.
  std::vector<std::string> image_args = {"image", "inspect", act_engine::engine_image_reference(proof.registry_host, intent.engine_image_digest)};
  auto pending7 = docker_control(
      docker, std::move(image_args));
  auto image_out = co_await std::move(pending7);
  if (!image_out) co_return fail(image_out.error());
  auto image = act_engine::manifest::observe_engine_image_from_manifest(*image_out, intent, proof);
  if (!image) co_return fail(image.error());
  // The cache volume is optional. When the profile names one, it is verified before the create
  // command, so a mismatch stops the work while there is no container yet.
  if (const auto& cache = intent.creation_profile->cache_volume) {
    std::vector<std::string> volume_args = {"volume", "inspect", "--", cache->name};
    auto pending8 = docker_control(docker, std::move(volume_args));
    auto volume_out = co_await std::move(pending8);
    if (!volume_out) co_return fail(volume_out.error());
    if (auto ok = act_engine::cache::verify_cache_volume(*volume_out, *cache); !ok) co_return fail(ok.error());
  }

  auto pending9 = docker_control(docker, *args);
  auto created = co_await std::move(pending9);
  if (!created) co_return fail(created.error());
  if (!act_engine::valid_utf8(*created)) co_return fail("Docker create returned non-UTF8 ID");
  // Docker prints the id followed by a newline, which has to go before the format check.
  const std::string id = act_engine::trimmed(*created);
  // The inspect, start and remove commands below all take this id, so nothing but a well-formed
  // one may go on.
  if (!act_engine::is_engine_id(id)) co_return fail("Docker create did not return an immutable ID");

  std::vector<std::string> container_args = {"container", "inspect", id};
  auto pending10 = docker_control(docker, std::move(container_args));
  auto inspect_out = co_await std::move(pending10);
  if (!inspect_out) co_return fail(inspect_out.error());
  // The container is compared with the intent, the limits and the image observed above; the
  // command's success alone proves nothing about what was made.
  auto observed =
      act_engine::observe::observe_engine(*inspect_out, intent, registry_id, *image, limits, proof.registry_host);
  // Two failures share this branch: the observation was refused, or it describes another id. The
  // error below tells them apart.
  if (!observed || observed->engine_id != id) {
    // Whether the discard succeeded is not reported; the caller gets the reason the proof failed.
    auto pending11 = discard_unproven(docker, actor, intent, registry_id, id, requested_at);
    co_await std::move(pending11);
    co_return fail(observed ? "Docker inspect changed created ID" : observed.error());
  }
  // Registration stores the observed identity under the run id. An error returns before the start
  // command, so an engine the ledger refused does not run.
  auto pending12 = reg::act_registry(actor, reg::RegisterEngine{intent.run_id, *observed, requested_at});
  if (auto registered = co_await std::move(pending12);
      !registered)
    co_return fail(registered.error().display());

  std::vector<std::string> start_args = {"container", "start", id};
  auto pending13 = docker_control(docker, std::move(start_args));
  auto started = co_await std::move(pending13);
  // The engine is registered by now, so it is taken down through the ledger and the retire
  // routine, not through discard_unproven.
  if (!started) {
    auto pending14 = reg::act_registry(
        actor, reg::RequestCleanup{intent.run_id, requested_at, vr::ActRunOutcome::Failed});
    auto cleanup = co_await std::move(pending14);
    // When the ledger refuses the cleanup request, its error is returned in place of the start
    // error.
    if (!cleanup) co_return fail(cleanup.error().display());
    // The registered engine is retired at once, with every proof afresh;
    // when that cannot finish, start-up recovery or the maintenance pass
    // finds it in "cleanup_required".
    auto pending15 = reg::act_registry(actor, reg::ReadEngine{intent.run_id});
    auto record = co_await std::move(pending15);
    if (record)
      if (auto* e = std::get_if<reg::Engine>(&*record); e && e->record) {
        // Nothing cancels this source, so the retirement is not cut short by a token;
        // kRetireBudget is the limit handed to it.
        hosket_api::async_engine::CancellationSource never;
        act_runtime::Manifests proofs;
        // The proofs are keyed by manifest digest, and the one this engine was created under is
        // the only entry.
        proofs.emplace(proof.manifest_digest, proof);
        auto pending16 = act_runtime::retire_or_stop_engine(kRetireBudget, actor, docker, registry_id, std::move(proofs),
                                                  std::move(*e->record), never.token());
        (void)co_await std::move(pending16);
      }
    co_return fail(started.error());
  }
  co_return std::move(*observed);
}

// What creation and re-inspection hold an engine to besides its intent: the
// intent's frozen limits and the publisher proof of its engine image.
struct HeldTo {
  act_engine::ActEngineLimits limits;
  act_engine::manifest::VerifiedEngineManifest proof;
};

// Shared by create and reinspect, so both hold an engine to the same terms. The limits come from
// the intent rather than from current settings, and an image digest absent from the bundled
// manifests is refused.
Result<HeldTo> held_to(const vr::ActEngineIntent& intent) {
  auto limits = act_engine::create::frozen_limits(intent);
  if (!limits) return std::unexpected(limits.error());
  auto manifests = act_engine::bundled_engine_manifests();
  if (!manifests) return std::unexpected(manifests.error().message());
  auto proof = manifests->find(intent.engine_image_digest);
  if (proof == manifests->end()) return std::unexpected(std::string("no publisher proof for the engine image"));
  return HeldTo{std::move(*limits), std::move(proof->second)};
}

}  // namespace

Async<Result<vr::ActEngineObservation>> DockerActBackend::create(registry_api::RegistryActor actor,
                                                                 vr::ActEngineIntent intent, std::string registry_id,
                                                                 double requested_at) const {
  // Taken before any ledger or Docker call, so an intent without limits or proof fails with
  // nothing begun.
  auto held = held_to(intent);
  if (!held) co_return std::unexpected(held.error());
  // The actor, intent, registry id and held values live in this coroutine's frame until the await
  // below ends, which keeps the references in create_inner valid.
  auto pending17 = create_inner(docker_, actor, intent, registry_id, requested_at, held->limits, held->proof);
  auto made = co_await std::move(pending17);
  if (!made) co_return std::unexpected("engine create: " + made.error());
  co_return std::move(*made);
}

// Repeats the image and container checks of create_inner on an existing engine. It makes no ledger
// call and issues just inspect commands, so a refusal leaves the engine as it was.
Async<Result<vr::ActEngineObservation>> DockerActBackend::reinspect(vr::ActEngineIntent intent,
                                                                    std::string registry_id,
                                                                    std::string engine_id) const {
  auto held = held_to(intent);
  if (!held) co_return std::unexpected(held.error());
  const auto& limits = held->limits;
  const auto& proof = held->proof;
  // The id comes from the caller, so its form is checked before it is placed on a docker command
  // line.
  if (!act_engine::is_engine_id(engine_id)) co_return std::unexpected(std::string(act_engine::observe::kNoEngineId));
  std::vector<std::string> image_args = {
      "image", "inspect", act_engine::engine_image_reference(proof.registry_host, intent.engine_image_digest)};
  auto inspecting_image = docker_control(docker_, std::move(image_args));
  auto image_out = co_await std::move(inspecting_image);
  if (!image_out) co_return std::unexpected(image_out.error());
  // The image is observed afresh, because observe_engine compares the container with this result.
  auto image = act_engine::manifest::observe_engine_image_from_manifest(*image_out, intent, proof);
  if (!image) co_return std::unexpected(image.error());
  std::vector<std::string> container_args = {"container", "inspect", engine_id};
  auto inspecting = docker_control(docker_, std::move(container_args));
  auto inspect_out = co_await std::move(inspecting);
  if (!inspect_out) co_return std::unexpected(inspect_out.error());
  auto observed = act_engine::observe::observe_engine(*inspect_out, intent, registry_id, *image, limits,
                                                      proof.registry_host);
  if (!observed) co_return std::unexpected(observed.error());
  // A matching description is not enough: the inspected container must also carry the id that was
  // asked for.
  if (observed->engine_id != engine_id) co_return std::unexpected(std::string(act_engine::observe::kRefusal));
  co_return std::move(*observed);
}

}  // namespace vorn_service::ci::engine
