#pragma once
// The registry actor: the one task that owns the writer Registry. Commands
// arrive over a bounded channel and run one at a time, in arrival order, each
// body on the blocking pool with the Registry moved in and taken back after.
// A body that fails abnormally (throws) ends the actor; its caller and every
// later caller then see their reply channel closed.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "hosket_api/async_engine.hpp"
#include "vorn_registry/registry.hpp"

namespace vorn_service::registry_actor {

template <class T>
using Async = hosket_api::async_engine::Async<T>;

// Commands that may wait in the channel while one body runs.
inline constexpr std::size_t kChannelCapacity = 16;

// How long the actor waits without a command, after one has run, before it
// gives back the memory of the database pages its connection caches.
inline constexpr std::chrono::milliseconds kCacheQuiet{2000};

// The operation a command belongs to, one per operation of the handle.
enum class DbOp {
  ActRegistry,
  Status,
  DoctorIntegrity,
  Resources,
  SetupEnsureEvents,
  SetupGcPreview,
  ManifestVolumeGcPreview,
  ManifestVolumeReleasePreview,
  SetupReconcilePreview,
  SetupMissingRepairCandidate,
  RepairMissingSetupContainer,
  SetupGcCandidate,
  FinalizeSetupGc,
  ManifestVolumeGcCandidate,
  ManifestVolumeReleaseCandidate,
  FinalizeManifestVolumeGc,
  FinalizeManifestVolumeRelease,
  ConfirmSetupRetiredStopped,
  CompleteSetupWorkspace,
  AppendSetupEnsureEvents,
  AppendManifestRecoveryEvents,
  RecordSetupEnsure,
  RecordManifestEnsure,
  ManifestRecoveryContracts,
  ManifestAutostartIntentDisabled,
  ManifestRecoveryAuthorized,
  PutManifestVolumeIntents,
  RecordSetupAdoption,
  RecordSetupImage,
  RecordSetupContainer,
  RecordManifestVolume,
  VolumeIntentsOnRecord,
  SettleVolumeIntent,
  BeginSetupAppTaskSession,
  BeginManifestAppTaskSession,
  FinishSetupAppTaskSession,
  FinishManifestAppTaskSession,
  Recorded,
};

// The wall clock the write bodies read. Tests hand the actor a clock of their
// own; the daemon uses the system's.
using WallClock = std::chrono::system_clock::time_point (*)();
std::chrono::system_clock::time_point system_wall_clock();

// What travels with the Registry into a body and back: the clock, the act
// engine start-up window flag (true when the actor starts; only act engine
// bodies change it) and the identifier of this actor's life, which keeps the
// execution sessions of one daemon life apart from those of earlier lives.
struct BodyEnv {
  WallClock clock = &system_wall_clock;
  bool act_startup_window_open = true;
  std::string life;
};

struct DbCommand {
  // One operation: the body owns the operation's arguments and its one-shot
  // reply, and answers through it before it returns. A body that throws
  // drops the reply unanswered, which its caller sees as a closed actor.
  struct Run {
    DbOp op;
    std::move_only_function<void(vorn_registry::Registry&, BodyEnv&)> body;
  };
  // Ends the actor; the acknowledgement is sent once the registry is closed.
  struct Stop {
    hosket_api::async_engine::OneshotSender<std::monostate> reply;
  };
  std::variant<Run, Stop> value;
};

// The body of the actor task. Runs until Stop, until every sender is gone, or
// until a body fails; then drops the receiver (queued commands are discarded
// and their callers see ActorClosed) and closes the registry, releasing the
// writer lock. Once no command has come for `cache_quiet` after one ran,
// the connection's cached pages are freed and the heap trimmed, so an idle
// daemon does not hold a copy of the registry file; the next command reads
// what it needs from the file again.
Async<void> registry_actor(vorn_registry::Registry registry,
                           hosket_api::async_engine::Receiver<DbCommand> commands,
                           WallClock clock = &system_wall_clock, std::chrono::milliseconds cache_quiet = kCacheQuiet);

}  // namespace vorn_service::registry_actor
