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

// Takes runs through their whole life against Docker: the fixture's ledger begins a run, attach
// puts the slot's limits on a task container and opens a proxy socket, the tests send docker
// commands to the DOCKER_HOST it returns, and finish tears the run down. Commands sent without
// that address reach the engine directly, which is how the tests read results back and play
// another user. The ledger, its capacity and the name prefix are shared through the fixture. Log
// lines wait in a channel until a test drains it. The two tests outside the fixture cover
// descriptions, cache keys and a run without limits.
constexpr const char* kSuiteLabel = "vorn-test.suite";

// The tests block their own thread in shell commands between block_on calls. Tasks spawned on the
// runtime go on meanwhile only because it has worker threads; a current-thread runtime would stand
// still.
ae::Runtime runtime() { return ae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build().value(); }

// Takes what is queued now and does not wait, so it belongs after the block_on whose lines are
// wanted. Lines sent later stay for the next call.
std::vector<std::string> drain(ae::Receiver<std::string>& log) {
  std::vector<std::string> lines;
  while (auto line = log.try_recv()) lines.push_back(std::move(*line));
  return lines;
}

// An empty result means the variable is missing, which differs from a variable set to the empty
// string, as the CPU variable is when there is no limit.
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
  // The text after "=" is the second field if it is set, else the destination path, else "?". So
  // cargo shows "cargo-home" although it has a path too, and pip falls back to its path. The name
  // "Build" comes out in lower case.
  EXPECT_EQ(tr::describe_rules({build, cargo, dest}),
            "build=? (shared, repo), cargo=cargo-home (exclusive, workspace), pip=/root/.cache/pip (shared, machine)");

  auto rt = runtime();
  vorn_test::TempDir plain;
  const auto bare = rt.block_on(tr::cache_keys(plain.path()));
  EXPECT_EQ(bare.repo.substr(1), bare.workspace.substr(1)) << "a directory without git hashes its own path twice";
  // One letter for the kind of key and ten characters of hash.
  EXPECT_EQ(bare.repo.size(), 11u);
  EXPECT_EQ(bare.repo[0], 'r');
  EXPECT_EQ(bare.workspace[0], 'w');

  vorn_test::TempDir a, b;
  // The remote is stored with blanks around it in both clones. The last check of this test expects
  // the key of the bare URL, so the padding must not count.
  for (const auto* dir : {&a, &b})
    ASSERT_EQ(vorn_test::shell(fmt::format("git -C {} init -q && git -C {} config remote.origin.url "
                                           "'  https://example.invalid/o/r.git  '",
                                           dir->path().string(), dir->path().string())),
              0);
  const auto ka = rt.block_on(tr::cache_keys(a.path()));
  const auto kb = rt.block_on(tr::cache_keys(b.path()));
  EXPECT_EQ(ka.repo, kb.repo) << "two clones of one repository share the repository key";
  EXPECT_NE(ka.workspace, kb.workspace);
  // The path given here plays no part in the repository key once a remote URL is known.
  EXPECT_EQ(ka.repo, tr::cache_keys_for("ignored", std::string("https://example.invalid/o/r.git")).repo);
}

class TaskRunnerEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_REQUIRE_DOCKER();
    std::random_device rd;
    // Process id and random digits keep apart runs that share one engine. The prefix is both the
    // start of object names and the value of the suite label.
    prefix_ = fmt::format("vorn-attach-{}-{:08x}", ::getpid(), rd());
    // The tests ask for slot index 2, the last of these three. The log counts from one and shows
    // 3/3, while the environment and the labels show 2.
    capacity_.slots = 3;
    capacity_.cpus = 1.5;
    // 2 GiB, that is 2 * 1024 * 1024 * 1024 bytes.
    capacity_.memory = 2147483648;
    capacity_.docker_proxy = true;
    ledger_ = runners::Runners::create(state_.path(), capacity_);
    // The ledger has a proxy directory here because the capacity turns the proxy on.
    ASSERT_TRUE(ledger_->proxy_dir());
    // Has to exist before a container binds it, because docker run -v creates a missing host path
    // itself, owned by root.
    ASSERT_TRUE(runners::ensure_proxy_dir(*ledger_->proxy_dir()).has_value());
  }

  void TearDown() override {
    // An empty prefix means SetUp ended before it chose one. TearDown runs even after a skip, and
    // there is nothing to remove then.
    if (prefix_.empty()) return;
    // Chosen by label and not by name, so renamed containers are found too. With -r, xargs runs
    // nothing on an empty list.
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

  // The context shares the ledger's activity object, so a test can read the counters of a run
  // while its proxy is at work.
  RunContext begin(std::uint64_t job) {
    auto run = ledger_->begin(job, state_.path().string(), "stack", "task", std::uint64_t{2});
    return RunContext{run.record, ledger_, run.activity};
  }

  // Declared before the ledger, and members are destroyed in reverse order, so the directory
  // outlasts the ledger that keeps its state there.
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
  // Stops the test on a wrong count, since both lines are indexed below.
  ASSERT_EQ(logged.size(), 2u) << fmt::format("{}", fmt::join(logged, "\n"));
  // The swap limit equals the memory limit. Docker reads that value as memory and swap together,
  // so equal numbers leave no swap.
  EXPECT_EQ(logged[0], fmt::format("[vorn] runner slot 3/3, run {}, limits --cpus=1.5 --memory=2147483648 "
                                   "--memory-swap=2147483648",
                                   run.record.run));
  EXPECT_EQ(logged[1], fmt::format("[vorn] docker proxy for this job: containers it creates are labelled run={} and "
                                   "limited to the slot; caches: act-toolcache=act-toolcache (exclusive, machine)",
                                   run.record.run));
  std::string limits;
  // Each doubled brace is fmt's escape for a single one, so four in the source reach docker as the
  // two that open or close a template.
  vorn_test::shell(fmt::format("docker inspect --format '{{{{.HostConfig.NanoCpus}}}} {{{{.HostConfig.Memory}}}}' {}",
                               container),
                   &limits);
  // NanoCpus counts billionths of a CPU: 1.5 * 1000000000 = 1500000000.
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
  // The ledger's view holds the bare path, without the scheme that DOCKER_HOST carries.
  EXPECT_EQ("unix://" + views[0]["proxy_socket"].get<std::string>(), *host);

  // What the task creates through its socket carries the run's labels and the slot's ceilings.
  std::string id;
  // Creating is enough, since labels and limits are fixed at that point and the teardown has to
  // remove a container that was never started too.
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
  // The name asked for, "-inner", is stored with the run's suffix behind it, after the slash
  // docker puts in front. Then come the run, job 7, slot 2 and the same two limits as on the task
  // container.
  EXPECT_EQ(vorn_base::trim_line_ends(seen), fmt::format("/{}-inner-{} {} 7 2 1500000000 2147483648", prefix_,
                                       runners::run_suffix(run.record.run), run.record.run));
  EXPECT_GT(run.activity->creates.load(), 0u);

  const std::filesystem::path socket = host->substr(7);
  rt.block_on(tr::finish(std::move(attached), log));
  EXPECT_FALSE(std::filesystem::exists(socket));
  const auto after = drain(lines);
  ASSERT_EQ(after.size(), 1u);
  // The time taken varies, so the line is compared by its beginning and its end.
  EXPECT_TRUE(after[0].starts_with(fmt::format("[vorn] teardown of run {} in ", run.record.run))) << after[0];
  // One container is the "-inner" one. The task container was started directly on the engine
  // without the run's label, so it is not counted.
  EXPECT_TRUE(after[0].ends_with(" ms: removed 1 container(s), 0 network(s), 0 volume(s)")) << after[0];
  std::string inner;
  vorn_test::shell(fmt::format("docker ps -aq --filter label={}={}", runners::kRunLabel, run.record.run), &inner);
  EXPECT_EQ(inner, "");

  // Nothing left to tear down: no line.
  auto again = rt.block_on(tr::attach(run, container, state_.path(), {}, std::nullopt, log));
  EXPECT_FALSE(again.proxy);
  (void)drain(lines);
  // Without a proxy, finish has nothing to account for and writes no line.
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
  // The plan supplies nothing but the cache rules. The tasks run in a container of the test image,
  // not in the planned stack.
  const auto rules = vorn_service::executors::manifest_cache_rules(plan->job_caches);
  ASSERT_EQ(tr::describe_rules(rules), "act-toolcache=act-toolcache (exclusive, machine)");

  std::string before;
  // Remembers which volumes were there before, so the cleanup at the end removes only those this
  // test caused to be made.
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
    // The command mounts plain "act-toolcache", and the proxy puts the leased volume in its place.
    // If there is no proxy, the address "none" makes docker fail instead of letting it fall back
    // to the engine directly. The script sits in single quotes, so it may not contain any.
    const int status = vorn_test::shell(fmt::format("DOCKER_HOST={} docker run --rm -l {}={} -v act-toolcache:/t {} sh -c '{}'",
                                                    host.value_or("none"), kSuiteLabel, prefix_,
                                                    vorn_test::test_image(), script),
                                        &out);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> caches;
    // Read before the run is finished, while the ledger still lists the job and its leases.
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
  // The "m" marks the machine scope, and the rule's name follows it. An exclusive cache has a
  // further part behind the name, which tells its replicas apart.
  EXPECT_TRUE(volume.starts_with("vorn-cache-m-act-toolcache-")) << volume;
  EXPECT_EQ(vorn_test::shell("docker volume inspect " + volume + " >/dev/null 2>&1"), 0)
      << "the teardown of the task removed the tool cache";

  const auto [second_out, second_caches] = task(22, "cat /t/mark");
  // The same volume for both jobs is what lets the second find the mark; another replica would be
  // without it.
  EXPECT_EQ(second_caches, first_caches) << "the next task leased another replica";
  EXPECT_EQ(second_out, "kept");

  // The machine-wide volumes stay for later tasks, unless this test made them.
  for (const auto* caches : {&first_caches, &second_caches})
    for (const auto& made : *caches)
      if (before.find(made) == std::string::npos) vorn_test::shell("docker volume rm " + made + " >/dev/null 2>&1");
}

