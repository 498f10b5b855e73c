// Against the real Docker engine: captures, streamed and stdin-fed runs, the
// Engine API client, ownership re-inspection and census reads.
// Every object is named with this process's prefix, carries its test label,
// and is removed (and checked gone) at the end.
#include <unistd.h>
#include <fcntl.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

#include "vorn_engine/docker_api.hpp"
#include "vorn_engine/docker_engine.hpp"
#include "vorn_engine/reinspect.hpp"
#include "vorn_test/support.hpp"

namespace {

namespace ae = hosket_api::async_engine;
using vorn_engine::CommandLimits;
using vorn_engine::DockerApi;
using vorn_engine::DockerEngine;
using vorn_engine::EngineEvent;
using vorn_engine::GcCandidate;
using vorn_engine::GcContainerState;
using vorn_engine::GcVolumeState;

// Drives the engine wrapper and the API client against a live daemon, and checks their answers
// against objects the tests set up themselves. The fixture builds an async runtime for each test;
// coroutine calls go through run(), which blocks on it, while the others are called directly.
// Objects come from create_volume(), from must() with a docker command, or from the engine's own
// runs. They must carry kLabel, because TearDown finds leftovers by that label alone, never by
// name. The process id in the prefix keeps test processes that share a daemon from counting or
// removing each other's objects.
const std::string kPrefix = "vorn-dka-" + std::to_string(::getpid());
const std::string kLabelKey = "com.brannoc.vorn.test";
const std::string kLabel = kLabelKey + "=" + kPrefix;
const CommandLimits kLimits{1 << 20, std::chrono::seconds(60)};
// Sixty-four characters, the length of a SHA-256 in hex. Labels hold this bare form; a GcCandidate
// holds it behind "sha256:".
const std::string kDigest(64, 'd');

std::string sh_out(const std::string& cmd) {
  std::string out;
  vorn_test::shell(cmd, &out);
  return out;
}

class DockerReal : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_REQUIRE_DOCKER();
    auto built = ae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use rt_ without
    // checking that it holds a runtime.
    ASSERT_TRUE(built);
    rt_.emplace(std::move(*built));
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after SetUp has failed, so neither a daemon nor a runtime can
    // be taken for granted here.
    if (!vorn_test::docker_answers()) return;
    const std::string f = "--filter label=" + kLabel;
    // Containers go first, since Docker refuses to remove a volume or network that a container
    // still uses. -a lists stopped ones too, and xargs -r runs nothing when the list is empty,
    // where docker rm without a name would be an error.
    vorn_test::shell("docker ps -aq " + f + " | xargs -r docker rm -f >/dev/null 2>&1");
    vorn_test::shell("docker network ls -q " + f + " | xargs -r docker network rm >/dev/null 2>&1");
    vorn_test::shell("docker volume ls -q " + f + " | xargs -r docker volume rm -f >/dev/null 2>&1");
    vorn_test::shell("docker image ls -q " + f + " | xargs -r docker rmi -f >/dev/null 2>&1");
    EXPECT_EQ(sh_out("docker ps -aq " + f) + sh_out("docker network ls -q " + f) + sh_out("docker volume ls -q " + f) +
                  sh_out("docker image ls -q " + f),
              "")
        << "objects left behind";
  }
  static std::string name(const std::string& suffix) { return kPrefix + "-" + suffix; }
  // Setup ownership labels of an object named `n`.
  static std::string setup_labels(const std::string& n, const std::string& managed = "v1",
                                  const std::string& digest = kDigest) {
    // The text begins and ends with a space so that callers can splice it between words. The last
    // label repeats the object's own name, for volumes as well as containers.
    return " --label " + kLabel + " --label com.brannoc.vorn.setup-managed=" + managed +
           " --label com.brannoc.vorn.setup-content-sha256=" + digest + " --label com.brannoc.vorn.setup-container=" +
           n + " ";
  }
  // ASSERT_EQ returns from this helper, not from the test that called it: the test is marked
  // failed but goes on to its next line. stderr is folded into the output so that the failure
  // message shows what docker said.
  static void must(const std::string& cmd) {
    std::string out;
    ASSERT_EQ(vorn_test::shell(cmd + " 2>&1", &out), 0) << cmd << "\n" << out;
  }
  template <class T>
  T run(ae::Async<T> op) {
    return rt_->block_on(std::move(op));
  }

  std::optional<ae::Runtime> rt_;
};

