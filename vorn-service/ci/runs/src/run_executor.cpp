// The run task: from "running" to "done". It localises the workflow, plans
// the engine, runs the plan on an engine with the run's observer, concludes
// the run and writes its final record; the supervisor closes the run when
// the task itself fails.

#include <sys/stat.h>

#include <fmt/format.h>

#include "run_executor.hpp"
#include "hosket_api/curl_library.hpp"
#include "vorn_service/ci/checkout.hpp"
#include "vorn_service/ci/lifecycle.hpp"
#include "vorn_service/ci/run_observer.hpp"
#include "vorn_service/ci/run_plan.hpp"
#include "vorn_service/ci/workflow.hpp"
#include "vorn_service/secret_store.hpp"

namespace vorn_service::ci::runtime {

namespace {

using Failed = std::unexpected<std::string>;
using report::EngineOutcome;
using report::EngineReport;
using report::ExecutionEnd;

inline constexpr std::string_view kTaskFailed = "internal error: the run task failed";

// Work on the blocking pool whose own failure is the text `failure`.
template <class R>
Async<std::expected<R, std::string>> on_pool(ae::Task<std::expected<R, std::string>> task) {
  auto joining = task.join();
  auto done = co_await std::move(joining);
  if (!done) co_return Failed(std::string(store::blocking_failed().message));
  co_return std::move(*done);
}

std::string first12(const std::optional<std::string>& text) { return text ? text->substr(0, 12) : std::string(); }

std::string banner(const wire::RunRecord& r) {
  const std::string dirty = r.dirty ? " +dirty:" + first12(r.dirty) : std::string();
  const std::string commit = r.commit ? fmt::format(" (checked out as commit {})", first12(r.commit)) : std::string();
  return fmt::format("run {} sha {}{}{} workflow {} trigger {} mode {} actor {}", r.id, r.sha, dirty, commit,
                     r.workflow, provider::to_word(r.trigger), provider::to_word(r.mode), r.actor);
}

// The (environment name, value) pairs act gets for the record's secrets.
std::expected<std::vector<engine::Secret>, std::string> run_secrets(const std::filesystem::path& state_dir,
                                                                    const std::vector<std::string>& names) {
  std::vector<engine::Secret> pairs;
  for (const auto& name : names) {
    if (name != "github_token") return Failed(fmt::format("unknown secret {}", name));
    auto value = secrets::read_secret(state_dir, "github_token");
    if (!value) return Failed(std::move(value.error()));
    if (*value) pairs.emplace_back("GITHUB_TOKEN", std::move(**value));
  }
  return pairs;
}

bool regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

RunIdentity identity_of(const wire::RunRecord& r) {
  return RunIdentity{r.id, r.workspace, r.sha, r.payload_sha256, r.tree_digest};
}

// What the paths and secrets step of planning reads from disk.
struct RunFiles {
  bool overlay_workflow = false;
  std::vector<engine::Secret> secrets;
};

}  // namespace

Async<std::expected<lifecycle::EnginePlan, std::string>> RunExecutor::plan(wire::RunRecord record,
                                                                           ae::Deadline deadline,
                                                                           ae::CancellationToken cancel) {
  CiRuntime& runtime = runtime_;
  CiRuntime::Inner* inner = inner_;
  auto loading = ae::launch_blocking([dir = inner->state_dir] { return config::load(dir); });
  auto loaded = co_await on_pool(std::move(loading));
  if (!loaded) co_return Failed(std::move(loaded.error()));
  auto specifying = runtime.engine_spec(loaded->engine);
  auto planned = co_await std::move(specifying);
  if (!planned) co_return Failed(std::move(planned.error()));

  lifecycle::EnginePlan plan;
  plan.intent = planned->spec.intent(identity_of(record), false);
  plan.act = planned->spec.act;
  plan.cache = std::move(planned->cache);
  plan.source = runtime.store().source(record.id);
  plan.event = runtime.store().event(record.id);
  plan.deadline = deadline;
  if (loaded->engine.spares && inner->spares && !inner->spares->closed()) {
    auto taking = inner->spares->take(deadline, cancel);
    auto spare = co_await std::move(taking);
    if (spare) {
      if (vr::ActEngineIntent::same_engine(spare->intent, plan.intent)) plan.spare = std::move(*spare);
      else inner->spares->retire_in_background(std::move(*spare));
    }
    runtime.kick();
  }
  auto reading = ae::launch_blocking(
      [dir = inner->state_dir, names = record.secrets, overlay = plan.source.parent_path() / "overlay" / record.workflow]()
          -> std::expected<RunFiles, std::string> {
        auto secrets = run_secrets(dir, names);
        if (!secrets) return Failed(std::move(secrets.error()));
        return RunFiles{regular_file(overlay), std::move(*secrets)};
      });
  auto files = co_await on_pool(std::move(reading));
  if (!files) {
    // A spare taken for this run would otherwise stay up, unused, until a
    // later clean-up: it is retired now.
    if (plan.spare) inner->spares->retire_in_background(std::move(*plan.spare));
    co_return Failed(std::move(files.error()));
  }

  auto& inv = plan.invocation;
  inv.event = record.event;
  inv.workflow = record.workflow;
  inv.overlay_workflow = files->overlay_workflow;
  inv.cache_namespace = record.cache_namespace();
  inv.secrets = std::move(files->secrets);
  inv.job = record.job;
  inv.params = record.params;
  co_return plan;
}

Async<void> RunExecutor::localize_checkouts(const wire::RunRecord& record, observe::EngineObserver& observer) {
  const CiRuntime& runtime = runtime_;
  const auto source = runtime.store().source(record.id);
  auto rewriting = ae::launch_blocking(
      [source, overlay = source.parent_path() / "overlay", repository = record.repository,
       state_dir = runtime.state_dir()]() -> std::expected<std::vector<std::string>, std::string> {
        // Where the hosted service lives; an unreadable file ends the run
        // when it is planned, so the defaults serve until then.
        auto settings = config::load(state_dir);
        const auto hosted = settings ? settings->hosted_service : config::HostedServiceConfig{};
        auto done = checkout::localize_tree(source, overlay, repository, hosted);
        if (!done) return Failed("workflow left as written: " + done.error().text());
        return checkout::notes(*done);
      });
  auto rewritten = co_await on_pool(std::move(rewriting));
  if (!rewritten) {
    observer.note(rewritten.error());
    co_return;
  }
  for (const auto& note : *rewritten) observer.note(note);
}

Async<EngineOutcome> RunExecutor::drive(wire::RunRecord record, observe::RunObserver& observer,
                                        ae::CancellationSource cancel,
                                        std::shared_ptr<const std::atomic<bool>> interrupted) {
  CiRuntime::Inner* inner = inner_;
  auto localizing = localize_checkouts(record, observer);
  co_await std::move(localizing);
  // A limit of 0 times out at once: it never means "no limit".
  const auto deadline = ae::Deadline::after(std::chrono::seconds(record.timeout_secs));
  auto planning = ae::timeout_at(deadline, plan(record, deadline, cancel.token()));
  auto planned = co_await std::move(planning);
  if (!planned) co_return EngineReport{ExecutionEnd{ExecutionEnd::TimedOut{}}, std::nullopt, std::nullopt, std::nullopt};
  if (!*planned) co_return std::move(planned->error());
  lifecycle::EnginePlan plan = std::move(**planned);
  plan.interrupted = std::move(interrupted);
  observer.mask_with(secrets::SecretMasker(plan.invocation.secrets));
  observer.note(banner(record));
  auto running = lifecycle::run_on_engine(std::move(plan), observer, *inner->registry, inner->backend, cancel);
  co_return co_await std::move(running);
}

Async<void> RunExecutor::execute(store::Save save, ae::CancellationSource cancel,
                                 std::shared_ptr<std::atomic<bool>> interrupted) {
  CiRuntime& self = runtime_;
  const wire::RunRecord record = std::move(save.record);
  observe::RunObserver observer(self, record.id, secrets::SecretMasker(), self.store().log_writer(record.id),
                                record.job);
  auto driving = drive(record, observer, cancel, interrupted);
  EngineOutcome outcome = co_await std::move(driving);

  observer.publish();
  model::RunTree tree = observer.take_tree();
  auto reading = ae::launch_blocking(
      [source = self.store().source(record.id), workflow = record.workflow] {
        return workflow::declared(source, workflow);
      });
  auto read = co_await reading.join();
  const workflow::Declared declared = read ? std::move(*read) : workflow::Declared{};
  std::pair<wire::Conclusion, std::optional<std::string>> verdict = report::conclude(outcome, tree, declared);
  // A run the daemon's shutdown stopped before act had ended is concluded
  // as the next start would conclude it.
  const auto* report = std::get_if<EngineReport>(&outcome);
  const bool act_ended = report && std::holds_alternative<ExecutionEnd::Exited>(report->end.value);
  if (interrupted && interrupted->load() && !act_ended)
    verdict = {wire::Conclusion::Error, std::string(kInterruptedReason)};
  if (const auto lost = observer.failures(); lost > 0) {
    const std::string text = fmt::format("{} log records could not be written", lost);
    verdict.second = verdict.second ? fmt::format("{}; {}", *verdict.second, text) : text;
  }
  std::function<void(wire::RunRecord&)> change = [tree = std::move(tree), verdict, outcome](wire::RunRecord& r) {
    r.tree = tree;
    r.finish(verdict.first, verdict.second);
    if (auto* engine = std::get_if<EngineReport>(&outcome)) lifecycle::record_engine_report(r, *engine);
  };
  auto completing = self.complete(record.id, std::move(change));
  co_await std::move(completing);
  auto pruning = self.prune(std::nullopt, std::nullopt);
  (void)co_await std::move(pruning);
  // The run's log buffers, tree and engine reports are freed now; the heap
  // they took goes back to the system instead of staying resident, as do
  // libcurl and its libraries once nothing has used them for a while.
  hosket_api::curl_library::release_after_work();
}

Async<void> RunExecutor::run(CiRuntime self, CiRuntime::Inner* inner, store::Save save, ae::CancellationSource cancel,
                             std::shared_ptr<std::atomic<bool>> interrupted) {
  RunExecutor executor(std::move(self), inner);
  auto executing = executor.execute(std::move(save), std::move(cancel), std::move(interrupted));
  co_await std::move(executing);
}

Async<void> RunExecutor::supervise(CiRuntime self, CiRuntime::Inner* inner, store::Save save,
                                   ae::CancellationSource cancel, std::shared_ptr<std::atomic<bool>> interrupted) {
  std::string id = save.record.id;
  // The run task runs as a task of its own, so that its failure still
  // closes the run here.
  auto running = ae::spawn(run(self, inner, std::move(save), std::move(cancel), std::move(interrupted)));
  auto ended = co_await running.join();
  if (ended) co_return;
  std::function<void(wire::RunRecord&)> change = [](wire::RunRecord& r) {
    r.finish(wire::Conclusion::Error, std::string(kTaskFailed));
  };
  auto completing = self.complete(std::move(id), std::move(change));
  co_await std::move(completing);
}

}  // namespace vorn_service::ci::runtime