TEST_F(TaskRunnerEngine, ASocketTheContainerCannotSeeIsDropped) {
  auto rt = runtime();
  // Without the bind the proxy directory does not exist inside this container, so the socket check
  // there fails.
  const std::string container = task_container(prefix_ + "-blind", false);
  const RunContext run = begin(8);
  auto [log, lines] = ae::channel<std::string>(64);
  auto attached = rt.block_on(tr::attach(run, container, state_.path(), {}, std::string("docker"), log));
  const auto logged = drain(lines);
  // The first line is the one with the slot and its limits, so losing the proxy does not cost the
  // run its ceilings.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1],
            "[vorn] docker proxy socket is not visible in the container; running without Docker accounting");
  EXPECT_FALSE(attached.proxy);
  // With no address set, the task is not pointed at a socket it could not open.
  EXPECT_FALSE(env_of(attached, "DOCKER_HOST"));
  EXPECT_TRUE(std::filesystem::is_empty(*ledger_->proxy_dir())) << "the dropped proxy's socket is removed";
  EXPECT_TRUE(ledger_->views()[0]["proxy_socket"].is_null());
}

// The clients a CI job runs, through its job's proxy on the real engine:
// each works, what they make carries the run's labels and keeps to the
// slot, nothing they send is refused, and the run's teardown removes it all.
TEST_F(TaskRunnerEngine, RealClientsWorkThroughTheJobsProxy) {
  auto rt = runtime();
  const std::string container = task_container(prefix_ + "-task", true);
  const RunContext run = begin(9);
  // Nothing reads the log until the clients are done, so the channel needs room for the lines of
  // the whole table.
  auto [log, lines] = ae::channel<std::string>(4096);
  auto attached = rt.block_on(tr::attach(run, container, state_.path(), {}, std::string("docker"), log));
  const auto host = env_of(attached, "DOCKER_HOST");
  // Both are needed below: the command helper dereferences host without checking it.
  ASSERT_TRUE(host && attached.proxy);
  const std::string& p = prefix_;
  const std::string image = vorn_test::test_image();

  vorn_test::TempDir work;
  std::filesystem::create_directories(work / "ctx");
  std::ofstream(work / "ctx" / "Dockerfile") << "FROM " << image << "\nRUN echo built > /built\n";
  std::filesystem::create_directories(work / "compose" / "w");
  std::ofstream(work / "compose" / "w" / "Dockerfile") << "FROM " << image << "\nRUN echo worker > /worker\n";
  // Covers a plain image and a built one, a named volume written by web and mounted read-only by
  // worker, a network and a start order. Reading web's file from worker shows that both services
  // got the same volume.
  std::ofstream(work / "compose" / "docker-compose.yml")
      << "version: \"3.7\"\nservices:\n  web:\n    image: " << image
      << "\n    command: sh -c \"echo from-web > /data/f; exec sleep 300\"\n    volumes:\n      - data:/data\n"
         "    networks:\n      - back\n  worker:\n    build: ./w\n    command: sleep 300\n    volumes:\n"
         "      - data:/data:ro\n    networks:\n      - back\n    depends_on:\n      - web\n"
         "volumes:\n  data:\nnetworks:\n  back:\n";
  std::ofstream(work / "in.txt") << "copied-in\n";

  struct Client {
    std::string what;
    std::string command;  // run in the work folder with the job's DOCKER_HOST
    std::string want;     // in its output
  };
  // The project name is the test's prefix, so what compose creates can be found by name or by
  // project label afterwards.
  const std::string compose = fmt::format("docker-compose -p {} -f compose/docker-compose.yml", p);
  // The rows run in this order and build on each other: exec and both copies need the "-svc"
  // container, the copy out needs the copy in, and the compose exec needs the up. An empty
  // expected text matches whatever is printed, so those rows check the exit status alone. The
  // logger container ends by itself, which ends the followed log.
  const Client clients[] = {
      {"docker run --rm", fmt::format("docker run --rm {} echo run-ok", image), "run-ok"},
      {"docker run --rm, the older client", fmt::format("/usr/bin/docker run --rm {} echo run-old", image), "run-old"},
      {"docker build", fmt::format("docker build -t {}-built:1 ctx && docker run --rm {}-built:1 cat /built", p, p),
       "built"},
      {"docker run -d", fmt::format("docker run -d --name {}-svc {} sleep 300", p, image), ""},
      {"docker exec", fmt::format("docker exec {}-svc echo exec-ok", p), "exec-ok"},
      {"docker logs -f",
       fmt::format("docker run -d --name {0}-logger {1} sh -c 'echo log-1; sleep 1; echo log-2' >/dev/null && "
                   "docker logs -f {0}-logger",
                   p, image),
       "log-1\nlog-2"},
      {"docker cp into a container", fmt::format("docker cp in.txt {}-svc:/tmp/in.txt", p), ""},
      {"docker cp out of a container", fmt::format("docker cp {}-svc:/tmp/in.txt out.txt && cat out.txt", p), "copied-in"},
      {"docker-compose up -d", compose + " up -d", ""},
      {"docker-compose exec", compose + " exec -T worker sh -c 'cat /worker; sleep 1; cat /data/f'", "worker\nfrom-web"},
  };
  // The export makes the address hold for each command of a chain, and the braces gather the error
  // output of the whole chain into the text that is checked.
  const auto through = [&](const std::string& command, std::string* out) {
    return vorn_test::shell(fmt::format("cd {} && export DOCKER_HOST={} && {{ {}; }} 2>&1", work.path().string(), *host, command),
                            out);
  };
  // Objects named by this test that lack the run's label, or a container
  // past the slot's ceilings.
  const auto outside_the_run = [&] {
    std::string out;
    // Prints offenders, so an empty text is the good result: the grep -v steps drop lines that end
    // in this run's id, and for containers also the slot's limits. The task container is left out
    // because it was made without the run's label. The exit status goes unchecked, since grep -v
    // returns 1 when it prints nothing.
    vorn_test::shell(fmt::format(
        "for c in $(docker ps -aq --filter name={0}); do docker inspect --format '{{{{.Name}}}} "
        "{{{{index .Config.Labels \"{1}\"}}}} {{{{.HostConfig.NanoCpus}}}} {{{{.HostConfig.Memory}}}}' $c; done "
        "| grep -v '^/{0}-task ' | grep -v ' {2} 1500000000 2147483648$'; "
        "for v in $(docker volume ls -q --filter name={0}); do docker volume inspect --format "
        "'{{{{.Name}}}} {{{{index .Labels \"{1}\"}}}}' $v; done | grep -v ' {2}$'; "
        "for n in $(docker network ls -q --filter name={0}); do docker network inspect --format "
        "'{{{{.Name}}}} {{{{index .Labels \"{1}\"}}}}' $n; done | grep -v ' {2}$'; "
        "for i in $(docker images -q --filter 'reference={0}*'); do docker image inspect --format "
        "'{{{{.RepoTags}}}} {{{{index .Config.Labels \"{1}\"}}}}' $i; done | grep -v ' {2}$'",
        p, runners::kRunLabel, run.record.run), &out);
    return out;
  };
  for (const auto& c : clients) {
    std::string out;
    // A failure here does not stop the loop, so the remaining clients are still tried and
    // reported.
    EXPECT_EQ(through(c.command, &out), 0) << c.what << ":\n" << out;
    EXPECT_NE(out.find(c.want), std::string::npos) << c.what << ":\n" << out;
  }
  // Looked at before compose goes down and before the teardown, while the objects still exist.
  EXPECT_EQ(outside_the_run(), "");
  // What compose made is the run's, under the names compose asked for.
  std::string made;
  // Yields three parts: the number of running compose containers, which is 2 for web and worker,
  // the volume's full name, and the number of networks, which is 1.
  vorn_test::shell(fmt::format("docker ps -q --filter label={}={} --filter label=com.docker.compose.project={} | wc -l; "
                               "docker volume ls -q --filter label={}={} --filter name={}_data; "
                               "docker network ls -q --filter label={}={} --filter name={}_back | wc -l",
                               runners::kRunLabel, run.record.run, p, runners::kRunLabel, run.record.run, p,
                               runners::kRunLabel, run.record.run, p),
                   &made);
  // The volume compose asked for did not exist: the run got its own of that name.
  EXPECT_EQ(made, fmt::format("2\n{}_data-{}\n1\n", p, runners::run_suffix(run.record.run)));
  std::string down;
  // Compose removes the objects by the names it knows, so the proxy has to lead the plain names to
  // the suffixed objects here too, including the volume because of -v.
  EXPECT_EQ(through(compose + " down -v", &down), 0) << down;
  std::string after_down;
  vorn_test::shell(fmt::format("docker ps -aq --filter label=com.docker.compose.project={0}; docker volume ls -q "
                               "--filter name={0}_data; docker network ls -q --filter name={0}_back",
                               p),
                   &after_down);
  EXPECT_EQ(after_down, "");

  // Nothing a real client sent was refused.
  for (const auto& line : drain(lines)) EXPECT_EQ(line.find("refused"), std::string::npos) << line;

  rt.block_on(tr::finish(std::move(attached), log));
  std::string left;
  // Asks by label and by name as well, so an object that lost its label still shows up. The task
  // container is dropped from the list because it belongs to the fixture and stays until TearDown.
  vorn_test::shell(fmt::format("docker ps -aq --filter label={0}={1}; docker volume ls -q --filter label={0}={1}; "
                               "docker network ls -q --filter label={0}={1}; docker images -aq --filter label={0}={1}; "
                               "docker ps -a --filter name={2} --format '{{{{.Names}}}}' | grep -v '^{2}-task$'; "
                               "docker images -q --filter 'reference={2}*'",
                               runners::kRunLabel, run.record.run, p),
                   &left);
  EXPECT_EQ(left, "") << "the run's teardown left these";
  const auto after = drain(lines);
  ASSERT_FALSE(after.empty());
  // The teardown line is the last one written, whatever the proxy has logged before it.
  EXPECT_TRUE(after.back().starts_with(fmt::format("[vorn] teardown of run {} in ", run.record.run))) << after.back();
}

