// Every argument of an awaited call below is a named value: g++ 12 destroys
// temporaries of an awaited full-expression twice.
#include "vorn_service/manifest_volume_operations.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn_engine/reinspect.hpp"
#include "vorn_service/diagnostics.hpp"
#include "vorn_service/diagnostics_validate.hpp"

namespace vorn_service::manifest_volume_operations {

namespace {

namespace ae = hosket_api::async_engine;
using vorn_engine::GcVolumeState;
using wire::ReplyWire;
template <class T>
using Async = ae::Async<T>;

// Each refusal in this namespace gives this same code without a reason, so the caller cannot tell
// a stale token from an engine error.
ReplyWire failed() { return wire::reply_with_code(wire::code::kFailed); }

// Lists one page of candidates with their tokens and the counts of volumes held back. The release
// flag picks the registry query and nothing else; Docker is not asked here.
Async<ReplyWire> preview(const registry_api::RegistryActor& registry, const wire::Request& req, bool release) {
  if (!diagnostics_validate::validate_manifest_volume_gc_preview_request_wire(req)) co_return failed();
  auto op = release ? registry.manifest_volume_release_preview(req.workspace(), req.diagnostic_after(),
                                                                req.diagnostic_limit())
                    : registry.manifest_volume_gc_preview(req.workspace(), req.diagnostic_after(),
                                                          req.diagnostic_limit());
  auto page = co_await std::move(op);
  if (!page) co_return failed();
  ReplyWire r = wire::reply_with_code(wire::code::kManifestVolumePreview);
  for (const auto& c : page->page.candidates) {
    auto* w = r.add_manifest_volume_gc_candidates();
    w->set_id(c.id);
    w->set_name(c.name);
    w->set_generation(c.generation);
    w->set_reason(c.reason);
    w->set_token(c.token);
  }
  const auto& p = page->page;
  r.set_volume_gc_protected_not_retired(p.protected_not_retired);
  r.set_volume_gc_protected_policy(p.protected_policy);
  r.set_volume_gc_protected_ambiguous_use(p.protected_ambiguous_use);
  r.set_volume_gc_protected_lease(p.protected_lease);
  r.set_volume_gc_protected_session(p.protected_session);
  r.set_volume_gc_protected_intent(p.protected_intent);
  r.set_volume_gc_excluded_unmanaged(p.excluded_unmanaged);
  // The flag is needed beside the cursor because a missing cursor is sent as 0, which alone could
  // not be told from a cursor of 0.
  r.set_diagnostic_has_next(page->next.has_value());
  r.set_diagnostic_next(page->next.value_or(0));
  co_return r;
}

// Whether the registry still names the token's volume a candidate.
Async<bool> still_candidate(const registry_api::RegistryActor& registry, const registry_api::ManagedObject& object,
                            bool release) {
  auto op = release ? registry.manifest_volume_release_candidate(object)
                    : registry.manifest_volume_gc_candidate(object);
  auto still = co_await std::move(op);
  // A registry error counts as no longer a candidate, so doubt leads to a refusal and not to a
  // removal.
  co_return still && still->has_value();
}

// An empty result means the engine could not say. That differs from Absent, which is an answer and
// lets apply go on.
Async<std::optional<GcVolumeState>> inspect(const vorn_engine::DockerEngine& engine,
                                            const registry_api::ManagedObject& object) {
  const vorn_engine::GcCandidate candidate{object.id, object.name, object.generation};
  auto op = vorn_engine::inspect_manifest_volume_gc(engine, candidate);
  auto state = co_await std::move(op);
  if (!state) co_return std::nullopt;
  co_return *state;
}

// Removes one volume named by a preview token. The order matters: the request and token are
// checked, the registry must still agree, the engine must show the volume unattached, and the
// registry is finalized only after the removal went through.
Async<ReplyWire> apply(const registry_api::RegistryActor& registry, const vorn_engine::DockerEngine& engine,
                       const wire::Request& req, bool release) {
  const bool valid = release ? diagnostics_validate::validate_manifest_volume_release_apply_request_wire(req).has_value()
                             : diagnostics_validate::validate_manifest_volume_gc_apply_request_wire(req).has_value();
  if (!valid) co_return failed();
  auto fields = release ? diagnostics::parse_manifest_volume_release_token(req.gc_candidate_token())
                        : diagnostics::parse_manifest_volume_gc_token(req.gc_candidate_token());
  if (!fields) co_return failed();
  // Id, name and generation come from the token, the workspace from the request; the registry has
  // to accept the four together.
  const registry_api::ManagedObject object{fields->id, fields->name, fields->generation, req.workspace()};
  if (!co_await still_candidate(registry, object, release)) co_return failed();  // stale or protected

  auto first = co_await inspect(engine, object);
  if (!first || *first == GcVolumeState::Attached) co_return failed();
  // A volume that is already gone is no failure. The removal is skipped and the registry still
  // gets finalized, which settles an entry whose volume went away outside this call.
  bool missing = *first == GcVolumeState::Absent;
  if (!missing) {
    // Look once more immediately before removing.
    auto again = co_await inspect(engine, object);
    if (!again || *again == GcVolumeState::Attached) co_return failed();
    // The volume may also vanish between the two looks, and it is then treated as missing from the
    // start.
    missing = *again == GcVolumeState::Absent;
  }
  // A release asks the registry a second time, because its answer may have changed while the
  // engine was being inspected.
  if (!missing && release && !co_await still_candidate(registry, object, release)) co_return failed();
  if (!missing) {
    // The name was just proven to be the candidate's own volume; "--" keeps
    // it from being read as an option.
    const vorn_engine::DockerEngine remove = engine.with_args({"volume", "rm", "--", object.name});
    // The command is bounded in output and time. The engine copy it runs on is a named value that
    // lives across the await.
    auto op = remove.capture_async(vorn_engine::CommandLimits{
        kRemoveMaxBytes, std::chrono::duration_cast<std::chrono::nanoseconds>(kRemoveLimit)});
    auto removed = co_await std::move(op);
    // A failed removal returns before finalizing, so the registry is not told that the volume is
    // gone.
    if (!removed || removed->status != 0) co_return failed();
  }
  auto finalize_op = release ? registry.finalize_manifest_volume_release(object, missing)
                             : registry.finalize_manifest_volume_gc(object, missing);
  auto finalized = co_await std::move(finalize_op);
  // Two layers are tested: the call may fail, or it may succeed and answer false. Either one is a
  // refusal, even though the volume may be removed by now.
  if (!finalized || !*finalized) co_return failed();
  ReplyWire r = wire::reply_with_code(wire::code::kManifestVolumeApply);
  // Exactly one flag is set, so the caller can tell a volume removed now from one found missing.
  if (missing) r.set_volume_gc_reconciled_missing(true);
  else r.set_volume_gc_removed(true);
  co_return r;
}

}  // namespace

// Names the same four operations as the switch in answer; an operation added to one has to be
// added to the other.
bool handles(std::uint32_t operation) {
  return operation == wire::op::kManifestVolumeGcPreview || operation == wire::op::kManifestVolumeGcApply ||
         operation == wire::op::kManifestVolumeReleasePreview || operation == wire::op::kManifestVolumeReleaseApply;
}

// The arguments are taken by value so that this coroutine's frame owns them. preview and apply
// hold references to them and are awaited here, within that lifetime.
Async<ReplyWire> answer(registry_api::RegistryActor registry, vorn_engine::DockerEngine engine, wire::Request req) {
  switch (req.operation()) {
    case wire::op::kManifestVolumeGcPreview: co_return co_await preview(registry, req, false);
    case wire::op::kManifestVolumeReleasePreview: co_return co_await preview(registry, req, true);
    case wire::op::kManifestVolumeGcApply: co_return co_await apply(registry, engine, req, false);
    case wire::op::kManifestVolumeReleaseApply: co_return co_await apply(registry, engine, req, true);
    default: co_return failed();
  }
}

}  // namespace vorn_service::manifest_volume_operations
