// The job actor and the launch and execution of its jobs. The actor is one
// task that owns the job table; every launched job runs as one job task plus
// one log forwarder task, which reach the actor only through its channel.

#include <cstdio>
#include <deque>
#include <map>
#include <set>

#include <fmt/format.h>

#include "hosket_api/curl_library.hpp"
#include "vorn_service/job_api.hpp"
#include "vorn_service/job_recorders.hpp"
#include "vorn_service/job_support.hpp"
#include "vorn_service/registry_api.hpp"
#include "vorn_service/run_context.hpp"
#include "vorn_service/runners.hpp"

namespace vorn_service::job_api {

namespace ae = hosket_api::async_engine;
using executors::Outcome;
using jobs::Instant;
using jobs::JobState;
using job_support::bounded_log_line;

namespace {

// The actor's housekeeping period.
constexpr std::chrono::milliseconds kTickPeriod{500};
// Lines a job's log channel holds between the executor and the forwarder.
constexpr std::size_t kJobLogChannelCapacity = 16;
// Lines one JobOutput carries.
constexpr std::size_t kOutputBatchLines = 256;

// Written to the job's log just before the lease cancel, so that the log itself tells why the job
// ended.
constexpr std::string_view kLeaseLapsedLine =
    "[vorn] cancelling: the client following this job stopped polling (it exited or was killed)";
// Stored as the job's error when its submission event could not be written; the caller gets the
// registry's own error instead.
constexpr std::string_view kAuditUnavailable = "setup ensure submission audit unavailable";
// The end of a job task that neither reported nor recorded its job.
constexpr std::string_view kTaskEndedAbnormally = "job task ended abnormally";

// Leases, stalls and ticks are all measured on the steady clock, so a change of the wall clock
// neither expires a lease nor makes a job look stalled.
Instant now() { return std::chrono::steady_clock::now(); }

// ---- the job task --------------------------------------------------------------

// Everything a job task owns for its whole life.
struct JobTaskContext {
  // Used for the job's output, its records and its end report; the task has no direct access to
  // the job table.
  CommandSender sender;
  JobId job_id = 0;
  SetupJobRequest request;
  SetupExecutors executors;
  // Signalled through the source the actor keeps in cancel_sources. Executors receive it, and the
  // converge also checks it between stacks.
  ae::CancellationToken token;
  registry_api::RegistryActor registry;
  // The two recorders are created for every job whatever its kind, but only the matching app task
  // runner passes its recorder on.
  std::shared_ptr<job_support::ActorSetupAppTaskSessionRecorder> setup_recorder;
  std::shared_ptr<job_support::ActorManifestAppTaskSessionRecorder> manifest_recorder;
};

// How the job task ended: a success line, a failure text, or nothing when
// the actor already settled the job after a successful record.
using TaskOutcome = std::optional<std::expected<std::string, std::string>>;

// Wraps the text so that it becomes the failure state of the outcome, not the empty state, which
// would suppress the end report.
TaskOutcome failed(std::string text) { return TaskOutcome(std::unexpected(std::move(text))); }

// Hands every line of the job's log channel to the actor in batches.
Async<void> log_forwarder(ae::Receiver<std::string> lines, CommandSender sender, JobId job_id) {
  for (;;) {
    // The first line is awaited and the rest are taken only if they are already there. With five
    // lines waiting, one recv and four try_recv calls make a batch of five, which is sent at once
    // without waiting for a fuller one.
    auto next = lines.recv();
    std::optional<std::string> first = co_await std::move(next);
    if (!first) co_return;
    std::vector<std::string> batch;
    batch.push_back(std::move(*first));
    while (batch.size() < kOutputBatchLines) {
      auto more = lines.try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    // The next batch waits until this one is in the log, so a follower that
    // is behind holds the executor back through the log channel.
    auto appended = ae::oneshot_channel<std::monostate>();
    JobCommand command = JobOutput{job_id, std::move(batch), std::move(appended.first)};
    auto sent = co_await sender.send(std::move(command));
    if (!sent) co_return;  // the actor is gone; later sends of the executor fail
    auto answer = co_await appended.second.recv();
    // The reply was dropped without an answer, so nobody will take further lines. Returning
    // destroys the receiving half, and the executor sees its next log send fail.
    if (!answer) co_return;
  }
}

// Asks the actor to record a success and awaits its answer; `lost` when the
// command cannot be delivered or is not answered. `make` builds the command
// around its reply.
template <class Make>
Async<std::expected<void, std::string>> record(const CommandSender& sender, Make make, std::string_view lost) {
  // The error in the result is either the caller's `lost` text, when no answer came, or the
  // actor's own reason for refusing. The converge compares against its `lost` text to tell the two
  // apart.
  auto ends = ae::oneshot_channel<std::expected<void, std::string>>();
  auto reply_rx = std::move(ends.second);
  JobCommand command = make(std::move(ends.first));
  auto sent = co_await sender.send(std::move(command));
  if (!sent) co_return std::unexpected(std::string(lost));
  auto answer = co_await reply_rx.recv();
  if (!answer) co_return std::unexpected(std::string(lost));
  co_return std::move(*answer);
}

// Turns a missing planner into an ordinary failure, so a manifest ensure that ran but has no
// recovery contract ends as failed and is not recorded.
Outcome<executors::ManifestRecoveryContract> recovery_contract(const JobTaskContext& ctx,
                                                                const executors::ManifestEnsureJobRequest& request,
                                                                const executors::SetupEnsureExecution& execution) {
  if (!ctx.executors.manifest_planner) return std::unexpected(std::string(kNoRecoveryContract));
  return ctx.executors.manifest_planner->recovery_contract(request, execution, ctx.job_id);
}

// A job kind whose executor is missing from the executor set.
TaskOutcome no_executor(JobKind kind) { return failed(fmt::format("{} executor unavailable", kind_name(kind))); }

// For kinds whose executor returns just a summary line. The result is never empty, so these jobs
// are always settled through a JobEnded report.
TaskOutcome from_line(Outcome<std::string> line) {
  if (!line) return failed(std::move(line.error()));
  return TaskOutcome(std::move(*line));
}

// The engine's own text of a run over its output bound.
constexpr std::string_view kOutputExceeded = "Docker CLI output exceeded ";

// Kind 5: the stacks of the manifest, ensured one after the other within one
// deadline, each with its share of the output budget.
Async<TaskOutcome> execute_manifest_converge(JobTaskContext& ctx, const executors::ManifestConvergeJobRequest& request,
                                             const executors::LogSender& log) {
  // Fixed once at the start: planning and every stack draw on the same deadline, so a slow stack
  // leaves less time for those after it.
  const ae::Deadline deadline = ae::Deadline::after(request.deadline);
  if (ctx.token.is_cancelled()) co_return failed("manifest converge cancelled before topology planning");
  if (!ctx.executors.manifest_ensure) co_return no_executor(JobKind::ManifestConverge);
  auto planner = ctx.executors.manifest_planner;
  if (!planner) co_return failed("manifest converge planning unavailable");

  // The blocking closure gets its own copies and a share of the planner, because on a cancel or
  // timeout this coroutine returns while the planning call may still be running.
  auto workspace = request.workspace;
  auto manifest = request.manifest;
  auto planning =
      ae::launch_blocking([planner, workspace, manifest] { return planner->converge_stack_names(workspace, manifest); });
  auto planned_op = ae::timeout_at(deadline, planning.join());
  auto guarded_op = ae::cancellable(ctx.token, std::move(planned_op));
  // The result is nested in the order of the wrappers: the outer layer is missing on a cancel, the
  // next on a timeout, the third when the planning call itself broke off, and the innermost holds
  // the planner's answer or error. The checks below peel the layers in that order, and each has
  // its own text.
  auto planned = co_await std::move(guarded_op);
  if (!planned) co_return failed("manifest converge cancelled before topology planning");
  if (!*planned) co_return failed("manifest converge planning exceeded its deadline");
  if (!**planned) co_return failed(std::string("manifest converge planning failed"));
  Outcome<std::vector<std::string>> names = std::move(***planned);
  if (!names) co_return failed(std::move(names.error()));
  // An empty manifest is a failure and not a success over zero stacks. It also keeps n from being
  // zero in the division below.
  if (names->empty()) co_return failed("manifest declares no stacks");

  const std::uint64_t n = names->size();
  // Checked before any stack is touched, so a budget that is too small fails with nothing ensured.
  // It also means that each share is at least two bytes.
  if (request.output_limit < 2 * n) co_return failed("manifest converge output budget cannot fund every stack");
  // The remainder is spread one byte each over the first stacks, so the shares add up to exactly
  // the limit: 1000 bytes over 3 stacks gives 334, 333 and 333.
  const std::uint64_t share = request.output_limit / n, extra = request.output_limit % n;

  for (std::uint64_t i = 0; i < n; ++i) {
    const std::string& stack = (*names)[i];
    // Looked at again before each stack so that no new one starts after a cancel or past the
    // deadline. Stacks already recorded stay recorded.
    if (ctx.token.is_cancelled() || deadline.is_elapsed()) co_return failed("manifest converge ended before the next stack");
    auto announce = log.send(fmt::format("[manifest-converge] ensuring stack {} ({}/{})", stack, i + 1, n));
    auto announced = co_await std::move(announce);
    if (!announced) co_return failed("manifest converge log consumer closed");

    // Each stack runs as an ordinary manifest ensure with the time that is left now and its own
    // output share. The request stays in a local because the recovery contract and the error text
    // below still need it.
    executors::ManifestEnsureJobRequest stack_request{request.workspace, request.manifest, stack,
                                                      std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                          deadline.remaining()),
                                                      share + (i < extra ? 1 : 0)};
    auto ensure_op = ctx.executors.manifest_ensure->execute(stack_request, ctx.token, log, ctx.registry);
    auto ensured = co_await std::move(ensure_op);
    // The first failing stack ends the whole converge, and the stacks after it are not attempted.
    if (!ensured) {
      std::string text = fmt::format("manifest converge stopped at stack {}: {}", stack, ensured.error());
      // The stack's limit is its share: say whose limit was shared and how.
      if (ensured.error().find(kOutputExceeded) != std::string::npos)
        text += fmt::format("; the converge's output limit of {} bytes is shared by its {} stacks, {} bytes for stack {}",
                            request.output_limit, n, stack_request.output_limit, stack);
      co_return failed(std::move(text));
    }
    auto contract = recovery_contract(ctx, stack_request, *ensured);
    if (!contract) co_return failed(fmt::format("manifest converge stopped at stack {}: {}", stack, contract.error()));

    // Copied out first, because the execution is moved into the record command and the log line
    // after it still needs the summary.
    const std::string summary = ensured->summary;
    // The stack is recorded as soon as it is ensured, before the next one starts, so a later
    // failure does not lose it. This command does not settle the job; the end report after the
    // last stack does.
    auto make = [&](RecordReply reply) {
      return JobCommand(RecordConvergedStack{ctx.job_id, std::move(reply), std::move(*ensured), std::move(*contract)});
    };
    auto record_op = record(ctx.sender, std::move(make), "manifest converge registry actor stopped");
    auto recorded = co_await std::move(record_op);
    if (!recorded) {
      // A lost actor is reported as it is, since the fault has nothing to do with this stack. Any
      // other refusal gets the name of the stack in front.
      if (recorded.error() == "manifest converge registry actor stopped") co_return failed(std::move(recorded.error()));
      co_return failed(fmt::format("manifest converge stopped at stack {}: {}", stack, recorded.error()));
    }
    auto done = log.send(fmt::format("[manifest-converge] {}", summary));
    auto logged = co_await std::move(done);
    if (!logged) co_return failed("manifest converge log consumer closed");
  }
  co_return TaskOutcome(fmt::format("converged {} manifest stack(s)", n));
}

// One runner per job kind; each runs the kind with the log channel's sending
// half.
Async<TaskOutcome> run_job(JobTaskContext& ctx, const PrepareJob& job, const executors::LogSender& log) {
  // The executor set may be partly filled, so each runner checks its own executor before using it
  // and turns a gap into a failed job.
  auto& ex = ctx.executors;
  if (!ex.setup_prepare) co_return no_executor(JobKind::SetupPrepare);
  auto op = ex.setup_prepare->execute(job.request, ctx.token, log);
  co_return from_line(co_await std::move(op));
}

Async<TaskOutcome> run_job(JobTaskContext& ctx, const DeclaredTaskJob& job, const executors::LogSender& log) {
  auto& ex = ctx.executors;
  if (!ex.setup_task) co_return no_executor(JobKind::SetupTask);
  auto op = ex.setup_task->execute(job.request, ctx.token, log);
  co_return from_line(co_await std::move(op));
}

Async<TaskOutcome> run_job(JobTaskContext& ctx, const AppTaskJob& job, const executors::LogSender& log) {
  auto& ex = ctx.executors;
  if (!ex.setup_app_task) co_return no_executor(JobKind::SetupAppTask);
  auto op = ex.setup_app_task->execute(job.request, ctx.token, log, ctx.setup_recorder);
  co_return from_line(co_await std::move(op));
}

Async<TaskOutcome> run_job(JobTaskContext& ctx, const EnsureJob& job, const executors::LogSender& log) {
  auto& ex = ctx.executors;
  if (!ex.setup_ensure) co_return no_executor(JobKind::SetupEnsure);
  auto op = ex.setup_ensure->execute(job.request, ctx.token, log);
  auto execution = co_await std::move(op);
  if (!execution) co_return failed(std::move(execution.error()));
  // The actor writes the registry entry and settles the job in one step. The empty outcome
  // returned afterwards keeps job_task from reporting the end a second time; a refusal comes back
  // as text and does end through the report.
  auto make = [&](RecordReply reply) {
    return JobCommand(RecordSetupEnsure{ctx.job_id, std::move(reply), std::move(*execution)});
  };
  auto record_op = record(ctx.sender, std::move(make), "setup ensure registry actor stopped");
  auto recorded = co_await std::move(record_op);
  if (!recorded) co_return failed(std::move(recorded.error()));
  co_return TaskOutcome();
}

Async<TaskOutcome> run_job(JobTaskContext& ctx, const ManifestEnsureJob& job, const executors::LogSender& log) {
  auto& ex = ctx.executors;
  if (!ex.manifest_ensure) co_return no_executor(JobKind::ManifestEnsure);
  const auto& request = job.request;
  // The executor gets a copy because the recovery contract is worked out from the original request
  // after the run.
  executors::ManifestEnsureJobRequest copy = request;
  auto op = ex.manifest_ensure->execute(std::move(copy), ctx.token, log, ctx.registry);
  auto execution = co_await std::move(op);
  if (!execution) co_return failed(std::move(execution.error()));
  // Worked out after the run, since it depends on the execution, and before the record, since both
  // travel in one command. Without a contract nothing is recorded and the job fails.
  auto contract = recovery_contract(ctx, request, *execution);
  if (!contract) co_return failed(std::move(contract.error()));
  auto make = [&](RecordReply reply) {
    return JobCommand(RecordManifestEnsure{ctx.job_id, std::move(reply), std::move(*execution), std::move(*contract)});
  };
  auto record_op = record(ctx.sender, std::move(make), "manifest ensure registry actor stopped");
  auto recorded = co_await std::move(record_op);
  if (!recorded) co_return failed(std::move(recorded.error()));
  co_return TaskOutcome();
}

Async<TaskOutcome> run_job(JobTaskContext& ctx, const ManifestConvergeJob& job, const executors::LogSender& log) {
  auto op = execute_manifest_converge(ctx, job.request, log);
  co_return co_await std::move(op);
}

Async<TaskOutcome> run_job(JobTaskContext& ctx, const ManifestAppTaskJob& job, const executors::LogSender& log) {
  auto& ex = ctx.executors;
  if (!ex.manifest_app_task) co_return no_executor(JobKind::ManifestAppTask);
  auto op = ex.manifest_app_task->execute(job.request, ctx.token, log, ctx.manifest_recorder);
  co_return from_line(co_await std::move(op));
}

// Runs the job's kind; a kind without a runner does not compile.
Async<TaskOutcome> run_kind(JobTaskContext& ctx, const executors::LogSender& log) {
  // Overload resolution picks the runner by the type held in the variant. The runners keep
  // references into ctx, which lives in job_task's frame until they are done.
  auto op = std::visit([&](const auto& job) { return run_job(ctx, job, log); }, ctx.request);
  co_return co_await std::move(op);
}

Async<void> job_task(JobTaskContext ctx) {
  auto channel = ae::channel<std::string>(kJobLogChannelCapacity);
  executors::LogSender log = std::move(channel.first);
  // Started before the executor, because the log channel holds only a few lines and an executor
  // without a reader would soon block on its own output.
  auto forwarder = ae::spawn(log_forwarder(std::move(channel.second), ctx.sender, ctx.job_id));

  auto run_op = run_kind(ctx, log);
  TaskOutcome outcome = co_await std::move(run_op);

  // Every output line reaches the actor before the end report.
  { executors::LogSender dropped = std::move(log); }
  // With the sender dropped the forwarder drains what is left and then sees the channel close.
  // Joining it here puts the last output into the log ahead of the final line that the end report
  // adds; with the sender still held, the join would not return.
  auto drained = forwarder.join();
  (void)co_await std::move(drained);

  // Empty means that the actor settled the job while recording it, so a report would try to end a
  // job that has already ended.
  if (outcome) {
    JobCommand ended = JobEnded{ctx.job_id, job_kind(ctx.request), std::move(*outcome)};
    auto sent = co_await ctx.sender.send(std::move(ended));
    (void)sent;  // the actor is gone: the report is dropped
  }
}

// ---- the actor ---------------------------------------------------------------------

struct LiveTask {
  // Kept beside the job's kind, because the request has moved into the task and the reaper still
  // needs the kind to end a job that never reported.
  ae::Task<void> task;
  JobKind kind = JobKind::SetupPrepare;
};

// Output of a job that its log has not taken yet, and the forwarders'
// answers that wait for it.
struct HeldOutput {
  // Oldest line first; append_held takes from the front, so output keeps its order however often
  // it has to wait.
  std::deque<std::string> lines;
  std::vector<OneshotSender<std::monostate>> appended;
};

// All state below belongs to the single task that runs the loop. Handlers are awaited one at a
// time, so no other command is handled while one of them waits on the registry or on a blocking
// call, and no locks are needed here. The price is that a slow handler delays every other command.
struct Actor {
  jobs::Jobs jobs;
  CommandReceiver commands;
  SetupExecutors executors;
  // Not used by the actor to send to itself, but copied into each job task so that the task can
  // report back.
  CommandSender sender;
  registry_api::RegistryActor registry;
  std::shared_ptr<JobRegistry> records;

