// Task attachment against the real engine: a running container of the test
// image stands in for a task's container; what the attachment did is read
// back with docker inspect on the engine's own socket and from the job's log.
#include "vorn_service/task_runner.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vorn_manifest/plan.hpp"
#include "vorn_service/manifest_executors.hpp"
#include "vorn_test/support.hpp"
#include "vorn_base/text.hpp"

namespace {

namespace ae = hosket_api::async_engine;
namespace runners = vorn_service::runners;
namespace tr = vorn_service::task_runner;
using vorn_service::RunnerCapacity;
using vorn_service::executors::RunContext;

constexpr const char* kSuiteLabel = "vorn-test.suite";

ae::Runtime runtime() { return ae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build().value(); }

std::vector<std::string> drain(ae::Receiver<std::string>& log) {
  std::vector<std::string> lines;
  while (auto line = log.try_recv()) lines.push_back(std::move(*line));
  return lines;
}

std::optional<std::string> env_of(const tr::RunnerAttachment& a, std::string_view name) {
  for (const auto& [k, v] : a.env)
    if (k == name) return v;
  return std::nullopt;
}

TEST(TaskRunner, DescribesRulesAndKeysCaches) {
  runners::CacheRule build{"Build", std::nullopt, std::nullopt, 1, runners::CacheMode::Shared,
                           runners::CacheScope::Repo};
  runners::CacheRule cargo{"cargo", "cargo-home", "/root/.cargo", 2, runners::CacheMode::Exclusive,
                           runners::CacheScope::Workspace};
  runners::CacheRule dest{"pip", std::nullopt, "/root/.cache/pip", 1, runners::CacheMode::Shared,
                          runners::CacheScope::Machine};
  EXPECT_EQ(tr::describe_rules({}), "none");
  EXPECT_EQ(tr::describe_rules({runners::CacheRule::act_toolcache()}), "act-toolcache=act-toolcache (exclusive, machine)");
  EXPECT_EQ(tr::describe_rules({build, cargo, dest}),
            "build=? (shared, repo), cargo=cargo-home (exclusive, workspace), pip=/root/.cache/pip (shared, machine)");

  auto rt = runtime();
  vorn_test::TempDir plain;
  const auto bare = rt.block_on(tr::cache_keys(plain.path()));
  EXPECT_EQ(bare.repo.substr(1), bare.workspace.substr(1)) << "a directory without git hashes its own path twice";
  EXPECT_EQ(bare.repo.size(), 11u);
  EXPECT_EQ(bare.repo[0], 'r');
  EXPECT_EQ(bare.workspace[0], 'w');

  vorn_test::TempDir a, b;
  for (const auto* dir : {&a, &b})
    ASSERT_EQ(vorn_test::shell(fmt::format("git -C {} init -q && git -C {} config remote.origin.url "
                                           "'  https://example.invalid/o/r.git  '",
                                           dir->path().string(), dir->path().string())),
              0);
  const auto ka = rt.block_on(tr::cache_keys(a.path()));
  const auto kb = rt.block_on(tr::cache_keys(b.path()));
  EXPECT_EQ(ka.repo, kb.repo) << "two clones of one repository share the repository key";
  EXPECT_NE(ka.workspace, kb.workspace);
  EXPECT_EQ(ka.repo, tr::cache_keys_for("ignored", std::string("https://example.invalid/o/r.git")).repo);
}

class TaskRunnerEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_REQUIRE_DOCKER();
    std::random_device rd;
    prefix_ = fmt::format("vorn-attach-{}-{:08x}", ::getpid(), rd());
    capacity_.slots = 3;
    capacity_.cpus = 1.5;
    capacity_.memory = 2147483648;
    capacity_.docker_proxy = true;
    ledger_ = runners::Runners::create(state_.path(), capacity_);
    ASSERT_TRUE(ledger_->proxy_dir());
    ASSERT_TRUE(runners::ensure_proxy_dir(*ledger_->proxy_dir()).has_value());
  }

  void TearDown() override {
    if (prefix_.empty()) return;
    vorn_test::shell(fmt::format("docker ps -aq --filter label={}={} | xargs -r docker rm -f >/dev/null 2>&1",
                                 kSuiteLabel, prefix_));
    std::string left;
    vorn_test::shell(fmt::format("docker ps -aq --filter label={}={}", kSuiteLabel, prefix_), &left);
    EXPECT_EQ(left, "") << "containers of this test were left behind";
  }

  // A running task container; with `mount` it sees the proxy directory at
  // its host path, as a stack that mounts the host Docker socket does.
  std::string task_container(const std::string& name, bool mount) {
    const std::string dir = ledger_->proxy_dir()->string();
    std::string out;
    // The image's busybox lacks a `test` link, which the socket check runs.
    EXPECT_EQ(vorn_test::shell(fmt::format("docker run -d --name {} -l {}={} {} {} sh -c 'busybox ln -s busybox "
                                           "/bin/test && exec sleep 120'",
                                           name, kSuiteLabel,
                                           prefix_, mount ? fmt::format("-v {0}:{0}", dir) : "",
                                           vorn_test::test_image()),
                               &out),
              0);
    return name;
  }

  RunContext begin(std::uint64_t job) {
    auto run = ledger_->begin(job, state_.path().string(), "stack", "task", std::uint64_t{2});
    return RunContext{run.record, ledger_, run.activity};
  }

  vorn_test::TempDir state_;
  std::string prefix_;
  RunnerCapacity capacity_;
  std::shared_ptr<runners::Runners> ledger_;
};

