// The job actor over a test executor behind the real executor interfaces:
// admission, de-duplication, cancellation, logs, records, stop.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>

#include "vorn_service/job_api.hpp"
#include "vorn_service/job_recorders.hpp"
#include "vorn_service/registry_api.hpp"

namespace {

using namespace std::chrono_literals;
namespace ae = hosket_api::async_engine;
namespace executors = vorn_service::executors;
namespace job_api = vorn_service::job_api;
using executors::Outcome;
using job_api::Async;
using vorn_service::Error;
using vorn_service::jobs::JobState;

// An event a test can wait for.
struct Signal {
  // A cancellation source serves as a one-shot latch. Nothing resets it, so a test may begin its
  // wait after the event has already happened.
  ae::CancellationSource source;
  void fire() const { source.cancel(); }
  bool fired() const { return source.is_cancelled(); }
};

// Behaviour chosen by the request's setup document locator (or task name):
//   "lines:N"  N output lines, then success "done"
//   "wait"     "waiting", then a failure once the token is cancelled
//   "hold"     like wait, but ends only when the test releases it
//   "fail:T"   failure T
//   "throw"    ends with an exception
//   "ensure"   (ensure kinds) an execution with summary "ensured app as c1"
class TestExecutors final : public executors::SetupPrepareExecutor,
                            public executors::SetupTaskExecutor,
                            public executors::SetupAppTaskExecutor,
                            public executors::ManifestEnsureExecutor,
                            public executors::ManifestAppTaskExecutor {
 public:
  // started and cancelled are fired by run() and are shared by all jobs of a test, so they tell of
  // the first event only. The "ensure" mode does not go through run() and fires neither. Firing
  // release lets go of every "hold" job at once, including ones that begin later.
  Signal started, cancelled, release;
  // Guards calls, ensured and events_at_ensure, which the executors write on the runtime while the
  // test thread reads them.
  std::mutex m;
  int calls = 0;
  // How many events were on record as each setup ensure began (set by a
  // test that asks).
  std::function<std::size_t()> events_on_record;
  std::vector<std::size_t> events_at_ensure;
  std::vector<std::pair<std::string, std::uint64_t>> ensured;  // stack, output limit
  std::optional<std::string> fail_stack;
  std::string fail_text = "stack refused";

  // The coroutine keeps references to the token and the log sender, so both must outlive it. The
  // mode is taken by value because the execute overrides return this coroutine directly, and their
  // request parameter is gone by the time the body needs the text.
  Async<Outcome<std::string>> run(std::string mode, const ae::CancellationToken& token,
                                  const executors::LogSender& log) {
    {
      std::lock_guard lock(m);
      ++calls;
    }
    // Fired after the count is raised, so a test that has waited for started already sees this
    // call in call_count().
    started.fire();
    if (mode.starts_with("lines:")) {
      // For "lines:6000" the text after the six characters of the prefix gives 6000, and the lines
      // run from "out 0" to "out 5999".
      const int n = std::stoi(mode.substr(6));
      for (int i = 0; i < n; ++i) {
        auto op = log.send("out " + std::to_string(i));
        auto sent = co_await std::move(op);
        if (!sent) co_return std::unexpected(std::string("test log closed"));
      }
      co_return std::string("done");
    }
    if (mode.starts_with("fail:")) co_return std::unexpected(mode.substr(5));
    if (mode == "throw") throw std::runtime_error("executor bug");
    auto op = log.send("waiting");
    (void)co_await std::move(op);
    // This branch does not look at the job's own token. That is what lets a test hold a job in
    // Cancelling for as long as it likes and watch what the actor does meanwhile.
    if (mode == "hold") {
      // The token must outlive the wait on it.
      ae::CancellationToken released = release.source.token();
      auto held = released.cancelled();
      co_await std::move(held);
    } else {
      auto waited = token.cancelled();
      co_await std::move(waited);
    }
    // Also fired when a "hold" job is released without any cancel. The failure returned next does
    // not show up in a cancelled job, because a job in Cancelling settles as Cancelled whatever
    // its task reports.
    cancelled.fire();
    co_return std::unexpected(std::string("test executor was cancelled"));
  }

  Async<Outcome<executors::SetupEnsureExecution>> ensure(std::string mode, std::string stack,
                                                         std::uint64_t limit, const ae::CancellationToken& token,
                                                         const executors::LogSender& log) {
    // The other modes have no execution to offer, so even a successful run becomes a failure:
    // "lines:1" ends as "no execution", while "fail:T" and "wait" pass on their own text. run()
    // does the counting here, so the call is not counted twice.
    if (mode != "ensure") {
      auto op = run(mode, token, log);
      auto r = co_await std::move(op);
      co_return std::unexpected(r ? std::string("no execution") : r.error());
    }
    {
      // The block closes before the result is built and holds no co_await, so the mutex is not
      // kept across a suspension.
      std::lock_guard lock(m);
      ++calls;
      ensured.emplace_back(stack, limit);
      // The stack was already added to ensured above, so a refused stack shows up there as well.
      if (fail_stack && stack == *fail_stack) co_return std::unexpected(fail_text);
    }
    executors::SetupEnsureExecution e;
    // An empty stack, as the setup ensure passes it, reads "ensured app as c1"; stack "b" reads
    // "ensured b as c1". Tests compare these texts with the log lines.
    e.summary = "ensured " + (stack.empty() ? std::string("app") : stack) + " as c1";
    e.container = {"setup-container:c1", "c1", stack, "g1", "/ws"};
    e.image = {"setup-image:i1", "i1", stack, "g1", "/ws"};
    co_return e;
  }

  Async<Outcome<std::string>> execute(executors::SetupPrepareRequest r, const ae::CancellationToken& t,
                                      const executors::LogSender& log) override {
    return run(r.setup_config, t, log);
  }
  Async<Outcome<std::string>> execute(executors::SetupTaskJobRequest r, const ae::CancellationToken& t,
                                      const executors::LogSender& log) override {
    return run(r.setup_config, t, log);
  }
  Async<Outcome<std::string>> execute(executors::SetupAppTaskJobRequest r, const ae::CancellationToken& t,
                                      const executors::LogSender& log,
                                      std::shared_ptr<executors::SetupAppTaskSessionRecorder>) override {
    return run(r.setup_config, t, log);
  }
  Async<Outcome<executors::SetupEnsureExecution>> execute(executors::ManifestEnsureJobRequest r,
                                                          const ae::CancellationToken& t,
                                                          const executors::LogSender& log,
                                                          vorn_service::registry_api::RegistryActor) override {
    // The manifest field carries the mode here, just as setup_config does for the setup requests
    // and the task name for manifest app tasks.
    return ensure(r.manifest, r.stack, r.output_limit, t, log);
  }
  Async<Outcome<std::string>> execute(executors::ManifestAppTaskJobRequest r, const ae::CancellationToken& t,
                                      const executors::LogSender& log,
                                      std::shared_ptr<executors::ManifestAppTaskSessionRecorder> recorder) override {
    // These tests supply no run context, so one turning up is reported as a failure of the job,
    // where the test will see it.
    if (recorder->run_context() != nullptr) co_return std::unexpected(std::string("unexpected run context"));
    auto op = run(r.task, t, log);
    co_return co_await std::move(op);
  }

  int call_count() {
    std::lock_guard lock(m);
    return calls;
  }
};

// The setup ensure executor shares its request type with setup prepare, so
// it is a class of its own over the same behaviour.
class TestEnsure final : public executors::SetupEnsureExecutor {
 public:
  explicit TestEnsure(std::shared_ptr<TestExecutors> exec) : exec_(std::move(exec)) {}
  Async<Outcome<executors::SetupEnsureExecution>> execute(executors::SetupPrepareRequest r,
                                                          const ae::CancellationToken& t,
                                                          const executors::LogSender& log) override {
    // The callback takes the lock of the records, so it is called before exec_->m is taken and the
    // two locks are never nested here. Without a callback nothing is noted.
    if (exec_->events_on_record) {
      const std::size_t seen = exec_->events_on_record();
      std::lock_guard lock(exec_->m);
      exec_->events_at_ensure.push_back(seen);
    }
    return exec_->ensure(r.setup_config, "", r.output_limit, t, log);
  }