  // Admitted requests waiting for a slot. An entry leaves when its job is launched, is cancelled
  // while queued, or is taken at a stop.
  std::map<JobId, SetupJobRequest> pending_requests;
  // Setup ensures whose submission event was written and which have not ended yet. Membership
  // decides whether a terminal event is due, so an id is removed once its job is settled.
  std::set<JobId> audited_ensures;
  // Holds an entry from launch until the job's end is processed. Presence therefore means that a
  // task may still be working, which cancel_job, the reaper and the stop all rely on.
  std::map<JobId, ae::CancellationSource> cancel_sources;
  // One task per launched job, until reaped.
  std::map<JobId, LiveTask> tasks;
  std::map<JobId, HeldOutput> held_output;
  // Being set is also the stopping flag: it ends launches, stall checks and lease expiry, and it
  // holds the reply to send when the last job is gone.
  std::optional<OneshotSender<std::monostate>> stop_reply;
  Instant next_tick{};

  bool stopping() const { return stop_reply.has_value(); }

  // The result of the write is ignored on purpose: the job has ended either way, and a failed
  // event must not keep its slot or key occupied.
  Async<void> append_terminal(JobId id, SetupEnsureEvent::Outcome outcome) {
    std::vector<SetupEnsureEvent> events{SetupEnsureEvent::terminal(id, outcome)};
    auto op = records->append_setup_ensure_events(std::move(events));
    auto written = co_await std::move(op);
    (void)written;  // the job's state is settled regardless
  }

