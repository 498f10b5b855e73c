#pragma once
// One planned run on an isolated engine. The run gets its engine (the plan's
// spare taken over, or a new one created and claimed), proves in the engine
// ledger before every phase that it still holds it, prepares the engine and
// the run, lists the jobs, runs act with its output pumped into the run's
// observer, saves the tool cache, records its outcome and removes the
// engine. Every phase is noted in the run's log with its duration, and the
// clean-up stage is reached from every step once the registry answered.
//
// The building blocks (claim token, registry owner, claims, ledger commits,
// engine clean-up) are shared with the spare keeper and runner control.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "hosket_api/async_engine.hpp"
#include "vorn_registry/act_records.hpp"
#include "vorn_service/ci/act_engine_registry.hpp"
#include "vorn_service/ci/backend.hpp"
#include "vorn_service/ci/run_conclusion.hpp"
#include "vorn_service/ci/run_observer.hpp"
#include "vorn_service/ci/wire.hpp"
#include "vorn_service/registry_api.hpp"

namespace vorn_service::ci::lifecycle {

namespace ae = hosket_api::async_engine;
namespace vr = vorn_registry;
using registry_api::RegistryActor;
template <class T>
using Async = ae::Async<T>;
template <class T>
using Result = std::expected<T, std::string>;
using report::EngineReport;
using report::ExecutionEnd;
using Backend = std::shared_ptr<const engine::ActEngineBackend>;

// Lines waiting between act's execution and the run's observer.
inline constexpr std::size_t kLineChannel = 512;
// The tool-cache save has its own limit, never the run's deadline.
inline constexpr std::chrono::seconds kToolcacheSaveLimit{120};

// The wall clock of one run's registry traffic: never goes backwards.
class Clock {
 public:
  explicit Clock(double start) : last_(start) {}
  // The larger of the current time and the last time handed out.
  double now();

 private:
  double last_;
};

// Phase durations of one run on an engine (monotonic clock).
class Laps {
 public:
  Laps() : start_(std::chrono::steady_clock::now()), last_(start_) {}
  // Time since the last lap; now becomes the last lap.
  std::chrono::steady_clock::duration lap();
  std::chrono::steady_clock::duration total() const { return std::chrono::steady_clock::now() - start_; }

 private:
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};

// "12.3s": seconds with one decimal.
[[nodiscard]] std::string duration_text(std::chrono::steady_clock::duration d);
// The current Unix time in seconds with fractions; 0 before 1970.
[[nodiscard]] double now_seconds();

// A version-4 UUID from the secure random source, or "claim token: ...".
Async<Result<std::string>> claim_token();
// The registry id from the actor's status, or "registry: ...".
Async<Result<std::string>> registry_owner(RegistryActor registry);

struct Spare;

// A run's hold on its engine in the ledger.
struct Claim {
  std::string registry_id;
  // The run id the engine is recorded under: the run's own for an engine
  // created for it, the spare's for a taken-over spare.
  std::string run_id;
  vr::ActEngineObservation observation;
  std::string token;

  // A new token, then ClaimExecution of the created engine.
  static Async<Result<Claim>> commit(RegistryActor registry, std::string registry_id, vr::ActEngineIntent intent,
                                     vr::ActEngineObservation observation, double at);
  // The claim still holds: the engine is "registered" under this token,
  // with no execution recorded yet.
  static Async<Result<void>> verify(RegistryActor registry, Claim claim);
  // A new token, then ClaimSpare: the spare is handed over to the run.
  static Async<Result<Claim>> take_spare(RegistryActor registry, std::string registry_id, Spare spare,
                                         vr::ActEngineIntent run_intent, double at);
};

// A prepared engine and the claim it was prepared with.
struct Spare {
  vr::ActEngineIntent intent;
  Claim claim;
};

// What a run's planning hands to the run on an engine.
struct EnginePlan {
  vr::ActEngineIntent intent;
  std::filesystem::path source;
  std::filesystem::path event;
  engine::ActInvocation invocation;
  engine::CacheVolume cache;
  std::optional<Spare> spare;
  ae::Deadline deadline = ae::Deadline::after(std::chrono::seconds(0));
  std::optional<engine::ActRelease> act;
  // Set before the cancellation when the daemon's shutdown stops the run:
  // its engine is then recorded as interrupted, not cancelled, and no tool
  // cache is saved on the way out.
  std::shared_ptr<const std::atomic<bool>> interrupted;
};

// One ledger command whose reply is dropped; "registry: ..." on failure.
Async<Result<void>> commit(RegistryActor registry, act_registry::ActRegistryCommand command);
// The run's engine record, none when it has none.
Async<Result<std::optional<vr::ActEngineRecord>>> record(RegistryActor registry, std::string run_id);
// Asks for the engine's clean-up and retires it. A claim token asks with
// the claim when it is the record's execution claim. An engine that holds
// another execution claim is never marked for removal here: that is
// reported and left to its holder or to start-up recovery.
Async<Result<void>> cleanup(RegistryActor registry, Backend backend, std::string registry_id, std::string run_id,
                            std::optional<std::string> claim_token, vr::ActRunOutcome outcome,
                            std::shared_ptr<Clock> clock);
// Retires a spare engine: its registry owner, then `cleanup` with its claim.
Async<Result<void>> retire_spare(RegistryActor registry, Backend backend, Spare spare);

// "passed" for an exit status of 0, "cancelled" for a cancellation,
// "failed" otherwise.
[[nodiscard]] vr::ActRunOutcome outcome_of(const ExecutionEnd& end);
// The same, with a cancellation of an interrupted run as "interrupted".
[[nodiscard]] vr::ActRunOutcome outcome_of(const ExecutionEnd& end, const EnginePlan& plan);

// Executes the plan; never fails: every failure is a `Failed` end.
// `observer` must outlive the await.
Async<EngineReport> run_on_engine(EnginePlan plan, observe::EngineObserver& observer, RegistryActor registry,
                                  Backend backend, ae::CancellationSource cancel);

// The engine id, act's exit status and the clean-up result into the record.
void record_engine_report(wire::RunRecord& record, const EngineReport& report);

inline constexpr std::string_view kClaimGone = "execution claim no longer holds";
inline constexpr std::string_view kClaimNotCommitted = "registry did not commit the execution claim";
inline constexpr std::string_view kSpareNotHanded = "registry did not hand the spare over";
inline constexpr std::string_view kUnexpectedRecord = "registry: unexpected record reply";
inline constexpr std::string_view kRecordVanished = "registry: the run's record vanished";

}  // namespace vorn_service::ci::lifecycle