TEST_F(DockerReal, CaptureAndStream) {
  auto version = DockerEngine::docker().with_args({"version", "--format", "{{.Server.Version}}"}).capture(kLimits);
  ASSERT_TRUE(version) << version.error().text();
  EXPECT_EQ(version->status, 0) << version->stderr;
  EXPECT_FALSE(version->stdout.empty());

  const DockerEngine e = DockerEngine::docker().with_args(
      {"run", "--rm", "--name", name("stream"), "--label", kLabel, vorn_test::test_image(), "sh", "-c",
       "echo out; echo err >&2"});
  auto streamed = run([](DockerEngine e) -> ae::Async<std::pair<vorn_engine::RunResult, std::string>> {
    auto channel = ae::channel<EngineEvent>(8);
    auto tx = std::move(channel.first);
    auto rx = std::move(channel.second);
    // The receiver is passed as a parameter and so lives in the coroutine's frame. As a capture it
    // would live in the lambda object, a temporary that is gone after this statement while the
    // spawned task is still reading.
    auto consumer = ae::spawn([](ae::Receiver<EngineEvent> rx) -> ae::Async<std::string> {
      std::string all;
      while (auto ev = co_await rx.recv()) all += ev->bytes;
      co_return all;
    }(std::move(rx)));
    // The only sender moves into the run. The consumer's loop ends once that sender is gone, so
    // join() is awaited after the run, not before.
    auto op = e.stream(kLimits, std::move(tx));
    auto r = co_await std::move(op);
    auto join = consumer.join();
    auto seen = co_await std::move(join);
    co_return std::pair{std::move(r), seen ? *seen : std::string()};
  }(e));
  ASSERT_TRUE(streamed.first) << streamed.first.error().text();
  EXPECT_EQ(streamed.first->status, 0) << streamed.first->stderr;
  EXPECT_EQ(streamed.first->stdout, "out\n");
  EXPECT_EQ(streamed.first->stderr, "err\n");
  // Four bytes of "out\n" and four of "err\n". Only the total is compared, because chunks of the
  // two streams may reach the consumer in either order.
  EXPECT_EQ(streamed.second.size(), 8u);

  // A docker child past its deadline is killed and reaped.
  const DockerEngine slow = DockerEngine::docker().with_args(
      {"run", "--rm", "--name", name("slow"), "--label", kLabel, vorn_test::test_image(), "sleep", "30"});
  auto stopped = run([](DockerEngine e) -> ae::Async<vorn_engine::RunResult> {
    auto channel = ae::channel<EngineEvent>(8);
    auto tx = std::move(channel.first);
    // Nothing reads from rx, but it has to stay alive: dropping it would close the channel, and
    // the run could then end for a lost consumer, not for its deadline.
    auto rx = std::move(channel.second);
    auto op = e.stream({1 << 20, std::chrono::seconds(3)}, std::move(tx));
    co_return co_await std::move(op);
  }(slow));
  // Killing the docker client does not by itself stop its container. If that is still there, the
  // label lets TearDown remove it.
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "Docker CLI exceeded its deadline and was reaped");
}

TEST_F(DockerReal, StdinFileReachesTheContainer) {
  vorn_test::TempDir dir;
  const std::string content = "staged payload\nline two\n";
  std::ofstream(dir / "payload") << content;
  vorn_base::UniqueFd fd(::open((dir / "payload").c_str(), O_RDONLY | O_CLOEXEC));
  // -i keeps the container's standard input open; without it cat would meet end of file at once
  // and print nothing.
  const DockerEngine e = DockerEngine::docker().with_args(
      {"run", "-i", "--rm", "--name", name("stdin"), "--label", kLabel, vorn_test::test_image(), "sh", "-c", "cat"});
  auto r = run(e.capture_with_stdin_file_async(kLimits, std::move(fd), content.size()));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 0) << r->stderr;
  EXPECT_EQ(r->stdout, content);
}

