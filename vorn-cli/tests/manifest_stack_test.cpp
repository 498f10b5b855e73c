// Manifest stacks end to end on the real engine, through the `vorn` program:
// `vorn run` ensures a stack (pinned image pulled from the loopback test
// registry, a named volume, tmpfs, a workspace bind) and runs its tasks; a
// daemon killed with SIGKILL comes back on the same state directory and
// starts the stopped stack again; nothing is left behind.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <tuple>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vorn_test/support.hpp"

namespace {

namespace fsys = std::filesystem;

using vorn_test::registry_port;
using vorn_test::trimmed;

// `vorn daemon serve` as a child of the test; `path_first` goes in front
// of its PATH.
pid_t start_daemon(const fsys::path& state, const fsys::path& log, const fsys::path& path_first = {}) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!path_first.empty()) {
      const char* path = std::getenv("PATH");
      const std::string joined = path_first.string() + ":" + (path ? path : "");
      ::setenv("PATH", joined.c_str(), 1);
    }
    std::freopen(log.c_str(), "a", stderr);
    std::freopen("/dev/null", "w", stdout);
    ::execl(VORN_BIN, VORN_BIN, "daemon", "serve", "--state-dir", state.c_str(), nullptr);
    ::_exit(127);
  }
  return pid;
}

class ManifestStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_REQUIRE_DOCKER();
    repo_ = "127.0.0.1:" + registry_port() + "/vorn-stack-test-" + std::to_string(::getpid());
    ASSERT_NO_FATAL_FAILURE(vorn_test::push_pinned_test_image(repo_, pinned_));
    fsys::create_directories(ws_ / "src");
    std::ofstream(ws_ / "src/message.txt") << "from the bind\n";
    std::ofstream(ws_ / "vorn.toml")
        << "[stack.app]\nimage = \"" << pinned_ << "\"\ndefault = true\nworkdir = \"/w/src\"\n"
        << "tmpfs = [\"/scratch:size=8m\"]\n[stack.app.env]\nGREETING = \"hello\"\n"
        << "[stack.app.mounts.ws]\nsource = \".\"\ndestination = \"/w\"\n"
        << "[stack.app.volumes.data]\nscope = \"stack\"\n"
        << "[task.hello]\nstack = \"app\"\ncmd = \"echo $GREETING; cat message.txt; echo x > /scratch/t && cat "
           "/scratch/t; echo kept > /vorn/data/f\"\n"
        << "[task.seven]\nstack = \"app\"\ncmd = \"exit 7\"\n"
        << "[task.secret]\nstack = \"app\"\nsecrets = [\"github_token\"]\ngithub_api = \"proxy\"\n"
        << "cmd = \"echo token=$GITHUB_TOKEN; echo url=$GITHUB_API_URL; echo run=$VORN_RUN; "
           "busybox wget -q -O - $GITHUB_API_URL/rate_limit; echo\"\n";
  }
  void TearDown() override {
    if (daemon_ > 0) {
      ::kill(daemon_, SIGKILL);
      ::waitpid(daemon_, nullptr, 0);
    }
    // The stack's container binds the test's workspace; it and its volumes
    // are the test's own.
    std::string ids;
    vorn_test::shell("docker ps -aq --filter label=com.brannoc.vorn.setup-managed=v1", &ids);
    std::istringstream lines(ids);
    for (std::string id; std::getline(lines, id);) {
      std::string mounts;
      vorn_test::shell("docker inspect --format '{{range .Mounts}}{{.Type}}:{{.Name}}:{{.Source}} {{end}}' " + id, &mounts);
      if (mounts.find(ws_.string()) == std::string::npos) continue;
      vorn_test::shell("docker rm -f " + id + " >/dev/null 2>&1");
      std::istringstream words(mounts);
      for (std::string m; words >> m;)
        if (m.starts_with("volume:")) vorn_test::shell("docker volume rm -f " + m.substr(7, m.find(':', 7) - 7) + " >/dev/null");
      left_.push_back(id);
    }
    for (const auto& image : images_) vorn_test::shell("docker image rm -f " + image + " >/dev/null 2>&1");
    vorn_test::shell("docker image rm -f " + repo_ + ":1 " + pinned_ + " >/dev/null 2>&1");
    vorn_test::shell("docker image rm -f " + repo_ + ":2 >/dev/null 2>&1");
  }

  int vorn(const std::string& args, std::string* out = nullptr) {
    std::string command = VORN_BIN;
    command.append(" ").append(args).append(" 2>>").append((dir_ / "cli.log").native());
    return vorn_test::shell(command, out);
  }
  // The stack container of this test: the managed container that binds
  // this test's workspace (other tests run stacks at the same time).
  std::string container() {
    std::string out;
    vorn_test::shell("for id in $(docker ps -aq --filter label=com.brannoc.vorn.setup-managed=v1); do "
                     "docker inspect --format \"$id {{range .Mounts}}{{.Source}} {{end}}\" $id; done | grep -F -- ' " +
                         ws_.string() + "' | cut -d' ' -f1",
                     &out);
    return trimmed(out);
  }
  void wait_for_daemon() {
    for (int i = 0; i < 200; ++i) {
      if (vorn("daemon status --state-dir " + state().string() + " >/dev/null") == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "daemon did not answer";
  }
  fsys::path state() const { return dir_ / "state"; }
  // `vorn job logs` of one page of a job, as JSON.
  std::string fmt_job_logs(int job, std::uint64_t after) const {
    return "job logs --json --state-dir " + state().string() + " --job-id " + std::to_string(job) + " --after " +
           std::to_string(after) + " --limit 256";
  }

  // Submits the ensure of `stack` to a daemon whose `docker` holds its first
  // `object` create, then SIGKILLs the daemon and the held client once the
  // create is held: the moment between a create sent and its outcome
  // recorded. With `send`, the held create goes on to the engine once the
  // test writes held/release. The held create's folder, or none (with the
  // failure said) when no such create was sent.
  std::optional<fsys::path> kill_while_a_create_is_held(const std::string& object, const std::string& stack, bool send) {
    std::string real;
    vorn_test::shell("command -v docker", &real);
    real = trimmed(real);
    if (real.empty()) {
      ADD_FAILURE() << "no docker on PATH";
      return std::nullopt;
    }
    const auto bin = dir_ / "bin";
    const auto held = dir_ / "create-held";
    write_holding_docker(real, bin, held, object, send);
    daemon_ = start_daemon(state(), dir_ / "daemon.log", bin);
    wait_for_daemon();
    const std::string where = " --state-dir " + state().string() + " --workspace " + fsys::canonical(ws_).string();
    std::string submitted;
    if (vorn("manifest ensure" + where + " --manifest vorn.toml --stack " + stack +
                 " --deadline-ms 120000 --output-limit 1048576 --json",
             &submitted) != 0) {
      ADD_FAILURE() << "the ensure was not submitted: " << submitted;
      return std::nullopt;
    }
    for (int i = 0; i < 1200 && !fsys::exists(held / "client"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!fsys::exists(held / "client")) {
      ADD_FAILURE() << "no " << object << " create was sent";
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the client has written its pid and waits
    ::kill(daemon_, SIGKILL);
    ::waitpid(daemon_, nullptr, 0);
    daemon_ = -1;
    std::ifstream in(held / "client");
    int pid = 0;
    if (in >> pid && pid > 0) ::kill(pid, SIGKILL);
    return held;
  }

  // A `docker` in `bin` that holds the first `<object> create` it is given:
  // it writes its pid to held/client and waits; when `send`, a detached
  // process of its own sends that create to the real engine once
  // held/release exists (the engine carries out a create whose client is
  // gone). Every other command goes to the real `docker`.
  static void write_holding_docker(const std::string& real, const fsys::path& bin, const fsys::path& held,
                                   const std::string& object, bool send) {
    fsys::create_directories(bin);
    {
      std::ofstream script(bin / "docker");
      script << "#!/usr/bin/env bash\n"
             << "real='" << real << "'\n"
             << "if [ \"${1:-}\" = " << object << " ] && [ \"${2:-}\" = create ] && mkdir '" << held.string()
             << "' 2>/dev/null; then\n";
      if (send)
        script << "  setsid bash -c 'for i in $(seq 600); do [ -e \"$0\" ] && break; sleep 0.1; done; exec \"$@\"' '"
               << (held / "release").string() << "' \"$real\" \"$@\" </dev/null >/dev/null 2>&1 &\n";
      script << "  echo $$ >'" << (held / "client").string() << "'\n"
             << "  exec sleep 120\n"
             << "fi\n"
             << "exec \"$real\" \"$@\"\n";
    }
    fsys::permissions(bin / "docker", fsys::perms::owner_all);
  }

  vorn_test::TempDir dir_;
  fsys::path ws_ = dir_ / "ws";
  std::string repo_, pinned_;
  pid_t daemon_ = -1;
  std::vector<std::string> left_;
  std::vector<std::string> images_;  // built by the test's Dockerfile stacks
  // Remembers the image of this test's stack container for the teardown.
  void keep_image() {
    std::string image;
    vorn_test::shell("docker inspect --format '{{.Image}}' " + container(), &image);
    if (!trimmed(image).empty()) images_.push_back(trimmed(image));
  }
};

TEST_F(ManifestStackTest, RunEnsuresRunsTasksAndRecoversAfterKill) {
  const std::string manifest = (ws_ / "vorn.toml").string();
  const std::string common = " --manifest " + manifest + " --state-dir " + state().string();
  std::string out;
  ASSERT_EQ(vorn("run --task hello" + common, &out), 0) << out;
  // Standard output carries only the task's own output; the image check's
  // lines went to standard error.
  EXPECT_EQ(out, "hello\nfrom the bind\nx\n");
  EXPECT_EQ(vorn("run --task seven --no-ensure" + common), 7);
  const std::string id = container();
  ASSERT_FALSE(id.empty());
  std::string running;
  vorn_test::shell("docker inspect --format '{{.State.Running}}' " + id, &running);
  EXPECT_EQ(trimmed(running), "true");

  // A second ensure of the unchanged stack keeps the same container.
  ASSERT_EQ(vorn("run --stack app" + common), 0);
  EXPECT_EQ(container(), id);

  // The daemon started on demand by `vorn run`: kill it, stop the stack, and
  // start a daemon on the same state directory.
  // Every process that serves this state directory, not the first one
  // listed: more than one may carry the daemon's command line.
  ASSERT_EQ(vorn_test::shell("pkill -KILL -f -- 'daemon serve --state-dir " + state().string() + "$'"), 0);
  ASSERT_EQ(vorn_test::shell("docker stop -t 1 " + id + " >/dev/null"), 0);
  const auto started = std::chrono::steady_clock::now();
  daemon_ = start_daemon(state(), dir_ / "daemon.log");
  wait_for_daemon();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
  vorn_test::shell("docker inspect --format '{{.State.Running}}' " + id, &(running = ""));
  EXPECT_EQ(trimmed(running), "true");
  EXPECT_EQ(container(), id);  // the same container, nothing duplicated
  std::string data;
  vorn_test::shell("docker exec " + id + " cat /vorn/data/f", &data);
  EXPECT_EQ(data, "kept\n");
  EXPECT_EQ(vorn("daemon stop --state-dir " + state().string()), 0);
  ::waitpid(daemon_, nullptr, 0);
  daemon_ = -1;
}

// The road from a running stack to nothing left, through the verbs alone:
// done, the collection's container then image, the warm volume's collection
// and the durable volume's release. A task may still run in the finished
// stack before it is stopped.
TEST_F(ManifestStackTest, DoneThenCollectionLeavesNothing) {
  std::ofstream(ws_ / "vorn.toml", std::ios::app) << "[stack.app.volumes.cache]\n";
  const std::string common = " --manifest " + (ws_ / "vorn.toml").string() + " --state-dir " + state().string();
  const std::string where = " --state-dir " + state().string() + " --workspace " + fsys::canonical(ws_).string();
  ASSERT_EQ(vorn("run --stack app" + common), 0);
  const std::string id = container();
  ASSERT_FALSE(id.empty());
  std::string volumes;
  vorn_test::shell("docker inspect --format '{{range .Mounts}}{{.Name}} {{end}}' " + id, &volumes);
  auto json_of = [&](const std::string& args) {
    std::string out;
    EXPECT_EQ(vorn(args, &out), 0) << args << ": " << out;
    return nlohmann::json::parse(out, nullptr, false);
  };

  auto done = json_of("setup done --yes" + where);
  EXPECT_EQ(done["resources_completed"], 3) << done.dump();  // container, image, warm volume
  std::string out;
  EXPECT_EQ(vorn("run --task hello --no-ensure" + common, &out), 0);
  EXPECT_EQ(out, "hello\nfrom the bind\nx\n");
  auto preview = json_of("gc preview --json" + where);
  ASSERT_EQ(preview["candidates"].size(), 2u) << preview.dump();
  const std::string container_token = preview["candidates"][0]["token"];
  const std::string image_token = preview["candidates"][1]["token"];
  EXPECT_TRUE(preview["candidates"][1]["id"].get<std::string>().starts_with("manifest-image:")) << preview.dump();
  EXPECT_EQ(json_of("setup stop-retired --candidate " + container_token + " --apply --yes" + where)["stopped"], true);
  EXPECT_EQ(json_of("gc apply --candidate " + container_token + " --apply --yes" + where)["removed"], true);
  // The stack's image was pulled by its pin: it is the document's, and stays;
  // only its record goes.
  auto image = json_of("gc apply --candidate " + image_token + " --apply --yes" + where);
  EXPECT_EQ(image["reconciled_missing"], true) << image.dump();
  EXPECT_EQ(vorn_test::shell("docker image inspect " + pinned_ + " >/dev/null 2>&1"), 0);

  auto warm = json_of("manifest volume-gc preview" + where);
  ASSERT_EQ(warm["candidates"].size(), 1u) << warm.dump();
  EXPECT_EQ(json_of("manifest volume-gc apply" + where + " --candidate " + warm["candidates"][0]["token"].get<std::string>() +
                    " --apply --yes")["removed"],
            true);
  auto durable = json_of("manifest volume-release preview" + where);
  ASSERT_EQ(durable["candidates"].size(), 1u) << durable.dump();
  EXPECT_EQ(json_of("manifest volume-release apply" + where + " --candidate " +
                    durable["candidates"][0]["token"].get<std::string>() + " --apply --yes")["removed"],
            true);

  EXPECT_EQ(container(), "");
  std::istringstream names(volumes);
  int count = 0;
  for (std::string v; names >> v; ++count)
    EXPECT_NE(vorn_test::shell("docker volume inspect " + v + " >/dev/null 2>&1"), 0) << v;
  EXPECT_EQ(count, 2);
  EXPECT_EQ(json_of("gc preview --json" + where)["candidates"], nlohmann::json::array());
  EXPECT_EQ(vorn("daemon stop --state-dir " + state().string()), 0);
}

// A daemon killed while Docker holds the container create of a stack's
// first ensure: the engine carries out a create it has received even when
// its client is gone. The ensure put the container and its volumes on
// record before their creates, so the next daemon knows every labelled
// object, doctor names none as unaccounted, and the teardown road removes
// them. Only the killed daemon's `docker` is a wrapper: it hands its first
// container create to a process of its own that sends it, to the real
// engine, once the daemon is dead.
TEST_F(ManifestStackTest, AStackCreatedAfterTheDaemonWasKilledIsOnRecord) {
  std::ofstream(ws_ / "vorn.toml", std::ios::app) << "[stack.app.volumes.cache]\n";
  const auto holding = kill_while_a_create_is_held("container", "app", true);
  ASSERT_TRUE(holding);
  const fsys::path& held = *holding;
  const std::string where = " --state-dir " + state().string() + " --workspace " + fsys::canonical(ws_).string();
  // Now the engine carries out the create that was sent before the kill.
  std::ofstream(held / "release") << "";
  std::string id;
  for (int i = 0; i < 300 && (id = container()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE(id.empty()) << "the held create never landed";
  std::string volumes;
  vorn_test::shell("docker inspect --format '{{range .Mounts}}{{if .Name}}{{.Name}} {{end}}{{end}}' " + id, &volumes);

  daemon_ = start_daemon(state(), dir_ / "daemon.log");
  wait_for_daemon();
  auto json_of = [&](const std::string& args) {
    std::string out;
    EXPECT_EQ(vorn(args, &out), 0) << args << ": " << out;
    return nlohmann::json::parse(out, nullptr, false);
  };
  EXPECT_EQ(json_of("daemon status --json --state-dir " + state().string())["resources"], 3)
      << "the container and its two volumes";
  std::string doctor;
  vorn_test::shell(std::string(VORN_BIN) + " doctor --state-dir " + state().string() + " 2>&1", &doctor);
  EXPECT_EQ(doctor.find("no record of its registry accounts for"), std::string::npos) << doctor;

  // The teardown road: done, the container's collection.
  auto done = json_of("setup done --yes" + where);
  EXPECT_EQ(done["resources_completed"], 2) << done.dump();  // the container and the warm volume
  auto preview = json_of("gc preview --json" + where);
  ASSERT_EQ(preview["candidates"].size(), 1u) << preview.dump();
  const std::string token = preview["candidates"][0]["token"];
  // It was created, never started: nothing to stop.
  EXPECT_EQ(json_of("setup stop-retired --candidate " + token + " --apply --yes" + where)["stopped"], false);
  EXPECT_EQ(json_of("gc apply --candidate " + token + " --apply --yes" + where)["removed"], true);
  EXPECT_EQ(container(), "") << "the container nothing recorded is still there";
  // The volumes: the start settled their creation intents against the
  // engine, so the warm one is collected and the durable one released.
  auto warm = json_of("manifest volume-gc preview" + where);
  ASSERT_EQ(warm["candidates"].size(), 1u) << warm.dump();
  EXPECT_EQ(json_of("manifest volume-gc apply" + where + " --candidate " +
                    warm["candidates"][0]["token"].get<std::string>() + " --apply --yes")["removed"],
            true);
  auto durable = json_of("manifest volume-release preview" + where);
  ASSERT_EQ(durable["candidates"].size(), 1u) << durable.dump();
  EXPECT_EQ(json_of("manifest volume-release apply" + where + " --candidate " +
                    durable["candidates"][0]["token"].get<std::string>() + " --apply --yes")["removed"],
            true);
  std::istringstream names(volumes);
  int count = 0;
  for (std::string v; names >> v; ++count)
    EXPECT_NE(vorn_test::shell("docker volume inspect " + v + " >/dev/null 2>&1"), 0) << v << " is left";
  EXPECT_EQ(count, 2);
  EXPECT_EQ(json_of("gc preview --json" + where)["candidates"], nlohmann::json::array());
  EXPECT_EQ(vorn("daemon stop --state-dir " + state().string()), 0);
  ::waitpid(daemon_, nullptr, 0);
  daemon_ = -1;
}

// A daemon killed while its first volume create is held, and the create
// never reaches the engine: the next start finds the ensure's creation
// intents, sees that no volume was made, and settles them, so nothing keeps
// the stack's volumes from the volume verbs or its recovery.
TEST_F(ManifestStackTest, AVolumeCreateThatNeverHappenedIsSettledAtTheNextStart) {
  if (vorn_test::shell("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "the sqlite3 program is not installed";
  std::ofstream(ws_ / "vorn.toml", std::ios::app) << "[stack.app.volumes.cache]\n";
  ASSERT_TRUE(kill_while_a_create_is_held("volume", "app", false));
  const std::string where = " --state-dir " + state().string() + " --workspace " + fsys::canonical(ws_).string();
  const std::string db = (state() / "registry.sqlite3").string();
  auto intents = [&] {
    std::string out;
    vorn_test::shell("sqlite3 '" + db + "' 'select count(*) from volume_creation_intents'", &out);
    return trimmed(out);
  };
  ASSERT_EQ(intents(), "2") << "the ensure put both volumes' intents first";

  daemon_ = start_daemon(state(), dir_ / "daemon.log");
  wait_for_daemon();
  EXPECT_EQ(intents(), "0") << "the start settled the intents of volumes never created";
  EXPECT_EQ(container(), "");
  std::string doctor;
  vorn_test::shell(std::string(VORN_BIN) + " doctor --state-dir " + state().string() + " 2>&1", &doctor);
  EXPECT_EQ(doctor.find("no record of its registry accounts for"), std::string::npos) << doctor;
  // The stack then ensures as a first ensure would, and its volumes are
  // what the teardown finds.
  ASSERT_EQ(vorn("run --stack app --manifest " + (ws_ / "vorn.toml").string() + " --state-dir " + state().string()), 0);
  EXPECT_FALSE(container().empty());
  EXPECT_EQ(vorn("daemon stop --state-dir " + state().string()), 0);
  ::waitpid(daemon_, nullptr, 0);
  daemon_ = -1;
}

// A stack's image is on record as soon as it is built: a daemon killed
// before the stack's container exists (its create never reaches the
// engine) leaves an image that the workspace's completion and the
// collection still reach, and nothing built is left.
TEST_F(ManifestStackTest, AStackImageBuiltBeforeTheDaemonWasKilledIsOnRecord) {
  const std::string label = "vorn.test.built=" + fsys::path(dir_.path()).filename().string();
  std::ofstream(ws_ / "Dockerfile") << "FROM " << pinned_ << "\nLABEL " << label << "\n";
  std::ofstream(ws_ / "vorn.toml") << "[stack.built]\ndockerfile = \"Dockerfile\"\ndefault = true\n"
                                   << "[stack.built.mounts.ws]\nsource = \".\"\ndestination = \"/w\"\n";
  ASSERT_TRUE(kill_while_a_create_is_held("container", "built", false));
  const std::string where = " --state-dir " + state().string() + " --workspace " + fsys::canonical(ws_).string();
  auto built = [&] {
    std::string out;
    vorn_test::shell("docker image ls -a -q --no-trunc --filter label=" + label + " | sort -u", &out);
    return trimmed(out);
  };
  const std::string image = built();
  ASSERT_FALSE(image.empty()) << "the stack's image was built";
  images_.push_back(image);

  daemon_ = start_daemon(state(), dir_ / "daemon.log");
  wait_for_daemon();
  auto json_of = [&](const std::string& args) {
    std::string out;
    EXPECT_EQ(vorn(args, &out), 0) << args << ": " << out;
    return nlohmann::json::parse(out, nullptr, false);
  };
  // The image, and the container put on record before a create that never
  // happened.
  EXPECT_EQ(json_of("daemon status --json --state-dir " + state().string())["resources"], 2);
  EXPECT_EQ(json_of("setup done --yes" + where)["resources_completed"], 2);
  auto preview = json_of("gc preview --json" + where);
  ASSERT_EQ(preview["candidates"].size(), 2u) << preview.dump();
  for (const auto& candidate : preview["candidates"]) {
    auto applied = json_of("gc apply --candidate " + candidate["token"].get<std::string>() + " --apply --yes" + where);
    const bool is_image = candidate["id"].get<std::string>().starts_with("manifest-image:");
    EXPECT_EQ(applied[is_image ? "removed" : "reconciled_missing"], true) << applied.dump();
  }
  EXPECT_EQ(built(), "") << "the built image is left";
  EXPECT_EQ(json_of("gc preview --json" + where)["candidates"], nlohmann::json::array());
  EXPECT_EQ(vorn("daemon stop --state-dir " + state().string()), 0);
  ::waitpid(daemon_, nullptr, 0);
  daemon_ = -1;
}

// `vorn run` from a second state directory on the same workspace derives
// the same stack container and volumes: it refuses to take them over,
// naming what it found and that another state directory owns it.
TEST_F(ManifestStackTest, AStackOfAnotherStateDirectoryIsNotTakenOver) {
  const std::string manifest = " --manifest " + (ws_ / "vorn.toml").string();
  const fsys::path other = dir_ / "other-state";
  ASSERT_EQ(vorn("run --stack app" + manifest + " --state-dir " + state().string()), 0);
  const std::string id = container();
  ASSERT_FALSE(id.empty());
  std::string name, first_id;
  vorn_test::shell("docker inspect --format '{{.Name}}' " + id + " | cut -c2-", &name);
  vorn_test::shell(std::string(VORN_BIN) + " daemon status --json --state-dir " + state().string(), &first_id);
  first_id = nlohmann::json::parse(first_id)["registry_id"];
  const std::string whose = " belongs to another state directory (registry " + first_id + ")";

  std::string out;
  EXPECT_NE(vorn("run --stack app" + manifest + " --state-dir " + other.string(), &out), 0);
  const std::string said = vorn_test::read_file(dir_ / "cli.log");
  EXPECT_NE(said.find("container " + trimmed(name) + whose), std::string::npos) << said;
  EXPECT_EQ(container(), id);
  std::string running;
  vorn_test::shell("docker inspect --format '{{.State.Running}}' " + id, &running);
  EXPECT_EQ(trimmed(running), "true");

  // Without the container, its volume is what the second directory finds.
  std::string volume;
  vorn_test::shell("docker inspect --format '{{range .Mounts}}{{.Name}}{{end}}' " + id, &volume);
  ASSERT_FALSE(trimmed(volume).empty());
  vorn_test::shell("docker rm -f " + id + " >/dev/null");
  EXPECT_NE(vorn("run --stack app" + manifest + " --state-dir " + other.string()), 0);
  const std::string again = vorn_test::read_file(dir_ / "cli.log").substr(said.size());
  EXPECT_NE(again.find("volume " + trimmed(volume) + whose), std::string::npos) << again;
  EXPECT_EQ(container(), "");
  vorn_test::shell("docker volume rm " + trimmed(volume) + " >/dev/null");
  EXPECT_EQ(vorn("daemon stop --state-dir " + other.string()), 0);
  EXPECT_EQ(vorn("daemon stop --state-dir " + state().string()), 0);
}

// A daemon killed while a task runs leaves that task's session behind; the
// next daemon ends it (and what the task left running in the container),
// so recovery brings the stopped stack back, and later tasks run.
TEST_F(ManifestStackTest, SessionOfAKilledDaemonDoesNotBlockRecovery) {
  std::ofstream(ws_ / "vorn.toml", std::ios::app) << "[task.long]\nstack = \"app\"\ncmd = \"sleep 300\"\n";
  const std::string common = " --manifest " + (ws_ / "vorn.toml").string() + " --state-dir " + state().string();
  ASSERT_EQ(vorn("run --stack app" + common), 0);
  const std::string id = container();
  ASSERT_FALSE(id.empty());
  std::thread task([&] { (void)vorn("run --task long --no-ensure" + common + " >/dev/null"); });
  std::string ps;
  for (int i = 0; i < 300 && ps.find("sleep 300") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    vorn_test::shell("docker exec " + id + " busybox ps", &(ps = ""));
  }
  ASSERT_NE(ps.find("sleep 300"), std::string::npos) << ps;
  // Every process that serves this state directory, not the first one
  // listed: more than one may carry the daemon's command line.
  ASSERT_EQ(vorn_test::shell("pkill -KILL -f -- 'daemon serve --state-dir " + state().string() + "$'"), 0);
  task.join();
  ASSERT_EQ(vorn_test::shell("docker stop -t 1 " + id + " >/dev/null"), 0);

  daemon_ = start_daemon(state(), dir_ / "daemon.log");
  wait_for_daemon();
  std::string running;
  vorn_test::shell("docker inspect --format '{{.State.Running}}' " + id, &running);
  EXPECT_EQ(trimmed(running), "true") << vorn_test::read_file(dir_ / "daemon.log");
  vorn_test::shell("docker exec " + id + " busybox ps", &(ps = ""));
  EXPECT_EQ(ps.find("sleep 300"), std::string::npos) << ps;
  std::string out;
  EXPECT_EQ(vorn("run --task hello --no-ensure" + common, &out), 0);
  EXPECT_EQ(out, "hello\nfrom the bind\nx\n");
  EXPECT_EQ(vorn("daemon stop --state-dir " + state().string()), 0);
  ::waitpid(daemon_, nullptr, 0);
  daemon_ = -1;
}

// A Dockerfile stack: the image's files keep the modes a plain build of the
// context gives them, so a task that runs as another user reads them; the
// build's own output never reaches standard output.
TEST_F(ManifestStackTest, DockerfileStackFilesKeepTheirModes) {
  std::ofstream(ws_ / "Dockerfile") << "FROM " << pinned_ << "\nCOPY run.sh data.txt /app/\nUSER 65534\n";
  std::ofstream(ws_ / "run.sh") << "#!/bin/sh\necho ran as $(busybox id -u)\ncat /app/data.txt\nbusybox stat -c %A /app/data.txt /app/run.sh\n";
  fsys::permissions(ws_ / "run.sh", fsys::perms(0755));
  std::ofstream(ws_ / "data.txt") << "data\n";
  fsys::permissions(ws_ / "data.txt", fsys::perms(0644));
  std::ofstream(ws_ / "vorn.toml") << "[stack.built]\ndockerfile = \"Dockerfile\"\ndefault = true\n"
                                   << "[stack.built.mounts.ws]\nsource = \".\"\ndestination = \"/w\"\n"
                                   << "[task.check]\nstack = \"built\"\ncmd = \"/app/run.sh\"\n";
  const std::string common = " --manifest " + (ws_ / "vorn.toml").string() + " --state-dir " + state().string();
  std::string out;
  EXPECT_EQ(vorn("run --task check" + common, &out), 0) << vorn_test::read_file(dir_ / "cli.log");
  EXPECT_EQ(out, "ran as 65534\ndata\n-rw-r--r--\n-rwxr-xr-x\n");
  keep_image();
  EXPECT_EQ(vorn("daemon stop --state-dir " + state().string()), 0);
}

// A hostile ignore file of a Dockerfile stack costs the daemon no more than
// an ordinary one, and `daemon stop` reports the daemon stopped only once
// its process has ended.
TEST_F(ManifestStackTest, HostileIgnoreFileAndATruthfulStop) {
  std::ofstream(ws_ / "Dockerfile") << "FROM " << pinned_ << "\nCOPY . /ctx/\n";
  std::string rule = "**/";
  while (rule.size() + 2 <= 4096) rule += "*a";
  {
    std::ofstream ignore(ws_ / ".dockerignore");
    for (int i = 0; i < 200; ++i) ignore << rule << "\n";
  }
  fsys::create_directories(ws_ / "many");
  for (int i = 0; i < 2000; ++i) std::ofstream(ws_ / "many" / ("f" + std::to_string(i)));
  std::ofstream(ws_ / "vorn.toml") << "[stack.built]\ndockerfile = \"Dockerfile\"\ndefault = true\n"
                                   << "[stack.built.mounts.ws]\nsource = \".\"\ndestination = \"/w\"\n";
  daemon_ = start_daemon(state(), dir_ / "daemon.log");
  wait_for_daemon();
  const std::string common = " --manifest " + (ws_ / "vorn.toml").string() + " --state-dir " + state().string();
  EXPECT_EQ(vorn("run --stack built --deadline-ms 120000" + common), 0) << vorn_test::read_file(dir_ / "cli.log");
  keep_image();
  ASSERT_EQ(vorn("daemon stop --state-dir " + state().string()), 0);
  // Stopped means gone: the process has released everything it held and is
  // ending; the kernel makes it reapable a moment after its last file closes.
  pid_t reaped = 0;
  for (int i = 0; i < 100 && reaped == 0; ++i) {
    reaped = ::waitpid(daemon_, nullptr, WNOHANG);
    if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(reaped, daemon_);
  if (reaped == daemon_) daemon_ = -1;
}

// The peak resident memory of a process, in bytes.
std::uint64_t peak_resident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A large ignore file in a stack's build context (16 MB of one-character
// rules) costs the daemon neither its memory nor its start: a run of the
// stack is refused naming the file and the bound, and the daemon starts
// soon and stays small with the stack running, and with it stopped.
TEST_F(ManifestStackTest, ALargeIgnoreFileIsRefusedAndCostsTheStartNothing) {
  std::ofstream(ws_ / "Dockerfile") << "FROM " << pinned_ << "\nCOPY data.txt /app/\n";
  std::ofstream(ws_ / "data.txt") << "data\n";
  std::ofstream(ws_ / ".dockerignore") << "tmp\n";
  std::ofstream(ws_ / "vorn.toml") << "[stack.built]\ndockerfile = \"Dockerfile\"\ndefault = true\n"
                                   << "[stack.built.mounts.ws]\nsource = \".\"\ndestination = \"/w\"\n";
  const std::string common = " --manifest " + (ws_ / "vorn.toml").string() + " --state-dir " + state().string();
  daemon_ = start_daemon(state(), dir_ / "daemon.log");
  wait_for_daemon();
  ASSERT_EQ(vorn("run --stack built --deadline-ms 120000" + common), 0) << vorn_test::read_file(dir_ / "cli.log");
  keep_image();
  {
    std::ofstream ignore(ws_ / ".dockerignore");
    const std::string rules(1 << 20, 'x');
    std::string text;
    for (const char c : rules) text.append(1, c).append(1, '\n');
    for (int i = 0; i < 8; ++i) ignore << text;
  }
  ASSERT_EQ(fsys::file_size(ws_ / ".dockerignore"), 16u << 20);
  EXPECT_NE(vorn("run --stack built --deadline-ms 120000" + common), 0);
  EXPECT_NE(vorn_test::read_file(dir_ / "cli.log").find("\".dockerignore\" is 16777216 bytes, at most 1048576"),
            std::string::npos)
      << vorn_test::read_file(dir_ / "cli.log");
  const std::uint64_t bound = std::uint64_t{1} << 30;  // the large file once cost 5 GB to start and 7 GB to run
  EXPECT_LT(peak_resident(daemon_), bound);
  const auto restart = [&] {
    ASSERT_EQ(vorn("daemon stop --state-dir " + state().string()), 0);
    ::waitpid(daemon_, nullptr, 0);
    const auto began = std::chrono::steady_clock::now();
    daemon_ = start_daemon(state(), dir_ / "daemon.log");
    wait_for_daemon();
    // It once took 20 s, the whole bound of the start's recovery.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    EXPECT_LT(peak_resident(daemon_), bound);
  };
  restart();
  std::string out;
  ASSERT_EQ(vorn_test::shell("docker stop " + container() + " >/dev/null", &out), 0);
  restart();
  EXPECT_EQ(vorn("daemon stop --state-dir " + state().string()), 0);
  ::waitpid(daemon_, nullptr, 0);
  daemon_ = -1;
}

// A stored secret, the host `gh` token and the proxy's path token reach the
// task (the GitHub API through the proxy, whose upstream is a loopback
// stand-in that echoes the credential it was given), and none of them
// appears in the job's log.
TEST_F(ManifestStackTest, TaskSecretsAndGithubProxyNeverReachTheLog) {
  const std::string stored = "storedSecretValue0123456789abcdef";
  const std::string host_token = "ghp_hostTokenFromGh0123456789abcdefXY";
  fsys::create_directories(dir_ / "bin");
  std::ofstream(dir_ / "bin/gh") << "#!/bin/sh\n[ \"$1 $2\" = \"auth token\" ] && echo " << host_token << "\n";
  fsys::permissions(dir_ / "bin/gh", fsys::perms::owner_all);
  // The upstream stand-in: answers every GET with the Authorization header it saw.
  const fsys::path port_file = dir_ / "upstream.port";
  std::ofstream(dir_ / "upstream.py")
      << "import http.server,sys\n"
         "class H(http.server.BaseHTTPRequestHandler):\n"
         "  def do_GET(s):\n"
         "    b=('upstream saw '+s.path+' '+str(s.headers.get('Authorization'))).encode()\n"
         "    s.send_response(200);s.send_header('Content-Type','text/plain');s.send_header('Content-Length',str(len(b)))\n"
         "    s.end_headers();s.wfile.write(b)\n"
         "  def log_message(s,*a): pass\n"
         "srv=http.server.HTTPServer(('127.0.0.1',0),H)\n"
         "open(sys.argv[1],'w').write(str(srv.server_port))\n"
         "srv.serve_forever()\n";
  const pid_t upstream = ::fork();
  if (upstream == 0) {
    ::execlp("python3", "python3", (dir_ / "upstream.py").c_str(), port_file.c_str(), nullptr);
    ::_exit(127);
  }
  // Stopped however the test ends: a live child would hold the test's
  // output open and stall the run.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{upstream};
  std::string port;
  // Python can take seconds to start on a loaded machine.
  for (int i = 0; i < 600 && port.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream(port_file) >> port;
  }
  ASSERT_FALSE(port.empty());

  const std::string env = "PATH=" + (dir_ / "bin").string() + ":$PATH VORN_GITHUB_API_BASE=http://127.0.0.1:" + port + " ";
  const std::string common =
      " --manifest " + (ws_ / "vorn.toml").string() + " --state-dir " + state().string();
  ASSERT_EQ(vorn_test::shell("printf %s " + stored + " | " + VORN_BIN + " secret set github_token --state-dir " +
                             state().string() + " >/dev/null 2>&1"),
            0);
  std::string out;
  const int status = vorn_test::shell(env + VORN_BIN + " run --task secret" + common + " 2>&1", &out);
  // The daemon's stored log of every job of the run (the ensure, the task).
  std::string job_log;
  vorn_test::shell("for j in 1 2 3; do " + std::string(VORN_BIN) + " job logs --job-id $j --state-dir " +
                       state().string() + " 2>&1; done",
                   &job_log);
  EXPECT_EQ(vorn("daemon stop --state-dir " + state().string()), 0);
  ASSERT_EQ(status, 0) << out;

  EXPECT_NE(out.find("token=***\n"), std::string::npos) << out;
  EXPECT_NE(out.find("credential: `gh auth token` on the host"), std::string::npos) << out;
  EXPECT_NE(out.find("run="), std::string::npos) << out;
  EXPECT_EQ(out.find("run=\n"), std::string::npos) << "the runner attachment's environment is missing: " << out;
  // The path token is the URL's only path segment; the stand-in saw it
  // removed and the host's token as the credential.
  const auto url = out.find("url=http://");
  ASSERT_NE(url, std::string::npos) << out;
  EXPECT_EQ(out.substr(out.find('/', url + 11), 5), "/***\n") << out;
  // The log line names where the proxy listens, the URL's host and port.
  const std::string listens = out.substr(url + 11, out.find('/', url + 11) - (url + 11));
  EXPECT_NE(out.find("[manifest-app-task] read-only GitHub API proxy on " + listens +
                     " is GITHUB_API_URL for this task; credential: `gh auth token` on the host"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("upstream saw /rate_limit Bearer ***"), std::string::npos) << out;
  EXPECT_NE(job_log.find("token=***"), std::string::npos) << job_log;
  // The proxy's own line for the request reaches the job's log.
  EXPECT_NE(job_log.find("[github-api-proxy] GET /rate_limit -> "), std::string::npos) << job_log;
  for (const std::string* text : {&out, &job_log}) {
    EXPECT_EQ(text->find(stored), std::string::npos) << *text;
    EXPECT_EQ(text->find(host_token), std::string::npos) << *text;
  }
}

// A task of a stack that binds the host Docker socket reaches Docker through
// its job's proxy: DOCKER_HOST names the proxy's socket, and from inside the
// task's container the proxy serves what the run may do (create, list and
// inspect its own containers, labelled with the run) and refuses the rest
// without forwarding it, the task's own container among them; the run's
// teardown removes what the task created; a body past its bound is answered
// 413 before it is sent, and the proxy's own "not found" closes the
// connection that the probe asked to close. The daemon's own exec of the task
// talks to the engine, not to the job's proxy, which would refuse it: the
// task's lines appear at all only because it does.
TEST_F(ManifestStackTest, TaskReachesDockerOnlyThroughItsJobProxy) {
  // The daemon checks the socket inside the container with `test -S`, an
  // applet the busybox test image does not link; an image of this test's
  // own adds it.
  std::string digest;
  ASSERT_EQ(vorn_test::shell("printf 'FROM " + vorn_test::test_image() +
                                 "\nRUN busybox ln -s busybox /bin/test\n' | docker build -q -t " + repo_ +
                                 ":2 - >/dev/null 2>&1 && docker push " + repo_ +
                                 ":2 2>&1 | sed -n 's/.*digest: \\(sha256:[0-9a-f]*\\).*/\\1/p'",
                             &digest),
            0);
  digest = trimmed(digest);
  ASSERT_EQ(digest.size(), 71u) << digest;
  const std::string image = repo_ + "@" + digest;
  const std::string mark = "vorn-stack-proxy-" + std::to_string(::getpid());
  fsys::copy_file(VORN_DOCKER_API_PROBE, ws_ / "probe");
  fsys::permissions(ws_ / "probe", fsys::perms::owner_all | fsys::perms::group_exec | fsys::perms::others_exec);
  // One line per look at the proxy; the probe prints "STATUS BODY".
  std::string script = R"sh(p=/w/probe
create='{"Image":"IMAGE","Cmd":["true"],"Labels":{"vorn-test.mark":"MARK"}'
echo "host=$DOCKER_HOST run=$VORN_RUN"
echo "ping=$($p GET /_ping)"
echo "privileged=$($p POST /containers/create "$create"',"HostConfig":{"Privileged":true}}')"
echo "bind=$($p POST /containers/create "$create"',"HostConfig":{"Binds":["/:/host"]}}')"
echo "absolute=$($p GET http://docker/containers/json)"
id=$($p POST '/containers/create?name=inner' "$create}" | sed -n 's/^201 .*"Id":"\([0-9a-f]*\)".*/\1/p')
echo "created=${#id}"
echo "listed=$($p GET '/containers/json?all=1' | grep -o '"Id"' | wc -l)"
echo "labelled=$($p GET /containers/$id/json | grep -o '"com.brannoc.vorn.run":"[^"]*"')"
echo "self=$($p GET /containers/$HOSTNAME/json | head -c 60)"
echo "huge=$($p POST /containers/create --length 1073741824)"
echo "missing=$($p GET /containers/vorn-no-such-container/json)"
)sh";
  for (const auto& [word, value] : {std::pair<std::string, std::string>{"IMAGE", image}, {"MARK", mark}})
    script.replace(script.find(word), word.size(), value);
  std::ofstream(ws_ / "probe.sh") << script;
  {
    std::ofstream(ws_ / "vorn.toml", std::ios::app)
        << "[stack.dock]\nimage = \"" << image << "\"\nworkdir = \"/w\"\n"
        << "[stack.dock.mounts.ws]\nsource = \".\"\ndestination = \"/w\"\n"
        << "[stack.dock.mounts.docker]\nsource = \"/var/run/docker.sock\"\ndestination = \"/var/run/docker.sock\"\n"
        << "[task.probe]\nstack = \"dock\"\ncmd = \"sh /w/probe.sh\"\n";
  }
  std::string out;
  const int status = vorn_test::shell("VORN_DOCKER_PROXY=1 " + std::string(VORN_BIN) + " run --task probe --manifest " +
                                          (ws_ / "vorn.toml").string() + " --state-dir " + state().string() + " 2>&1",
                                      &out);
  std::string left;
  vorn_test::shell("docker ps -aq --filter label=vorn-test.mark=" + mark, &left);
  if (!trimmed(left).empty()) vorn_test::shell("docker rm -f " + trimmed(left) + " >/dev/null 2>&1");
  EXPECT_EQ(vorn("daemon stop --state-dir " + state().string()), 0);
  ASSERT_EQ(status, 0) << out;

  const auto line = [&](const std::string& key) {
    const auto at = out.find("\n" + key + "=");
    return at == std::string::npos ? std::string("(missing)")
                                   : out.substr(at + key.size() + 2, out.find('\n', at + 1) - at - key.size() - 2);
  };
  const std::string host = line("host");
  EXPECT_TRUE(host.starts_with("unix://") && host.find(".sock run=") != std::string::npos) << out;
  const std::string run = host.substr(host.find(" run=") + 5);
  ASSERT_FALSE(run.empty()) << out;
  EXPECT_EQ(line("ping"), "200 OK") << out;
  const std::string refused = "500 {\"message\":\"vorn docker proxy refused ";
  EXPECT_EQ(line("privileged"), refused + "the container create: privileged containers are not allowed\"}") << out;
  EXPECT_EQ(line("bind"), refused + "the container create: host bind mounts are not allowed (/)\"}") << out;
  EXPECT_EQ(line("absolute"), refused + "the request: only origin-form targets are served\"}") << out;
  EXPECT_EQ(line("created"), "64") << out;
  EXPECT_EQ(line("listed"), "1") << "the run sees only its own containers: " << out;
  EXPECT_EQ(line("labelled"), "\"com.brannoc.vorn.run\":\"" + run + "\"") << out;
  EXPECT_TRUE(line("self").starts_with(refused)) << "the task's own container is not the run's: " << out;
  // A body past the bound is answered before it is sent; the proxy's own
  // "not found" closes the connection as the probe asked.
  EXPECT_EQ(line("huge"), "413 {\"message\":\"vorn docker proxy refused the request: create body too large\"}") << out;
  EXPECT_EQ(line("missing"), "404 {\"message\":\"No such container: vorn-no-such-container\"}") << out;
  EXPECT_NE(out.find("[vorn] docker proxy refused a request: create body too large"), std::string::npos) << out;
  EXPECT_NE(out.find("[vorn] docker proxy refused a container create: privileged containers are not allowed"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("removed 1 container(s)"), std::string::npos) << "the run's teardown: " << out;
  EXPECT_EQ(trimmed(left), "") << "the teardown left the task's container behind";
}

// Manifest volumes leave only through the volume verbs' tokens: a retired
// spec volume once no container uses it (gc), a stack volume of the live
// stack once its container is gone (release); an attached volume or a used
// token removes nothing.
TEST_F(ManifestStackTest, VolumeGcAndReleaseRemoveOnlyUnusedCandidates) {
  const std::string manifest = (ws_ / "vorn.toml").string();
  const std::string common = " --manifest " + manifest + " --state-dir " + state().string();
  const std::string where = " --state-dir " + state().string() + " --workspace " + fsys::canonical(ws_).string();
  {
    std::ofstream(ws_ / "vorn.toml", std::ios::app) << "[stack.app.volumes.cache]\n";
  }
  ASSERT_EQ(vorn("run --stack app" + common), 0);
  auto page = [&](const std::string& verb) {
    std::string out;
    EXPECT_EQ(vorn("manifest " + verb + " preview" + where, &out), 0) << out;
    return nlohmann::json::parse(out, nullptr, false);
  };
  auto apply = [&](const std::string& verb, const std::string& token, std::string* out = nullptr) {
    return vorn("manifest " + verb + " apply" + where + " --candidate " + token + " --apply --yes", out);
  };
  auto exists = [](const std::string& volume) {
    return vorn_test::shell("docker volume inspect " + volume + " >/dev/null 2>&1") == 0;
  };

  // The stack volume is releasable but attached to the running stack.
  auto released = page("volume-release");
  ASSERT_EQ(released["candidates"].size(), 1u) << released.dump();
  EXPECT_FALSE(released.contains("counts"));
  const std::string stack_volume = released["candidates"][0]["name"];
  const std::string release_token = released["candidates"][0]["token"];
  EXPECT_EQ(apply("volume-release", release_token), 1);
  EXPECT_TRUE(exists(stack_volume));

  // A changed stack retires the first generation and its spec volume.
  std::string text;
  {
    std::ifstream in(ws_ / "vorn.toml");
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  text.replace(text.find("GREETING = \"hello\""), 18, "GREETING = \"other\"");
  std::ofstream(ws_ / "vorn.toml", std::ios::trunc) << text;
  ASSERT_EQ(vorn("run --stack app" + common), 0);
  auto collectable = page("volume-gc");
  ASSERT_TRUE(collectable.contains("counts")) << collectable.dump();
  ASSERT_EQ(collectable["candidates"].size(), 1u) << collectable.dump();
  const std::string old_volume = collectable["candidates"][0]["name"];
  const std::string gc_token = collectable["candidates"][0]["token"];
  ASSERT_TRUE(exists(old_volume));
  // Whatever container of the first generation still uses it keeps it.
  std::string users;
  vorn_test::shell("docker ps -aq --filter volume=" + old_volume, &users);
  if (!trimmed(users).empty()) {
    EXPECT_EQ(apply("volume-gc", gc_token), 1);
    EXPECT_TRUE(exists(old_volume));
    vorn_test::shell("docker rm -f " + trimmed(users) + " >/dev/null");
  }
  std::string out;
  ASSERT_EQ(apply("volume-gc", gc_token, &out), 0);
  EXPECT_EQ(out, "{\"action\":\"manifest_volume_gc_apply\",\"reconciled_missing\":false,\"removed\":true}\n");
  EXPECT_FALSE(exists(old_volume));
  EXPECT_EQ(apply("volume-gc", gc_token), 1);  // the token is spent

  // With the stack's container gone, the stack volume may be released.
  // Its other volumes go with it: the teardown finds a stack's volumes only
  // through its container.
  std::string users_volumes;
  vorn_test::shell("for id in $(docker ps -aq --filter volume=" + stack_volume +
                       "); do docker inspect --format '{{range .Mounts}}{{.Name}} {{end}}' $id; docker rm -f $id "
                       ">/dev/null; done",
                   &users_volumes);
  released = page("volume-release");
  ASSERT_EQ(released["candidates"].size(), 1u) << released.dump();
  ASSERT_EQ(released["candidates"][0]["name"], stack_volume);
  out.clear();
  ASSERT_EQ(apply("volume-release", released["candidates"][0]["token"], &out), 0);
  EXPECT_EQ(out, "{\"action\":\"manifest_volume_release_apply\",\"reconciled_missing\":false,\"removed\":true}\n");
  EXPECT_FALSE(exists(stack_volume));
  std::istringstream others(users_volumes);
  for (std::string v; others >> v;)
    if (v != stack_volume) vorn_test::shell("docker volume rm -f " + v + " >/dev/null 2>&1");
  EXPECT_EQ(vorn("daemon stop --state-dir " + state().string()), 0);
}

// A task's standard output reaches `vorn run`'s standard output whole and
// in order, byte for byte: 100 MiB of lines of every length (long ones that
// the job log keeps in pieces, characters of several bytes, empty lines)
// and a last line without a line feed, far more than the job log's ring and
// the default output limit hold; the follower's reading holds the task back
// instead. Standard error holds only vorn's own lines.
TEST_F(ManifestStackTest, ATasksOutputReachesVornRunWholeByteForByte) {
  // One generated MiB of lines, repeated: the task reads the file back with
  // busybox head, so making the data costs the test next to nothing.
  std::string block;
  for (int i = 0; block.size() < (1u << 20); ++i) {
    block += "data-line-" + std::to_string(i);
    const std::size_t len = i % 97 == 0 ? 7000u + static_cast<std::size_t>(i % 13) : static_cast<std::size_t>((i * 131) % 300);
    block.append(len, static_cast<char>('a' + i % 26));
    if (i % 5 == 0) block += "\xC3\xA9\xE2\x82\xAC";  // two- and three-byte characters
    block += i % 11 == 0 ? "\n\n" : "\n";
  }
  block.resize(1u << 20);
  block.back() = '\n';
  {
    std::ofstream data(ws_ / "big.txt", std::ios::binary);
    for (int i = 0; i < 100; ++i) data << block;
    data << "the last line has no line feed";
  }
  const auto expected_size = fsys::file_size(ws_ / "big.txt");
  std::ofstream(ws_ / "vorn.toml") << "[stack.app]\nimage = \"" << pinned_ << "\"\ndefault = true\n"
                                   << "[stack.app.mounts.ws]\nsource = \".\"\ndestination = \"/w\"\n"
                                   << "[task.big]\nstack = \"app\"\ncmd = \"busybox head -c " << expected_size
                                   << " /w/big.txt\"\n";
  const std::string common = " --manifest " + (ws_ / "vorn.toml").string() + " --state-dir " + state().string();
  const fsys::path got = dir_ / "stdout.bin";
  ASSERT_EQ(vorn("run --task big" + common + " >" + got.string()), 0) << vorn_test::read_file(dir_ / "cli.log");
  ASSERT_EQ(fsys::file_size(got), expected_size);
  EXPECT_TRUE(vorn_test::read_file(got) == vorn_test::read_file(ws_ / "big.txt")) << "the bytes differ";
  // Standard error has vorn's lines and the stack's preparation, and no
  // piece of the task's output.
  const std::string err_text = vorn_test::read_file(dir_ / "cli.log");
  EXPECT_EQ(err_text.find("data-line-"), std::string::npos);
  EXPECT_EQ(err_text.find("the last line has no line feed"), std::string::npos);
  EXPECT_EQ(err_text.find("dropped"), std::string::npos);
  EXPECT_EQ(vorn("daemon stop --state-dir " + state().string()), 0);
}

// Every record of a job's log is one line with its stream's prefix, the
// build output of a Dockerfile stack's ensure among them: a record that
// holds a line feed holds exactly one, at its end, after "[stdout] " or
// "[stderr] ".
TEST_F(ManifestStackTest, JobLogsShowEveryLineOfABuildWithItsPrefix) {
  // The test's own folder name in the step keeps the build from a cached one.
  const std::string unique = dir_.path().filename().string();
  std::ofstream(ws_ / "Dockerfile") << "FROM " << pinned_ << "\nRUN printf 'first-of-three\\nsecond-of-three-" << unique
                                    << "\\nthird-of-three\\n'\n";
  std::ofstream(ws_ / "vorn.toml") << "[stack.built]\ndockerfile = \"Dockerfile\"\ndefault = true\n"
                                   << "[stack.built.mounts.ws]\nsource = \".\"\ndestination = \"/w\"\n"
                                   << "[task.lines]\nstack = \"built\"\ncmd = \"printf 'x\\\\ny\\\\nno end'\"\n";
  const std::string common = " --manifest " + (ws_ / "vorn.toml").string() + " --state-dir " + state().string();
  std::string out;
  ASSERT_EQ(vorn("run --task lines" + common, &out), 0) << vorn_test::read_file(dir_ / "cli.log");
  EXPECT_EQ(out, "x\ny\nno end");
  keep_image();
  std::vector<std::string> records;
  for (int job : {1, 2}) {
    std::uint64_t after = 0;
    for (;;) {
      std::string page;
      ASSERT_EQ(vorn(fmt_job_logs(job, after), &page), 0) << page;
      const auto j = nlohmann::json::parse(page);
      for (const auto& r : j["records"]) records.push_back(r["line"].get<std::string>());
      if (j["records"].empty()) break;
      after = j["next"].get<std::uint64_t>();
    }
  }
  bool saw_build_line = false;
  for (const auto& r : records) {
    const auto feed = r.find('\n');
    if (feed == std::string::npos) continue;
    EXPECT_EQ(feed, r.size() - 1) << r;
    EXPECT_TRUE(r.starts_with("[stdout] ") || r.starts_with("[stderr] ")) << r;
    if (r.find("second-of-three") != std::string::npos && r.find("printf") == std::string::npos) saw_build_line = true;
  }
  EXPECT_TRUE(saw_build_line);
  EXPECT_NE(std::find(records.begin(), records.end(), "[stdout] y\n"), records.end());
  EXPECT_NE(std::find(records.begin(), records.end(), "[stdout] no end"), records.end());
  EXPECT_EQ(vorn("daemon stop --state-dir " + state().string()), 0);
}

// Three tasks of one stack asked for at once: each runs, one after another
// in the order they were submitted, and none is superseded by another.
TEST_F(ManifestStackTest, TasksOfOneStackSubmittedAtOnceEachRunInOrder) {
  std::ofstream(ws_ / "vorn.toml") << "[stack.app]\nimage = \"" << pinned_ << "\"\ndefault = true\n"
                                   << "[stack.app.mounts.ws]\nsource = \".\"\ndestination = \"/w\"\n"
                                   << "[task.slow]\nstack = \"app\"\ncmd = \"sleep 2; echo slow >> /w/order; echo slow\"\n"
                                   << "[task.hello]\nstack = \"app\"\ncmd = \"echo hello >> /w/order; echo hello\"\n"
                                   << "[task.fail]\nstack = \"app\"\ncmd = \"echo fail >> /w/order; exit 3\"\n";
  const std::string common = " --manifest " + (ws_ / "vorn.toml").string() + " --state-dir " + state().string();
  ASSERT_EQ(vorn("run --stack app" + common), 0) << vorn_test::read_file(dir_ / "cli.log");
  std::string script;
  for (const char* task : {"slow", "hello", "fail"})
    script += std::string("( ") + VORN_BIN + " run --no-ensure --task " + task + common + " >" + (dir_ / task).string() +
              ".out 2>" + (dir_ / task).string() + ".err; echo $? >" + (dir_ / task).string() + ".rc ) & ";
  ASSERT_EQ(vorn_test::shell(script + "wait"), 0);
  std::map<std::uint64_t, std::string> by_job;
  for (const auto& [task, status, output] : {std::tuple{"slow", "0", "slow\n"}, std::tuple{"hello", "0", "hello\n"},
                                             std::tuple{"fail", "3", ""}}) {
    const std::string err = vorn_test::read_file(dir_ / (std::string(task) + ".err"));
    EXPECT_EQ(trimmed(vorn_test::read_file(dir_ / (std::string(task) + ".rc"))), status) << task << "\n" << err;
    EXPECT_EQ(vorn_test::read_file(dir_ / (std::string(task) + ".out")), output) << task;
    const auto at = err.find("vorn run: job ");
    ASSERT_NE(at, std::string::npos) << err;
    by_job[std::stoull(err.substr(at + 14))] = task;
  }
  std::string in_submission_order;
  for (const auto& [job, task] : by_job) in_submission_order += task + "\n";
  EXPECT_EQ(vorn_test::read_file(ws_ / "order"), in_submission_order);
  EXPECT_EQ(vorn("daemon stop --state-dir " + state().string()), 0);
}

}  // namespace
