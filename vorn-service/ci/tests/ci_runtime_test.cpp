// The CI runtime in-process: hundreds of concurrent submissions against the
// scheduler's coalescing, the dashboard's sign-in link once a dashboard is
// attached, and the widget's automatic start through a stub service manager
// that records its arguments.

#include "vorn_service/ci/runtime.hpp"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "vorn_service/ci/run_store.hpp"
#include "vorn_test/support.hpp"

namespace vorn_service::ci::runtime {
namespace {

using namespace std::chrono_literals;
using A = wire::RunnerAction;

using vorn_test::read_file;

class FakeDashboard final : public Dashboard {
 public:
  std::string base_url() const override { return "http://127.0.0.1:7070"; }
  void remember(std::string token, std::chrono::seconds lifetime) override {
    tokens.push_back(token);
    EXPECT_EQ(lifetime, 60s);
  }
  std::vector<std::string> tokens;
};

class CiRuntimeInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = ae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build();
    ASSERT_TRUE(built);
    rt.emplace(std::move(*built));
    runtime = rt->block_on([](std::filesystem::path dir) -> Async<CiRuntime> {
      co_return CiRuntime::start(dir, std::nullopt, nullptr, 4);
    }(state.path()));
  }
  void TearDown() override {
    runtime.reset();
    rt.reset();
  }
  template <class T>
  T run(Async<T> op) {
    return rt->block_on(std::move(op));
  }
  wire::SubmitRequest staged(char sha) {
    static std::atomic<unsigned> n{0};
    char id[37];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", static_cast<unsigned>(::getpid()), ++n);
    std::filesystem::create_directories(store::staging_root(state.path()) / id / "source");
    wire::SubmitRequest s;
    s.staging = id;
    s.workspace = "/w";
    s.engine = "act";
    s.workflow = ".github/workflows/ci.yml";
    s.actor = "dev";
    s.sha = std::string(40, sha);
    s.tree_digest = std::string(64, 'b');
    return s;
  }

  vorn_test::TempDir state;
  std::optional<ae::Runtime> rt;
  std::optional<CiRuntime> runtime;
};

TEST_F(CiRuntimeInProcess, HundredsOfConcurrentSubmissionsCoalesceIntoOneRunPerKey) {
  ASSERT_TRUE(run(runtime->runners(A{A::Drain{}})));
  constexpr int kKeys = 16, kEach = 20;
  std::vector<wire::SubmitRequest> requests;
  for (int i = 0; i < kKeys * kEach; ++i) requests.push_back(staged("0123456789abcdef"[i % kKeys]));
  auto replies = run([](CiRuntime r, std::vector<wire::SubmitRequest> all) -> Async<std::vector<CiResult<reply::SubmitReply>>> {
    ae::TaskGroup<CiResult<reply::SubmitReply>> group;
    for (auto& s : all) group.spawn(r.submit(std::move(s)));
    std::vector<CiResult<reply::SubmitReply>> out;
    for (;;) {
      auto next = co_await group.join_next();
      if (!next) co_return out;
      if (next->has_value()) out.push_back(std::move(**next));
      else out.push_back(std::unexpected(CiError::internal("the submission task failed")));
    }
  }(*runtime, std::move(requests)));
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(kKeys * kEach));
  std::set<std::string> runs;
  std::set<std::uint64_t> positions;
  for (const auto& r : replies) {
    ASSERT_TRUE(r) << r.error().message;
    runs.insert(r->run);
    if (!r->coalesced) positions.insert(*r->queue_position);
  }
  EXPECT_EQ(runs.size(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(positions.size(), static_cast<std::size_t>(kKeys));  // each its own place
  EXPECT_EQ(*positions.rbegin(), kKeys - 1u);
  auto listed = runtime->list(std::nullopt, std::nullopt, 500);
  ASSERT_EQ(listed.runs.size(), static_cast<std::size_t>(kKeys));
  for (const auto& v : listed.runs) EXPECT_EQ(v.record.submitters, static_cast<std::uint32_t>(kEach));
  EXPECT_EQ(listed.runners.queued, static_cast<std::uint64_t>(kKeys));
  EXPECT_TRUE(std::filesystem::is_empty(store::staging_root(state.path())));
}

TEST_F(CiRuntimeInProcess, TheSignInLinkOnceADashboardIsAttached) {
  auto dashboard = std::make_shared<FakeDashboard>();
  runtime->attach_ui(dashboard);
  runtime->attach_ui(std::make_shared<FakeDashboard>());  // the first stays
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> next;  // none: refused
  };
  const Case cases[] = {
      {std::nullopt, "/"},
      {"/", "/"},
      {"/ci/runs/a?x=1&y#z%", "/ci/runs/a%3Fx%3D1%26y%23z%25"},
      {"/a b", std::nullopt},
      {"/" + std::string(255, 'a'), "/" + std::string(255, 'a')},
      {"/" + std::string(256, 'a'), std::nullopt},
      {"//evil.example", std::nullopt},
      {"relative", std::nullopt},
      {"/a\\b", std::nullopt},
      {"/a\x7f", std::nullopt},
  };
  for (const auto& c : cases) {
    auto granted = run(runtime->ui_grant(c.path));
    if (!c.next) {
      ASSERT_FALSE(granted) << *c.path;
      EXPECT_EQ(granted.error().message, "path must be a local dashboard path");
      continue;
    }
    ASSERT_TRUE(granted) << granted.error().message;
    ASSERT_FALSE(dashboard->tokens.empty());
    EXPECT_EQ(dashboard->tokens.back().size(), 64u);
    EXPECT_EQ(granted->url, "http://127.0.0.1:7070/auth?token=" + dashboard->tokens.back() + "&next=" + *c.next);
  }
}