 private:
  std::shared_ptr<TestExecutors> exec_;
};

// The registry records the actor writes, kept for the test; the registry
// actor itself is exercised by its own tests.
class TestRecords final : public job_api::JobRegistry {
 public:
  std::mutex m;
  std::vector<job_api::SetupEnsureEvent> events;
  std::vector<std::uint64_t> recorded;
  // The two switches fail different steps: fail_records refuses the record of a finished ensure,
  // while fail_events refuses the audit events around it. A test can therefore break the recording
  // and still see the failure event arrive.
  bool fail_records = false;
  bool fail_events = false;
  bool hold_events = false;  // events are written only once written_events fires
  Signal asked_events, written_events;

  Async<job_api::Reply> append_setup_ensure_events(std::vector<job_api::SetupEnsureEvent> list) override {
    // Fired before the hold, so a test can tell that the actor has asked for the record while the
    // record itself is still missing.
    asked_events.fire();
    if (hold_events) {
      ae::CancellationToken written = written_events.source.token();
      auto held = written.cancelled();
      co_await std::move(held);
    }
    // Locked after the wait, so kinds() and the other readers are not blocked while events are
    // held. A refused list leaves events untouched; an accepted one is added whole.
    std::lock_guard lock(m);
    if (fail_events) co_return std::unexpected(Error::protocol("test registry down"));
    events.insert(events.end(), list.begin(), list.end());
    co_return job_api::Reply{};
  }
  Async<job_api::Reply> record_setup_ensure(std::uint64_t id, executors::SetupEnsureExecution) override {
    co_return note(id);
  }
  Async<job_api::Reply> record_manifest_ensure(std::uint64_t id, executors::SetupEnsureExecution,
                                               executors::ManifestRecoveryContract) override {
    co_return note(id);
  }
  // Session calls are accepted and leave no trace, as no test in this fixture checks them.
  Async<job_api::Reply> begin_setup_app_task_session(std::uint64_t, std::string) override { co_return job_api::Reply{}; }
  Async<job_api::Reply> begin_manifest_app_task_session(std::uint64_t, std::string) override {
    co_return job_api::Reply{};
  }
  Async<job_api::Reply> finish_setup_app_task_session(std::uint64_t, std::string) override { co_return job_api::Reply{}; }
  Async<job_api::Reply> finish_manifest_app_task_session(std::uint64_t, std::string) override {
    co_return job_api::Reply{};
  }

