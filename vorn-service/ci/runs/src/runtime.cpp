// The CI runtime's start and its face onto what it holds: the run queue
// (the runtime lock, its state and the dispatch loop), the run executor, the
// widget keeper and the dashboard cell. A dispatch pass starts what the
// queue admits; completion frees a run's place in it.
#include "vorn_service/ci/runtime.hpp"

#include <atomic>
#include <set>

#include "run_executor.hpp"
#include "runtime_inner.hpp"
#include "vorn_service/ci/run_plan.hpp"
#include "vorn_service/ci/run_prune.hpp"

namespace vorn_service::ci::runtime {

void CiState::insert(wire::RunRecord record, std::uint64_t revision) {
  std::string id = record.id;
  order.push_back(id);
  runs.insert_or_assign(std::move(id), RunSlot{std::move(record), std::nullopt, {}, revision, nullptr});
}

namespace {

inline constexpr std::string_view kNoRegistry = "registry: the registry actor is not running";

}  // namespace

CiRuntime CiRuntime::start(std::filesystem::path state_dir, std::optional<registry_api::RegistryActor> registry,
                           std::shared_ptr<const engine::ActEngineBackend> backend, std::uint64_t default_limit,
                           std::shared_ptr<SpareSource> spares) {
  // A store that cannot be prepared is used all the same: its later reads
  // and writes report their own failures.
  auto opened = store::Store::open(state_dir);
  store::Store store = opened ? std::move(*opened) : store::Store::at(state_dir);

  std::uint64_t limit = default_limit;
  bool drained = false;
  if (auto settings = store.load_settings()) {
    limit = settings->limit;
    drained = settings->drained;
  }
  auto [wake, wakes] = ae::channel<Wake>(kWakeCapacity);
  auto inner = std::make_shared<Inner>(std::move(state_dir), store, std::move(wake), std::move(registry),
                                       std::move(backend), std::move(spares));
  inner->queue.state().scheduler = scheduler::Scheduler(limit, drained);
  if (!inner->spares) {
    inner->keeper = std::make_shared<spare::SpareKeeper>(inner->registry, inner->backend);
    inner->spares = inner->keeper;
  }

  // Runs an earlier daemon left unfinished are closed: nothing of theirs
  // runs any more, and their engines are retired by start-up recovery.
  auto records = store.load_runs();
  std::vector<store::FinishedRun> newest_first;
  for (auto& record : records) {
    if (record.state != wire::RunState::Done) {
      record.finish(wire::Conclusion::Error, std::string(kInterruptedReason));
      (void)store.save_run(record);  // a failure is printed; the record stays closed in memory
    }
  }
  for (auto r = records.rbegin(); r != records.rend(); ++r) newest_first.push_back({r->id, r->created_at});
  // The runs kept after each run are the runs kept from the start: what the
  // rule removes is never held, and goes from the disk on the blocking pool.
  store::PrunePlan pruned = store::plan_prune(newest_first, wire::now_secs(), std::nullopt, std::nullopt, {});
  const std::set<std::string> removed(pruned.removed.begin(), pruned.removed.end());
  for (auto& record : records)
    if (!removed.contains(record.id)) inner->queue.state().insert(std::move(record), 0);
  records = {};

  CiRuntime runtime(std::move(inner));
  if (!pruned.removed.empty() || !pruned.sources.empty())
    ae::launch_blocking([plan = std::move(pruned), writer = runtime.inner_->writer] { plan.apply(writer); }).detach();
  ae::spawn(RunQueue::loop(runtime, std::move(wakes))).detach();
  return runtime;
}

void CiRuntime::kick() const { inner_->queue.kick(); }

std::unique_lock<std::mutex> CiRuntime::lock() const { return inner_->queue.lock(); }

CiState& CiRuntime::state() const { return inner_->queue.state(); }

store::Save CiRuntime::announce(RunSlot& slot) const {
  inner_->feed.publish(slot.record);
  ++slot.revision;
  return store::Save{slot.record, slot.revision};
}

void CiRuntime::attach_ui(std::shared_ptr<Dashboard> dashboard) const { inner_->dashboard.attach(std::move(dashboard)); }

reply::WidgetPresence CiRuntime::widget_presence() const { return inner_->widget.presence(); }

void CiRuntime::configure_widget(config::WidgetConfig settings) const { inner_->widget.configure(std::move(settings)); }

reply::WidgetReply CiRuntime::widget_hello(std::uint32_t pid, const std::string& session, bool explicit_start) const {
  return inner_->widget.hello(pid, session, explicit_start);
}

reply::WidgetReply CiRuntime::widget_poll(std::uint32_t pid) const { return inner_->widget.poll(pid); }

reply::WidgetReply CiRuntime::widget_dismiss(const std::string& session) const {
  return inner_->widget.dismiss(session);
}

CiResult<reply::WidgetReply> CiRuntime::widget_command(wire::WidgetCommand command) const {
  return inner_->widget.command(std::move(command));
}

void CiRuntime::maybe_launch_widget(bool activity) const {
  if (!inner_->dashboard.current()) return;
  inner_->widget.maybe_launch(activity);
}

const events::Feed& CiRuntime::feed() const { return inner_->feed; }
const store::Store& CiRuntime::store() const { return inner_->writer.store(); }
const store::RecordWriter& CiRuntime::records() const { return inner_->writer; }
const std::filesystem::path& CiRuntime::state_dir() const { return inner_->state_dir; }

void CiRuntime::dispatch() const {
  std::vector<StartedRun> started = inner_->queue.start_admitted([this](RunSlot& slot) { return announce(slot); });
  for (auto& run : started) {
    inner_->writer.save_detached(run.save);
    ae::spawn(supervise(*this, std::move(run.save), std::move(run.cancel), std::move(run.interrupted))).detach();
  }
  // A spare is prepared only when a run could start at once and none waits.
  if (inner_->queue.idle()) consider_spare();
}

Async<void> CiRuntime::execute(CiRuntime self, store::Save save, ae::CancellationSource cancel,
                               std::shared_ptr<std::atomic<bool>> interrupted) {
  CiRuntime::Inner* inner = self.inner_.get();
  return RunExecutor::run(std::move(self), inner, std::move(save), std::move(cancel), std::move(interrupted));
}

Async<void> CiRuntime::supervise(CiRuntime self, store::Save save, ae::CancellationSource cancel,
                                 std::shared_ptr<std::atomic<bool>> interrupted) {
  CiRuntime::Inner* inner = self.inner_.get();
  return RunExecutor::supervise(std::move(self), inner, std::move(save), std::move(cancel), std::move(interrupted));
}

Async<std::expected<PlannedEngine, std::string>> CiRuntime::engine_spec(config::EngineConfig engine) const {
  if (!inner_->registry) co_return std::unexpected(std::string(kNoRegistry));
  auto building = runtime::engine_spec(*inner_->registry, inner_->backend, std::move(engine));
  co_return co_await std::move(building);
}

Async<void> CiRuntime::complete(std::string run, std::function<void(wire::RunRecord&)> change) const {
  std::optional<store::Save> first;
  {
    auto guard = lock();
    CiState& s = inner_->queue.state();
    if (auto slot = s.runs.find(run); slot != s.runs.end() && slot->second.record.state != wire::RunState::Done) {
      wire::RunRecord copy = slot->second.record;
      change(copy);
      first = store::Save{std::move(copy), ++slot->second.revision};
    }
  }
  // The final record is on disk before the run shows as done anywhere.
  if (first) {
    auto saving = inner_->writer.save_final(*first);
    (void)co_await std::move(saving);
  }
  std::optional<store::Save> second;
  {
    auto guard = lock();
    CiState& s = inner_->queue.state();
    auto slot = s.runs.find(run);
    if (first && slot != s.runs.end() && slot->second.record.state != wire::RunState::Done) {
      slot->second.cancel.reset();
      change(slot->second.record);
      inner_->feed.publish(slot->second.record);
      if (!(slot->second.record == first->record))
        second = store::Save{slot->second.record, ++slot->second.revision};
    }
    s.scheduler.finish(run);
  }
  if (second) inner_->writer.save_detached(std::move(*second));
  kick();
}

}  // namespace vorn_service::ci::runtime