TEST_F(TaskRunnerEngine, AttachesLimitsAndAProxyThenTearsDown) {
  auto rt = runtime();
  const std::string container = task_container(prefix_ + "-task", true);
  const RunContext run = begin(7);
  auto [log, lines] = ae::channel<std::string>(64);
  const std::vector<runners::CacheRule> rules{runners::CacheRule::act_toolcache()};
  auto attached = rt.block_on(tr::attach(run, container, state_.path(), rules, std::string("docker"), log));

  const auto logged = drain(lines);
  ASSERT_EQ(logged.size(), 2u) << fmt::format("{}", fmt::join(logged, "\n"));
  EXPECT_EQ(logged[0], fmt::format("[vorn] runner slot 3/3, run {}, limits --cpus=1.5 --memory=2147483648 "
                                   "--memory-swap=2147483648",
                                   run.record.run));
  EXPECT_EQ(logged[1], fmt::format("[vorn] docker proxy for this job: containers it creates are labelled run={} and "
                                   "limited to the slot; caches: act-toolcache=act-toolcache (exclusive, machine)",
                                   run.record.run));
  std::string limits;
  vorn_test::shell(fmt::format("docker inspect --format '{{{{.HostConfig.NanoCpus}}}} {{{{.HostConfig.Memory}}}}' {}",
                               container),
                   &limits);
  EXPECT_EQ(vorn_base::trim_line_ends(limits), "1500000000 2147483648");

  EXPECT_EQ(env_of(attached, "VORN_JOB_ID"), "7");
  EXPECT_EQ(env_of(attached, "VORN_RUN"), run.record.run);
  EXPECT_EQ(env_of(attached, "VORN_RUNNER_CPUS"), "1.5");
  EXPECT_EQ(env_of(attached, "VORN_RUNNER_SLOT"), "2");
  const auto host = env_of(attached, "DOCKER_HOST");
  ASSERT_TRUE(host && host->starts_with("unix://" + ledger_->proxy_dir()->string())) << host.value_or("none");
  ASSERT_TRUE(attached.proxy);
  const auto views = ledger_->views();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0]["container"], container);
  EXPECT_EQ("unix://" + views[0]["proxy_socket"].get<std::string>(), *host);

  // What the task creates through its socket carries the run's labels and the slot's ceilings.
  std::string id;
  ASSERT_EQ(vorn_test::shell(fmt::format("DOCKER_HOST={} docker create --name {}-inner -l {}={} {} true", *host, prefix_,
                                         kSuiteLabel, prefix_, vorn_test::test_image()),
                             &id),
            0);
  std::string seen;
  vorn_test::shell(fmt::format("docker inspect --format '{{{{.Name}}}} {{{{index .Config.Labels \"{}\"}}}} "
                               "{{{{index .Config.Labels \"{}\"}}}} {{{{index .Config.Labels \"{}\"}}}} "
                               "{{{{.HostConfig.NanoCpus}}}} {{{{.HostConfig.Memory}}}}' {}",
                               runners::kRunLabel, runners::kJobLabel, runners::kSlotLabel, vorn_base::trim_line_ends(id)),
                   &seen);
  EXPECT_EQ(vorn_base::trim_line_ends(seen), fmt::format("/{}-inner-{} {} 7 2 1500000000 2147483648", prefix_,
                                       runners::run_suffix(run.record.run), run.record.run));
  EXPECT_GT(run.activity->creates.load(), 0u);

  const std::filesystem::path socket = host->substr(7);
  rt.block_on(tr::finish(std::move(attached), log));
  EXPECT_FALSE(std::filesystem::exists(socket));
  const auto after = drain(lines);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].starts_with(fmt::format("[vorn] teardown of run {} in ", run.record.run))) << after[0];
  EXPECT_TRUE(after[0].ends_with(" ms: removed 1 container(s), 0 network(s), 0 volume(s)")) << after[0];
  std::string inner;
  vorn_test::shell(fmt::format("docker ps -aq --filter label={}={}", runners::kRunLabel, run.record.run), &inner);
  EXPECT_EQ(inner, "");

  // Nothing left to tear down: no line.
  auto again = rt.block_on(tr::attach(run, container, state_.path(), {}, std::nullopt, log));
  EXPECT_FALSE(again.proxy);
  (void)drain(lines);
  rt.block_on(tr::finish(std::move(again), log));
  EXPECT_TRUE(drain(lines).empty());
}