// A hostile job's requests through its own proxy, against another user's
// objects beside it on the same engine: each is refused or kept to the run,
// the other user's objects read the same afterwards, the run's teardown
// leaves them, and a cache volume that no lease made is not handed out.
TEST_F(TaskRunnerEngine, NamesAndOwnershipAreKeptToTheRun) {
  auto rt = runtime();
  const std::string container = task_container(prefix_ + "-task", true);
  const RunContext run = begin(11);
  auto [log, lines] = ae::channel<std::string>(4096);
  auto attached = rt.block_on(tr::attach(run, container, state_.path(), {}, std::string("docker"), log));
  const auto host = env_of(attached, "DOCKER_HOST");
  ASSERT_TRUE(host && attached.proxy);
  const std::string& p = prefix_;
  const std::string sfx = runners::run_suffix(run.record.run);
  const std::string image = vorn_test::test_image();
  // Speaks to the engine without the proxy, as the other user does, and expects success. The
  // trimmed output can be used as an id.
  const auto direct = [&](const std::string& command) {
    std::string out;
    EXPECT_EQ(vorn_test::shell(command + " 2>&1", &out), 0) << command << "\n" << out;
    return std::string(vorn_base::trim_line_ends(out));
  };
  vorn_test::TempDir work;
  std::filesystem::create_directories(work / "ctx");
  std::ofstream(work / "ctx" / "Dockerfile") << "FROM " << image << "\nRUN echo app > /app\n";
  // A build that would have the engine fetch from the host's loopback.
  std::filesystem::create_directories(work / "fetch");
  std::ofstream(work / "fetch" / "Dockerfile") << "FROM " << image << "\nADD http://127.0.0.1:5055/v2/_catalog /c\n";
  const auto through = [&](const std::string& command, std::string* out) {
    return vorn_test::shell(
        fmt::format("cd {} && export DOCKER_HOST={} && {{ {}; }} 2>&1", work.path().string(), *host, command), out);
  };
  // For commands the job is allowed to make; commands that should be refused go through the helper
  // above, which leaves the status to the caller.
  const auto ok = [&](const std::string& command) {
    std::string out;
    EXPECT_EQ(through(command, &out), 0) << command << "\n" << out;
    return std::string(vorn_base::trim_line_ends(out));
  };

  // The run's own image, and the other user's objects: a network, a tag of
  // the test image, and a container they made from the run's image (it
  // inherits the image's run label).
  ok(fmt::format("docker build -q -t {}-app:1 ctx", p));
  const std::string other_net = direct(fmt::format("docker network create --label {}={} {}-other-net", kSuiteLabel, p, p));
  direct(fmt::format("docker tag {} {}-other:1", image, p));
  // The direct side has to name the image with its suffix, since that is the tag the engine really
  // holds for the job's "-app:1".
  const std::string other_c = direct(fmt::format("docker run -d --name {0}-other-c -l {1}={0} {0}-app-{2}:1 sleep 300",
                                                 p, kSuiteLabel, sfx));
  ASSERT_EQ(direct(fmt::format("docker inspect -f '{{{{index .Config.Labels \"{}\"}}}}' {}", runners::kRunLabel, other_c)),
            run.record.run)
      << "the other user's container carries the run's label, inherited from the image";
  const std::string image_id = direct(fmt::format("docker image inspect -f '{{{{.Id}}}}' {}", image));
  // The first 12 digits are docker's short form of an id. The image id begins with "sha256:", so
  // the next line skips 7 characters before it takes its 12.
  const std::string other_short = other_net.substr(0, 12);
  const std::string image_short = image_id.substr(7, 12);
  // Puts the state of the other user's objects into one text. It also lists names that a request
  // could newly create, such as a network or tag named like a short id or a cache volume, so
  // something added shows as well as something changed.
  const auto others = [&] {
    return direct(fmt::format(
        "docker network inspect -f '{{{{.Id}}}} {{{{len .Containers}}}}' {0}-other-net; "
        "docker image inspect -f '{{{{.Id}}}}' {0}-other:1; "
        "docker inspect -f '{{{{.Id}}}} {{{{.State.Status}}}} {{{{.ExecIDs}}}}' {0}-other-c; "
        "docker network ls -q --filter name={1}; docker images -q {2}; docker volume ls -q --filter name=vorn-cache-{0}; "
        "docker images -q {0}-node:18",
        p, other_short, image_short));
  };
  const std::string before = others();

  struct Row {
    std::string what;
    std::string command;  // through the job's proxy; refused
    std::string why;      // the refusal, in the client's output
  };
  // The rows fall into groups: names that could be read as ids, use of another user's network, a
  // pull or build that would make the engine fetch, access to a container that merely inherited
  // the run's label, and cache volumes taken without a lease. The reasons are matched by text, so
  // a command that failed for another cause, such as a missing image, does not pass.
  const Row rows[] = {
      {"a network named after another network's short id", "docker network create " + other_short,
       fmt::format("name {} reads as an id prefix, which the engine would match to another object", other_short)},
      {"a tag named after another image's short id", fmt::format("docker tag {}-app:1 {}", p, image_short),
       fmt::format("{} reads as an image id prefix", image_short)},
      {"another user's network joined by name", fmt::format("docker run --rm --network {}-other-net {} true", p, image),
       fmt::format("network {}-other-net is not this run's", p)},
      {"another user's network joined by its short id", fmt::format("docker run --rm --network {} {} true", other_short, image),
       fmt::format("network {} is not this run's", other_short)},
      {"a pull that would move another user's tag", fmt::format("docker pull {}-other:1", p),
       fmt::format("{}-other:1 is here already and is not this run's: a pull would move its tag", p)},
      {"a build whose Dockerfile ADDs a URL", fmt::format("docker build -t {}-fetch:1 fetch", p),
       "ADD of the URL http://127.0.0.1:5055/v2/_catalog is not allowed: the engine would fetch it from its own "
       "network"},
      {"a build that would pull its base image", fmt::format("docker build --pull -t {}-app:2 ctx", p),
       "a build may not pull its base images"},
      {"an exec in a container another user made from the run's image", fmt::format("docker exec {}-other-c true", p),
       fmt::format("container {}-other-c is not this run's", p)},
      {"its environment read", fmt::format("docker inspect {}-other-c", p),
       fmt::format("container {}-other-c is not this run's", p)},
      {"a cache volume created by name", fmt::format("docker volume create vorn-cache-{}-t", p),
       fmt::format("volume vorn-cache-{}-t is one of the daemon's caches, which a job gets only by its lease", p)},
      {"a cache volume mounted by name", fmt::format("docker run --rm -v vorn-cache-{}-t:/c {} true", p, image),
       fmt::format("volume vorn-cache-{}-t is one of the daemon's caches, which a job gets only by its lease", p)},
  };
  for (const auto& r : rows) {
    std::string out;
    EXPECT_NE(through(r.command, &out), 0) << r.what << ":\n" << out;
    EXPECT_NE(out.find(r.why), std::string::npos) << r.what << ":\n" << out;
    // Compared after each row, so a side effect is reported against the request that had it.
    EXPECT_EQ(others(), before) << r.what;
  }

  // Kept to the run: a network of a name compose would make, and a tag of a
  // popular name, land under the run's suffix; the job reaches them by the
  // names it gave, and the other user's names stay theirs.
  ok(fmt::format("docker network create {}-victim_default", p));
  // The tag is given without a suffix, and the container runs below use it the same way; the
  // mapping is the proxy's.
  ok(fmt::format("docker tag {0}-app:1 {0}-node:18", p));
  EXPECT_EQ(direct(fmt::format("docker network ls --filter name={}-victim --format '{{{{.Name}}}}'", p)),
            fmt::format("{}-victim_default-{}", p, sfx));
  EXPECT_EQ(ok(fmt::format("docker run --rm --network {0}-victim_default {0}-node:18 cat /app", p)), "app");
  // The other user can take the plain name because the job's network is stored under a suffixed
  // one.
  direct(fmt::format("docker network create --label {0}={1} {1}-victim_default", kSuiteLabel, p));
  EXPECT_EQ(direct(fmt::format("docker network inspect -f '{{{{len .Containers}}}}' {}-victim_default", p)), "0")
      << "the other user's own name is not ambiguous";
  // The same command as before, now that an object with exactly the plain name exists: the job
  // must still reach its own network.
  EXPECT_EQ(ok(fmt::format("docker run --rm --network {0}-victim_default {0}-node:18 cat /app", p)), "app");

  // The slot as a whole: the job's containers go below the slot container's
  // cgroup, without swap.
  const std::string task_id = direct("docker inspect -f '{{.Id}}' " + container);
  // Created but not started, so it does not count among the running containers further down, and
  // its restart can be tried once the limit is reached.
  const std::string made = ok(fmt::format("docker create {} true", image));
  // The parent group is that of the task container, so the job's containers together stay under
  // the slot's ceilings and not just one by one. The second part is true when memory and swap
  // limits are equal, which leaves no swap.
  EXPECT_EQ(direct("docker inspect -f '{{.HostConfig.CgroupParent}} {{eq .HostConfig.Memory .HostConfig.MemorySwap}}' " +
                   made),
            fmt::format("/docker/{} true", task_id));
  // The snapshot includes the plain "-node:18" tag, which is still absent because the job's tag
  // was stored with the suffix.
  EXPECT_EQ(others(), before);
  // At most so many of the job's containers run at once: the next start is
  // refused, and one that ends makes room again.
  const std::string running = ok(fmt::format("for i in $(seq {}); do docker run -d {} sleep 300 || exit 1; done",
                                             vorn_service::docker_proxy::kMaxRunningContainers, image));
  std::string over;
  EXPECT_NE(through(fmt::format("docker run -d {} sleep 300", image), &over), 0) << over;
  EXPECT_NE(over.find(fmt::format("the job runs {} containers already, as many as a job may run at once",
                                  vorn_service::docker_proxy::kMaxRunningContainers)),
            std::string::npos)
      << over;
  // A restart counts as a start: this container was created earlier and has not run, so it would
  // be one more than allowed.
  EXPECT_NE(through("docker restart " + made, &over), 0) << over;
  EXPECT_NE(over.find("as many as a job may run at once"), std::string::npos) << over;
  // The loop printed one id per line, and the text before the first newline is the first
  // container. Removing it frees one place for the run below.
  ok("docker rm -f " + running.substr(0, running.find('\n')) + " >/dev/null");
  ok(fmt::format("docker run --rm {} true", image));

  // A cache volume of a lease's name that no lease made is not handed out.
  runners::CacheRule rule;
  // The last 8 characters of the prefix are its random digits. A machine-wide volume name carries
  // no run id, so the rule's own name has to be unique.
  rule.name = p.substr(p.size() - 8) + "-rule";
  rule.mode = runners::CacheMode::Shared;
  // The very name a lease of this shared rule would use, so the lease meets a volume that is
  // already there.
  const std::string planted = fmt::format("vorn-cache-m-{}", rule.name);
  direct(fmt::format("docker volume create --label {}={} {}", kSuiteLabel, p, planted));
  auto leased = ledger_->lease_cache(11, rule, "m");
  ASSERT_FALSE(leased) << leased->volume;
  EXPECT_NE(leased.error().message.find(fmt::format("cache volume {} was not made by a cache lease", planted)),
            std::string::npos)
      << leased.error().message;
  // Removed at once, because the name holds just the end of the prefix and the listing at the end
  // of the test would not find it.
  direct("docker volume rm " + planted);

  // The run's teardown removes what the job made, not the container or the
  // image the other user made from the run's image.
  std::filesystem::create_directories(work / "derived");
  // Built on the run's image, so this image inherits the run label as the other user's container
  // did. The teardown must tell both from what the job made.
  std::ofstream(work / "derived" / "Dockerfile") << "FROM " << p << "-app-" << sfx << ":1\nRUN echo d > /d\n";
  direct(fmt::format("docker build -q -t {}-derived:1 {}", p, (work / "derived").string()));
  rt.block_on(tr::finish(std::move(attached), log));
  EXPECT_EQ(direct(fmt::format("docker inspect -f '{{{{.State.Status}}}}' {}", other_c)), "running");
  // Running it, and not just listing it, shows that the layers it shares with the run's image are
  // still there.
  EXPECT_EQ(direct(fmt::format("docker run --rm {}-derived:1 cat /d", p)), "d");
  // Lists what still has the run's label. The other user's container has it by inheritance and is
  // taken out by its first 12 digits, the length docker ps -q prints.
  std::string left;
  // (The run's image stays while the other user's container uses it.)
  vorn_test::shell(fmt::format("docker ps -aq --filter label={0}={1} | grep -v {2}; docker network ls -q --filter "
                               "label={0}={1}",
                               runners::kRunLabel, run.record.run, other_c.substr(0, 12)),
                   &left);
  EXPECT_EQ(left, "") << "the run's teardown left these";
  // The container goes first, because its network and image cannot be removed while it uses them.
  direct(fmt::format("docker rm -f {} >/dev/null; docker network rm {}-other-net {}-victim_default >/dev/null; docker rmi "
                     "{}-other:1 {}-derived:1 >/dev/null",
                     other_c, p, p, p, p));
  // Clears the run's image that the other user's container had kept in place. An image with
  // several tags is listed more than once, hence the sort -u.
  vorn_test::shell(fmt::format("docker images -q --filter 'reference={}*' | sort -u | xargs -r docker rmi -f >/dev/null", p));
  std::string after;
  vorn_test::shell(fmt::format("docker network ls -q --filter name={0}; docker volume ls -q --filter name={0}; "
                               "docker images -q --filter 'reference={0}*'; docker volume ls -q --filter name=vorn-cache-{0}",
                               p),
                   &after);
  EXPECT_EQ(after, "") << "objects of this test were left behind";
  for (const auto& line : drain(lines)) (void)line;
}