  // Shared by both ensure records, so setup and manifest ids land in the same list in the order
  // they were recorded. A refusal adds no id.
  job_api::Reply note(std::uint64_t id) {
    std::lock_guard lock(m);
    if (fail_records) return std::unexpected(Error::protocol("test registry down"));
    recorded.push_back(id);
    return {};
  }
  // Returns a copy made under the lock, so a test can inspect it while the actor goes on writing.
  std::vector<std::string> kinds() {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.kind);
    return out;
  }
};

class Planner final : public job_api::ManifestPlanner {
 public:
  // Set by the test before it submits a converge; the order here is the order in which the stacks
  // are ensured.
  std::vector<std::string> stacks;
  Outcome<std::vector<std::string>> converge_stack_names(const std::filesystem::path&,
                                                         const std::string&) const override {
    return stacks;
  }
  Outcome<executors::ManifestRecoveryContract> recovery_contract(const executors::ManifestEnsureJobRequest& r,
                                                                 const executors::SetupEnsureExecution&,
                                                                 std::uint64_t) const override {
    // Only the stack name is filled in, since TestRecords ignores the contract.
    executors::ManifestRecoveryContract c;
    c.stack = r.stack;
    return c;
  }
};

// Gives each test its own runtime, actor and doubles. A test calls start() first, submits through
// handle(), and reaches into exec, records and planner to steer the doubles or see what arrived.
// The actor has to end before the runtime it runs on, which TearDown takes care of.
class JobActorTest : public ::testing::Test {
 protected:
  void start(std::uint64_t runner_slots = 1, std::uint64_t control_slots = 1) {
    auto built = ae::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build();
    ASSERT_TRUE(built);
    rt.emplace(std::move(*built));
    exec = std::make_shared<TestExecutors>();
    records = std::make_shared<TestRecords>();
    planner = std::make_shared<Planner>();
    // One TestExecutors object fills five of the roles, and TestEnsure wraps the same object, so
    // signals and the call count are common to all kinds of job.
    job_api::SetupExecutors set{exec, exec, exec, std::make_shared<TestEnsure>(exec), exec, exec, nullptr, planner};
    auto jobs = vorn_service::jobs::Jobs::with_policy(runner_slots, control_slots);
    // Run through block_on so that the actor is spawned from inside the runtime.
    actor = rt->block_on(spawn(std::move(jobs), std::move(set), records));
  }

  static Async<job_api::SpawnedJobActor> spawn(vorn_service::jobs::Jobs jobs, job_api::SetupExecutors set,
                                               std::shared_ptr<TestRecords> records) {
    // A registry actor that is gone: the test executors never use it.
    auto registry = vorn_service::registry_api::registry_channel();
    co_return job_api::spawn_job_actor_with_records(std::move(jobs), std::move(set), registry.first, records);
  }

  void TearDown() override {
    // The release comes first because stop() waits for running jobs, and a "hold" job ignores its
    // cancel. The task is then joined and the runtime goes last. A test that already stopped its
    // actor resets it, which skips this middle part.
    if (exec) exec->release.fire();
    if (actor) {
      rt->block_on(actor->handle.stop());
      (void)rt->block_on(actor->task.join());
      actor.reset();
    }
    rt.reset();
  }