// act keeps its tool installations in the "act-toolcache" volume. A stack
// that binds the Docker socket plans the rule that keeps it, so what one
// task stores there survives that task's teardown and is found by the next
// task, on the real engine and through each job's proxy.
TEST_F(TaskRunnerEngine, TheActToolCacheOutlivesATaskAndServesTheNext) {
  if (!std::filesystem::exists("/var/run/docker.sock")) GTEST_SKIP() << "no /var/run/docker.sock on this host";
  auto rt = runtime();
  vorn_test::TempDir ws;
  std::ofstream(ws / "vorn.toml") << "[stack.web]\nimage = \"example.invalid/app@sha256:" << std::string(64, 'a')
                                  << "\"\n[stack.web.mounts.docker]\nsource = \"/var/run/docker.sock\"\n"
                                     "destination = \"/var/run/docker.sock\"\n";
  auto plan = rt.block_on(vorn_manifest::manifest_stack_plan(
      {ws.path(), "vorn.toml", "web", std::nullopt, std::optional(state_.path()), std::nullopt}));
  ASSERT_TRUE(plan) << plan.error();
  const auto rules = vorn_service::executors::manifest_cache_rules(plan->job_caches);
  ASSERT_EQ(tr::describe_rules(rules), "act-toolcache=act-toolcache (exclusive, machine)");

  std::string before;
  vorn_test::shell("docker volume ls -q --filter name=act-toolcache", &before);
  const std::string container = task_container(prefix_ + "-tools", true);
  // One task's run: what it does through its proxy, and the cache volumes
  // its run leased.
  const auto task = [&](std::uint64_t job, const std::string& script) {
    const RunContext run = begin(job);
    auto [log, lines] = ae::channel<std::string>(64);
    auto attached = rt.block_on(tr::attach(run, container, state_.path(), rules, std::string("docker"), log));
    const auto host = env_of(attached, "DOCKER_HOST");
    EXPECT_TRUE(host) << "no proxy for the task";
    std::string out;
    const int status = vorn_test::shell(fmt::format("DOCKER_HOST={} docker run --rm -l {}={} -v act-toolcache:/t {} sh -c '{}'",
                                                    host.value_or("none"), kSuiteLabel, prefix_,
                                                    vorn_test::test_image(), script),
                                        &out);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> caches;
    for (const auto& view : ledger_->views())
      if (view["job_id"] == job)
        for (const auto& name : view["caches"]) caches.push_back(name.get<std::string>());
    rt.block_on(tr::finish(std::move(attached), log));
    (void)ledger_->finish(job);  // the job's end, as the job system ends it
    (void)drain(lines);
    return std::pair{vorn_base::trim_line_ends(out), caches};
  };
  const auto [first_out, first_caches] = task(21, "echo kept > /t/mark");
  ASSERT_EQ(first_caches.size(), 1u);
  const std::string volume = first_caches[0];
  EXPECT_TRUE(volume.starts_with("vorn-cache-m-act-toolcache-")) << volume;
  EXPECT_EQ(vorn_test::shell("docker volume inspect " + volume + " >/dev/null 2>&1"), 0)
      << "the teardown of the task removed the tool cache";

  const auto [second_out, second_caches] = task(22, "cat /t/mark");
  EXPECT_EQ(second_caches, first_caches) << "the next task leased another replica";
  EXPECT_EQ(second_out, "kept");

  // The machine-wide volumes stay for later tasks, unless this test made them.
  for (const auto* caches : {&first_caches, &second_caches})
    for (const auto& made : *caches)
      if (before.find(made) == std::string::npos) vorn_test::shell("docker volume rm " + made + " >/dev/null 2>&1");
}