  Async<void> finish_runner_run(JobId id) {
    // Runs on a blocking thread so as not to hold up the engine's own threads. The closure shares
    // ownership of the runners, and the join makes sure the run is finished before the job is
    // settled.
    if (!executors.runners) co_return;
    auto runners = executors.runners;
    auto finishing = ae::launch_blocking([runners, id] { (void)runners->finish(id); });
    (void)co_await finishing.join();
  }

  // ---- cancellation

  Async<std::expected<void, Error>> cancel_job(JobId id) {
    auto live = cancel_sources.find(id);
    const jobs::Job* job = jobs.find(id);
    // A job whose task still runs keeps its slot and its key until the task
    // has really ended: a repeated cancel only signals the task again.
    if (job && job->state == JobState::Cancelling && live != cancel_sources.end()) {
      live->second.cancel();
      co_return std::expected<void, Error>{};
    }
    // The table decides whether the job can be cancelled at all; a refusal, for instance for an id
    // it does not accept, goes back to the caller as a protocol error.
    if (!jobs.cancel(id)) co_return std::unexpected(Error::protocol("job cancel"));
    // A launched job is only signalled here. Its task still has to wind down, and the job is
    // settled when its end is handled in on_job_ended.
    if (live != cancel_sources.end()) {
      live->second.cancel();
      co_return std::expected<void, Error>{};
    }
    // Looked up again, because the pointer from before the cancel may no longer describe the job.
    job = jobs.find(id);
    if (!job || jobs::is_active(job->state)) co_return std::expected<void, Error>{};
    // It was queued and is now Cancelled.
    pending_requests.erase(id);
    // The erase doubles as the test: only an ensure with a submission on record gets a cancelled
    // event, and removing the id here means that no second one is written.
    if (audited_ensures.erase(id) > 0) {
      auto op = append_terminal(id, SetupEnsureEvent::Outcome::Cancelled);
      co_await std::move(op);
    }
    co_return std::expected<void, Error>{};
  }

