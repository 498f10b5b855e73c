#pragma once
// The daemon's CI service. One `CiRuntime` is made at the daemon's start;
// every connection task, the dispatch loop and every run task hold a clone,
// which is a handle onto one run table, one queue and one event feed. Every
// CI request enters through `handle` and gives a JSON value or a `CiError`.
//
// Locks: the runtime lock guards `CiState` and is never held across a wait;
// the widget state, the widget settings and the spare keeper's state have
// locks of their own, taken after the runtime lock and never the other way
// round. File work runs on
// the blocking pool, never on the daemon's worker.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "hosket_api/async_engine.hpp"
#include "vorn_service/ci/backend.hpp"
#include "vorn_service/ci/config.hpp"
#include "vorn_service/ci/events.hpp"
#include "vorn_service/ci/reply.hpp"
#include "vorn_service/ci/request.hpp"
#include "vorn_service/ci/run_prune.hpp"
#include "vorn_service/ci/run_record_writer.hpp"
#include "vorn_service/ci/run_store.hpp"
#include "vorn_service/ci/scheduler.hpp"
#include "vorn_service/ci/widget.hpp"
#include "vorn_service/registry_api.hpp"

namespace vorn_service::ci::runtime {

namespace ae = hosket_api::async_engine;
template <class T>
using Async = ae::Async<T>;
using wire::CiError;
template <class T>
using CiResult = std::expected<T, CiError>;

// Wakes of the dispatch loop that may wait; more are dropped, since one
// pending wake already leads to a full pass.
inline constexpr std::size_t kWakeCapacity = 64;
// The widget's automatic start: throttle, time limit and captured output.
inline constexpr std::int64_t kLaunchThrottleWholeSeconds = 9;
inline constexpr std::chrono::seconds kLaunchTimeLimit{10};
inline constexpr std::uint64_t kLaunchOutputLimit = 4096;

// The act release every run of this build uses: the one its engines install.
using engine::kActVersion;
inline constexpr std::string_view kEngineName = "act";
// Largest event payload a retry reads back.
inline constexpr std::uint64_t kMaxEventBytes = 8 * 1024 * 1024;

inline constexpr std::string_view kInterruptedReason = "interrupted: the daemon stopped during this run";
inline constexpr std::string_view kQueuedCancelReason = "cancelled while queued";
inline constexpr std::string_view kDashboardDisabled =
    "the dashboard is disabled; set `[ui] enabled = true` in <state>/config.toml and restart the daemon";

// One run the runtime knows.
struct RunSlot {
  wire::RunRecord record;
  // Present while the run's task may run; cancellation fires it.
  std::optional<ae::CancellationSource> cancel;
  // Checkpoints into the run's log, ascending; the observer adds them.
  std::vector<store::LogIndexEntry> log_index;
  // Raised on every published change; saves older than the newest written
  // are dropped by the record writer.
  std::uint64_t revision = 0;
  // Set, before the cancellation, when the daemon's shutdown stops the run.
  std::shared_ptr<std::atomic<bool>> interrupted;
};

// What the runtime lock guards.
struct CiState {
  scheduler::Scheduler scheduler;
  std::map<std::string, RunSlot> runs;
  std::vector<std::string> order;  // every run inserted, oldest first
  bool clearing = false;           // the cache is being cleared: nothing is admitted
  bool closing = false;            // the daemon shuts down: nothing is admitted any more

  // Appends the id to the order and puts a fresh slot under it, replacing an
  // older slot of that id.
  void insert(wire::RunRecord record, std::uint64_t revision);
};

// The dashboard as the runtime sees it once it serves.
class Dashboard {
 public:
  virtual ~Dashboard() = default;
  // "http://127.0.0.1:PORT", without a trailing slash.
  virtual std::string base_url() const = 0;
  // Mints a single-use sign-in token, or gives the reason it cannot
  // ("secure random unavailable").
  virtual Async<std::expected<std::string, std::string>> grant() = 0;
};

class CiRuntime;
class SpareSource;
struct PlannedEngine;

class CiRuntime {
 public:
  // Opens the store under `state_dir`/ci, restores the runner settings
  // (`default_limit` without them; 0 becomes 1), loads every stored run and
  // closes the unfinished ones as interrupted, then spawns the dispatch loop.
  // Must run on the async runtime; does its disk work on the calling thread.
  // Runs are offered the prepared spare engines of `spares`, when given.
  static CiRuntime start(std::filesystem::path state_dir, std::optional<registry_api::RegistryActor> registry,
                         std::shared_ptr<const engine::ActEngineBackend> backend, std::uint64_t default_limit,
                         std::shared_ptr<SpareSource> spares = nullptr);

  // One CI request; never throws on bad input.
  Async<CiResult<nlohmann::json>> handle(wire::CiRequest request) const;
  // The same answer in the daemon text form (`reply::daemon_text`).
  Async<CiResult<std::string>> handle_text(wire::CiRequest request) const;

