#pragma once
// Service records: what the setup and manifest executors and the manifest
// start-up recovery learned, turned into registry rows and events. Each
// operation is one unit of work on the writer Registry: one clock reading
// before its transaction, one BEGIN IMMEDIATE, a fixed sequence of writes and
// one commit; a failing step rolls everything back. Only the registry actor
// calls these, on its blocking pool.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_registry/registry.hpp"
#include "vorn_service/executors.hpp"
#include "vorn_service/registry_actor.hpp"

namespace vorn_service::registry_records {

using registry_actor::WallClock;
using vorn_registry::Registry;
using vorn_registry::Result;

// Bounds of the manifest recovery and autostart events.
inline constexpr std::string_view kRecoveryEventPrefix = "manifest.recovery.";
inline constexpr std::string_view kAutostartEventPrefix = "manifest.autostart.";
inline constexpr std::size_t kMaxRecoveryEventKindBytes = 128;
inline constexpr std::size_t kMaxRecoveryEventDetailBytes = 1024;

// Execution session ids of app tasks begin with these.
inline constexpr std::string_view kSetupAppTaskSessionPrefix = "setup-app-task:";
inline constexpr std::string_view kManifestAppTaskSessionPrefix = "manifest-app-task:";
// The outcome that leaves an app task's session in place.
inline constexpr std::string_view kUncertainOutcome = "uncertain";

// Seconds since the Unix epoch of the clock's reading (whole seconds plus
// nanoseconds over 1e9); BadRow "system clock before epoch" when it reads
// earlier.
[[nodiscard]] Result<double> registry_now(WallClock clock);

// One event to append: its kind and detail.
struct EventEntry {
  std::string kind;
  std::string detail;
  bool operator==(const EventEntry&) const = default;
};

// The session id of a job's app task: the prefix, the actor's life and the
// job id. Job ids start again at 1 in every daemon life while an uncertain
// session outlives its daemon, so the life keeps a later job from taking
// over (and then deleting) an earlier life's session.
std::string app_task_session_id(std::string_view prefix, std::string_view life, std::uint64_t job_id);

// The compact JSON record of a recovery contract ("v" 2), keys in byte order.
std::string manifest_recovery_contract_json(const executors::ManifestRecoveryContract& contract);
// The compact JSON key of a stack's autostart decision ("v" 1).
std::string manifest_autostart_intent_detail(const executors::ManifestRecoveryContract& contract);

// A succeeded setup ensure: container and image rows with their uses, older
// container generations retired, "setup.ensure.succeeded".
[[nodiscard]] Result<void> record_setup_ensure(Registry& registry, std::uint64_t job_id,
                                 const executors::SetupEnsureExecution& execution, WallClock clock);
// The adoption of an existing managed setup container and its image; an
// existing row that differs is ResourceIdentityConflict.
[[nodiscard]] Result<void> record_setup_adoption(Registry& registry, const executors::SetupEnsureExecution& execution,
                                   WallClock clock);
// A succeeded manifest stack ensure with its recovery contract; a contract
// that does not describe the execution is BadRow "manifest recovery contract".
[[nodiscard]] Result<void> record_manifest_ensure(Registry& registry, std::uint64_t job_id,
                                    const executors::SetupEnsureExecution& execution,
                                    const executors::ManifestRecoveryContract& contract, WallClock clock);
// Appends the events in order; an empty list writes nothing.
[[nodiscard]] Result<void> append_setup_ensure_events(Registry& registry, const std::vector<EventEntry>& events,
                                        WallClock clock);
// A built image's record and its workspace's use of it.
[[nodiscard]] Result<void> record_setup_image(Registry& registry, const executors::SetupEnsureImageResource& image,
                                              WallClock clock);
// A setup container's record and its workspace's use of it, before its create.
[[nodiscard]] Result<void> record_setup_container(Registry& registry, const executors::SetupEnsureResource& container,
                                                  WallClock clock);
// A stack volume's record and its use, before its create; the creation
// intent stays.
[[nodiscard]] Result<void> record_manifest_volume(Registry& registry, const executors::ManifestVolumeResource& volume,
                                                  WallClock clock);
// Removes the creation intent of a volume the engine has shown created (and
// on record) or absent.
[[nodiscard]] Result<void> settle_volume_intent(Registry& registry, const vorn_registry::VolumeCreationIntent& intent);
// The creation intents of the volumes a manifest ensure is about to create.
[[nodiscard]] Result<void> put_manifest_volume_intents(Registry& registry,
                                         const std::vector<executors::ManifestVolumeResource>& volumes);
[[nodiscard]] Result<void> record_setup_app_task_session(Registry& registry, std::string_view life, std::uint64_t job_id,
                                           std::string_view container, WallClock clock);
[[nodiscard]] Result<void> record_manifest_app_task_session(Registry& registry, std::string_view life, std::uint64_t job_id,
                                              std::string_view container, WallClock clock);
// "uncertain" keeps the session row; any other outcome deletes it.
[[nodiscard]] Result<void> finish_setup_app_task_session(Registry& registry, std::string_view life, std::uint64_t job_id,
                                           std::string_view outcome, WallClock clock);
[[nodiscard]] Result<void> finish_manifest_app_task_session(Registry& registry, std::string_view life, std::uint64_t job_id,
                                              std::string_view outcome, WallClock clock);
// All or none of the batch; a foreign or oversized kind or an oversized
// detail is BadRow "manifest recovery event".
[[nodiscard]] Result<void> append_manifest_recovery_events(Registry& registry, const std::vector<EventEntry>& events,
                                             WallClock clock);

}  // namespace vorn_service::registry_records