  // ---- periodic work

  Async<void> housekeeping() {
    // Reap: a task that ended with an exception or was aborted before it
    // reported leaves its job behind; end that job here so that its slot,
    // its key and a stop do not wait for it forever.
    std::vector<JobId> ended;
    // The ids are collected first, since the loop below erases from the map that is being walked
    // here.
    for (auto& entry : tasks)
      if (entry.second.task.is_finished()) ended.push_back(entry.first);
    for (JobId id : ended) {
      // Moved out and erased before the join, so that the map holds no entry for this task when
      // the end handler runs.
      LiveTask live = std::move(tasks.at(id));
      tasks.erase(id);
      auto joined_op = live.task.join();
      auto joined = co_await std::move(joined_op);
      // A task that ended normally has already sent its report, which may still be waiting in the
      // channel, so it needs nothing here. A missing cancel source means that the job was ended
      // already, and a second end must not be made up for it.
      if (!joined && cancel_sources.contains(id)) {
        JobEnded abnormal{id, live.kind, std::unexpected(std::string(kTaskEndedAbnormally))};
        auto op = on_job_ended(std::move(abnormal));
        co_await std::move(op);
      }
    }

    // A stop cancels every launched job by itself, so looking for stalls would add nothing.
    // Without runners there is no stall limit to read.
    if (stopping() || !executors.runners) co_return;
    const auto stall = executors.runners->capacity().stall_seconds;
    if (!stall) co_return;
    const Instant at = now();
    std::vector<JobId> stalled;
    // Only running jobs in the runner class can stall; jobs that are already being cancelled are
    // passed over, so they are not torn down once more on every tick.
    for (const jobs::Job& job : jobs.snapshot(0)) {
      if (job.state != JobState::Running || job.job_class != jobs::JobClass::Runner) continue;
      std::optional<Instant> latest = job.last_activity;
      // The later of output and proxy traffic counts, so a silent task that still talks to Docker
      // is not stalled. With a limit of 300 s, output at 1000 and traffic at 1100, the job is left
      // alone at 1400 and torn down just after.
      if (auto proxy = executors.runners->activity(job.id); proxy && (!latest || *proxy > *latest)) latest = proxy;
      if (!latest) continue;
      // The first comparison keeps activity newer than the clock reading from being treated as a
      // long silence. Ids are only gathered here, because cancelling changes the table.
      if (at > *latest && at - *latest > *stall) stalled.push_back(job.id);
    }
    for (JobId id : stalled) {
      const std::string message = fmt::format(
          "[vorn] stalled: no output and no Docker activity for {}s; tearing down this job (stall_seconds)",
          stall->count());
      // The daemon's own error stream gets the same text without the leading tag, since this line
      // already starts with its own.
      fmt::print(stderr, "vorn: job {} {}\n", id, std::string_view(message).substr(std::string_view("[vorn] ").size()));
      std::fflush(stderr);
      (void)jobs.log(id, message);
      auto op = cancel_job(id);
      (void)co_await std::move(op);
    }
  }