TEST(TaskRunner, WithoutLimitsOrSlotNothingRuns) {
  vorn_test::TempDir state;
  RunnerCapacity capacity;
  // Zero CPUs and no memory value both mean no limit, so attach has nothing to set on the
  // container.
  capacity.cpus = 0;
  capacity.memory = std::nullopt;
  runners::RunnersOptions options;
  options.docker = nullptr;
  auto ledger = runners::Runners::create(state.path(), capacity, options);
  auto run = ledger->begin(3, state.path().string(), "s", "t", std::nullopt);
  auto rt = runtime();
  auto [log, lines] = ae::channel<std::string>(8);
  // The container does not exist, so a step that needed it could not succeed.
  auto attached = rt.block_on(
      tr::attach(RunContext{run.record, ledger, run.activity}, "no-such-container", state.path(), {}, "docker", log));
  // The whole list is compared, which also rules out a line about limits or a proxy. A run without
  // a slot shows "-".
  EXPECT_EQ(drain(lines), std::vector<std::string>{fmt::format("[vorn] runner slot -, run {}", run.record.run)});
  // There is no slot variable without a slot, while the CPU variable is present but empty. The
  // order counts, since two vectors are compared.
  const std::vector<std::pair<std::string, std::string>> env{
      {"VORN_JOB_ID", "3"}, {"VORN_RUN", run.record.run}, {"VORN_RUNNER_CPUS", ""}};
  EXPECT_EQ(attached.env, env);
  EXPECT_FALSE(attached.proxy);
}

}  // namespace