// A stub `systemctl` first on PATH, writing one line per call.
class WidgetLaunch : public CiRuntimeInProcess {
 protected:
  void SetUp() override {
    const auto stub = bin.path() / "systemctl";
    std::ofstream(stub) << "#!/bin/sh\necho \"$@\" >> '" << calls().string() << "'\nexit ${STUB_EXIT:-0}\n";
    std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
    const char* old = std::getenv("PATH");
    saved_path = old ? old : "";
    ::setenv("PATH", (bin.path().string() + ":" + saved_path).c_str(), 1);
    CiRuntimeInProcess::SetUp();
  }
  void TearDown() override {
    CiRuntimeInProcess::TearDown();
    ::setenv("PATH", saved_path.c_str(), 1);
  }
  std::filesystem::path calls() const { return bin.path() / "calls"; }
  std::string calls_after_a_moment() {
    std::this_thread::sleep_for(300ms);
    return read_file(calls());
  }
  vorn_test::TempDir bin;
  std::string saved_path;
};

TEST_F(WidgetLaunch, NothingStartsWithoutADashboardOrInNeverMode) {
  runtime->maybe_launch_widget(true);
  EXPECT_EQ(calls_after_a_moment(), "");
  runtime->attach_ui(std::make_shared<FakeDashboard>());
  runtime->configure_widget({config::AutoLaunch::Never, {}});
  runtime->maybe_launch_widget(true);
  EXPECT_EQ(calls_after_a_moment(), "");
}

TEST_F(WidgetLaunch, OnActivityStartsTheUserUnitOnceWithinTenSeconds) {
  runtime->attach_ui(std::make_shared<FakeDashboard>());
  runtime->configure_widget({config::AutoLaunch::OnActivity, {}});
  runtime->maybe_launch_widget(false);
  EXPECT_EQ(calls_after_a_moment(), "");
  ASSERT_TRUE(run(runtime->submit(staged('a'))));  // a submission is activity
  EXPECT_EQ(calls_after_a_moment(), "--user start vorn-widget.service\n");
  ASSERT_TRUE(run(runtime->submit(staged('c'))));
  EXPECT_EQ(calls_after_a_moment(), "--user start vorn-widget.service\n");
}

TEST_F(WidgetLaunch, ADismissalStopsAutomaticStartsUntilTheWidgetGreetsAgain) {
  runtime->attach_ui(std::make_shared<FakeDashboard>());
  (void)runtime->widget_dismiss("s1");
  runtime->maybe_launch_widget(false);
  EXPECT_EQ(calls_after_a_moment(), "");
  (void)runtime->widget_hello(1, "s1", true);
  runtime->maybe_launch_widget(false);
  EXPECT_EQ(calls_after_a_moment(), "");  // connected: nothing to start
}

}  // namespace
}  // namespace vorn_service::ci::runtime