  Async<void> lease_expiry() {
    // Runs on every pass of the loop and not just on ticks, but an idle loop wakes at least once
    // per tick, so a lapse is noticed within about one tick period when nothing else holds the
    // actor up.
    for (JobId id : jobs.expired_leases(now())) {
      (void)jobs.log(id, std::string(kLeaseLapsedLine));
      auto op = cancel_job(id);
      (void)co_await std::move(op);
    }
  }

  // ---- admission

  Async<void> admit(IdReply reply, std::optional<SetupJobRequest> request, std::string workspace, std::string key,
                    std::string digest, jobs::JobClass job_class, std::string_view admission,
                    std::optional<jobs::Duration> lease = std::nullopt) {
    // Read while the request is still whole; it is moved into pending_requests further down.
    std::optional<std::string> lineage = request ? job_lineage(*request) : std::nullopt;
    auto submitted =
        jobs.submit_class(std::move(workspace), std::move(key), std::move(digest), job_class, std::move(lineage));
    if (!submitted) {
      (void)std::move(reply).send(std::unexpected(Error::protocol(admission)));
      co_return;
    }
    const JobId id = submitted->id;
    // The table matched the submission to a job it already has, so the caller gets that job's id.
    // No second event is written, and neither the lease nor the request of this call is used.
    if (submitted->kind == jobs::Submission::Kind::Existing) {
      (void)std::move(reply).send(id);
      co_return;
    }
    if (request && std::holds_alternative<EnsureJob>(*request)) {
      std::vector<SetupEnsureEvent> events{SetupEnsureEvent::submitted(id, std::get<EnsureJob>(*request).request)};
      // The submission is on record before the reply, and the job is
      // launched only after it (by the loop, once this command is handled):
      // nothing of a job whose submission was refused, or not yet recorded
      // when the daemon died, has run.
      auto op = records->append_setup_ensure_events(std::move(events));
      auto audited = co_await std::move(op);
      // The job is already in the table at this point, so it has to be settled as failed; just
      // returning would leave it there with no request to launch and nothing to end it.
      if (!audited) {
        (void)jobs.settle_with_error(id, false, std::string(kAuditUnavailable));
        (void)std::move(reply).send(std::unexpected(std::move(audited.error())));
        co_return;
      }
      audited_ensures.insert(id);
    }
    // Set before the job can be launched, because launch_started derives the request's followed
    // flag from whether a lease exists.
    if (lease) jobs.lease(id, *lease, now());
    if (request) pending_requests.insert_or_assign(id, std::move(*request));
    (void)std::move(reply).send(id);
  }

  template <class Job, class Request>
  Async<void> admit_request(IdReply reply, Request request, std::string digest, std::string_view admission,
                            std::optional<jobs::Duration> lease = std::nullopt) {
    // Taken before the request moves into the variant on the next line; the key and the class are
    // read from the variant after that.
    std::string workspace = job_support::workspace_text(request.workspace);
    SetupJobRequest job{Job{std::move(request)}};
    std::string key = job_key(job);
    const jobs::JobClass job_class = job_api::job_class(job);
    auto op = admit(std::move(reply), std::move(job), std::move(workspace), std::move(key), std::move(digest),
                    job_class, admission, lease);
    co_await std::move(op);
  }

  // ---- records from job tasks

  Async<void> on_record(JobId id, RecordReply reply, executors::SetupEnsureExecution execution,
                        std::optional<executors::ManifestRecoveryContract> contract, std::string_view cancelled,
                        std::string_view failed_prefix, bool settles) {
    // Since one handler runs at a time, no cancel command can slip in between this check and the
    // settling below, even though the registry write is awaited.
    const jobs::Job* job = jobs.find(id);
    if (!job || job->state != JobState::Running) {
      (void)std::move(reply).send(std::unexpected(std::string(cancelled)));
      co_return;
    }
    const std::string summary = execution.summary;
    Reply written;
    // The presence of a contract selects the manifest form of the record; a setup ensure comes
    // without one.
    if (contract) {
      auto op = records->record_manifest_ensure(id, std::move(execution), std::move(*contract));
      written = co_await std::move(op);
    } else {
      auto op = records->record_setup_ensure(id, std::move(execution));
      written = co_await std::move(op);
    }
    // The job is left running on purpose: the text goes back to its task, which reports it as the
    // job's failure through JobEnded.
    if (!written) {
      (void)std::move(reply).send(std::unexpected(fmt::format("{}{}", failed_prefix, written.error().display())));
      co_return;
    }
    // Removing the cancel source marks the job as ended for the reaper and for a stop. The summary
    // is logged before the state changes, so it is there when a reader sees the job succeeded. A
    // converged stack skips all this, as more stacks may follow.
    if (settles) {
      cancel_sources.erase(id);
      audited_ensures.erase(id);
      (void)jobs.log(id, bounded_log_line(summary));
      (void)jobs.settle_with_error(id, true, std::string());
    }
    (void)std::move(reply).send(std::expected<void, std::string>{});
  }