  // Asks the dispatch loop for one pass; never waits.
  void kick() const;
  // The runtime lock.
  [[nodiscard]] std::unique_lock<std::mutex> lock() const;
  // The state; only under `lock`.
  CiState& state() const;
  // Publishes the slot's record, raises its revision and returns the save.
  // The caller holds the runtime lock.
  store::Save announce(RunSlot& slot) const;
  // Fills the dashboard cell once; a later handle is dropped.
  void attach_ui(std::shared_ptr<Dashboard> dashboard) const;
  void configure_widget(config::WidgetConfig settings) const;
  // May start the widget program in the background (its user unit).
  void maybe_launch_widget(bool activity) const;
  [[nodiscard]] reply::WidgetPresence widget_presence() const;
  const events::Feed& feed() const;
  const store::Store& store() const;
  const store::RecordWriter& records() const;
  const std::filesystem::path& state_dir() const;

  // The operations behind `handle`, with clamped arguments.
  Async<CiResult<reply::SubmitReply>> submit(wire::SubmitRequest request) const;
  Async<CiResult<reply::SubmitReply>> retry(std::string run, std::optional<std::string> job) const;
  Async<CiResult<reply::RunReport>> report(std::string run, std::uint64_t tail) const;
  [[nodiscard]] CiResult<wire::RunRecord> record(const std::string& run) const;
  [[nodiscard]] reply::ListReply list(const std::optional<std::string>& workspace,
                                      std::optional<wire::RunState> state, std::uint64_t limit) const;
  Async<CiResult<reply::LogsReply>> logs(std::string run, store::LogQuery query) const;
  [[nodiscard]] CiResult<reply::CancelReply> cancel(const std::string& run) const;
  Async<CiResult<reply::RunnersReply>> runners(wire::RunnerAction action) const;
  // Removes old finished runs (at most 200 stay, 10 keep their source);
  // the removed ids, newest first.
  Async<CiResult<std::vector<std::string>>> prune(std::optional<std::uint64_t> older_than_secs,
                                                  std::optional<std::uint64_t> max_bytes) const;
  Async<CiResult<reply::CacheUsage>> clear_cache() const;
  [[nodiscard]] reply::WidgetReply widget_hello(std::uint32_t pid, const std::string& session, bool explicit_start) const;
  [[nodiscard]] reply::WidgetReply widget_poll(std::uint32_t pid) const;
  [[nodiscard]] reply::WidgetReply widget_dismiss(const std::string& session) const;
  [[nodiscard]] CiResult<reply::WidgetReply> widget_command(wire::WidgetCommand command) const;
  Async<CiResult<reply::UiGrantReply>> ui_grant(std::optional<std::string> path) const;

  // One pass of the dispatch loop: starts what the scheduler admits.
  void dispatch() const;

  // The engine specification a run's planning and the spare keeper's share
  // (config's `[engine]`, the registry, the engine image, the host).
  Async<std::expected<PlannedEngine, std::string>> engine_spec(config::EngineConfig engine) const;
  // Applies the final change to the run's record, writes it, shows the run
  // as done and frees its place in the scheduler; a run already done is
  // left alone, but its place is freed all the same.
  Async<void> complete(std::string run, std::function<void(wire::RunRecord&)> change) const;
  // At the daemon's shutdown: no run is admitted any more, every run in
  // flight is stopped as interrupted (its engine retired by its own task,
  // its record concluded so), and the spare keeper is closed and its spare
  // retired. At `by` a run still in flight is recorded interrupted as it
  // stands and its engine left to the ledger for the next start; the caller
  // stops waiting soon after.
  Async<void> close_engines(ae::Deadline by) const;
  // The spare keeper's part of it.
  Async<void> close_spares() const;
  // The runtime's part of a maintenance pass: spares whose retirement
  // failed are tried again.
  Async<void> maintain() const;

  struct Inner;

 private:
  explicit CiRuntime(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  // A submission's checks and admission; `submit` sweeps the staging area
  // around it.
  Async<CiResult<reply::SubmitReply>> admit_submission(wire::SubmitRequest request,
                                                       std::filesystem::path staged) const;
  Async<CiResult<reply::SubmitReply>> admit(wire::RunRecord record, std::filesystem::path staged,
                                            std::string payload) const;
  reply::RunnerStatus runner_status(const CiState& state) const;
  // The run task, and the supervisor that closes the run when it fails;
  // each holds its own clone of the runtime.
  static Async<void> execute(CiRuntime self, store::Save save, ae::CancellationSource cancel,
                             std::shared_ptr<std::atomic<bool>> interrupted);
  static Async<void> supervise(CiRuntime self, store::Save save, ae::CancellationSource cancel,
                               std::shared_ptr<std::atomic<bool>> interrupted);
  // With the runner idle: reads config.toml and begins a spare's
  // preparation, or discards the spare when spares are off.
  void consider_spare() const;
  std::shared_ptr<Inner> inner_;
};

}  // namespace vorn_service::ci::runtime
