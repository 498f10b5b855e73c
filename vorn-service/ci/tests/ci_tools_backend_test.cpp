// ClientCi over the real daemon client and a real one-worker runtime,
// against the test-only build of the program serving a temporary state
// directory: each of the eight operations, an unknown run, no daemon at all,
// a daemon that never answers, and two threads sharing one backend.

#include <gtest/gtest.h>

#include <thread>

#include "ci_tools_fixture.hpp"
#include "vorn_service/ci/ci_calls.hpp"
#include "vorn_service/ci/mcp/backend.hpp"
#include "vorn_service/ci/mcp/dispatch.hpp"

namespace vorn_service::ci::mcp {
namespace {

using ci_tools_test::CiToolsDaemon;
using A = wire::RunnerAction;

// A daemon that is running and drained, for tests that need real answers but no executed run.
// Tests of a missing or silent daemon use the base fixture directly, which does not start one.
class ClientCiDaemon : public CiToolsDaemon {
 protected:
  void SetUp() override {
    CiToolsDaemon::SetUp();
    start();
    // Runs stay queued: no engine is made.
    ASSERT_TRUE(backend().ci_runners(A{A::Drain{}}));
  }
  // Each call builds a new backend over the same client. The drain sent through one in SetUp holds
  // for the others because that state lives in the daemon.
  ClientCi backend() { return ClientCi(*rt, client); }
};

// Gives a readable text for either sort of error: code and message when the daemon answered with a
// CI error, otherwise the error's own display form.
std::string ci_text(const vorn_service::Error& e) {
  auto* ci = e.get<vorn_service::Error::Ci>();
  return ci ? ci->code + ": " + ci->message : e.display();
}

// Takes one run through submit, read, cancel and retry. Read replies are compared with a direct
// client call; operations that change state are checked by their fields, since repeating them
// would change the outcome.
TEST_F(ClientCiDaemon, EachOperationIsTheDaemonClientsCall) {
  const auto ws = workflow_repo();
  client::SubmitOptions options;
  options.workspace = ws;
  const ClientCi ci = backend();

  auto submitted = ci.ci_submit(options);
  ASSERT_TRUE(submitted) << ci_text(submitted.error()) << vorn_test::read_file(log());
  const std::string id = submitted->run;
  EXPECT_FALSE(submitted->coalesced);
  // The record holds the resolved path, so the list filter below passes the canonical form too; a
  // path through a symbolic link would be a different string.
  EXPECT_EQ(submitted->record.record.workspace, std::filesystem::canonical(ws).string());

  auto listed = ci.ci_list(std::filesystem::canonical(ws).string(), wire::RunState::Queued, 5);
  ASSERT_TRUE(listed) << ci_text(listed.error());
  ASSERT_EQ(listed->runs.size(), 1u);
  EXPECT_EQ(listed->runs[0].record.id, id);
  // Whole replies can be compared because the drained queue does not move between the two calls.
  EXPECT_EQ(*listed, *run(client::ci_list(client, std::filesystem::canonical(ws).string(), wire::RunState::Queued, 5)));

  auto shown = ci.ci_show(id, true);
  ASSERT_TRUE(shown) << ci_text(shown.error());
  EXPECT_EQ(*shown, *run(client::ci_show(client, id, true)));

  auto logs = ci.ci_logs(LogsRequest{id, std::nullopt, std::nullopt, 0, 10, 49152});
  ASSERT_TRUE(logs) << ci_text(logs.error());
  EXPECT_EQ(logs->run, id);
  EXPECT_EQ(*logs, *run(client::ci_logs(client, id, std::nullopt, std::nullopt, 0, 10, 49152)));

  auto report = ci.ci_report(id, 5);
  ASSERT_TRUE(report) << ci_text(report.error());
  EXPECT_EQ(report->run, id);
  EXPECT_EQ(report->state, wire::RunState::Queued);

  auto cancelled = ci.ci_cancel(id);
  ASSERT_TRUE(cancelled) << ci_text(cancelled.error());
  // The run was still queued, with no engine to wait for, so the cancel reply already shows it as
  // done.
  EXPECT_EQ(*cancelled, (reply::CancelReply{id, true, wire::RunState::Done}));

  auto retried = ci.ci_retry(id, std::string("build"));
  ASSERT_TRUE(retried) << ci_text(retried.error());
  EXPECT_NE(retried->run, id);
  // The retry is a new run that points back to the cancelled one and is narrowed to the job named
  // in the call.
  EXPECT_EQ(retried->record.record.retry_of, id);
  EXPECT_EQ(retried->record.record.job, "build");

  auto runners = ci.ci_runners(A{A::List{}});
  ASSERT_TRUE(runners) << ci_text(runners.error());
  EXPECT_TRUE(runners->runners.drained);
  // Two runs exist by now, but the first was cancelled, so only the retry counts as queued.
  EXPECT_EQ(runners->runners.queued, 1u);
  EXPECT_EQ(*runners, *run(client::ci_runners(client, A{A::List{}})));
}

TEST_F(ClientCiDaemon, AnUnknownRunIsTheDaemonsNotFound) {
  const ClientCi ci = backend();
  const std::string id = "00000000-0000-4000-8000-000000000000";
  auto shown = ci.ci_show(id, false);
  ASSERT_FALSE(shown);
  // The message comes first in this initializer and the code second, the reverse of what `ci_text`
  // prints.
  EXPECT_EQ(*shown.error().get<vorn_service::Error::Ci>(), (vorn_service::Error::Ci{"no run \"" + id + "\"", "not_found"}));
  auto odd = ci.ci_cancel("not a run id");
  ASSERT_FALSE(odd);
  // For text that is not a run ID the test asks only for an answer from the daemon itself, and
  // leaves the code open.
  EXPECT_TRUE(odd.error().is<vorn_service::Error::Ci>()) << odd.error().display();
}

TEST_F(ClientCiDaemon, TwoThreadsShareOneBackend) {
  const ClientCi ci = backend();
  std::optional<Result<reply::ListReply>> listed;
  std::optional<Result<reply::RunnersReply>> runners;
  // Each thread writes its own optional and the main thread reads them after both joins, so the
  // results need no lock. What is shared is the const backend with its runtime and client.
  std::thread a([&] { listed = ci.ci_list(std::nullopt, std::nullopt, 20); });
  std::thread b([&] { runners = ci.ci_runners(A{A::List{}}); });
  a.join();
  b.join();
  ASSERT_TRUE(listed && *listed) << ci_text(listed->error());
  ASSERT_TRUE(runners && *runners) << ci_text(runners->error());
  EXPECT_TRUE((*runners)->runners.drained);
  EXPECT_TRUE((*listed)->runs.empty());
}

// No daemon is started: every operation fails with a kind other than `Ci`.
TEST_F(CiToolsDaemon, WithoutADaemonEveryOperationFailsOutsideCi) {
  const ClientCi ci(*rt, client);
  const auto ws = workflow_repo();
  client::SubmitOptions options;
  options.workspace = ws;
  std::vector<std::pair<std::string, std::optional<vorn_service::Error>>> failures;
  // Generic because the operations return different reply types. A success is stored as an empty
  // error, so the loop below can name the operation that should have failed.
  auto note = [&](std::string slot, const auto& r) {
    failures.emplace_back(std::move(slot), r ? std::nullopt : std::optional<vorn_service::Error>(r.error()));
  };
  note("ci_submit", ci.ci_submit(options));
  note("ci_list", ci.ci_list(std::nullopt, std::nullopt, 20));
  note("ci_show", ci.ci_show("r", false));
  note("ci_logs", ci.ci_logs(LogsRequest{"r", std::nullopt, std::nullopt, 0, std::nullopt, 49152}));
  note("ci_cancel", ci.ci_cancel("r"));
  note("ci_retry", ci.ci_retry("r", std::nullopt));
  note("ci_report", ci.ci_report("r", 20));
  note("ci_runners", ci.ci_runners(A{A::List{}}));
  for (const auto& [slot, error] : failures) {
    ASSERT_TRUE(error) << slot;
    // A CI error is an answer given by the daemon, so none can arise when nobody is listening. The
    // tool layer must turn what does arise into its one daemon-failure text.
    EXPECT_FALSE(error->is<vorn_service::Error::Ci>()) << slot << ": " << error->display();
    EXPECT_EQ(mcp::daemon(*error), kDaemonFailed) << slot;
  }
}

// A socket that takes the connection and never answers: the call ends at the
// client's deadline for it, with the daemon-failure text.
TEST_F(CiToolsDaemon, ADaemonThatNeverAnswersEndsAtTheClientsDeadline) {
  // Has to be listening before the call: without it the client would fail to connect, which is the
  // previous test's case and not a deadline.
  ci_tools_test::SilentSocket silent(state.path());
  ASSERT_TRUE(silent.ok());
  const ClientCi ci(*rt, client);
  auto shown = ci.ci_show("00000000-0000-4000-8000-000000000000", false);
  ASSERT_FALSE(shown);
  EXPECT_TRUE(shown.error().is<vorn_service::Error::Deadline>()) << shown.error().display();
  EXPECT_EQ(mcp::daemon(shown.error()), kDaemonFailed);
}

}  // namespace
}  // namespace vorn_service::ci::mcp