  // Ends a launched job from its own report or from the reaper. The runner run is finished first,
  // then a due audit event is written, and only then is the job settled in the table, so that its
  // slot is not given on while the run is still being cleaned up.
  Async<void> on_job_ended(JobEnded ended) {
    const JobId id = ended.job_id;
    cancel_sources.erase(id);
    auto finish_op = finish_runner_run(id);
    co_await std::move(finish_op);

    // Ensures that were settled by on_record are no longer in the set, so this covers only those
    // that failed or were cancelled.
    if (ended.kind == JobKind::SetupEnsure && audited_ensures.contains(id)) {
      const jobs::Job* job = jobs.find(id);
      std::optional<SetupEnsureEvent::Outcome> outcome;
      // Cancelling is tested first, because a cancelled executor usually comes back with an error
      // too: an ensure in that state that returns a failure is audited as cancelled, not failed.
      if (job && job->state == JobState::Cancelling) outcome = SetupEnsureEvent::Outcome::Cancelled;
      else if (!ended.outcome) outcome = SetupEnsureEvent::Outcome::Failed;
      if (outcome) {
        auto op = append_terminal(id, *outcome);
        co_await std::move(op);
      }
    }

    if (!ended.outcome) {
      // Cut once for the stored error and once more with the kind's name in front, as the added
      // words can push the line over the limit again.
      std::string cut = bounded_log_line(ended.outcome.error());
      (void)jobs.log(id, bounded_log_line(fmt::format("{} failed: {}", kind_name(ended.kind), cut)));
      (void)jobs.settle_with_error(id, false, std::move(cut));
    } else {
      (void)jobs.log(id, bounded_log_line(*ended.outcome));
      (void)jobs.settle_with_error(id, true, std::string());
    }
    // Looked up again after the settling. The id is dropped only when the job is gone or terminal,
    // so an audited ensure that is still active keeps its place in the set.
    const jobs::Job* job = jobs.find(id);
    if (!job || jobs::is_terminal(job->state)) audited_ensures.erase(id);
    // What the job allocated is free now; it goes back to the system instead
    // of staying resident until the next job, and libcurl with the libraries
    // it brought in goes too, once nothing has used it for a while.
    hosket_api::curl_library::release_after_work();
  }

  // Begins the shutdown but does not wait for it: the table is closed, unlaunched jobs are
  // cancelled and running ones are signalled. The loop then goes on handling records, output and
  // end reports, and answers the stop when no cancel source is left.
  Async<void> on_stop(OneshotSender<std::monostate> reply) {
    jobs.close();
    // Jobs the table started but that were never launched have no task that
    // could end them.
    for (JobId id : jobs.take_started()) {
      pending_requests.erase(id);
      // A job with a cancel source was launched and is signalled with the others further down.
      if (cancel_sources.contains(id)) continue;
      // Only a job that already ended (or was dropped from the table) is
      // refused, and it needs nothing more.
      if (auto cancelled = jobs.cancel_now(id);
          !cancelled && cancelled.error() != jobs::JobsError::Finished && cancelled.error() != jobs::JobsError::NoSuchJob) {
        fmt::print(stderr, "vorn: job {} could not be cancelled at shutdown\n", id);
        std::fflush(stderr);
      }
    }
    std::vector<SetupEnsureEvent> events;
    std::vector<JobId> ended;
    // Covers ensures that are Cancelled in the table without a task to report them. Ids are
    // gathered apart and erased after the write, since the set cannot be changed while it is
    // walked.
    for (JobId id : audited_ensures) {
      const jobs::Job* job = jobs.find(id);
      if (job && job->state == JobState::Cancelled) {
        events.push_back(SetupEnsureEvent::terminal(id, SetupEnsureEvent::Outcome::Cancelled));
        ended.push_back(id);
      }
    }
    if (!events.empty()) {
      auto op = records->append_setup_ensure_events(std::move(events));
      auto written = co_await std::move(op);
      (void)written;
    }
    for (JobId id : ended) audited_ensures.erase(id);
    for (auto& entry : cancel_sources) {
      const jobs::Job* job = jobs.find(entry.first);
      // Only a running job is moved to Cancelling; one that is already there would gain nothing
      // from it. The token is signalled in both cases.
      if (job && job->state == JobState::Running) (void)jobs.cancel(entry.first);
      entry.second.cancel();
    }
    // A replaced stop reply is dropped unanswered, which releases its caller.
    stop_reply.reset();
    stop_reply.emplace(std::move(reply));
  }

  // ---- dispatch

  // One handler per command; a command without one does not compile.
  Async<void> handle(JobCommand command) {
    // The command lives in this coroutine's frame until the handler is done, so handlers may take
    // it by reference and move parts out of it.
    auto op = std::visit([this](auto& c) { return on(c); }, command);
    co_await std::move(op);
  }