  template <class T>
  T run(Async<T> op) {
    return rt->block_on(std::move(op));
  }

  const job_api::JobActor& handle() { return actor->handle; }

  // value() throws for an unknown job, so a wrong id ends the test here.
  vorn_service::jobs::Job status(std::uint64_t id) { return run(handle().status(id)).value(); }

  // Polls the job's status until `done` holds; the actor answers every poll.
  vorn_service::jobs::Job wait_for(std::uint64_t id, const std::function<bool(const vorn_service::jobs::Job&)>& done) {
    // After 20 seconds the job is returned as it stands, so a condition that is never met shows up
    // as a failed expectation in the caller and not as a hang.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto job = status(id);
      if (done(job) || std::chrono::steady_clock::now() > give_up) return job;
      run(ae::sleep(5ms));
    }
  }
  vorn_service::jobs::Job wait_terminal(std::uint64_t id) {
    return wait_for(id, [](const auto& j) { return vorn_service::jobs::is_terminal(j.state); });
  }
  void wait_signal(const Signal& s) {
    // Kept in a named local because the wait refers to it until run() returns.
    ae::CancellationToken token = s.source.token();
    auto op = ae::timeout(20s, token.cancelled());
    ASSERT_TRUE(run(std::move(op))) << "the executor never reached the awaited point";
  }

  // Reads pages of 256 and passes next back as the following start until a page comes back empty.
  // For a job still running, this gives the lines written so far.
  std::vector<vorn_service::jobs::LogRecord> all_lines(std::uint64_t id) {
    std::vector<vorn_service::jobs::LogRecord> out;
    std::uint64_t after = 0;
    for (;;) {
      auto page = run(handle().logs(id, after, 256)).value();
      if (page.records.empty()) return out;
      out.insert(out.end(), page.records.begin(), page.records.end());
      after = page.next;
    }
  }

  // The mode travels in the setup document locator and is part of what makes requests differ:
  // equal modes give an equal request, and another workspace gives a separate key.
  static executors::SetupPrepareRequest prepare(std::string mode, std::string ws = "/ws") {
    return executors::SetupPrepareRequest{ws, std::move(mode), executors::SetupPolicy::Refresh, 60s, 1 << 20};
  }
  static executors::SetupTaskJobRequest task(std::string mode, std::string name = "test") {
    return executors::SetupTaskJobRequest{"/ws", std::move(mode), executors::SetupPolicy::Refresh, std::move(name), 60s,
                                          1 << 20};
  }

  std::optional<ae::Runtime> rt;
  std::shared_ptr<TestExecutors> exec;
  std::shared_ptr<TestRecords> records;
  std::shared_ptr<Planner> planner;
  std::optional<job_api::SpawnedJobActor> actor;
};

TEST_F(JobActorTest, EqualSubmissionsShareOneJobAndOneAudit) {
  start();
  auto first = run(handle().submit_setup_ensure(prepare("wait"))).value();
  auto second = run(handle().submit_setup_ensure(prepare("wait"))).value();
  // The second submission matches the running or queued first one and gets its id, so no new job
  // appears.
  EXPECT_EQ(first, second);
  wait_signal(exec->started);
  // A different request of the same key waits behind it.
  auto other = run(handle().submit_setup_ensure(prepare("lines:1"))).value();
  EXPECT_NE(other, first);
  // Three submissions but two events, since the joined one is not audited again.
  EXPECT_EQ(records->kinds(), (std::vector<std::string>{"setup.ensure.submitted", "setup.ensure.submitted"}));

  ASSERT_TRUE(run(handle().cancel(first)));
  auto ended = wait_terminal(first);
  EXPECT_EQ(ended.state, JobState::Cancelled);
  // A job cancelled while running carries no error text, whereas one cancelled in the queue says
  // "cancelled".
  EXPECT_FALSE(ended.error);
  EXPECT_EQ(exec->call_count(), 2);  // the waiting job ran after the first ended
  auto waiting = wait_terminal(other);
  EXPECT_EQ(waiting.state, JobState::Failed);  // "lines:1" gives no execution
  EXPECT_EQ(waiting.error, "no execution");
  auto kinds = records->kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "setup.ensure.cancelled"), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "setup.ensure.failed"), 1);
}