TEST_F(TaskRunnerEngine, ASocketTheContainerCannotSeeIsDropped) {
  auto rt = runtime();
  const std::string container = task_container(prefix_ + "-blind", false);
  const RunContext run = begin(8);
  auto [log, lines] = ae::channel<std::string>(64);
  auto attached = rt.block_on(tr::attach(run, container, state_.path(), {}, std::string("docker"), log));
  const auto logged = drain(lines);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1],
            "[vorn] docker proxy socket is not visible in the container; running without Docker accounting");
  EXPECT_FALSE(attached.proxy);
  EXPECT_FALSE(env_of(attached, "DOCKER_HOST"));
  EXPECT_TRUE(std::filesystem::is_empty(*ledger_->proxy_dir())) << "the dropped proxy's socket is removed";
  EXPECT_TRUE(ledger_->views()[0]["proxy_socket"].is_null());
}

TEST(TaskRunner, WithoutLimitsOrSlotNothingRuns) {
  vorn_test::TempDir state;
  RunnerCapacity capacity;
  capacity.cpus = 0;
  capacity.memory = std::nullopt;
  runners::RunnersOptions options;
  options.docker = nullptr;
  auto ledger = runners::Runners::create(state.path(), capacity, options);
  auto run = ledger->begin(3, state.path().string(), "s", "t", std::nullopt);
  auto rt = runtime();
  auto [log, lines] = ae::channel<std::string>(8);
  auto attached = rt.block_on(
      tr::attach(RunContext{run.record, ledger, run.activity}, "no-such-container", state.path(), {}, "docker", log));
  EXPECT_EQ(drain(lines), std::vector<std::string>{fmt::format("[vorn] runner slot -, run {}", run.record.run)});
  const std::vector<std::pair<std::string, std::string>> env{
      {"VORN_JOB_ID", "3"}, {"VORN_RUN", run.record.run}, {"VORN_RUNNER_CPUS", ""}};
  EXPECT_EQ(attached.env, env);
  EXPECT_FALSE(attached.proxy);
}

}  // namespace