  Async<void> on(Submit& c) {
    // No request and therefore no lineage; the key and digest are the caller's own and are not
    // derived here.
    return admit(std::move(c.reply), std::nullopt, std::move(c.workspace), std::move(c.key),
                 std::move(c.digest), jobs::JobClass::Control, "job admission");
  }
  Async<void> on(GetStatus& c) {
    // A status request counts as polling, so it is noted before the lookup; a client that only
    // asks for the state is not taken for one that has gone away.
    jobs.touch(c.job_id, now());
    auto job = jobs.job(c.job_id);
    if (!job) (void)std::move(c.reply).send(std::unexpected(Error::protocol("unknown job")));
    else (void)std::move(c.reply).send(std::move(*job));
    co_return;
  }
  Async<void> on(Cancel& c) {
    auto op = cancel_job(c.job_id);
    auto result = co_await std::move(op);
    (void)std::move(c.reply).send(std::move(result));
  }
  Async<void> on(GetLogs& c) {
    jobs.touch(c.job_id, now());
    // The cursor tells how far the follower has read, which can make room in the log. Held lines
    // are let in before the page is cut, so the same answer can already contain them.
    jobs.note_read(c.job_id, c.after);
    append_held(c.job_id);
    auto page = jobs.log_page(c.job_id, c.after, c.limit);
    if (!page) (void)std::move(c.reply).send(std::unexpected(Error::protocol("unknown job")));
    else (void)std::move(c.reply).send(std::move(*page));
    co_return;
  }
  // The digest is taken before the request moves into the admission.
  template <class Job, class Command>
  Async<void> submit(Command& c, std::string digest, std::string_view admission,
                     std::optional<jobs::Duration> lease = std::nullopt) {
    return admit_request<Job>(std::move(c.reply), std::move(c.request), std::move(digest), admission, lease);
  }
  // The submit handlers differ only in job type, digest function and refusal text. The prepare and
  // ensure digests have different tags, so the same request gives a different digest for each.
  Async<void> on(SubmitSetupPrepare& c) {
    return submit<PrepareJob>(c, job_support::setup_prepare_digest(c.request), "setup job admission");
  }
  Async<void> on(SubmitSetupTask& c) {
    return submit<DeclaredTaskJob>(c, job_support::setup_task_digest(c.request), "setup task job admission");
  }
  Async<void> on(SubmitSetupAppTask& c) {
    return submit<AppTaskJob>(c, job_support::setup_app_task_digest(c.request), "setup app task job admission");
  }
  Async<void> on(SubmitSetupEnsure& c) {
    return submit<EnsureJob>(c, job_support::setup_ensure_digest(c.request), "setup ensure job admission");
  }
  Async<void> on(SubmitManifestEnsure& c) {
    return submit<ManifestEnsureJob>(c, job_support::manifest_ensure_digest(c.request),
                                     "manifest ensure job admission");
  }
  Async<void> on(SubmitManifestConverge& c) {
    return submit<ManifestConvergeJob>(c, job_support::manifest_converge_digest(c.request),
                                       "manifest converge job admission");
  }
  Async<void> on(SubmitManifestAppTask& c) {
    // The one submission that passes a lease on; without one the job is not tied to a client that
    // polls.
    return submit<ManifestAppTaskJob>(c, job_support::manifest_app_task_digest(c.request),
                                      "manifest app task job admission", c.follow_lease);
  }
  Async<void> on(RecordSetupEnsure& c) {
    return on_record(c.job_id, std::move(c.reply), std::move(c.execution), std::nullopt,
                     "setup ensure cancelled", "setup ensure registry recording failed: ", true);
  }
  Async<void> on(RecordManifestEnsure& c) {
    return on_record(c.job_id, std::move(c.reply), std::move(c.execution), std::move(c.contract),
                     "manifest ensure cancelled", "manifest ensure registry recording failed: ", true);
  }
  Async<void> on(RecordConvergedStack& c) {
    return on_record(c.job_id, std::move(c.reply), std::move(c.execution), std::move(c.contract),
                     "manifest converge cancelled", "manifest converge registry recording failed: ", false);
  }
  Async<void> on(JobOutput& c) {
    // Creates the entry on the first batch. The lines and the reply are stored before append_held
    // runs, so when the log has room for all of them the forwarder is answered within this same
    // command.
    HeldOutput& held = held_output[c.job_id];
    for (auto& line : c.lines) held.lines.push_back(std::move(line));
    if (c.appended) held.appended.push_back(std::move(*c.appended));
    append_held(c.job_id);
    co_return;
  }

  // Appends what the job's log can take of its held lines: all of them
  // unless a live follower is behind, then as many as fit before a line it
  // has not read would be dropped. Answers the forwarder once none is left.
  void append_held(JobId id) {
    auto it = held_output.find(id);
    if (it == held_output.end()) return;
    HeldOutput& held = it->second;
    // No value means there is no limit at the moment and everything goes in. With room for 10 and
    // 25 lines held, 10 are appended and 15 stay, and the forwarder stays unanswered until a later
    // call takes the rest.
    const std::optional<std::size_t> room = jobs.unread_room(id, now());
    std::size_t take = room ? std::min(*room, held.lines.size()) : held.lines.size();
    for (; take > 0; --take) {
      (void)jobs.log(id, bounded_log_line(held.lines.front()));
      held.lines.pop_front();
    }
    // Answering early would let the forwarder send its next batch while lines are still held, and
    // the held queue could then grow without bound.
    if (!held.lines.empty()) return;
    for (auto& reply : held.appended) (void)std::move(reply).send(std::monostate{});
    held_output.erase(it);
  }

  void append_all_held() {
    // append_held erases entries that it empties, so the ids are copied before any of them is
    // handled.
    std::vector<JobId> ids;
    for (const auto& entry : held_output) ids.push_back(entry.first);
    for (JobId id : ids) append_held(id);
  }
  Async<void> on(JobEnded& c) {
    return on_job_ended(std::move(c));
  }
  Async<void> on(List& c) {
    (void)std::move(c.reply).send(jobs_view(jobs, executors.runners.get()).dump());
    co_return;
  }
  Async<void> on(Stop& c) {
    return on_stop(std::move(c.reply));
  }

  // ---- launch

