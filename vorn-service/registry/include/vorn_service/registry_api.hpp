#pragma once
// RegistryActor: the cheap, cloneable handle of the registry actor. Each
// operation sends one command and waits for its one-shot reply without a
// time limit. A gone actor (before the send, or with the command still
// queued) answers ActorClosed; a registry failure answers the Registry error.
// A caller that stops waiting does not cancel its command: it still runs and
// commits.
//
// Paged operations address rows by offset: `offset` is where the page starts
// and a reply's `next` is the offset of the following page, present only when
// more rows follow.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hosket_api/async_engine.hpp"
#include "vorn_registry/immediate.hpp"
#include "vorn_registry/registry.hpp"
#include "vorn_service/diagnostics.hpp"
#include "vorn_service/dispatch.hpp"
#include "vorn_service/executors.hpp"
#include "vorn_service/registry_actor.hpp"
#include "vorn_service/registry_records.hpp"
#include "vorn_service/transport_error.hpp"
#include "vorn_service/wire.hpp"

namespace vorn_service::registry_api {

template <class T>
using Async = hosket_api::async_engine::Async<T>;
template <class T>
using Reply = std::expected<T, Error>;

using registry_actor::DbCommand;
using registry_actor::DbOp;

// Page sizes the handle accepts for the resource and event listings; others
// are refused before anything is sent.
inline constexpr std::uint32_t kMinPageLimit = 1;
inline constexpr std::uint32_t kMaxPageLimit = 64;
inline constexpr std::string_view kInvalidPageLimit = "invalid registry page limit";
// How long doctor_integrity waits for the check's reply.
inline constexpr std::chrono::milliseconds kDoctorIntegrityWait{500};
// Most recovery contract details one read returns.
inline constexpr std::uint32_t kRecoveryContractLimit = 64;

// The four answers of doctor_integrity.
inline constexpr std::string_view kIntegrityReady = "ready";
inline constexpr std::string_view kIntegrityFailed = "failed";
inline constexpr std::string_view kIntegrityUnavailable = "unavailable";
inline constexpr std::string_view kIntegrityDeadline = "deadline";

// Reasons of the release preview's candidates.
inline constexpr std::string_view kReleaseReason = diagnostics::kManifestVolumeReleaseReason;

// A managed object (setup container or manifest volume) as the registry
// queries re-check it: its row's id, name and generation and the workspace
// that uses it.
struct ManagedObject {
  std::string id;
  std::string name;
  std::string generation;
  std::string workspace;
  bool operator==(const ManagedObject&) const = default;
};

using Status = dispatch::RegistryStatus;
using RegistryResourcePage = dispatch::RegistryResourcePage;

struct SetupEnsureEventPage {
  std::vector<wire::SetupEnsureEvent> events;  // newest first
  std::optional<std::uint64_t> next;
  bool operator==(const SetupEnsureEventPage&) const = default;
};

// A diagnostic preview page addressed by offset. The page's own registry
// cursor is left empty.
template <class Page>
struct OffsetPage {
  Page page;
  std::optional<std::uint64_t> next;
  bool operator==(const OffsetPage&) const = default;
};
using SetupGcPreviewPage = OffsetPage<diagnostics::SetupGcPreviewPage>;
using ManifestVolumeGcPreviewPage = OffsetPage<diagnostics::ManifestVolumeGcPreviewPage>;

struct SetupReconcilePreview {
  std::optional<std::uint64_t> next;
  std::vector<diagnostics::SetupReconcileCandidate> candidates;
  bool operator==(const SetupReconcilePreview&) const = default;
};

using registry_records::EventEntry;

// What an act engine ledger body returns: its result and the new value of
// the start-up window flag, which the actor keeps even when the result is an
// error.
template <class R>
using ActRegistryOutcome = std::pair<vorn_registry::Result<R>, bool>;
// An act engine ledger command: runs with the writer registry and the
// current window flag.
template <class R>
using ActRegistryBody = std::move_only_function<ActRegistryOutcome<R>(vorn_registry::Registry&, bool)>;

using registry_records::registry_now;

namespace detail {

template <class T>
Reply<T> lift(vorn_registry::Result<T> r) {
  if (!r) return std::unexpected(Error::registry(std::move(r.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Sends the command and waits for the reply; a failed send or a reply that
// never comes is ActorClosed. Holds its own sender, so the operation does
// not depend on the handle it came from.
// An operation refused before anything was sent.
template <class T>
Async<Reply<T>> refuse(Error error) {
  co_return std::unexpected(std::move(error));
}

template <class T>
Async<Reply<T>> deliver(hosket_api::async_engine::Sender<DbCommand> sender, DbCommand command,
                        hosket_api::async_engine::OneshotReceiver<Reply<T>> reply) {
  auto sent = co_await sender.send(std::move(command));
  if (!sent) co_return std::unexpected(Error::actor_closed());
  auto answer = co_await reply.recv();
  if (!answer) co_return std::unexpected(Error::actor_closed());
  co_return std::move(*answer);
}

}  // namespace detail

// A volume creation intent and whether its volume is already on record.
struct VolumeIntentOnRecord {
  vorn_registry::VolumeCreationIntent intent;
  bool recorded = false;
};
inline constexpr std::uint32_t kSettledIntentLimit = 1024;

class RegistryActor {
 public:
  explicit RegistryActor(hosket_api::async_engine::Sender<DbCommand> sender)
      : sender_(std::move(sender)) {}

  // One act engine ledger command (the engine ledger's own apply function
  // goes in `body`).
  template <class R>
  Async<Reply<R>> act_registry(ActRegistryBody<R> body) const {
    auto ends = hosket_api::async_engine::oneshot_channel<Reply<R>>();
    DbCommand command{DbCommand::Run{
        DbOp::ActRegistry, [body = std::move(body), reply = std::move(ends.first)](
                               vorn_registry::Registry& r, registry_actor::BodyEnv& env) mutable {
          ActRegistryOutcome<R> out = body(r, env.act_startup_window_open);
          env.act_startup_window_open = out.second;
          (void)std::move(reply).send(detail::lift<R>(std::move(out.first)));
        }}};
    return detail::deliver<R>(sender_, std::move(command), std::move(ends.second));
  }

  // Read through the actor, behind every command sent before it.
  Async<Reply<Status>> status() const;
  // "ready", "failed", "unavailable" or "deadline"; never an error.
  Async<std::string_view> doctor_integrity() const;
  // `limit` (1..=64) resources from row `offset`, in id order.
  Async<Reply<RegistryResourcePage>> resources(std::uint64_t offset, std::uint32_t limit) const;
  // Setup and manifest family events, newest first, skipping the first
  // `offset`; `limit` 1..=64.
  Async<Reply<SetupEnsureEventPage>> setup_ensure_events(std::uint64_t offset, std::uint32_t limit) const;
  Async<Reply<SetupGcPreviewPage>> setup_gc_preview(std::string workspace, std::uint64_t offset,
                                                    std::uint32_t limit) const;
  Async<Reply<ManifestVolumeGcPreviewPage>> manifest_volume_gc_preview(std::string workspace, std::uint64_t offset,
                                                                       std::uint32_t limit) const;
  // Every candidate carries the release reason; the counts are zero.
  Async<Reply<ManifestVolumeGcPreviewPage>> manifest_volume_release_preview(std::string workspace,
                                                                            std::uint64_t offset,
                                                                            std::uint32_t limit) const;
  Async<Reply<SetupReconcilePreview>> setup_reconcile_preview(std::string workspace, std::uint64_t offset,
                                                              std::uint32_t limit) const;
  Async<Reply<bool>> setup_missing_repair_candidate(ManagedObject object) const;
  // Whether the registry has a row for the Docker object of this kind and
  // name, in any state.
  Async<Reply<bool>> recorded(vorn_registry::ResourceKind kind, std::string name) const;
  // Commits only on Repaired; AlreadyRepaired or none leaves the rows alone.
  Async<Reply<std::optional<vorn_registry::SetupMissingRepairOutcome>>> repair_missing_setup_container(
      ManagedObject object) const;
  Async<Reply<std::optional<vorn_registry::SetupGcCandidate>>> setup_gc_candidate(ManagedObject object) const;
  // `missing`: the container was already gone when the caller came to
  // remove it. True when the rows were finalized.
  Async<Reply<bool>> finalize_setup_gc(ManagedObject object, bool missing) const;
  Async<Reply<std::optional<vorn_registry::ManifestVolumeGcCandidate>>> manifest_volume_gc_candidate(
      ManagedObject object) const;
  Async<Reply<std::optional<vorn_registry::ManifestVolumeGcCandidate>>> manifest_volume_release_candidate(
      ManagedObject object) const;
  Async<Reply<bool>> finalize_manifest_volume_gc(ManagedObject object, bool missing) const;
  Async<Reply<bool>> finalize_manifest_volume_release(ManagedObject object, bool missing) const;
  Async<Reply<bool>> confirm_setup_retired_stopped(ManagedObject object) const;
  // Commits only when some use was completed.
  Async<Reply<vorn_registry::SetupDoneResult>> complete_setup_workspace(std::string workspace) const;
  Async<Reply<void>> append_setup_ensure_events(std::vector<EventEntry> events) const;
  // All events in one transaction, in list order; an empty list writes
  // nothing. A kind or detail out of bounds refuses the whole list.
  Async<Reply<void>> append_manifest_recovery_events(std::vector<EventEntry> events) const;
  Async<Reply<void>> record_setup_ensure(std::uint64_t job_id, executors::SetupEnsureExecution execution) const;
  Async<Reply<void>> record_manifest_ensure(std::uint64_t job_id, executors::SetupEnsureExecution execution,
                                            executors::ManifestRecoveryContract contract) const;
  // At most 64 detail texts, newest first.
  Async<Reply<std::vector<std::string>>> manifest_recovery_contracts() const;
  Async<Reply<bool>> manifest_autostart_intent_disabled(std::string detail) const;
  Async<Reply<bool>> manifest_recovery_authorized(executors::ManifestRecoveryContract contract) const;
  Async<Reply<void>> put_manifest_volume_intents(std::vector<executors::ManifestVolumeResource> volumes) const;
  Async<Reply<void>> record_setup_adoption(executors::SetupEnsureExecution execution) const;
  // The image a setup or stack step has just built, recorded as in use by
  // its workspace whatever the step goes on to do, so that the workspace's
  // completion and the collection reach it.
  Async<Reply<void>> record_setup_image(executors::SetupEnsureImageResource image) const;
  // The container a setup ensure is about to create, recorded before the
  // create as its success records it.
  Async<Reply<void>> record_setup_container(executors::SetupEnsureResource container) const;
  // A stack volume a manifest ensure is about to create, recorded before the
  // create as its success records it; its creation intent stays until then.
  Async<Reply<void>> record_manifest_volume(executors::ManifestVolumeResource volume) const;
  // The volume creation intents left by ensures that never recorded their
  // success (at most kSettledIntentLimit), each with whether the registry
  // already records its volume as a stack volume.
  Async<Reply<std::vector<VolumeIntentOnRecord>>> volume_intents_on_record() const;
  // Removes the creation intent of `intent`'s name once the engine has shown
  // what became of its volume. Only start-up settles, before any client
  // can put an intent again.
  Async<Reply<void>> settle_volume_intent(vorn_registry::VolumeCreationIntent intent) const;
  Async<Reply<void>> begin_setup_app_task_session(std::uint64_t job_id, std::string container) const;
  Async<Reply<void>> begin_manifest_app_task_session(std::uint64_t job_id, std::string container) const;
  Async<Reply<void>> finish_setup_app_task_session(std::uint64_t job_id, std::string outcome) const;
  Async<Reply<void>> finish_manifest_app_task_session(std::uint64_t job_id, std::string outcome) const;
  // Ends the actor after every command sent before it and returns once the
  // registry is closed; returns at once when the actor is already gone.
  // Never fails.
  Async<void> stop() const;

 private:
  hosket_api::async_engine::Sender<DbCommand> sender_;
};

// The channel with its capacity of 16: the handle and the actor's receiving
// end, which goes to registry_actor.
std::pair<RegistryActor, hosket_api::async_engine::Receiver<DbCommand>> registry_channel();

}  // namespace vorn_service::registry_api