// With a single runner slot, a second job makes it visible whether the slot was freed: it must
// stay queued through repeated cancels and run once the held task has really ended.
TEST_F(JobActorTest, CancellingARunningJobFreesItsSlotOnlyWhenItsTaskEnds) {
  start(1, 1);
  auto held = run(handle().submit_setup_task(task("hold"))).value();
  wait_signal(exec->started);
  auto next = run(handle().submit_setup_task(task("lines:1", "other"))).value();
  EXPECT_EQ(status(next).state, JobState::Queued);

  // The first cancel signals the task; repeated cancels do not finish the
  // job while its task still runs.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(run(handle().cancel(held))) << i;
    auto job = status(held);
    EXPECT_EQ(job.state, JobState::Cancelling) << i;
    // The slot still belongs to the job while it is in Cancelling.
    EXPECT_EQ(job.slot, 0u) << i;
  }
  EXPECT_EQ(status(next).state, JobState::Queued);
  EXPECT_EQ(exec->call_count(), 1);

  exec->release.fire();
  auto ended = wait_terminal(held);
  EXPECT_EQ(ended.state, JobState::Cancelled);
  EXPECT_FALSE(ended.error);
  auto after = wait_terminal(next);
  EXPECT_EQ(after.state, JobState::Succeeded);
  EXPECT_EQ(exec->call_count(), 2);
  // Cancelling a job that has ended is refused, unlike the repeated cancels above.
  EXPECT_TRUE(run(handle().cancel(held)).error().is_protocol("job cancel"));
}

TEST_F(JobActorTest, CancellingAQueuedJobEndsItAtOnceWithoutRunningIt) {
  start(1, 1);
  auto held = run(handle().submit_setup_task(task("hold"))).value();
  wait_signal(exec->started);
  auto queued = run(handle().submit_setup_task(task("lines:3", "other"))).value();
  ASSERT_TRUE(run(handle().cancel(queued)));
  auto job = status(queued);
  EXPECT_EQ(job.state, JobState::Cancelled);
  // The text comes with a cancel before the start; no task was there to settle the job.
  EXPECT_EQ(job.error, "cancelled");
  exec->release.fire();
  wait_terminal(held);
  // Still one call after the slot was freed, which shows that the cancelled job was not picked up
  // late.
  EXPECT_EQ(exec->call_count(), 1);
}

TEST_F(JobActorTest, LogFloodPastTheRingReportsTheGapAndEndsWithTheSummary) {
  start();
  // The log gets 6001 lines: "out 0" to "out 5999" at cursors 0 to 5999, then the summary "done"
  // at 6000. With the last 5000 kept, the oldest one left is cursor 1001.
  auto id = run(handle().submit_setup_prepare(prepare("lines:6000"))).value();
  auto job = wait_terminal(id);
  ASSERT_EQ(job.state, JobState::Succeeded);
  auto page = run(handle().logs(id, 0, 1000)).value();
  EXPECT_TRUE(page.gap);
  EXPECT_EQ(page.retained_from, 1001u);  // 6000 lines and the summary, 5000 kept
  ASSERT_FALSE(page.records.empty());
  EXPECT_EQ(page.records.front().cursor, 1001u);
  EXPECT_EQ(page.records.front().line, "out 1001");
  // Reading starts at the given cursor itself, so 5999 yields that line and the summary. Nothing
  // between the request and the answer was dropped, hence no gap.
  auto tail = run(handle().logs(id, 5999, 10)).value();
  ASSERT_EQ(tail.records.size(), 2u);
  EXPECT_EQ(tail.records[0].line, "out 5999");
  EXPECT_EQ(tail.records[1].line, "done");
  EXPECT_FALSE(tail.gap);
}

TEST_F(JobActorTest, FailuresAreCutToTheLogLimit) {
  start();
  // 3000 characters are cut to 2048 with the closing "..." included. The log line puts "setup
  // prepare failed: " in front and must still fit the same limit, so it holds less of the text.
  auto id = run(handle().submit_setup_prepare(prepare("fail:" + std::string(3000, 'x')))).value();
  auto job = wait_terminal(id);
  ASSERT_EQ(job.state, JobState::Failed);
  ASSERT_TRUE(job.error);
  EXPECT_EQ(job.error->size(), 2048u);
  EXPECT_TRUE(job.error->ends_with("..."));
  auto lines = all_lines(id);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().line.starts_with("setup prepare failed: xxx"));
  EXPECT_LE(lines.back().line.size(), 2048u);
}

