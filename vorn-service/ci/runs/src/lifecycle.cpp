/*
 * Takes one run through an isolated engine, from ownership to removal. `run_on_engine` looks up
 * the registry owner and then runs `phases`, which claims a spare or creates an engine, prepares
 * it, lists the workflow, executes it and records the outcome. Whatever end `phases` returns,
 * `cleanup` follows, using the claim that `phases` left in `Held`. Ledger changes carry a claim
 * token, so a phase goes on only while this execution still holds the engine. One shared `Clock`
 * stamps the commands of a run, so their times never go backwards.
 */
#include "vorn_service/ci/lifecycle.hpp"

#include <cmath>

#include <fmt/format.h>

#include "vorn_service/ci/act_engine_startup.hpp"
#include "vorn_service/ci/run_pump.hpp"

namespace vorn_service::ci::lifecycle {

namespace reg = act_registry;
using Failed = std::unexpected<std::string>;
using End = ExecutionEnd;

// Wall time that never goes back: after returning 100.0, a system clock set back to 98.5 still
// gives 100.0. A NaN last value gives way to the wall time.
double Clock::now() {
  const double t = now_seconds();
  last_ = std::isnan(last_) ? t : std::max(t, last_);
  return last_;
}

// Each call moves the mark, so a lap covers everything since the call before it, including steps
// that reported no time of their own.
std::chrono::steady_clock::duration Laps::lap() {
  const auto now = std::chrono::steady_clock::now();
  const auto d = now - last_;
  last_ = now;
  return d;
}

// One decimal place: 1234 ms becomes "1.2s".
std::string duration_text(std::chrono::steady_clock::duration d) {
  return fmt::format("{:.1f}s", std::chrono::duration<double>(d).count());
}

// A system clock set before the epoch gives 0, not a negative time.
double now_seconds() {
  const double t = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return t > 0 ? t : 0;
}

Async<Result<std::string>> claim_token() {
  auto making = wire::new_uuid();
  auto id = co_await std::move(making);
  if (!id) co_return Failed("claim token: " + id.error().message);
  co_return std::move(*id);
}

Async<Result<std::string>> registry_owner(RegistryActor registry) {
  auto asking = registry.status();
  auto status = co_await std::move(asking);
  if (!status) co_return Failed("registry: " + status.error().display());
  co_return std::move(status->registry_id);
}

namespace {

// One ledger command; the reply, or the actor's error text with `prefix`.
Async<Result<reg::ActRegistryReply>> send(RegistryActor registry, reg::ActRegistryCommand command,
                                          std::string_view prefix) {
  auto sending = reg::act_registry(registry, std::move(command));
  auto reply = co_await std::move(sending);
  if (!reply) co_return Failed(fmt::format("{}: {}", prefix, reply.error().display()));
  co_return std::move(*reply);
}

}  // namespace

// Puts a new engine under a fresh token. Only a `Claimed` reply counts; any other reply is an
// error, even though the actor answered.
Async<Result<Claim>> Claim::commit(RegistryActor registry, std::string registry_id, vr::ActEngineIntent intent,
                                   vr::ActEngineObservation observation, double at) {
  auto making = claim_token();
  auto token = co_await std::move(making);
  if (!token) co_return Failed(std::move(token.error()));
  // Copied out first, because the next statement moves the intent into the command.
  std::string run_id = intent.run_id;
  auto sending = send(registry, reg::ClaimExecution{std::move(intent), observation, *token, at}, "registry");
  auto reply = co_await std::move(sending);
  if (!reply) co_return Failed(std::move(reply.error()));
  if (!std::holds_alternative<reg::Claimed>(*reply)) co_return Failed(std::string(kClaimNotCommitted));
  co_return Claim{std::move(registry_id), std::move(run_id), std::move(observation), std::move(*token)};
}

// Takes the claim by value, so the coroutine owns it across the await. The ledger's answer alone
// is not enough: the record it returns must also be registered and without an outcome.
Async<Result<void>> Claim::verify(RegistryActor registry, Claim claim) {
  auto sending =
      send(registry, reg::VerifyExecutionOwner{claim.run_id, claim.observation, claim.token}, "execution claim");
  auto reply = co_await std::move(sending);
  if (!reply) co_return Failed(std::move(reply.error()));
  // Null when the reply is of another kind, so the test below checks the pointer, then the record,
  // before it reads a field.
  auto* verified = std::get_if<reg::Verified>(&*reply);
  // "No outcome yet" covers the run's own execution outcome too: once it is
  // recorded, no further phase may use the engine.
  if (!verified || !verified->record || verified->record->state != vr::ActEngineState::Registered ||
      verified->record->outcome || verified->record->execution)
    co_return Failed(std::string(kClaimGone));
  co_return Result<void>{};
}

// Exchanges the spare's token for a new one and binds the engine to the run. The returned claim
// keeps the spare's run id and observation: a spare "s1" taken for run "r7" is still addressed as
// "s1" in later ledger commands, clean-up included.
Async<Result<Claim>> Claim::take_spare(RegistryActor registry, std::string registry_id, Spare spare,
                                       vr::ActEngineIntent run_intent, double at) {
  auto making = claim_token();
  auto token = co_await std::move(making);
  if (!token) co_return Failed(std::move(token.error()));
  auto sending = send(registry,
                      reg::ClaimSpare{spare.claim.run_id, spare.claim.observation, spare.claim.token, *token,
                                      run_intent.binding(), at},
                      "registry");
  auto reply = co_await std::move(sending);
  if (!reply) co_return Failed(std::move(reply.error()));
  if (!std::holds_alternative<reg::Claimed>(*reply)) co_return Failed(std::string(kSpareNotHanded));
  co_return Claim{std::move(registry_id), std::move(spare.claim.run_id), std::move(spare.claim.observation),
                  std::move(*token)};
}

// Any reply that is not an error counts as success; its content is dropped.
Async<Result<void>> commit(RegistryActor registry, reg::ActRegistryCommand command) {
  auto sending = send(registry, std::move(command), "registry");
  auto reply = co_await std::move(sending);
  if (!reply) co_return Failed(std::move(reply.error()));
  co_return Result<void>{};
}

// Has three results: an error, an empty optional when the ledger has no record for the id, or a
// copy of the record.
Async<Result<std::optional<vr::ActEngineRecord>>> record(RegistryActor registry, std::string run_id) {
  auto sending = send(registry, reg::ReadEngine{std::move(run_id)}, "registry");
  auto reply = co_await std::move(sending);
  if (!reply) co_return Failed(std::move(reply.error()));
  auto* engine = std::get_if<reg::Engine>(&*reply);
  if (!engine) co_return Failed(std::string(kUnexpectedRecord));
  if (!engine->record) co_return std::optional<vr::ActEngineRecord>();
  co_return std::optional<vr::ActEngineRecord>(*engine->record);
}

// Marks the engine for removal if that is not done yet, then has the backend retire it. A missing
// or terminal record is success with nothing to do, so calling this again after a finished removal
// does no harm.
Async<Result<void>> cleanup(RegistryActor registry, Backend backend, std::string registry_id, std::string run_id,
                            std::optional<std::string> claim_token, vr::ActRunOutcome outcome,
                            std::shared_ptr<Clock> clock) {
  auto reading = record(registry, run_id);
  auto found = co_await std::move(reading);
  if (!found) co_return Failed(std::move(found.error()));
  if (!*found) co_return Result<void>{};
  const vr::ActEngineRecord& r = **found;
  if (r.state == vr::ActEngineState::Terminal) co_return Result<void>{};
  if (r.state != vr::ActEngineState::CleanupRequired) {
    // Never earlier than the record's last change: with the clock at 100.0 and `updated_at` at
    // 100.5, the request carries 100.5.
    const double t = std::max(clock->now(), r.updated_at);
    // The first test matters: without it, a caller with no token and a record with no claim would
    // compare equal, and the request below would dereference an empty optional.
    const bool ours = claim_token && r.execution_claim == claim_token;
    // An engine another execution holds is not ours to mark for removal.
    if (!ours && r.execution_claim)
      co_return Failed(fmt::format("engine {} is held by another execution claim; it is left to its holder or to "
                                   "start-up recovery",
                                   r.intent.engine_name()));
    // Our own claim is given up with its token and the run's outcome; an engine that nobody has
    // claimed takes the request without a token.
    reg::ActRegistryCommand request = ours ? reg::ActRegistryCommand(reg::RequestExecutionCleanup{
                                                 run_id, *claim_token, t, outcome})
                                           : reg::ActRegistryCommand(reg::RequestCleanup{run_id, t, outcome});
    auto requesting = commit(registry, std::move(request));
    auto requested = co_await std::move(requesting);
    if (!requested) co_return Failed(std::move(requested.error()));
  }
  // `r` was read before the request, so the record is read again and the backend gets its present
  // state.
  auto rereading = record(registry, run_id);
  auto again = co_await std::move(rereading);
  if (!again) co_return Failed(std::move(again.error()));
  if (!*again) co_return Failed(std::string(kRecordVanished));
  auto retiring = backend->retire(registry, std::move(registry_id), std::move(**again), engine::kRetireBudget);
  co_return co_await std::move(retiring);
}

// Removes a spare under its own token, with the outcome `Cancelled`. If the ledger shows a
// different token by now, `cleanup` refuses and leaves the engine to its holder.
Async<Result<void>> retire_spare(RegistryActor registry, Backend backend, Spare spare) {
  auto owning = registry_owner(registry);
  auto owner = co_await std::move(owning);
  if (!owner) co_return Failed(std::move(owner.error()));
  auto clock = std::make_shared<Clock>(spare.intent.created_at);
  auto cleaning = cleanup(registry, std::move(backend), std::move(*owner), spare.claim.run_id, spare.claim.token,
                          vr::ActRunOutcome::Cancelled, clock);
  co_return co_await std::move(cleaning);
}

// Exit status 0 is `Passed` and any other status `Failed`. A timeout has no outcome of its own
// here and counts as `Failed` too.
vr::ActRunOutcome outcome_of(const ExecutionEnd& end) {
  if (auto* exited = std::get_if<End::Exited>(&end.value))
    return exited->status == 0 ? vr::ActRunOutcome::Passed : vr::ActRunOutcome::Failed;
  if (std::holds_alternative<End::Cancelled>(end.value)) return vr::ActRunOutcome::Cancelled;
  return vr::ActRunOutcome::Failed;
}

// The interrupted flag only changes a cancelled end. A run that exited with 0 just before the flag
// was set still counts as `Passed`.
vr::ActRunOutcome outcome_of(const ExecutionEnd& end, const EnginePlan& plan) {
  const bool interrupted = plan.interrupted && plan.interrupted->load();
  if (interrupted && std::holds_alternative<End::Cancelled>(end.value)) return vr::ActRunOutcome::Interrupted;
  return outcome_of(end);
}

void record_engine_report(wire::RunRecord& record, const EngineReport& report) {
  record.engine_id = report.engine_id;
  // The exit code is cleared for every other end, so a value already in the record cannot be taken
  // for this engine's.
  if (auto* exited = std::get_if<End::Exited>(&report.end.value)) record.act_exit_code = exited->status;
  else record.act_exit_code.reset();
  record.cleanup = report.cleanup_error ? "failed: " + *report.cleanup_error : std::string("removed");
}

namespace {

End failed(std::string text) { return End{End::Failed{std::move(text)}}; }

// What the phases learn for the clean-up stage and the report.
struct Held {
  // Empty until a spare is taken or a new engine is claimed; clean-up then falls back to the
  // plan's run id and sends no token.
  std::optional<Claim> claim;
  // The intent the engine was created for: the run's own, or the spare's.
  std::optional<vr::ActEngineIntent> intent;
  // Set as soon as an engine is created, before it is claimed, so the report can name it even when
  // the claim fails.
  std::optional<std::string> engine_id;
  // Stays empty when the run ends before execution or when no storage sample succeeded.
  std::optional<storage::StorageUsage> peak;
};

// The two steps of the preparation phase.
Async<Result<void>> prepare(const EnginePlan& plan, observe::EngineObserver& observer, const Backend& backend,
                            std::string container, bool prepared_spare) {
  // A claimed spare skips the engine step, while the run step below is needed on both paths.
  if (!prepared_spare) {
    observer.note("preparing engine: act, runner image");
    auto preparing = backend->prepare_engine(container, plan.act);
    auto engine = co_await std::move(preparing);
    if (!engine) co_return Failed(std::move(engine.error()));
  }
  observer.note("preparing run: tool cache, frozen source");
  auto preparing = backend->prepare_run(container, plan.source, plan.event);
  co_return co_await std::move(preparing);
}

// Steps 3 to 11: from acquiring the engine to recording the outcome. Every
// return is the end with which the clean-up stage goes on.
Async<End> phases(const EnginePlan& plan, observe::EngineObserver& observer, const RegistryActor& registry,
                  const Backend& backend, const ae::CancellationSource& cancel, const std::string& owner, Laps& laps,
                  const std::shared_ptr<Clock>& clock, Held& held) {
  bool from_spare = false;
  // Losing the spare does not fail the run: it is retired, the reason is noted, and a new engine
  // is created below. `plan` is const, so `take_spare` works on a copy and the original is still
  // whole for `retire_spare`.
  if (plan.spare) {
    observer.note(fmt::format("claiming prepared spare engine {}", plan.spare->intent.engine_name()));
    auto taking = Claim::take_spare(registry, owner, *plan.spare, plan.intent, clock->now());
    auto taken = co_await std::move(taking);
    if (taken) {
      held.claim = std::move(*taken);
      // The spare's intent, not the run's, because `reinspect` compares the engine with the intent
      // it was created for.
      held.intent = plan.spare->intent;
      from_spare = true;
    } else {
      auto retiring = retire_spare(registry, backend, *plan.spare);
      auto retired = co_await std::move(retiring);
      observer.note(fmt::format("spare engine not claimed ({}); {}", taken.error(),
                                retired ? std::string("retired") : "its removal failed: " + retired.error()));
    }
  }
  if (!from_spare) {
    auto ensuring = backend->ensure_cache(plan.cache);
    auto cache = co_await std::move(ensuring);
    if (!cache) co_return failed(std::move(cache.error()));
    observer.note("creating isolated engine");
    auto creating = backend->create(registry, plan.intent, owner, clock->now());
    auto created = co_await std::move(creating);
    if (!created) co_return failed(std::move(created.error()));
    // Stored before the claim is attempted, since the return after a failed claim would otherwise
    // lose the id.
    held.engine_id = created->engine_id;
    auto claiming = Claim::commit(registry, owner, plan.intent, *created, clock->now());
    auto claim = co_await std::move(claiming);
    if (!claim) co_return failed(std::move(claim.error()));
    held.claim = std::move(*claim);
    held.intent = plan.intent;
  }
  held.engine_id = held.claim->observation.engine_id;
  const std::string container = held.claim->observation.engine_id;
  observer.note(fmt::format("{} in {}", from_spare ? "spare engine claimed" : "engine created",
                            duration_text(laps.lap())));
  // Checked only once the claim is in `held`, so a run cancelled this early still has its engine
  // removed under the right token.
  if (cancel.is_cancelled()) co_return End{End::Cancelled{}};

  // Before every phase the claim must still hold and the engine, inspected
  // afresh, must still be what its intent creates.
  auto verify = [&]() -> Async<Result<void>> {
    // The coroutine reads its captures through the `verify` object, so each call has to be awaited
    // while that object is in scope.
    auto verifying = Claim::verify(registry, *held.claim);
    auto holds = co_await std::move(verifying);
    if (!holds) co_return holds;
    auto inspecting = backend->reinspect(*held.intent, owner, container);
    auto same = co_await std::move(inspecting);
    if (!same) co_return Failed(std::move(same.error()));
    co_return Result<void>{};
  };
  {
    auto verifying = verify();
    auto holds = co_await std::move(verifying);
    if (!holds) co_return failed(std::move(holds.error()));
  }
  {
    // The result is nested, and the tests below unwrap it from the outside in: no outer value
    // means the deadline passed, no inner value means the run was cancelled, and what remains is
    // the result of `prepare` itself.
    auto preparing = ae::cancellable(cancel.token(), prepare(plan, observer, backend, container, from_spare));
    auto bounded = ae::timeout_at(plan.deadline, std::move(preparing));
    auto prepared = co_await std::move(bounded);
    if (!prepared) co_return End{End::TimedOut{}};
    if (!*prepared) co_return End{End::Cancelled{}};
    if (!**prepared) co_return failed(std::move((*prepared)->error()));
    observer.note(fmt::format("engine prepared in {}", duration_text(laps.lap())));
  }
  {
    auto verifying = verify();
    auto holds = co_await std::move(verifying);
    if (!holds) co_return failed(std::move(holds.error()));
    // An overlay workflow is read from the run's directory on the engine: "ci.yml" becomes
    // "overlay/ci.yml" under `kRunRoot`. Otherwise the name is passed on unchanged.
    const std::string workflow = plan.invocation.overlay_workflow
                                     ? fmt::format("{}/overlay/{}", engine::kRunRoot, plan.invocation.workflow)
                                     : plan.invocation.workflow;
    // Bounded by the deadline but not by the cancel token; a cancel that arrives during the
    // listing takes effect through the token given to `execute`.
    auto listing = ae::timeout_at(plan.deadline, backend->list(container, workflow));
    auto listed = co_await std::move(listing);
    if (!listed) co_return End{End::TimedOut{}};
    if (!*listed) co_return failed(std::move(listed->error()));
    observer.declared(**listed);
  }
  // A placeholder; each branch after the join replaces it.
  End end{End::Failed{}};
  {
    auto verifying = verify();
    auto holds = co_await std::move(verifying);
    if (!holds) co_return failed(std::move(holds.error()));
    observer.note("running act on the isolated engine");
    auto ends = ae::channel<engine::EngineLine>(kLineChannel);
    // Takes the sending end of the line channel, while `pump_run` takes the receiving end. The
    // time limit is what remains of the run's deadline after preparation and listing.
    auto executing = backend->execute(container, plan.invocation, plan.deadline.remaining(), cancel.token(),
                                      std::move(ends.first));
    // Captures by value, so the query holds its own backend handle and container id.
    observe::StorageQuery query = [backend, container]() { return backend->storage_usage(container); };
    observe::SamplerState sampler;
    auto pumping = observe::pump_run(std::move(query), observer, std::move(ends.second), sampler);
    // Execution and pump run together, and `sampler` is read only after both have finished.
    auto both = ae::join(std::move(executing), std::move(pumping));
    auto joined = co_await std::move(both);
    auto& executed = joined.first;
    // An execution error does not return here, so the storage peak is still kept and the outcome
    // still recorded.
    if (!executed) end = failed(std::move(executed.error()));
    else if (auto* exited = std::get_if<engine::Exited>(&*executed)) end = End{End::Exited{exited->status}};
    else if (std::holds_alternative<engine::TimedOut>(*executed)) end = End{End::TimedOut{}};
    else end = End{End::Cancelled{}};
    observer.note(fmt::format("act finished in {}", duration_text(laps.lap())));
    if (sampler.peak) observer.note(storage::peak_note(*sampler.peak));
    else if (sampler.first_error) observer.note("engine storage not sampled: " + *sampler.first_error);
    held.peak = sampler.peak;
  }
  {
    // A claim that no longer holds skips the save silently; an engine that
    // no longer matches its intent ends the run.
    auto verifying = Claim::verify(registry, *held.claim);
    auto holds = co_await std::move(verifying);
    // Read after the run and the claim check, so an interruption during either also skips the
    // save.
    const bool interrupted = plan.interrupted && plan.interrupted->load();
    if (holds && !interrupted) {
      auto inspecting = backend->reinspect(*held.intent, owner, container);
      auto same = co_await std::move(inspecting);
      if (!same) co_return failed(std::move(same.error()));
      // Has a limit of its own instead of the run's deadline, so a run that timed out can still
      // save its tool cache.
      auto saving = ae::timeout(kToolcacheSaveLimit, backend->save_toolcache(container));
      auto saved = co_await std::move(saving);
      // A failed save is only noted and leaves `end` as it is. It takes no lap either, so its time
      // is counted in the removal's.
      if (!saved) observer.note("tool cache not saved: timed out");
      else if (!*saved) observer.note("tool cache not saved: " + saved->error());
      else observer.note(fmt::format("tool cache saved in {}", duration_text(laps.lap())));
    }
  }
  auto recording = commit(registry, reg::RecordExecution{held.claim->run_id, held.claim->token, clock->now(),
                                                         outcome_of(end, plan)});
  auto recorded = co_await std::move(recording);
  // A failed recording replaces the end: even a run that exited with 0 is then reported as failed.
  if (!recorded) co_return failed(std::move(recorded.error()));
  co_return end;
}

}  // namespace

Async<EngineReport> run_on_engine(EnginePlan plan, observe::EngineObserver& observer, RegistryActor registry,
                                  Backend backend, ae::CancellationSource cancel) {
  auto owning = registry_owner(registry);
  auto owner = co_await std::move(owning);
  // No engine has been claimed or created at this point, so this return needs no clean-up.
  if (!owner) co_return EngineReport{failed(std::move(owner.error())), std::nullopt, std::nullopt, std::nullopt};
  Laps laps;
  auto clock = std::make_shared<Clock>(plan.intent.created_at);
  Held held;
  auto running = phases(plan, observer, registry, backend, cancel, *owner, laps, clock, held);
  End end = co_await std::move(running);

  observer.note("removing isolated engine");
  // With a claimed spare this is the spare's run id, under which the ledger keeps the engine.
  // Without a claim, as when creation worked but claiming failed, the plan's id and an empty token
  // lead `cleanup` to the request without a token.
  const std::string run_id = held.claim ? held.claim->run_id : plan.intent.run_id;
  std::optional<std::string> token;
  if (held.claim) token = held.claim->token;
  // The outcome is computed here, before `end` is moved into the report below.
  auto cleaning = cleanup(registry, backend, *owner, run_id, token, outcome_of(end, plan), clock);
  auto cleaned = co_await std::move(cleaning);
  EngineReport report{std::move(end), held.peak, std::nullopt, held.engine_id};
  if (cleaned) {
    const auto last = laps.lap();
    observer.note(fmt::format("engine removed in {}; total {}", duration_text(last), duration_text(laps.total())));
  } else {
    // An engine kept running would stay privileged; one stopped for
    // recovery is said in the run's log, as the daemon's doctor says it.
    if (cleaned.error().find(act_runtime::kStoppedForRecovery) != std::string::npos)
      observer.note("engine not removed: " + cleaned.error());
    // Moved last, after the search and the note have used the text. The end itself stays
    // unchanged; the failure travels beside it in the report.
    report.cleanup_error = std::move(cleaned.error());
  }
  co_return report;
}

}  // namespace vorn_service::ci::lifecycle