TEST_F(DockerReal, ApiLabelsVolumesAndTeardown) {
  auto api = DockerApi::from_environment();
  ASSERT_TRUE(api) << DockerApi::resolve(vorn_engine::ApiEndpointInputs::from_process()).error();
  const std::string run_id = kPrefix + "-run";
  const std::string vol = name("apivol");
  EXPECT_EQ(api->volume_exists(vol).value(), false);
  ASSERT_TRUE(api->create_volume(vol, {{kLabelKey, kPrefix}, {"com.brannoc.vorn.run", run_id}}));
  EXPECT_EQ(api->volume_exists(vol).value(), true);
  auto listed = api->labelled_with_labels("volumes", kLabel);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].first, vol);
  EXPECT_EQ((*listed)[0].second.at("com.brannoc.vorn.run"), run_id);

  must("docker network create --label " + kLabel + " --label com.brannoc.vorn.run=" + run_id + " " + name("net"));
  must("docker run -d --name " + name("runc") + " --label " + kLabel + " --label com.brannoc.vorn.run=" + run_id +
       " " + vorn_test::test_image() + " sleep 60");
  auto containers = api->labelled("containers", "com.brannoc.vorn.run", run_id);
  ASSERT_TRUE(containers) << containers.error().text();
  EXPECT_EQ(containers->size(), 1u);

  // A teardown for one owner leaves the run's objects of another owner and
  // those without an owner label.
  const std::string mine = name("mine");
  const std::string theirs = name("theirs");
  ASSERT_TRUE(api->create_volume(mine, {{kLabelKey, kPrefix}, {"com.brannoc.vorn.run", run_id},
                                        {"com.brannoc.vorn.daemon", "d1"}}));
  ASSERT_TRUE(api->create_volume(theirs, {{kLabelKey, kPrefix}, {"com.brannoc.vorn.run", run_id},
                                          {"com.brannoc.vorn.daemon", "d2"}}));
  auto owned = api->teardown_owned_run(run_id, "com.brannoc.vorn.daemon", "d1");
  // Only the d1 volume qualifies: the container, the network and the first volume have no owner,
  // and the other volume belongs to d2.
  EXPECT_EQ(owned.summary(), "removed 0 container(s), 0 network(s), 1 volume(s)");
  EXPECT_EQ(api->volume_exists(mine).value(), false);
  EXPECT_EQ(api->volume_exists(theirs).value(), true);
  EXPECT_EQ(api->volume_exists(vol).value(), true);

  auto t = api->teardown_run(run_id);
  // Without an owner the run label is enough. The two volumes are the unowned one and the d2 one;
  // the d1 volume went in the step before.
  EXPECT_EQ(t.summary(), "removed 1 container(s), 1 network(s), 2 volume(s)");
  EXPECT_EQ(api->volume_exists(theirs).value(), false);
  EXPECT_EQ(api->volume_exists(vol).value(), false);
  EXPECT_EQ(sh_out("docker ps -aq --filter label=com.brannoc.vorn.run=" + run_id), "");

  // An engine that cannot be reached is an error, never an empty answer.
  auto unreachable = DockerApi("/nonexistent/docker.sock").labelled("containers", kLabelKey, std::nullopt);
  EXPECT_FALSE(unreachable);
  EXPECT_FALSE(DockerApi("/nonexistent/docker.sock").volume_exists(vol));
}

TEST_F(DockerReal, ContainerReinspection) {
  const std::string c = name("setupc");
  // Created but never started: this state has to count as Stopped.
  must("docker create --name " + c + setup_labels(c) + vorn_test::test_image() + " sleep 60");
  const DockerEngine docker = DockerEngine::docker();
  const GcCandidate cand{"setup:1", c, "sha256:" + kDigest};
  EXPECT_EQ(run(inspect_setup_gc_container(docker, cand)).value(), GcContainerState::Stopped);
  must("docker start " + c);
  EXPECT_EQ(run(inspect_setup_gc_container(docker, cand)).value(), GcContainerState::Running);

  // Anything that no longer matches the registry's record is refused.
  auto wrong_digest = run(inspect_setup_gc_container(docker, {"setup:1", c, "sha256:" + std::string(64, 'e')}));
  // The digest of 'e's is well formed, so the refusal comes from comparing it with the container's
  // label, not from its shape.
  EXPECT_EQ(wrong_digest.error().text, std::string("setup gc container ownership mismatch"));
  const std::string other = name("setupc2");
  // Name and digest are right here and only the managed marker differs, so that marker must be
  // checked too.
  must("docker create --name " + other + setup_labels(other, "v2") + vorn_test::test_image() + " true");
  auto relabelled = run(inspect_setup_gc_container(docker, {"setup:2", other, "sha256:" + kDigest}));
  EXPECT_EQ(relabelled.error().text, std::string("setup gc container ownership mismatch"));
  auto bad_identity = run(inspect_setup_gc_container(docker, {"setup:1", c, kDigest}));
  EXPECT_EQ(bad_identity.error().text, std::string("setup gc candidate identity invalid"));

  // A vanished container is absent even with a malformed generation; an
  // unreachable engine is a failure, not a vanished container.
  EXPECT_EQ(run(inspect_setup_gc_container(docker, {"setup:3", name("gone"), "bogus"})).value(),
            GcContainerState::Absent);
  const DockerEngine unreachable = DockerEngine::docker().env("DOCKER_HOST", "unix:///nonexistent");
  auto failed = run(inspect_setup_gc_container(unreachable, {"setup:3", name("gone"), "sha256:" + kDigest}));
  EXPECT_EQ(failed.error().text, std::string("setup gc container inspection failed"));
}