TEST_F(JobActorTest, ATaskThatThrowsStillSettlesItsJob) {
  start();
  auto id = run(handle().submit_setup_prepare(prepare("throw"))).value();
  auto job = wait_terminal(id);
  EXPECT_EQ(job.state, JobState::Failed);
  // The exception's own text does not reach the job; a fixed one is stored instead.
  EXPECT_EQ(job.error, "job task ended abnormally");
  // The lane is free again.
  auto next = run(handle().submit_setup_prepare(prepare("lines:1", "/other"))).value();
  EXPECT_EQ(wait_terminal(next).state, JobState::Succeeded);
}

// Follows a setup ensure through three outcomes: recorded and succeeded, run but refused by the
// registry, and refused at submission. Separate workspaces keep the three requests from being
// joined.
TEST_F(JobActorTest, SetupEnsureIsRecordedAndSettledByTheActor) {
  start();
  auto id = run(handle().submit_setup_ensure(prepare("ensure"))).value();
  auto job = wait_terminal(id);
  ASSERT_EQ(job.state, JobState::Succeeded) << job.error.value_or("");
  auto lines = all_lines(id);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().line, "ensured app as c1");
  {
    std::lock_guard lock(records->m);
    // The id on record is the job's own id, and it is there by the time the job is seen as
    // succeeded.
    EXPECT_EQ(records->recorded, (std::vector<std::uint64_t>{id}));
  }

  // Events still go through at this point, which is why the failure event can be checked as the
  // last one below.
  records->fail_records = true;
  auto failing = run(handle().submit_setup_ensure(prepare("ensure", "/other"))).value();
  auto failed = wait_terminal(failing);
  EXPECT_EQ(failed.state, JobState::Failed);
  EXPECT_EQ(failed.error, "setup ensure registry recording failed: Protocol(\"test registry down\")");
  auto kinds = records->kinds();
  EXPECT_EQ(kinds.back(), "setup.ensure.failed");

  // An audit the registry refuses fails the job and the submission.
  records->fail_events = true;
  auto refused = run(handle().submit_setup_ensure(prepare("ensure", "/third")));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_protocol("test registry down"));
}

// A setup ensure's submission is on record before its reply, and its task
// is launched only after both: while the record is held nothing of the job
// runs, and a submission the registry refuses never runs at all.
TEST_F(JobActorTest, ASetupEnsureRunsOnlyOnceItsSubmissionIsRecordedAndAnswered) {
  start();
  exec->events_on_record = [recs = records] {
    std::lock_guard lock(recs->m);
    return recs->events.size();
  };
  records->hold_events = true;
  // The body runs inside the runtime because it spawns a task of its own. It captures nothing and
  // takes what it needs as arguments, so the coroutine frame holds the shared pointers and does
  // not depend on the temporary lambda.
  const auto id = run([](const job_api::JobActor& jobs, std::shared_ptr<TestExecutors> ex,
                          std::shared_ptr<TestRecords> recs) -> Async<std::uint64_t> {
    // Spawned and not awaited, since the submission cannot finish until this same body lets the
    // record be written.
    auto submitting = ae::spawn(jobs.submit_setup_ensure(prepare("ensure")));
    ae::CancellationToken asked = recs->asked_events.source.token();
    auto recording = co_await ae::timeout(20s, asked.cancelled());
    EXPECT_TRUE(recording) << "the submission was never put on record";
    // With the record held, the executor has not been called and the submitter has no reply yet.
    EXPECT_EQ(ex->call_count(), 0);
    EXPECT_FALSE(submitting.is_finished());
    recs->written_events.fire();
    auto submitted = co_await submitting.join();
    // Zero stands for a submission that failed or whose task did not end normally; the assertion
    // after the call catches it.
    co_return submitted && *submitted ? **submitted : 0;
  }(handle(), exec, records));
  ASSERT_NE(id, 0u);
  EXPECT_EQ(wait_terminal(id).state, JobState::Succeeded);
  {
    std::lock_guard lock(exec->m);
    EXPECT_EQ(exec->calls, 1);
    // The executor began with the submission already on record.
    EXPECT_EQ(exec->events_at_ensure, (std::vector<std::size_t>{1}));
  }
  EXPECT_TRUE(all_lines(id).size() >= 1u);

  // Refused: the reply is the registry's error, and no task is launched.
  records->fail_events = true;
  // hold_events is still on, but written_events has already fired, so this request passes the hold
  // and meets the refusal.
  auto refused = run(handle().submit_setup_ensure(prepare("ensure", "/other")));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_protocol("test registry down"));
  auto view = nlohmann::json::parse(run(handle().list()).value());
  bool settled = false;
  for (const auto& j : view["jobs"]) {
    // Skips the job that succeeded. The refused one is still listed although its submitter got an
    // error, and settled makes sure that such an entry was found.
    if (j["id"] == id) continue;
    EXPECT_EQ(j["state"], "failed");
    EXPECT_EQ(j["error"], "setup ensure submission audit unavailable");
    settled = true;
  }
  EXPECT_TRUE(settled);
  // The count is still that of the first job.
  EXPECT_EQ(exec->call_count(), 1);
}

