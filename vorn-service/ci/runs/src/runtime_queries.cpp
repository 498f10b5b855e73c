// The read operations of the CI service, cancellation and runner control.

#include <algorithm>

#include <fmt/format.h>

#include "runtime_inner.hpp"
#include "vorn_service/ci/literal.hpp"

namespace vorn_service::ci::runtime {
namespace {

// The identifier comes from the requester: shown quoted, so that what it
// holds (a line feed, an escape sequence) is seen as text and never acted on.
CiError no_run(const std::string& run) { return CiError::not_found("no run " + quote_echo(run)); }

constexpr std::size_t kNamedAtMost = 20;  // the jobs or steps a refusal lists

std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kNamedAtMost; ++i) out += (i ? ", " : "") + names[i];
  if (names.size() > kNamedAtMost) out += fmt::format(" and {} more", names.size() - kNamedAtMost);
  return out;
}

// The log filter of a query against the run's job tree, once the tree
// knows the run's jobs: a job the run does not have, or a step that is
// neither a step id of the run ("stage:id") nor the name of exactly one
// ("Main exit 3", as the report shows it), is refused naming what there is.
// A step given by its name becomes its id. A run whose jobs are not known
// yet keeps its filter as given.
std::expected<void, CiError> resolve_filter(const std::string& run, const model::RunTree& tree, store::LogQuery& query) {
  std::vector<const model::Job*> jobs;
  for (const auto& g : tree.groups)
    for (const auto& j : g.jobs) jobs.push_back(&j);
  if (jobs.empty()) return {};
  if (query.job) {
    std::vector<std::string> keys;
    const model::Job* found = nullptr;
    for (const auto* j : jobs) {
      keys.push_back(quote_literal(j->key));
      if (j->key == *query.job) found = j;
    }
    if (found == nullptr)
      return std::unexpected(CiError::refused(
          fmt::format("run {} has no job {}; its jobs: {}", run, quote_echo(*query.job), listed(keys))));
    jobs = {found};
  }
  if (!query.section) return {};
  std::vector<std::string> ids, named, steps;
  std::vector<const model::Job*> named_jobs;
  for (const auto* j : jobs)
    for (const auto& section : j->sections) {
      const std::string id = section.stage + ":" + section.id;
      if (id == *query.section) return {};
      steps.push_back(fmt::format("{} ({})", id, quote_literal(section.name)));
      if (section.name == *query.section) {
        named.push_back(fmt::format("job {} {}", quote_literal(j->key), id));
        named_jobs.push_back(j);
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
      }
    }
  if (steps.empty()) return {};
  if (ids.size() == 1) {
    // The id alone is the filter when every step of that id bears the name
    // (a step of every leg of a matrix); else the one job that has it goes
    // with it.
    bool only_named = true;
    for (const auto* j : jobs)
      for (const auto& section : j->sections)
        if (section.stage + ":" + section.id == ids.front() && section.name != *query.section) only_named = false;
    if (only_named || named_jobs.size() == 1) {
      if (!only_named) query.job = named_jobs.front()->key;
      query.section = ids.front();
      return {};
    }
    ids.push_back(ids.front());  // several jobs, other steps of the same id: which one is not known
  }
  if (ids.size() > 1)
    return std::unexpected(CiError::refused(fmt::format("step {} of run {} names several steps ({}): give --job or the step's id",
                                                        quote_echo(*query.section), run, listed(named))));
  return std::unexpected(CiError::refused(fmt::format("run {} has no step {}{}; its steps: {}", run,
                                                      quote_echo(*query.section),
                                                      query.job ? " in job " + quote_echo(*query.job) : std::string(),
                                                      listed(steps))));
}

}  // namespace

reply::RunnerStatus CiRuntime::runner_status(const CiState& s) const {
  reply::RunnerStatus status;
  status.limit = s.scheduler.limit();
  status.running = s.scheduler.running();
  status.queued = s.scheduler.queued();
  status.drained = s.scheduler.drained();
  status.engine = std::string(kEngineName);
  status.act_version = std::string(kActVersion);
  status.widget = widget_presence();
  if (inner_->keeper) status.spare = inner_->keeper->status();
  return status;
}

CiResult<wire::RunRecord> CiRuntime::record(const std::string& run) const {
  auto guard = lock();
  const auto& runs = inner_->queue.state().runs;
  auto slot = runs.find(run);
  if (slot == runs.end()) return std::unexpected(no_run(run));
  return slot->second.record;
}

reply::ListReply CiRuntime::list(const std::optional<std::string>& workspace, std::optional<wire::RunState> state,
                                 std::uint64_t limit) const {
  reply::ListReply out;
  auto guard = lock();
  const CiState& s = inner_->queue.state();
  for (auto id = s.order.rbegin(); id != s.order.rend() && out.runs.size() < limit; ++id) {
    auto slot = s.runs.find(*id);
    if (slot == s.runs.end()) continue;
    const auto& r = slot->second.record;
    if (workspace && r.workspace != *workspace) continue;
    if (state && r.state != *state) continue;
    out.runs.push_back(reply::RunView::of(r, false));
  }
  out.runners = runner_status(s);
  return out;
}

