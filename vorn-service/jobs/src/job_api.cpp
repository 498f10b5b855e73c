/*
 * Names and classifies setup and manifest jobs, renders the job table as JSON, and gives callers
 * the handle that talks to the job actor. A SetupJobRequest variant is visited to get its kind,
 * table key, lineage and slot class, so admission and launch need no switch of their own. Each
 * JobActor call packs its arguments and a fresh one-shot reply into a JobCommand, sends it through
 * the channel made by job_channel and waits for the answer. The handle holds no job state, and a
 * channel or reply that closes early shows up as ActorClosed, or as a plain return from stop.
 */
#include "vorn_service/job_api.hpp"

#include <cmath>
#include <map>

#include <fmt/format.h>

#include "vorn_service/capacity.hpp"
#include "vorn_service/runners.hpp"

namespace vorn_service::job_api {

namespace ae = hosket_api::async_engine;

// ---- setup-ensure events ------------------------------------------------------

std::string_view setup_locator_source(std::string_view locator) {
  if (locator.starts_with("https://")) return "https";
  if (locator.starts_with("http://")) return "http";
  if (locator.starts_with("file://")) return "file";
  return "path";
}

// The detail carries only the class of the setup locator, not the locator itself, so a path or URL
// does not end up in the event. Every policy other than Refresh is written as offline.
SetupEnsureEvent SetupEnsureEvent::submitted(JobId job_id, const executors::SetupPrepareRequest& request) {
  const std::string_view policy = request.policy == executors::SetupPolicy::Refresh ? "refresh" : "offline";
  return SetupEnsureEvent{"setup.ensure.submitted",
                          fmt::format("job_id={} policy={} source={}", job_id, policy,
                                      setup_locator_source(request.setup_config))};
}

SetupEnsureEvent SetupEnsureEvent::terminal(JobId job_id, Outcome outcome) {
  std::string_view word = "succeeded";
  // The chosen word goes into both the event name and the detail: Cancelled for job 7 gives
  // "setup.ensure.cancelled" with "job_id=7 outcome=cancelled". Without a default label, a
  // compiler that warns about unhandled enumerators can point here when one is added.
  switch (outcome) {
    case Outcome::Succeeded: word = "succeeded"; break;
    case Outcome::Failed: word = "failed"; break;
    case Outcome::Cancelled: word = "cancelled"; break;
    case Outcome::Superseded: word = "superseded"; break;
  }
  return SetupEnsureEvent{fmt::format("setup.ensure.{}", word), fmt::format("job_id={} outcome={}", job_id, word)};
}

// ---- kinds ----------------------------------------------------------------------

std::string_view kind_name(JobKind kind) {
  // These texts are also part of messages built in the job loop, such as "setup task failed: ..."
  // and "setup task executor unavailable". A value outside the enumerators falls through to the
  // neutral word after the switch.
  switch (kind) {
    case JobKind::SetupPrepare: return "setup prepare";
    case JobKind::SetupTask: return "setup task";
    case JobKind::SetupAppTask: return "setup app task";
    case JobKind::SetupEnsure: return "setup ensure";
    case JobKind::ManifestEnsure: return "manifest ensure";
    case JobKind::ManifestConverge: return "manifest converge";
    case JobKind::ManifestAppTask: return "manifest app task";
  }
  return "job";
}

namespace {

// One overload per alternative and no generic fallback, so adding a job type to the variant stops
// compiling until its kind is given here. JobKeyOf and JobClassOf keep the same rule.
struct JobKindOf {
  JobKind operator()(const PrepareJob&) const { return JobKind::SetupPrepare; }
  JobKind operator()(const DeclaredTaskJob&) const { return JobKind::SetupTask; }
  JobKind operator()(const AppTaskJob&) const { return JobKind::SetupAppTask; }
  JobKind operator()(const EnsureJob&) const { return JobKind::SetupEnsure; }
  JobKind operator()(const ManifestEnsureJob&) const { return JobKind::ManifestEnsure; }
  JobKind operator()(const ManifestConvergeJob&) const { return JobKind::ManifestConverge; }
  JobKind operator()(const ManifestAppTaskJob&) const { return JobKind::ManifestAppTask; }
};

// The table key of each kind: one per kind, a manifest's per stack.
struct JobKeyOf {
  std::string operator()(const PrepareJob&) const { return "setup-prepare"; }
  std::string operator()(const DeclaredTaskJob&) const { return "setup-task"; }
  std::string operator()(const AppTaskJob&) const { return "setup-app-task"; }
  std::string operator()(const EnsureJob&) const { return "setup-ensure"; }
  std::string operator()(const ManifestEnsureJob& job) const { return "manifest-ensure:" + job.request.stack; }
  std::string operator()(const ManifestConvergeJob&) const { return "manifest-converge"; }
  std::string operator()(const ManifestAppTaskJob& job) const { return "manifest-app-task:" + job.request.stack; }
};

// Kinds that run a task in a container take a runner slot; the others a
// control slot.
struct JobClassOf {
  jobs::JobClass operator()(const PrepareJob&) const { return jobs::JobClass::Control; }
  jobs::JobClass operator()(const DeclaredTaskJob&) const { return jobs::JobClass::Runner; }
  jobs::JobClass operator()(const AppTaskJob&) const { return jobs::JobClass::Runner; }
  jobs::JobClass operator()(const EnsureJob&) const { return jobs::JobClass::Control; }
  jobs::JobClass operator()(const ManifestEnsureJob&) const { return jobs::JobClass::Control; }
  jobs::JobClass operator()(const ManifestConvergeJob&) const { return jobs::JobClass::Control; }
  jobs::JobClass operator()(const ManifestAppTaskJob&) const { return jobs::JobClass::Runner; }
};

}  // namespace

JobKind job_kind(const SetupJobRequest& request) { return std::visit(JobKindOf{}, request); }

// A manifest ensure of stack "web" gets "manifest-ensure:web", so two stacks have different keys,
// while every converge has the one key "manifest-converge" whatever its manifest. The workspace is
// not part of the key and is handed to the table separately.
std::string job_key(const SetupJobRequest& request) { return std::visit(JobKeyOf{}, request); }

// Only the kinds that run a named task have a lineage; task "build" gives "task:build". The three
// task kinds share that form, so the same task name gives the same lineage in each of them. The
// other kinds return nothing.
std::optional<std::string> job_lineage(const SetupJobRequest& request) {
  return std::visit(
      [](const auto& job) -> std::optional<std::string> {
        using T = std::decay_t<decltype(job)>;
        // The branch has to be resolved at compile time, because the requests of the other kinds
        // need not have a task member.
        if constexpr (std::is_same_v<T, DeclaredTaskJob> || std::is_same_v<T, AppTaskJob> ||
                      std::is_same_v<T, ManifestAppTaskJob>)
          return "task:" + job.request.task;
        else
          return std::nullopt;
      },
      request);
}

jobs::JobClass job_class(const SetupJobRequest& request) { return std::visit(JobClassOf{}, request); }

// ---- jobs view --------------------------------------------------------------------

namespace {

// An unset time and a time before the epoch both become null. The second test must come before the
// cast, because a negative count would turn into a huge unsigned number.
nlohmann::json wall_ms(const std::optional<jobs::WallTime>& t) {
  if (!t) return nullptr;
  const auto since = t->time_since_epoch();
  if (since < jobs::WallTime::duration::zero()) return nullptr;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

nlohmann::json host_cpus() {
  const auto n = usable_processors();
  return n ? nlohmann::json(*n) : nlohmann::json(nullptr);
}

// A class that is absent from the load map is reported with a default LaneLoad, so both lanes
// appear in the view even when the map has no entry for them.
nlohmann::json lane_json(const std::map<jobs::JobClass, jobs::LaneLoad>& load, jobs::JobClass c) {
  jobs::LaneLoad l;
  if (auto it = load.find(c); it != load.end()) l = it->second;
  return nlohmann::json{{"queued", l.queued}, {"running", l.running}};
}

}  // namespace

nlohmann::json jobs_view(const jobs::Jobs& table, const runners::Runners* runners) {
  // One reading of the monotonic clock serves every job, so idle times within one view are
  // comparable with each other.
  const jobs::Instant now = table.clocks().monotonic();
  const std::vector<jobs::Job> snapshot = table.snapshot(kViewFinishedJobs);
  std::map<JobId, nlohmann::json> views;
  // Runner views are indexed by job id up front, so that each job below finds its run with one
  // lookup. A view without an unsigned job_id is skipped, and if two carry the same id the first
  // one stays.
  if (runners) {
    for (auto& v : runners->views()) {
      if (auto id = v.find("job_id"); id != v.end() && id->is_number_unsigned())
        views.emplace(id->get<JobId>(), std::move(v));
    }
  }

  nlohmann::json job_list = nlohmann::json::array();
  std::size_t active_listed = 0;
  std::size_t bytes = 0;
  std::uint64_t omitted = 0;
  for (const jobs::Job& job : snapshot) {
    const bool active = jobs::is_active(job.state);
    // The byte budget is tested before an entry is built, so the last entry may pass it: were the
    // budget 1000 with 990 used, a 300-byte entry would still be listed and everything after it
    // only counted. The active limit skips active jobs alone; finished ones further on can still
    // be listed.
    if (bytes >= kViewJobBytes || (active && active_listed >= kViewActiveJobs)) {
      ++omitted;
      continue;
    }
    nlohmann::json j = nlohmann::json::object();
    j["class"] = std::string(jobs::class_text(job.job_class));
    j["error"] = job.error ? nlohmann::json(*job.error) : nlohmann::json(nullptr);
    j["finished_ms"] = wall_ms(job.finished);
    j["id"] = job.id;
    nlohmann::json idle = nullptr;
    // Idle time runs from the newer of the job's own activity and the runner's proxy activity.
    // With output at second 100, proxy traffic at 130 and now at 190, it is 60. A job that is not
    // active, or has no activity yet, shows null.
    if (jobs::is_active(job.state) && job.last_activity) {
      jobs::Instant last = *job.last_activity;
      if (runners) {
        if (auto proxy = runners->activity(job.id); proxy && *proxy > last) last = *proxy;
      }
      // The proxy may have seen traffic after the clock was read above, so a later activity counts
      // as zero idle time instead of a negative one.
      const auto since = now > last ? now - last : jobs::Instant::duration::zero();
      idle = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    }
    j["idle_seconds"] = idle;
    j["key"] = job.key;
    if (auto v = views.find(job.id); v != views.end()) j["run"] = v->second;
    j["slot"] = job.slot ? nlohmann::json(static_cast<std::uint64_t>(*job.slot)) : nlohmann::json(nullptr);
    j["started_ms"] = wall_ms(job.started);
    j["state"] = std::string(jobs::view_text(job.state));
    j["submitted_ms"] = wall_ms(job.submitted);
    j["workspace"] = job.workspace;
    // The size counted is that of the serialized entry, taken before the move below empties it.
    bytes += j.dump().size();
    active_listed += active ? 1 : 0;
    job_list.push_back(std::move(j));
  }

  nlohmann::json capacity = nlohmann::json::object();
  capacity["control_slots"] = table.control_slots();
  capacity["runner_slots"] = table.runner_slots();
  capacity["host_cpus"] = host_cpus();
  // The runner-dependent fields get their null or false first, so the same keys are present with
  // and without runners.
  capacity["cpus_per_slot"] = nullptr;
  capacity["docker_proxy"] = false;
  capacity["memory_per_slot"] = nullptr;
  capacity["stall_seconds"] = nullptr;
  if (runners) {
    const RunnerCapacity& c = runners->capacity();
    // JSON has no form for infinity or NaN, so a CPU share that is not finite stays null.
    if (std::isfinite(c.cpus)) capacity["cpus_per_slot"] = c.cpus;
    capacity["docker_proxy"] = c.docker_proxy;
    if (c.memory) capacity["memory_per_slot"] = *c.memory;
    if (c.stall_seconds) capacity["stall_seconds"] = static_cast<std::uint64_t>(c.stall_seconds->count());
  }

  const auto load = table.load();
  nlohmann::json view = nlohmann::json::object();
  view["capacity"] = std::move(capacity);
  view["jobs"] = std::move(job_list);
  view["jobs_omitted"] = omitted;
  view["lanes"] = nlohmann::json{{"control", lane_json(load, jobs::JobClass::Control)},
                                 {"runner", lane_json(load, jobs::JobClass::Runner)}};
  view["version"] = 1;
  return view;
}

// ---- the handle ---------------------------------------------------------------------

std::pair<JobActor, CommandReceiver> job_channel() {
  // The sending half becomes the handle and the receiving half is for the actor. The capacity is
  // bounded, so senders wait when the actor falls behind.
  auto [tx, rx] = ae::channel<JobCommand>(kJobChannelCapacity);
  return {JobActor(std::move(tx)), std::move(rx)};
}

namespace {

// Sends a command built around a fresh one-shot reply and awaits the answer;
// ActorClosed when the send fails or the reply is dropped.
template <class T, class Make>
Async<std::expected<T, Error>> ask(const CommandSender& sender, Make make) {
  // Every question gets its own reply channel, so answers cannot be mixed up between callers that
  // use the handle at the same time.
  auto [reply_tx, reply_rx] = ae::oneshot_channel<std::expected<T, Error>>();
  JobCommand command = make(std::move(reply_tx));
  auto sent = co_await sender.send(std::move(command));
  if (!sent) co_return std::unexpected(Error::actor_closed());
  auto answer = co_await reply_rx.recv();
  // The command was delivered but its reply was dropped unanswered, for example because the actor
  // ended first. The caller cannot tell from this error whether the command took effect.
  if (!answer) co_return std::unexpected(Error::actor_closed());
  co_return std::move(*answer);
}

}  // namespace

Async<std::expected<JobId, Error>> JobActor::submit(std::string workspace, std::string key,
                                                    std::string digest) const {
  // The lambda refers to this coroutine's parameters, which stay alive in its frame until the
  // awaited ask is done. The other calls that build their command this way depend on the same
  // thing.
  auto make = [&](IdReply reply) {
    return JobCommand(Submit{std::move(reply), std::move(workspace), std::move(key), std::move(digest)});
  };
  auto op = ask<JobId>(sender_, std::move(make));
  co_return co_await std::move(op);
}

Async<std::expected<jobs::Job, Error>> JobActor::status(JobId job_id) const {
  auto make = [&](OneshotSender<std::expected<jobs::Job, Error>> reply) {
    return JobCommand(GetStatus{job_id, std::move(reply)});
  };
  auto op = ask<jobs::Job>(sender_, std::move(make));
  co_return co_await std::move(op);
}

Async<std::expected<void, Error>> JobActor::cancel(JobId job_id) const {
  auto make = [&](OneshotSender<std::expected<void, Error>> reply) {
    return JobCommand(Cancel{job_id, std::move(reply)});
  };
  auto op = ask<void>(sender_, std::move(make));
  co_return co_await std::move(op);
}

Async<std::expected<jobs::LogPage, Error>> JobActor::logs(JobId job_id, std::uint64_t after,
                                                          std::uint64_t limit) const {
  auto make = [&](OneshotSender<std::expected<jobs::LogPage, Error>> reply) {
    return JobCommand(GetLogs{job_id, after, limit, std::move(reply)});
  };
  auto op = ask<jobs::LogPage>(sender_, std::move(make));
  co_return co_await std::move(op);
}

// The reply is plain text and not an expected value, so this call does the send and receive steps
// itself instead of using ask. The text is the serialized jobs_view.
Async<std::expected<std::string, Error>> JobActor::list() const {
  auto [reply_tx, reply_rx] = ae::oneshot_channel<std::string>();
  JobCommand command = List{std::move(reply_tx)};
  auto sent = co_await sender_.send(std::move(command));
  if (!sent) co_return std::unexpected(Error::actor_closed());
  auto answer = co_await reply_rx.recv();
  if (!answer) co_return std::unexpected(Error::actor_closed());
  co_return std::move(*answer);
}

namespace {

// A submission command of type C around its request.
template <class C, class R>
Async<std::expected<JobId, Error>> submit_request(CommandSender sender, R request) {
  // Sender and request are taken by value, so the coroutine owns both and does not refer back to
  // the handle that started it.
  auto make = [&](IdReply reply) { return JobCommand(C{std::move(reply), std::move(request)}); };
  auto op = ask<JobId>(sender, std::move(make));
  co_return co_await std::move(op);
}

}  // namespace

Async<std::expected<JobId, Error>> JobActor::submit_setup_prepare(executors::SetupPrepareRequest request) const {
  return submit_request<SubmitSetupPrepare>(sender_, std::move(request));
}

Async<std::expected<JobId, Error>> JobActor::submit_setup_task(executors::SetupTaskJobRequest request) const {
  return submit_request<SubmitSetupTask>(sender_, std::move(request));
}

Async<std::expected<JobId, Error>> JobActor::submit_setup_app_task(executors::SetupAppTaskJobRequest request) const {
  return submit_request<SubmitSetupAppTask>(sender_, std::move(request));
}

Async<std::expected<JobId, Error>> JobActor::submit_setup_ensure(executors::SetupPrepareRequest request) const {
  return submit_request<SubmitSetupEnsure>(sender_, std::move(request));
}

Async<std::expected<JobId, Error>> JobActor::submit_manifest_ensure(executors::ManifestEnsureJobRequest request) const {
  return submit_request<SubmitManifestEnsure>(sender_, std::move(request));
}

Async<std::expected<JobId, Error>> JobActor::submit_manifest_converge(
    executors::ManifestConvergeJobRequest request) const {
  return submit_request<SubmitManifestConverge>(sender_, std::move(request));
}

Async<std::expected<JobId, Error>> JobActor::submit_manifest_app_task(
    std::optional<jobs::Duration> follow_lease, executors::ManifestAppTaskJobRequest request) const {
  // Built here and not through submit_request because this command also carries the optional
  // follow lease, which the actor sets on the job at admission.
  auto make = [&](IdReply reply) {
    return JobCommand(SubmitManifestAppTask{std::move(reply), follow_lease, std::move(request)});
  };
  auto op = ask<JobId>(sender_, std::move(make));
  co_return co_await std::move(op);
}

Async<void> JobActor::stop() const {
  auto [reply_tx, reply_rx] = ae::oneshot_channel<std::monostate>();
  JobCommand command = Stop{std::move(reply_tx)};
  auto sent = co_await sender_.send(std::move(command));
  // A closed channel means there is no actor left to stop, so this counts as done. A dropped reply
  // also ends the wait, which happens when a later stop replaces this one.
  if (!sent) co_return;
  auto answer = co_await reply_rx.recv();
  (void)answer;
}

}  // namespace vorn_service::job_api
