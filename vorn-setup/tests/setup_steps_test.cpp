// The Docker side of the setup steps: the build flags that only buildx knows,
// and, against the real Docker engine, the ensure steps' private observation
// and classification and an image build without buildx-only flags. Every
// object is named with this process's prefix, carries its test label, and is
// removed (and checked gone) at the end.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "hosket_api/async_engine.hpp"
#include "vorn_setup/setup_steps.hpp"
#include "vorn_test/support.hpp"

namespace vorn_setup {
namespace {

namespace ae = hosket_api::async_engine;
using vorn_engine::EngineEvent;

// The process id keeps two runs of this test on one Docker engine apart. The label is built from
// the prefix and so must be defined after it, since globals of one source file are initialised in
// order.
const std::string kPrefix = "vorn-sst-" + std::to_string(::getpid());
const std::string kLabel = "com.brannoc.vorn.test=" + kPrefix;
const CommandLimits kLimits{1 << 20, std::chrono::seconds(60)};

// The exit status is dropped, so a command that fails shows up to the caller as output that does
// not match.
std::string sh_out(const std::string& cmd) {
  std::string out;
  vorn_test::shell(cmd, &out);
  return out;
}

TEST(ClassicBuild, DropsOnlyBuildxFlags) {
  EXPECT_EQ(classic_build_args({"build", "--provenance=false", "--tag", "t:1", "--file", "Dockerfile", "."}),
            (std::vector<std::string>{"build", "--tag", "t:1", "--file", "Dockerfile", "."}));
  // A flag is dropped with its value in either spelling: --sbom takes the following word with it,
  // while --attest=type=x is one word. --provenanceX merely starts like a buildx flag and stays,
  // so the whole flag name has to match.
  EXPECT_EQ(classic_build_args({"build", "--sbom", "true", "--attest=type=x", "--provenanceX", "."}),
            (std::vector<std::string>{"build", "--provenanceX", "."}));
}

// Removes what the test made, by its label, and checks that nothing stayed.
struct RemoveLabelled {
  // As a destructor this also runs when an ASSERT leaves the test early. Containers go first,
  // because a container can keep its image from being removed. With nothing listed, xargs -r runs
  // no command.
  ~RemoveLabelled() {
    const std::string f = "--filter label=" + kLabel;
    vorn_test::shell("docker ps -aq " + f + " | xargs -r docker rm -f >/dev/null 2>&1");
    vorn_test::shell("docker image ls -q " + f + " | xargs -r docker rmi -f >/dev/null 2>&1");
    EXPECT_EQ(sh_out("docker ps -aq " + f) + sh_out("docker image ls -q " + f), "") << "objects left behind";
  }
};

TEST(SetupStepsReal, EnsureStepsAndBuild) {
  VORN_REQUIRE_DOCKER();
  // Declared ahead of the runtime so that it is destroyed after it, when no step can still be
  // making objects.
  const RemoveLabelled cleanup;
  auto rt = ae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build();
  ASSERT_TRUE(rt);
  auto run = [&]<class T>(ae::Async<T> op) { return rt->block_on(std::move(op)); };
  using Kind = EnsureStepOutcome::Kind;
  struct Seen {
    std::expected<EnsureStepOutcome, CommandError> outcome;
    std::size_t events = 0;
  };
  // Runs one ensure step and counts its events once it has ended. The inner coroutine captures
  // nothing and takes its inputs as parameters, so they live in the coroutine's own frame.
  auto step = [&](EnsureStepKind kind, std::vector<std::string> args) {
    return run([](EnsureStepKind kind, std::vector<std::string> args) -> ae::Async<Seen> {
      auto channel = ae::channel<EngineEvent>(64);
      auto tx = std::move(channel.first);
      auto rx = std::move(channel.second);
      auto op = run_ensure_step(DockerEngine::docker(), kind, std::move(args), kLimits, std::nullopt,
                                std::move(tx));
      auto out = co_await std::move(op);
      std::size_t n = 0;
      while (rx.try_recv()) ++n;
      co_return Seen{std::move(out), n};
    }(kind, std::move(args)));
  };
  const std::string c = kPrefix + "-ensure";
  auto absent = step(EnsureStepKind::ContainerInspect, {"container", "inspect", "--format", "{{json .}}", c});
  ASSERT_TRUE(absent.outcome) << absent.outcome.error().text();
  EXPECT_EQ(absent.outcome->kind, Kind::Absent);
  EXPECT_EQ(absent.events, 0u);

  // The unknown flag makes Docker refuse the command, so the name stays free for the real create
  // below. Completed means that the command ran to an end, not that it succeeded; the status tells
  // that.
  auto create = step(EnsureStepKind::ContainerCreate,
                     {"container", "create", "--name", c, "--label", kLabel, "--no-such-flag", "x"});
  ASSERT_TRUE(create.outcome) << create.outcome.error().text();
  EXPECT_EQ(create.outcome->kind, Kind::Completed);
  EXPECT_NE(create.outcome->result.status, 0);
  EXPECT_GT(create.events, 0u);  // a mutation's output shows in the job log

  ASSERT_EQ(vorn_test::shell("docker create --name " + c + " --label " + kLabel + " " + vorn_test::test_image() +
                             " true >/dev/null 2>&1"),
            0);
  auto found = step(EnsureStepKind::ContainerInspect, {"container", "inspect", "--format", "{{json .}}", c});
  ASSERT_TRUE(found.outcome);
  EXPECT_EQ(found.outcome->kind, Kind::Inspected);
  // With exceptions off, text that does not parse gives a discarded value, which is no object, so
  // bad output fails the check without throwing.
  EXPECT_TRUE(nlohmann::json::parse(found.outcome->result.stdout, nullptr, false).is_object());
  EXPECT_EQ(found.events, 0u);
  // An image that exists is reported as Completed, unlike a container, whose inspection has the
  // Inspected kind.
  auto image = step(EnsureStepKind::ImageInspect, {"image", "inspect", "--format", "{{json .}}", vorn_test::test_image()});
  ASSERT_TRUE(image.outcome);
  EXPECT_EQ(image.outcome->kind, Kind::Completed);
  EXPECT_EQ(image.outcome->result.status, 0);
  EXPECT_EQ(image.events, 0u);

  // A build with a buildx-only flag still builds, in the asset root.
  vorn_test::TempDir assets;
  // The stream is a temporary, so the file is closed at the end of the statement and complete
  // before the build reads it.
  std::ofstream(assets / "Dockerfile") << "FROM " << vorn_test::test_image() << "\nLABEL " << kLabel
                                        << "\nCOPY marker /marker\n";
  std::ofstream(assets / "marker") << "here\n";
  const std::string tag = kPrefix + "-img:1";
  auto built = run([](std::filesystem::path root, std::string tag) -> ae::Async<RunResult> {
    auto channel = ae::channel<EngineEvent>(1024);
    auto tx = std::move(channel.first);
    auto rx = std::move(channel.second);
    // The build's output is drained while it runs, so it does not depend on the channel's
    // capacity. The loop ends when recv yields nothing more.
    auto drain = ae::spawn([](ae::Receiver<EngineEvent> rx) -> ae::Async<void> {
      while (co_await rx.recv()) {
      }
    }(std::move(rx)));
    std::vector<std::string> args = {"build", "--provenance=false", "--tag", tag, "--file", "Dockerfile", "."};
    auto op = stream_image_build(DockerEngine::docker(), std::move(args), root, kLimits, std::nullopt,
                                 std::move(tx));
    co_return co_await std::move(op);
  }(assets.path(), tag));
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_EQ(built->status, 0) << built->stderr;
  // Reading the marker back proves that the build context was the asset root. The container
  // carries the label too, so the cleanup finds it should --rm not get to it.
  EXPECT_EQ(sh_out("docker run --rm --label " + kLabel + " " + tag + " cat /marker"), "here\n");
}


}  // namespace
}  // namespace vorn_setup
