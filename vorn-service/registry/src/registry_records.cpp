/*
 * Stores what the service has done as resource rows with their uses, volume creation intents,
 * app-task sessions and events. A typical call reads the clock, begins an immediate transaction,
 * makes its changes in order and commits. VORN_CHECK leaves the function on the first error, which
 * drops the transaction, so a row and the event that tells of it are stored together or not at
 * all. The session functions share one id format, which is how a finish finds the session its
 * begin stored and how leftover sessions are recognised later.
 */
#include "vorn_service/registry_records.hpp"
#include "vorn_service/stale_sessions.hpp"

#include <unistd.h>

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vorn_base/try.hpp"
#include "vorn_registry/immediate.hpp"
#include "vorn_service/wire_validate_detail.hpp"

namespace vorn_service::registry_records {

namespace reg = vorn_registry;
using executors::ManifestRecoveryContract;
using executors::ManifestVolumeResource;
using executors::SetupEnsureExecution;

namespace {

constexpr std::string_view kClockBeforeEpoch = "system clock before epoch";
constexpr std::string_view kBadContract = "manifest recovery contract";
constexpr std::string_view kBadRecoveryEvent = "manifest recovery event";
// Container ids that start with this belong to guests; contract_describes holds the contract's
// guest flag against it.
constexpr std::string_view kGuestIdPrefix = "manifest-guest:";
constexpr std::string_view kSessionEngineBinary = "docker";

// The kinds and details below are written into the registry as text. After a change, new events no
// longer match those stored before.
constexpr std::string_view kSetupEnsureSucceeded = "setup.ensure.succeeded";
constexpr std::string_view kSetupEnsureAdopted = "setup.ensure.adopted";
constexpr std::string_view kSetupAdoptedDetail = "managed_setup_app_restored";
constexpr std::string_view kRecoveryContract = "manifest.recovery.contract";
constexpr std::string_view kAutostartRecorded = "manifest.autostart.intent_recorded";
constexpr std::string_view kAutostartNotSelected = "manifest.autostart.not_selected";
constexpr std::string_view kManifestEnsureSucceeded = "manifest.ensure.succeeded";
constexpr std::string_view kAppTaskStartedDetail = "owned_declared_task";
constexpr std::string_view kAppTaskUncertainDetail = "remote_completion_unknown";
constexpr std::string_view kStaleSessionDetail = "daemon_gone";

// The event kinds of one app-task family.
struct AppTaskFamily {
  // Serves both to build a session's id and to recognise the family when
  // end_stale_app_task_sessions goes through stored sessions.
  std::string_view session_prefix;
  std::string_view started;
  std::string_view finished;
  std::string_view uncertain;
};
constexpr AppTaskFamily kSetupAppTask{kSetupAppTaskSessionPrefix, "setup.app-task.started",
                                      "setup.app-task.finished", "setup.app-task.uncertain"};
constexpr AppTaskFamily kManifestAppTask{kManifestAppTaskSessionPrefix, "manifest.app-task.started",
                                         "manifest.app-task.finished", "manifest.app-task.uncertain"};

// A template because containers and images are different types with the same identity fields.
// Scope, state and retention are fixed here, and check_adoptable compares against the same three
// values, so the two must change together.
template <class R>
reg::Resource pinned_row(const R& r, reg::ResourceKind kind, double now) {
  return reg::Resource{r.id,        kind, r.name, r.stack, r.generation, reg::ResourceScope::Machine,
                       r.workspace, now,  now,    reg::ResourceState::Active, reg::Retention::Pinned};
}

// Copies the identity from the row, so a use cannot disagree with the resource it belongs to.
reg::ResourceUse active_use(const reg::Resource& r, double now) {
  return reg::ResourceUse{r.id, r.workspace, r.stack, r.generation, now, reg::ResourceState::Active};
}

using VolumeScope = decltype(ManifestVolumeResource::scope);
using VolumeRetention = decltype(ManifestVolumeResource::retention);

reg::ResourceScope scope_of(VolumeScope s) {
  switch (s) {
    case VolumeScope::Spec: return reg::ResourceScope::Spec;
    case VolumeScope::Stack: return reg::ResourceScope::Stack;
    case VolumeScope::Machine: return reg::ResourceScope::Machine;
  }
  // Reached only for a value outside the three enumerators. Leaving `default` out of the switch
  // lets the compiler warn when a new scope is added.
  return reg::ResourceScope::Spec;
}

// Every retention other than Pinned is stored as Warm.
reg::Retention retention_of(VolumeRetention r) {
  return r == VolumeRetention::Pinned ? reg::Retention::Pinned : reg::Retention::Warm;
}

// Unlike pinned_row, scope and retention come from the volume itself, so volumes can be recorded
// as warm or below machine scope.
reg::Resource volume_row(const ManifestVolumeResource& v, double now) {
  return reg::Resource{v.id,        reg::ResourceKind::Volume, v.name, v.stack, v.generation, scope_of(v.scope),
                       v.workspace, now, now, reg::ResourceState::Active, retention_of(v.retention)};
}

// Commits nothing itself: the caller's transaction decides whether both writes last.
Result<void> put_with_use(reg::Immediate& tx, const reg::Resource& row, double now) {
  VORN_CHECK(tx.put_resource(row));
  return tx.put_resource_use(active_use(row, now));
}

// Container then image, each with its active use.
Result<void> put_container_and_image(reg::Immediate& tx, const SetupEnsureExecution& e, double now) {
  VORN_CHECK(put_with_use(tx, pinned_row(e.container, reg::ResourceKind::Container, now), now));
  return put_with_use(tx, pinned_row(e.image, reg::ResourceKind::Image, now), now);
}

// An adopted object must either be unrecorded or recorded exactly as the
// adoption would record it.
template <class R>
Result<void> check_adoptable(Registry& registry, reg::ResourceKind kind, const R& r) {
  // Looked up by kind and name, so the id is among the things that may differ.
  auto existing = registry.resource_by_kind_name(kind, r.name);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (!*existing) return {};
  const reg::Resource& row = **existing;
  // The two times are left out because they depend on when the row was written. Everything else
  // must equal what pinned_row would produce, so adopting the same object again passes.
  bool same = row.id == r.id && row.stack == r.stack && row.generation == r.generation &&
              row.workspace == r.workspace && row.scope == reg::ResourceScope::Machine &&
              row.state == reg::ResourceState::Active && row.retention == reg::Retention::Pinned;
  if (!same) return std::unexpected(reg::Error::plain(reg::ErrorKind::ResourceIdentityConflict));
  return {};
}

bool contract_describes(const ManifestRecoveryContract& c, const SetupEnsureExecution& e) {
  const auto& k = e.container;
  // The contract has to name the very container of this execution, and its image identity is the
  // image's generation. The guest flag must agree with the id: `manifest-guest:web` requires true,
  // any id without that prefix requires false.
  return c.resource_id == k.id && c.name == k.name && c.workspace == k.workspace && c.stack == k.stack &&
         c.generation == k.generation && c.image_identity == e.image.generation &&
         c.guest == k.id.starts_with(kGuestIdPrefix) &&
         wire_validate::detail::safe_manifest_relative_path(c.manifest);
}

// One of the two prefixes is required, and both size limits are inclusive and count bytes, not
// characters.
bool recovery_event_ok(const EventEntry& e) {
  bool family = e.kind.starts_with(kRecoveryEventPrefix) || e.kind.starts_with(kAutostartEventPrefix);
  return family && e.kind.size() <= kMaxRecoveryEventKindBytes &&
         e.detail.size() <= kMaxRecoveryEventDetailBytes;
}

// Appends `events` in one transaction, all stamped with one time, once
// `check` accepts each; a refused one drops the transaction and with it the
// events already appended.
template <class Check>
Result<void> append_events(Registry& registry, const std::vector<EventEntry>& events, WallClock clock, Check check) {
  // An empty batch succeeds before the clock is read or a transaction is opened.
  if (events.empty()) return {};
  auto now = registry_now(clock);
  if (!now) return std::unexpected(now.error());
  auto tx = registry.begin_immediate();
  if (!tx) return std::unexpected(std::move(tx.error()));
  for (const auto& ev : events) {
    VORN_CHECK(check(ev));
    VORN_CHECK(tx->append_event(ev.kind, ev.detail, *now));
  }
  return std::move(*tx).commit();
}

// An indent of -1 gives a single line and non-ASCII text is kept as it is. The replace handler
// swaps invalid UTF-8 for a replacement character, where the default would throw.
std::string compact(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

Result<void> begin_session(Registry& registry, const AppTaskFamily& family, std::string_view life,
                           std::uint64_t job_id, std::string_view container, WallClock clock) {
  auto now = registry_now(clock);
  if (!now) return std::unexpected(now.error());
  auto tx = registry.begin_immediate();
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The session holds this process's own pid and the fixed engine name. Its id joins family, life
  // and job, and finish_session must be given the same three.
  reg::ExecutionSession session{app_task_session_id(family.session_prefix, life, job_id), std::string(container),
                                std::string(kSessionEngineBinary), static_cast<std::uint32_t>(::getpid()),
                                std::nullopt, {}};
  // Session and started event share one transaction, so neither appears without the other.
  VORN_CHECK(tx->put_execution_session(session));
  VORN_CHECK(tx->append_event(family.started, kAppTaskStartedDetail, *now));
  return std::move(*tx).commit();
}

Result<void> finish_session(Registry& registry, const AppTaskFamily& family, std::string_view life,
                            std::uint64_t job_id, std::string_view outcome, WallClock clock) {
  auto now = registry_now(clock);
  if (!now) return std::unexpected(now.error());
  auto tx = registry.begin_immediate();
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (outcome == kUncertainOutcome) {
    // The remote command may still run: the session keeps protecting its
    // container from collection.
    VORN_CHECK(tx->append_event(family.uncertain, kAppTaskUncertainDetail, *now));
  } else {
    // Rebuilds the id that begin_session stored; a different life or family would address another
    // session.
    VORN_CHECK(tx->delete_execution_session(app_task_session_id(family.session_prefix, life, job_id)));
    VORN_CHECK(tx->append_event(family.finished, outcome, *now));
  }
  return std::move(*tx).commit();
}

}  // namespace

Result<double> registry_now(WallClock clock) {
  // An empty clock means the system clock; a given one replaces it.
  auto since = (clock ? clock() : registry_actor::system_wall_clock()).time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero())
    return std::unexpected(reg::Error::bad_row(kClockBeforeEpoch));
  // Whole seconds and the remainder are converted separately and then added: 1500 ms becomes 1 s
  // plus 500000000 ns, which gives 1.5.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

std::string app_task_session_id(std::string_view prefix, std::string_view life, std::uint64_t job_id) {
  // The prefix must bring its own separator, since none is added after it. Prefix `p:`, life `abc`
  // and job 7 give `p:abc:7`.
  return fmt::format("{}{}:{}", prefix, life, job_id);
}

// The JSON object keeps its keys sorted, so equal contracts give identical text whatever the order
// of these assignments.
std::string manifest_recovery_contract_json(const ManifestRecoveryContract& c) {
  nlohmann::json j = nlohmann::json::object();
  j["autostart"] = c.autostart;
  j["generation"] = c.generation;
  j["guest"] = c.guest;
  j["image_identity"] = c.image_identity;
  j["intent_id"] = c.intent_id;
  j["manifest"] = c.manifest;
  j["name"] = c.name;
  j["resource_id"] = c.resource_id;
  j["stack"] = c.stack;
  j["v"] = 2;
  j["workspace"] = c.workspace;
  return compact(j);
}

// Holds only what identifies the intent. The autostart choice is not in it: record_manifest_ensure
// expresses that through the event kind, with the same detail in both cases.
std::string manifest_autostart_intent_detail(const ManifestRecoveryContract& c) {
  nlohmann::json j = nlohmann::json::object();
  j["generation"] = c.generation;
  j["intent_id"] = c.intent_id;
  j["resource_id"] = c.resource_id;
  j["v"] = 1;
  return compact(j);
}

Result<void> record_setup_ensure(Registry& registry, std::uint64_t job_id, const SetupEnsureExecution& e,
                                 WallClock clock) {
  auto now = registry_now(clock);
  if (!now) return std::unexpected(now.error());
  auto tx = registry.begin_immediate();
  if (!tx) return std::unexpected(std::move(tx.error()));
  VORN_CHECK(put_container_and_image(*tx, e, *now));
  // Runs after the new container row is put and is given its generation, which marks the one that
  // is current.
  VORN_CHECK(tx->retire_prior_setup_container_generations(e.container.workspace, e.container.stack,
                                                        e.container.generation));
  VORN_CHECK(tx->append_event(kSetupEnsureSucceeded, fmt::format("job_id={} outcome=succeeded", job_id), *now));
  return std::move(*tx).commit();
}

Result<void> record_setup_adoption(Registry& registry, const SetupEnsureExecution& e, WallClock clock) {
  // Both checks come before the transaction, so a conflict on the image also keeps the container
  // from being written. Adoption retires no earlier generations.
  VORN_CHECK(check_adoptable(registry, reg::ResourceKind::Container, e.container));
  VORN_CHECK(check_adoptable(registry, reg::ResourceKind::Image, e.image));
  auto now = registry_now(clock);
  if (!now) return std::unexpected(now.error());
  auto tx = registry.begin_immediate();
  if (!tx) return std::unexpected(std::move(tx.error()));
  VORN_CHECK(put_container_and_image(*tx, e, *now));
  VORN_CHECK(tx->append_event(kSetupEnsureAdopted, kSetupAdoptedDetail, *now));
  return std::move(*tx).commit();
}

Result<void> record_manifest_ensure(Registry& registry, std::uint64_t job_id, const SetupEnsureExecution& e,
                                    const ManifestRecoveryContract& contract, WallClock clock) {
  // A contract that does not fit the execution is refused before the clock is read, so nothing is
  // stored for it.
  if (!contract_describes(contract, e)) return std::unexpected(reg::Error::bad_row(kBadContract));
  auto now = registry_now(clock);
  if (!now) return std::unexpected(now.error());
  auto tx = registry.begin_immediate();
  if (!tx) return std::unexpected(std::move(tx.error()));
  VORN_CHECK(put_container_and_image(*tx, e, *now));
  std::vector<std::string> keep;
  keep.reserve(e.volumes.size());
  for (const ManifestVolumeResource& v : e.volumes) {
    VORN_CHECK(put_with_use(*tx, volume_row(v, *now), *now));
    // The volume now has its row, so its intent is done with. Both changes are in one transaction,
    // so a volume never loses its intent without gaining its row.
    VORN_CHECK(tx->delete_volume_creation_intent(v.name));
    keep.push_back(v.name);
  }
  const auto& k = e.container;
  VORN_CHECK(tx->retire_prior_manifest_container_generations(k.workspace, k.stack, k.generation));
  // `keep` holds the names of this run's volumes, which tells the registry which ones are still in
  // use.
  VORN_CHECK(tx->retire_prior_manifest_warm_spec_volume_generations(k.workspace, k.stack, keep));
  VORN_CHECK(tx->append_event(kRecoveryContract, manifest_recovery_contract_json(contract), *now));
  // The event is written either way, so a run without autostart is also on record.
  VORN_CHECK(tx->append_event(contract.autostart ? kAutostartRecorded : kAutostartNotSelected,
                            manifest_autostart_intent_detail(contract), *now));
  VORN_CHECK(tx->append_event(kManifestEnsureSucceeded, fmt::format("job_id={}", job_id), *now));
  return std::move(*tx).commit();
}

Result<void> append_setup_ensure_events(Registry& registry, const std::vector<EventEntry>& events,
                                        WallClock clock) {
  // Accepts every event; only the manifest variant has rules for kind and size.
  return append_events(registry, events, clock, [](const EventEntry&) -> Result<void> { return {}; });
}

Result<void> record_setup_image(Registry& registry, const executors::SetupEnsureImageResource& image, WallClock clock) {
  auto now = registry_now(clock);
  if (!now) return std::unexpected(now.error());
  auto tx = registry.begin_immediate();
  if (!tx) return std::unexpected(std::move(tx.error()));
  // One row and its use, with no event.
  VORN_CHECK(put_with_use(*tx, pinned_row(image, reg::ResourceKind::Image, *now), *now));
  return std::move(*tx).commit();
}

Result<void> record_setup_container(Registry& registry, const executors::SetupEnsureResource& container,
                                    WallClock clock) {
  auto now = registry_now(clock);
  if (!now) return std::unexpected(now.error());
  auto tx = registry.begin_immediate();
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Retires nothing, so earlier generations of the container stay as they are.
  VORN_CHECK(put_with_use(*tx, pinned_row(container, reg::ResourceKind::Container, *now), *now));
  return std::move(*tx).commit();
}

Result<void> record_manifest_volume(Registry& registry, const ManifestVolumeResource& volume, WallClock clock) {
  auto now = registry_now(clock);
  if (!now) return std::unexpected(now.error());
  auto tx = registry.begin_immediate();
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Does not touch the creation intent, unlike the volume loop in record_manifest_ensure.
  VORN_CHECK(put_with_use(*tx, volume_row(volume, *now), *now));
  return std::move(*tx).commit();
}

Result<void> settle_volume_intent(Registry& registry, const reg::VolumeCreationIntent& intent) {
  auto tx = registry.begin_immediate();
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Deletes by name alone; the intent's other fields are not compared.
  VORN_CHECK(tx->delete_volume_creation_intent(intent.name));
  return std::move(*tx).commit();
}

// All intents are stored or none. An empty list still begins and commits a transaction.
Result<void> put_manifest_volume_intents(Registry& registry, const std::vector<ManifestVolumeResource>& volumes) {
  auto tx = registry.begin_immediate();
  if (!tx) return std::unexpected(std::move(tx.error()));
  for (const auto& v : volumes) {
    reg::VolumeCreationIntent intent{v.name, v.labels, v.stack, v.generation, scope_of(v.scope), v.workspace};
    VORN_CHECK(tx->put_volume_creation_intent(intent));
  }
  return std::move(*tx).commit();
}

Result<void> record_setup_app_task_session(Registry& registry, std::string_view life, std::uint64_t job_id,
                                           std::string_view container, WallClock clock) {
  // The family supplies the id prefix and the event kinds; the rest is shared with manifest tasks.
  return begin_session(registry, kSetupAppTask, life, job_id, container, clock);
}

Result<void> record_manifest_app_task_session(Registry& registry, std::string_view life, std::uint64_t job_id,
                                              std::string_view container, WallClock clock) {
  return begin_session(registry, kManifestAppTask, life, job_id, container, clock);
}

Result<void> finish_setup_app_task_session(Registry& registry, std::string_view life, std::uint64_t job_id,
                                           std::string_view outcome, WallClock clock) {
  // Must use the same family as record_setup_app_task_session, or the id would not match.
  return finish_session(registry, kSetupAppTask, life, job_id, outcome, clock);
}

Result<void> finish_manifest_app_task_session(Registry& registry, std::string_view life, std::uint64_t job_id,
                                              std::string_view outcome, WallClock clock) {
  return finish_session(registry, kManifestAppTask, life, job_id, outcome, clock);
}

// Ends every stored session of both app-task families and returns their container ids. The life
// inside the id is not looked at, so it has to run before this daemon begins sessions of its own,
// or those would be ended too. Two sessions in one container yield its id twice.
Result<std::vector<std::string>> end_stale_app_task_sessions(Registry& registry, WallClock clock) {
  constexpr std::uint32_t kPage = 64;
  auto now = registry_now(clock);
  if (!now) return std::unexpected(now.error());
  // Sessions are gathered first and deleted after the paging is over, so the cursor walks a
  // listing this function has not altered.
  std::vector<std::pair<std::string, const AppTaskFamily*>> stale;
  std::vector<std::string> containers;
  std::optional<std::string> after;
  do {
    auto page = registry.execution_sessions(after, kPage);
    if (!page) return std::unexpected(std::move(page.error()));
    for (const auto& session : page->items) {
      for (const AppTaskFamily* family : {&kSetupAppTask, &kManifestAppTask}) {
        const std::string_view id = session.id;
        // Sessions with neither prefix belong to something else and are left alone.
        if (!id.starts_with(family->session_prefix)) continue;
        stale.emplace_back(session.id, family);
        containers.push_back(session.container_id);
      }
    }
    after = std::move(page->next);
  } while (after);
  // With nothing stale, the empty list is returned without opening a transaction.
  if (stale.empty()) return containers;
  auto tx = registry.begin_immediate();
  if (!tx) return std::unexpected(std::move(tx.error()));
  for (const auto& [id, family] : stale) {
    VORN_CHECK(tx->delete_execution_session(id));
    // The finished kind is used with a detail of its own, which tells these events from a normal
    // finish.
    VORN_CHECK(tx->append_event(family->finished, kStaleSessionDetail, *now));
  }
  // The ids are handed back only after the commit, so a caller never acts on containers whose
  // sessions are still on record.
  if (auto committed = std::move(*tx).commit(); !committed) return std::unexpected(std::move(committed.error()));
  return containers;
}

Result<void> append_manifest_recovery_events(Registry& registry, const std::vector<EventEntry>& events,
                                             WallClock clock) {
  // The check runs inside the append loop, so a bad third event also undoes the first two.
  return append_events(registry, events, clock, [](const EventEntry& ev) -> Result<void> {
    if (!recovery_event_ok(ev)) return std::unexpected(reg::Error::bad_row(kBadRecoveryEvent));
    return {};
  });
}


}  // namespace vorn_service::registry_records