Async<CiResult<reply::LogsReply>> CiRuntime::logs(std::string run, store::LogQuery query) const {
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
  bool done = false;
  {
    auto guard = lock();
    const auto& runs = inner_->queue.state().runs;
    auto slot = runs.find(run);
    if (slot == runs.end()) co_return std::unexpected(no_run(run));
    if (auto resolved = resolve_filter(run, slot->second.record.tree, query); !resolved)
      co_return std::unexpected(std::move(resolved.error()));
    offset = store::start_offset(slot->second.log_index, query.after);
    total = slot->second.record.log_records;
    done = slot->second.record.state == wire::RunState::Done;
  }
  // Records written after the lock was released are left for the next page.
  query.through = total;
  // A finished run's log no longer grows, so the read itself can index it:
  // a run loaded at start has no index, and each later page then starts
  // from a checkpoint instead of the file's start.
  query.index = done;
  auto page = co_await store().read_log_pooled(run, offset, std::move(query));
  if (!page) co_return std::unexpected(std::move(page.error()));
  if (!page->checkpoints.empty()) {
    auto guard = lock();
    auto slot = inner_->queue.state().runs.find(run);
    if (slot != inner_->queue.state().runs.end()) {
      auto& index = slot->second.log_index;
      for (const auto& entry : page->checkpoints)
        if (index.empty() || index.back().seq < entry.seq) index.push_back(entry);
    }
  }
  reply::LogsReply out;
  out.run = std::move(run);
  out.records = std::move(page->records);
  out.next_seq = page->next;
  out.total_records = total;
  // Only a page cut by its limits leaves something a further read can
  // return: records through `total` were written out (or dropped) before the
  // count was published, so a scan that reached the end of the file short of
  // `total` has met a gap that no later read fills.
  out.more = page->more;
  out.done = done;
  co_return out;
}

CiResult<reply::CancelReply> CiRuntime::cancel(const std::string& run) const {
  std::optional<store::Save> save;
  {
    auto guard = lock();
    CiState& s = inner_->queue.state();
    if (s.scheduler.cancel_queued(run)) {
      if (auto slot = s.runs.find(run); slot != s.runs.end()) {
        slot->second.record.finish(wire::Conclusion::Cancelled, std::string(kQueuedCancelReason));
        save = announce(slot->second);
      }
    } else {
      auto slot = s.runs.find(run);
      if (slot == s.runs.end()) return std::unexpected(no_run(run));
      const auto state = slot->second.record.state;
      if (state == wire::RunState::Running && slot->second.cancel) {
        slot->second.cancel->cancel();
        return reply::CancelReply{run, true, wire::RunState::Running};
      }
      return reply::CancelReply{run, false, state};
    }
  }
  if (save) inner_->writer.save_detached(std::move(*save));
  return reply::CancelReply{run, true, wire::RunState::Done};
}

Async<CiResult<reply::CacheUsage>> CiRuntime::Inner::cache_usage() const {
  if (!backend) co_return std::unexpected(CiError::internal("the engine backend is not available"));
  auto bytes = co_await backend->cache_bytes(std::string(engine::kCacheVolumeName));
  if (!bytes) co_return std::unexpected(CiError::internal(std::move(bytes.error())));
  co_return reply::CacheUsage{std::string(engine::kCacheVolumeName), *bytes};
}

Async<CiResult<reply::RunnersReply>> CiRuntime::runners(wire::RunnerAction action) const {
  using A = wire::RunnerAction;
  reply::RunnersReply out;
  if (std::holds_alternative<A::CacheUsage>(action.value)) {
    auto usage = co_await inner_->cache_usage();
    if (!usage) co_return std::unexpected(std::move(usage.error()));
    out.cache = std::move(*usage);
  } else if (auto* prune_action = std::get_if<A::PruneCache>(&action.value)) {
    auto pruned = co_await prune(prune_action->older_than_secs, prune_action->max_bytes);
    if (!pruned) co_return std::unexpected(std::move(pruned.error()));
    out.pruned_runs = std::move(*pruned);
  } else if (std::holds_alternative<A::ClearCache>(action.value)) {
    auto cleared = co_await clear_cache();
    if (!cleared) co_return std::unexpected(std::move(cleared.error()));
    out.cache = std::move(*cleared);
  }
  {
    auto guard = lock();
    auto& sched = inner_->queue.state().scheduler;
    if (std::holds_alternative<A::Drain>(action.value)) sched.set_drained(true);
    if (std::holds_alternative<A::Resume>(action.value)) sched.set_drained(false);
    if (auto* set = std::get_if<A::SetLimit>(&action.value)) {
      if (set->limit < 1 || set->limit > scheduler::kMaxLimit)
        co_return std::unexpected(CiError::refused("limit must be between 1 and 256"));
      sched.set_limit(set->limit);
    }
    out.runners = runner_status(inner_->queue.state());
  }
  // Every action, "list" too, rewrites the settings; the write takes the
  // newest values itself, so racing actions never leave older ones on disk.
  auto saving = ae::launch_blocking([inner = inner_] { inner->save_settings(); });
  auto saved = co_await pooled(std::move(saving));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  kick();
  co_return out;
}