TEST_F(JobActorTest, FollowLeaseLapseCancelsTheJob) {
  start();
  // The fourth field is the task name, which carries the mode here.
  executors::ManifestAppTaskJobRequest r{"/ws", "vorn.toml", "web", "wait", 60s, 1 << 20};
  auto id = run(handle().submit_manifest_app_task(300ms, r)).value();
  // Waits on the executor's signal and not on the job, so that the test itself does not poll the
  // actor during the 300ms lease.
  wait_signal(exec->cancelled);  // nobody polled
  auto lines = all_lines(id);
  bool found = false;
  // The line may be followed by others, so it is looked for anywhere in the log.
  for (auto& l : lines)
    found |= l.line == "[vorn] cancelling: the client following this job stopped polling (it exited or was killed)";
  EXPECT_TRUE(found);
  EXPECT_EQ(wait_terminal(id).state, JobState::Cancelled);
}

TEST_F(JobActorTest, ConvergeSharesTheBudgetAcrossStacks) {
  start();
  planner->stacks = {"a", "b", "c"};
  // A budget of 10 over three stacks gives 3 each with 1 left over, which goes to the first stack:
  // 4, 3 and 3.
  auto id = run(handle().submit_manifest_converge({"/ws", "ensure", 60s, 10})).value();
  auto job = wait_terminal(id);
  ASSERT_EQ(job.state, JobState::Succeeded) << job.error.value_or("");
  {
    std::lock_guard lock(exec->m);
    EXPECT_EQ(exec->ensured, (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 4}, {"b", 3}, {"c", 3}}));
  }
  std::vector<std::string> lines;
  for (auto& l : all_lines(id)) lines.push_back(l.line);
  EXPECT_EQ(lines, (std::vector<std::string>{"[manifest-converge] ensuring stack a (1/3)",
                                             "[manifest-converge] ensured a as c1",
                                             "[manifest-converge] ensuring stack b (2/3)",
                                             "[manifest-converge] ensured b as c1",
                                             "[manifest-converge] ensuring stack c (3/3)",
                                             "[manifest-converge] ensured c as c1", "converged 3 manifest stack(s)"}));

  // An even split of 5 would be 2, 2 and 1, and the converge is refused before it can succeed. The
  // test expects this even though no share would be zero.
  auto poor = run(handle().submit_manifest_converge({"/ws2", "ensure", 60s, 5})).value();
  EXPECT_EQ(wait_terminal(poor).error, "manifest converge output budget cannot fund every stack");

  // Stack a is ensured before b refuses, and the error names the stack where the converge stopped.
  exec->fail_stack = "b";
  auto broken = run(handle().submit_manifest_converge({"/ws3", "ensure", 60s, 100})).value();
  auto ended = wait_terminal(broken);
  EXPECT_EQ(ended.state, JobState::Failed);
  EXPECT_EQ(ended.error, "manifest converge stopped at stack b: stack refused");

  // A stack over its share says whose limit was shared, and how.
  exec->fail_text = "setup app ensure engine transport: Docker CLI output exceeded 17 bytes and was reaped";
  auto over = run(handle().submit_manifest_converge({"/ws4", "ensure", 60s, 100})).value();
  EXPECT_EQ(wait_terminal(over).error,
            "manifest converge stopped at stack b: setup app ensure engine transport: Docker CLI output exceeded 17 "
            "bytes and was reaped; the converge's output limit of 100 bytes is shared by its 3 stacks, 33 bytes for "
            "stack b");
}

TEST_F(JobActorTest, BareSubmitAndUnknownJobs) {
  start();
  // A bare submission has no executor behind it, so the job is Running without any task to settle
  // it. Submitting the same key and digest again returns the same id.
  auto id = run(handle().submit("/ws", "custom", "digest")).value();
  EXPECT_EQ(run(handle().submit("/ws", "custom", "digest")).value(), id);
  EXPECT_EQ(status(id).state, JobState::Running);
  ASSERT_TRUE(run(handle().cancel(id)));
  EXPECT_EQ(status(id).state, JobState::Cancelling);  // no task will ever report
  // With no task to wait for, the second cancel finishes the job, in contrast to the held task in
  // the test above that stays in Cancelling.
  ASSERT_TRUE(run(handle().cancel(id)));
  EXPECT_EQ(status(id).state, JobState::Cancelled);
  EXPECT_TRUE(run(handle().status(999)).error().is_protocol("unknown job"));
  EXPECT_TRUE(run(handle().logs(999, 0, 1)).error().is_protocol("unknown job"));
  // For an unknown id, cancel answers with its own error and not with the "unknown job" of status
  // and logs.
  EXPECT_TRUE(run(handle().cancel(999)).error().is_protocol("job cancel"));
  auto view = nlohmann::json::parse(run(handle().list()).value());
  EXPECT_EQ(view["jobs"][0]["id"], id);
  EXPECT_EQ(view["jobs"][0]["state"], "cancelled");
}