  Async<void> launch_started() {
    // Starts every job that the table has given a slot since the last pass. Each id is taken from
    // the table once, so a job whose request is missing is not tried again.
    for (JobId id : jobs.take_started()) {
      auto pending = pending_requests.find(id);
      if (pending == pending_requests.end()) continue;  // a bare Submit: nothing runs
      // Moved out before the entry is erased; from here on the request belongs to this launch and
      // then to the job task.
      SetupJobRequest request = std::move(pending->second);
      pending_requests.erase(pending);
      if (auto* task = std::get_if<ManifestAppTaskJob>(&request)) task->request.followed = jobs.lease_of(id).has_value();

      ae::CancellationSource source;
      // In place before the task is spawned, so that a record or an end report from even the
      // shortest job finds its entry.
      cancel_sources.insert_or_assign(id, source);

      // Stays null for other kinds, without runners, or when beginning the run broke off. The job
      // is launched all the same, and the manifest recorder is given the null context.
      std::shared_ptr<const executors::RunContext> run;
      if (std::holds_alternative<ManifestAppTaskJob>(request) && executors.runners) {
        const auto& r = std::get<ManifestAppTaskJob>(request).request;
        std::optional<std::uint64_t> slot;
        if (const jobs::Job* job = jobs.find(id); job && job->slot) slot = *job->slot;
        auto runners = executors.runners;
        // The closure owns copies of everything it uses, because it runs on another thread. The
        // request itself has to stay whole for the job task.
        auto begin = ae::launch_blocking(
            [runners, id, workspace = job_support::workspace_text(r.workspace), stack = r.stack, task = r.task,
             slot]() mutable { return runners->begin(id, std::move(workspace), std::move(stack), std::move(task), slot); });
        auto begun = co_await begin.join();
        if (begun) {
          run = std::make_shared<const executors::RunContext>(
              executors::RunContext{std::move(begun->record), runners, std::move(begun->activity)});
        }
      }

      JobTaskContext ctx{sender,
                         id,
                         std::move(request),
                         executors,
                         source.token(),
                         registry,
                         std::make_shared<job_support::ActorSetupAppTaskSessionRecorder>(records, id),
                         std::make_shared<job_support::ActorManifestAppTaskSessionRecorder>(run, registry, records, id)};
      // Read before the context moves into the coroutine, since the table entry needs it
      // afterwards.
      const JobKind kind = job_kind(ctx.request);
      tasks.insert_or_assign(id, LiveTask{ae::spawn(job_task(std::move(ctx))), kind});
    }
  }

  // ---- the loop

  Async<void> run() {
    // The first tick is due at once, so the first pass does not wait even if the channel is empty.
    next_tick = now();
    for (;;) {
      std::optional<JobCommand> command;
      bool closed = false;
      auto ready = commands.try_recv();
      if (ready) {
        command.emplace(std::move(*ready));
      } else if (ready.error() == ae::TryRecvError::Disconnected) {
        closed = true;
      } else if (now() < next_tick) {
        auto recv = commands.recv();
        // Waits for a command only until the next tick. A timeout leaves `command` empty, and the
        // pass goes on with the periodic work alone.
        auto waited_op = ae::timeout_at(ae::Deadline::at(next_tick), std::move(recv));
        auto waited = co_await std::move(waited_op);
        if (waited) {
          if (*waited) command.emplace(std::move(**waited));
          else closed = true;
        }
      }
      // Every sender is gone: end at once; dropping the tasks aborts them.
      if (closed) co_return;

      // Tested on every pass and not just after a timeout, so a steady stream of commands cannot
      // put housekeeping off. The next tick is counted from now, so missed ticks are not made up
      // for after a slow handler.
      if (now() >= next_tick) {
        next_tick = now() + kTickPeriod;
        auto op = housekeeping();
        co_await std::move(op);
      }
      if (!stopping()) {
        auto op = lease_expiry();
        co_await std::move(op);
      }
      if (command) {
        auto op = handle(std::move(*command));
        co_await std::move(op);
      }
      // A follower that stopped, a cancel or an end lets held output in.
      if (!held_output.empty()) append_all_held();
      // While stopping, nothing new is launched. The loop ends only once cancel_sources is empty,
      // that is when each launched job has been ended by its report, by a settling record or by
      // the reaper.
      if (!stopping()) {
        auto op = launch_started();
        co_await std::move(op);
      } else if (cancel_sources.empty()) {
        for (auto& entry : tasks) {
          auto joined = entry.second.task.join();
          (void)co_await std::move(joined);
        }
        tasks.clear();
        (void)std::move(*stop_reply).send(std::monostate{});
        co_return;
      }
    }
  }
};

}  // namespace

Async<void> job_actor_with_records(jobs::Jobs jobs, CommandReceiver commands, SetupExecutors executors,
                                   CommandSender sender, registry_api::RegistryActor registry,
                                   std::shared_ptr<JobRegistry> records) {
  // The default registry is built from the actor handle while that handle is still here; the
  // aggregate below moves it away.
  if (!records) records = actor_job_registry(registry);
  // Plain aggregate initialization, so the values must follow the order of Actor's members; a new
  // member in the middle needs its place here too.
  Actor actor{std::move(jobs),     std::move(commands), std::move(executors), std::move(sender),
              std::move(registry), std::move(records),  {},                   {},
              {},                  {},                  {},                   std::nullopt,
              Instant{}};
  auto op = actor.run();
  co_await std::move(op);
}

Async<void> job_actor(jobs::Jobs jobs, CommandReceiver commands, SetupExecutors executors, CommandSender sender,
                      registry_api::RegistryActor registry) {
  auto op = job_actor_with_records(std::move(jobs), std::move(commands), std::move(executors), std::move(sender),
                                   std::move(registry), nullptr);
  co_await std::move(op);
}

SpawnedJobActor spawn_job_actor_with_records(jobs::Jobs jobs, SetupExecutors executors,
                                             registry_api::RegistryActor registry,
                                             std::shared_ptr<JobRegistry> records) {
  auto channel = job_channel();
  // Taken before the handle is moved into the result. The actor needs a sender of its own to pass
  // to the job tasks it launches.
  CommandSender own = channel.first.sender();
  auto task = ae::spawn(job_actor_with_records(std::move(jobs), std::move(channel.second), std::move(executors),
                                               std::move(own), std::move(registry), std::move(records)));
  return SpawnedJobActor{std::move(channel.first), std::move(task)};
}

// Passing no records makes the actor use the registry-backed ones; the other entry point lets a
// caller supply its own.
SpawnedJobActor spawn_job_actor(jobs::Jobs jobs, SetupExecutors executors, registry_api::RegistryActor registry) {
  return spawn_job_actor_with_records(std::move(jobs), std::move(executors), std::move(registry), nullptr);
}

}  // namespace vorn_service::job_api