void CiRuntime::Inner::save_settings() {
  std::lock_guard writing(settings_write_lock);
  std::uint64_t limit = 1;
  bool drained = false;
  {
    auto guard = queue.lock();
    limit = queue.state().scheduler.limit();
    drained = queue.state().scheduler.drained();
  }
  (void)writer.store().save_settings(limit, drained);  // a failure is printed; the settings stay in force
}

Async<CiResult<std::vector<std::string>>> CiRuntime::prune(std::optional<std::uint64_t> older_than_secs,
                                                           std::optional<std::uint64_t> max_bytes) const {
  auto finished = [this] {
    std::vector<store::FinishedRun> out;
    const CiState& s = inner_->queue.state();
    for (auto id = s.order.rbegin(); id != s.order.rend(); ++id) {
      auto slot = s.runs.find(*id);
      if (slot != s.runs.end() && slot->second.record.state == wire::RunState::Done)
        out.push_back({*id, slot->second.record.created_at});
    }
    return out;
  };
  std::map<std::string, std::uint64_t> sizes;
  if (max_bytes) {
    std::vector<store::FinishedRun> runs;
    {
      auto guard = lock();
      runs = finished();
    }
    auto measuring = ae::launch_blocking([s = store(), runs] {
      std::map<std::string, std::uint64_t> out;
      for (const auto& r : runs) out[r.id] = s.run_bytes(r.id);
      return out;
    });
    auto measured = co_await pooled(std::move(measuring));
    if (!measured) co_return std::unexpected(std::move(measured.error()));
    sizes = std::move(*measured);
  }
  store::PrunePlan plan;
  {
    auto guard = lock();
    CiState& s = inner_->queue.state();
    plan = store::plan_prune(finished(), wire::now_secs(), older_than_secs, max_bytes, sizes);
    for (const auto& id : plan.removed) s.runs.erase(id);
    std::erase_if(s.order, [&](const std::string& id) { return !s.runs.contains(id); });
  }
  auto applying = ae::launch_blocking([plan, writer = inner_->writer] { plan.apply(writer); });
  auto applied = co_await pooled(std::move(applying));
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  co_return std::move(plan.removed);
}

namespace {

// "the CI cache is in use by 2 containers on this machine (a, b); ...",
// naming at most the first five.
std::string cache_in_use(const std::vector<std::string>& users) {
  constexpr std::size_t kNamed = 5;
  std::string names;
  for (std::size_t i = 0; i < users.size() && i < kNamed; ++i)
    names += (i ? ", " : "") + quote_literal(users[i]);
  if (users.size() > kNamed) names += fmt::format(" and {} more", users.size() - kNamed);
  return fmt::format("the CI cache is in use by {} container{} on this machine ({}); let the engines that use it "
                     "end, then clear the cache",
                     users.size(), users.size() == 1 ? "" : "s", names);
}

}  // namespace

Async<CiResult<reply::CacheUsage>> CiRuntime::clear_cache() const {
  {
    auto guard = lock();
    CiState& s = inner_->queue.state();
    if (s.scheduler.running() > 0)
      co_return std::unexpected(
          CiError::refused("runs are executing; let them finish or cancel them, then clear the cache"));
    s.clearing = true;
  }
  // Every spare mounts the volume: its preparation is cancelled and it is
  // retired first; one that cannot be removed is reported and the clearing
  // goes on.
  if (inner_->keeper) {
    auto retiring = inner_->keeper->retire_all();
    co_await std::move(retiring);
  }
  // The volume is machine-wide: engines of other daemons on this host mount
  // it too, and it is left to them while any container uses it.
  std::optional<CiError> failed;
  if (!inner_->backend) {
    failed = CiError::internal("the engine backend is not available");
  } else if (auto users = co_await inner_->backend->cache_users(std::string(engine::kCacheVolumeName)); !users) {
    failed = CiError::internal(std::move(users.error()));
  } else if (!users->empty()) {
    failed = CiError::refused(cache_in_use(*users));
  } else if (auto removed = co_await inner_->backend->remove_cache(std::string(engine::kCacheVolumeName)); !removed) {
    failed = CiError::internal(std::move(removed.error()));
  }
  {
    auto guard = lock();
    inner_->queue.state().clearing = false;
  }
  kick();
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return co_await inner_->cache_usage();
}

}  // namespace vorn_service::ci::runtime