TEST_F(JobActorTest, StopCancelsQueuedAndWaitsForRunningJobs) {
  start(1, 1);
  auto held = run(handle().submit_setup_prepare(prepare("hold"))).value();
  wait_signal(exec->started);
  auto queued = run(handle().submit_setup_prepare(prepare("lines:1", "/other"))).value();

  // Spawned because stop() does not return while the held job runs, and the test has to look at
  // the actor in the meantime.
  auto first_stop = rt->spawn(handle().stop());
  auto stopping = wait_for(queued, [](const auto& j) { return j.state == JobState::Cancelled; });
  EXPECT_EQ(stopping.error, "daemon stopping");
  // The running job has its cancel requested but ignores it, which keeps the stop open for the
  // checks below.
  EXPECT_EQ(status(held).state, JobState::Cancelling);
  // New work is refused from the moment the stop begins, while status requests are still answered.
  auto refused = run(handle().submit_setup_prepare(prepare("lines:1", "/third")));
  EXPECT_TRUE(refused.error().is_protocol("setup job admission"));
  EXPECT_FALSE(first_stop.is_finished());

  // A second stop releases the first caller; both return once the job ended.
  auto second_stop = rt->spawn(handle().stop());
  ASSERT_TRUE(run(first_stop.join()));
  EXPECT_FALSE(second_stop.is_finished());
  // Ends the last running job, which lets the second stop complete.
  exec->release.fire();
  ASSERT_TRUE(run(second_stop.join()));
  (void)run(actor->task.join());
  // Tells TearDown that there is no actor left to stop or join.
  actor.reset();
}

}  // namespace

namespace {

// The recorders over a registry actor that has already stopped.
TEST(SessionRecorders, AGoneRegistryGivesTheFixedTextsAndOneWarning) {
  // Uses a runtime of its own, as no job actor or fixture is needed.
  auto built = ae::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build();
  ASSERT_TRUE(built);
  auto rt = std::move(*built);
  auto check = []() -> Async<std::vector<std::string>> {
    // The sending half is kept while the receiving half is destroyed in the next line, so requests
    // made below have nobody to answer them.
    auto registry = vorn_service::registry_api::registry_channel();
    { auto gone = std::move(registry.second); }
    auto records = job_api::actor_job_registry(registry.first);
    vorn_service::job_support::ActorSetupAppTaskSessionRecorder setup(records, 7);
    // No run context is passed in, and run_context() has to hand back that same null below.
    vorn_service::job_support::ActorManifestAppTaskSessionRecorder manifest(nullptr, registry.first, records, 7);
    std::vector<std::string> out;
    auto b1 = setup.begin("c1");
    out.push_back((co_await std::move(b1)).error());
    auto f1 = setup.finish("succeeded");
    out.push_back((co_await std::move(f1)).error());
    auto b2 = manifest.begin("c1");
    out.push_back((co_await std::move(b2)).error());
    auto f2 = manifest.finish("failed");
    out.push_back((co_await std::move(f2)).error());
    out.push_back(manifest.run_context() == nullptr ? "no context" : "context");
    // Yields log lines and no error: a registry that cannot be asked turns into a warning line.
    auto stop = manifest.stop_retired_generations("/ws", "web", "c1");
    auto lines = co_await std::move(stop);
    out.insert(out.end(), lines.begin(), lines.end());
    co_return out;
  };
  auto out = rt.block_on(check());
  // Four errors, the context answer and one warning make six, so a second warning line would fail
  // here.
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0], "registry session start failed");
  EXPECT_EQ(out[1], "registry session finish failed");
  EXPECT_EQ(out[2], "registry session start failed");
  EXPECT_EQ(out[3], "registry session finish failed");
  EXPECT_EQ(out[4], "no context");
  // The compared part stops before the underlying error text, which is left open.
  EXPECT_TRUE(out[5].starts_with("[manifest-app-task] warning: retired generations of stack web were not listed: "))
      << out[5];
}

}  // namespace
