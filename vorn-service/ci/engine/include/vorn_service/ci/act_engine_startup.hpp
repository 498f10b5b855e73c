#pragma once
// Retirement of engines and the daemon start's recovery of left-over ones.
//
// retire_engine removes one engine's container only after proving, each time
// afresh, that the record is this registry's, the image is the pinned one,
// Docker knows exactly one container under the engine's name (and id), and
// that container matches the intent; then the ledger authorizes the removal,
// the container goes with its anonymous volumes, its absence is confirmed
// and the record is finalized. A container already gone is finalized without
// removal. An unreachable Docker is an error, never "absent".
//
// The start-up pass marks every non-terminal record for cleanup and tries to
// retire its engine; what cannot be retired in time is deferred (left
// "cleanup_required") and retried later by retire_left_over_engines.
//
// A record that never learnt its engine id may have had its `docker create`
// in flight when its daemon died; Docker finishes a create it has received
// even when the client is gone, and a held-up client may send it late, so
// "no such container" closes such a record only once kCreationWatch has
// passed since its clean-up was asked for. Until then it is watched
// (act_engine_watch.hpp).

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "hosket_api/async_engine.hpp"
#include "vorn_base/io_error.hpp"
#include "vorn_engine/docker_engine.hpp"
#include "vorn_registry/act_records.hpp"
#include "vorn_service/ci/act_engine_manifest.hpp"
#include "vorn_service/ci/act_engine_registry.hpp"
#include "vorn_service/registry_api.hpp"

namespace vorn_service::ci::act_runtime {

template <class T>
using Async = hosket_api::async_engine::Async<T>;
template <class T>
using Outcome = std::expected<T, vorn_base::IoError>;
using Manifests = std::map<std::string, act_engine::manifest::VerifiedEngineManifest>;
using hosket_api::async_engine::CancellationToken;

// Wall-clock seconds since the epoch (0.0 before it).
double now();
// The act runtime's error: an I/O error of kind "other" with the message.
[[nodiscard]] vorn_base::IoError error(std::string message);

// Bounds of the probes before a removal, and the time a removal needs left.
inline constexpr std::uint64_t kProbeMaxBytes = 2097152;
inline constexpr std::chrono::seconds kProbeMaxDeadline{10};
inline constexpr std::chrono::seconds kRemovalReserve{95};
// How long after its clean-up request a never-registered engine is still
// looked for. The `docker create` that may have been in flight has a bound
// of its own, but nothing bounds when a held-up client sends it: the record
// keeps the engine's name for this long (act_engine_watch.hpp).
inline constexpr std::chrono::seconds kCreationWatch{86400};
inline constexpr std::string_view kCreationInFlight = "engine creation may still be in flight";
// Said after the observation's refusal when an engine that its name and
// labels prove ours no longer matches its intent: it is not removed, but
// stopped (a stop changes nothing that proof relies on), and its record
// stays "cleanup_required" for recovery.
inline constexpr std::string_view kStoppedForRecovery = "the engine was stopped and is kept for recovery";

// One docker probe under the retirement's deadline (at most 10 s) and token.
Async<Outcome<std::string>> recovery_control(std::vector<std::string> args, vorn_engine::DockerEngine docker,
                                             hosket_api::async_engine::Deadline deadline, CancellationToken token);

Async<Outcome<void>> retire_engine(std::chrono::nanoseconds budget, act_registry::Ledger ledger,
                                   vorn_engine::DockerEngine docker, std::string registry_id, Manifests proofs,
                                   vorn_registry::ActEngineRecord record, CancellationToken token);
// The same retirement for an engine that a run, a spare or the maintenance
// pass is done with: a container that its name and labels prove ours but
// that no longer matches its intent is stopped (kStoppedForRecovery) rather
// than left running privileged. Start-up recovery leaves such a container as
// it is, for the maintenance pass.
Async<Outcome<void>> retire_or_stop_engine(std::chrono::nanoseconds budget, act_registry::Ledger ledger,
                                           vorn_engine::DockerEngine docker, std::string registry_id,
                                           Manifests proofs, vorn_registry::ActEngineRecord record,
                                           CancellationToken token);

// The start-up pass.
struct StartupRecoveryOptions {
  std::uint32_t page_size = 64;
  std::uint32_t active_run_ceiling = 10000;
  std::chrono::nanoseconds budget = std::chrono::seconds(120);
};
inline constexpr std::uint32_t kMaxPageSize = 1000;
inline constexpr std::uint32_t kMaxActiveRunCeiling = 10000;
inline constexpr std::chrono::seconds kSealReserve{5};

struct StartupRecoveryEntry {
  std::string run_id;
  std::optional<std::string> error;
  bool retired = false;
  bool operator==(const StartupRecoveryEntry&) const = default;
};
struct ActStartupRecoveryReport {
  std::vector<StartupRecoveryEntry> entries;
};

Async<Outcome<ActStartupRecoveryReport>> recover_startup_act_engines(StartupRecoveryOptions options,
                                                                     act_registry::Ledger ledger,
                                                                     vorn_engine::DockerEngine docker,
                                                                     std::string registry_id, Manifests proofs,
                                                                     CancellationToken token);

// Makes sure the recovery window is sealed even when the start-up sequence
// is abandoned: dropped while armed, it seals in a detached task.
class StartupSealGuard {
 public:
  explicit StartupSealGuard(act_registry::Ledger ledger) : ledger_(std::move(ledger)) {}
  StartupSealGuard(const StartupSealGuard&) = delete;
  StartupSealGuard& operator=(const StartupSealGuard&) = delete;
  ~StartupSealGuard();
  void disarm() { ledger_.reset(); }
  bool armed() const { return ledger_.has_value(); }

 private:
  std::optional<act_registry::Ledger> ledger_;
};

// The daemon start's recovery: the pass, then the seal, then one "deferred"
// line on `err` per engine left unretired. Fails only when the ledger fails
// or the seal does; Docker's slowness defers engines instead. `manifests`
// empty (a build without pins) still seals the window. The report lists
// what was tried.
Async<Outcome<ActStartupRecoveryReport>> startup_recovery(act_registry::Ledger ledger, vorn_engine::DockerEngine docker,
                                      std::string registry_id, Manifests manifests, CancellationToken token,
                                      std::ostream& err, StartupRecoveryOptions options = {});

// Later in the daemon's life (the maintenance pass): retire every engine
// whose record waits in "cleanup_required", one budget each; then remove
// every container that carries this registry's engine labels while its
// record is terminal or missing (a creation that landed after its record
// was closed). Such a container is removed only when its name and labels
// prove it ours: for a terminal record every label its intent requires,
// for a missing one the registry, the engine namespace and a run id that
// its name repeats. The report lists what was tried.
Async<Outcome<ActStartupRecoveryReport>> retire_left_over_engines(act_registry::Ledger ledger,
                                                                  vorn_engine::DockerEngine docker,
                                                                  std::string registry_id, Manifests manifests,
                                                                  CancellationToken token);

}  // namespace vorn_service::ci::act_runtime