TEST_F(DockerReal, VolumeReinspection) {
  const std::string v = name("setupv");
  must("docker volume create" + setup_labels(v) + v);
  const DockerEngine docker = DockerEngine::docker();
  const GcCandidate cand{"vol:1", v, "sha256:" + kDigest};
  EXPECT_EQ(run(inspect_manifest_volume_gc(docker, cand)).value(), GcVolumeState::Unattached);
  // A stopped container still holds the volume.
  must("docker create --name " + name("user") + " --label " + kLabel + " -v " + v + ":/data " +
       vorn_test::test_image() + " true");
  EXPECT_EQ(run(inspect_manifest_volume_gc(docker, cand)).value(), GcVolumeState::Attached);
  auto mismatch = run(inspect_manifest_volume_gc(docker, {"vol:1", v, "sha256:" + std::string(64, 'f')}));
  EXPECT_EQ(mismatch.error().text, std::string("manifest volume gc ownership mismatch"));
  // The generation here has a prefix but no digest, yet absence is what gets reported, as for
  // containers.
  EXPECT_EQ(run(inspect_manifest_volume_gc(docker, {"vol:2", name("novol"), "sha256:"})).value(),
            GcVolumeState::Absent);
  const DockerEngine unreachable = DockerEngine::docker().env("DOCKER_HOST", "unix:///nonexistent");
  auto failed = run(inspect_manifest_volume_gc(unreachable, {"vol:2", name("novol"), "sha256:" + kDigest}));
  EXPECT_EQ(failed.error().text, std::string("manifest volume gc inspection failed"));
}

TEST_F(DockerReal, CensusReads) {
  const std::string v = name("census");
  must("docker volume create --label " + kLabel + " " + v);
  const DockerEngine docker = DockerEngine::docker();
  const CommandLimits bound{vorn_engine::kCensusReadMaxBytes, vorn_engine::kCensusReadDeadline};
  auto df = docker.system_df_verbose(bound);
  ASSERT_TRUE(df) << df.error().text();
  // With exceptions turned off, parse() returns a discarded value for bad JSON. is_object() is
  // then false, so malformed output fails the expectation instead of throwing.
  EXPECT_TRUE(nlohmann::json::parse(*df, nullptr, false).is_object()) << *df;
  auto inspected = docker.inspect_volumes({v}, bound);
  ASSERT_TRUE(inspected) << inspected.error().text();
  auto doc = nlohmann::json::parse(*inspected, nullptr, false);
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc[0]["Name"], v);
  // A name removed since the disk-usage report is simply not there.
  auto with_gone = docker.inspect_volumes({v, name("census-gone")}, bound);
  ASSERT_TRUE(with_gone) << with_gone.error().text();
  doc = nlohmann::json::parse(*with_gone, nullptr, false);
  ASSERT_TRUE(doc.is_array());
  // Two names went in and one entry came back without an error, so a caller has to match entries
  // by Name, not by position.
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc[0]["Name"], v);
  auto dangling = docker.image_ids_dangling(bound);
  EXPECT_TRUE(dangling) << dangling.error().text();
  // The prefix makes this label key unique to the process, so no image carries it: success with
  // empty text means no match, unlike the failure below.
  auto none = docker.image_ids_with_label("com.brannoc.vorn.no-such-label-" + kPrefix, bound);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, "");
  auto unreachable =
      DockerEngine::docker().env("DOCKER_HOST", "unix:///nonexistent").image_ids_dangling(bound);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().text(), "docker image ls --filter dangling exited with 1");
}

}  // namespace
