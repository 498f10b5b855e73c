// The doctor and setup reconcile executors: the reading of an inspection's
// outcome, and both executors against the real Docker engine, an unreachable
// one and one that never answers; the setup task executors' output budgets.

#include "vorn_service/docker_executors.hpp"
#include "vorn_service/setup_executors.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vorn_test/support.hpp"
#include "vorn_test/unix_socket.hpp"

namespace {

namespace ae = hosket_api::async_engine;
using namespace vorn_service::executors;
using vorn_engine::CommandError;
using vorn_engine::CommandResult;
using vorn_engine::DockerEngine;
using vorn_engine::RunResult;

ae::Runtime runtime() { return ae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build().value(); }

// A command that ran and exited is a value whatever its status. Only one cut short, as in the
// output limit and deadline rows below, is an unexpected CommandError.
RunResult exited(int status, std::string out, std::string err = "") {
  CommandResult r;
  r.status = status;
  r.stdout = std::move(out);
  r.stderr = std::move(err);
  return r;
}

// The process id and 32 random bits keep test runs that share one engine apart. Process 4660 with
// the random value 0xabcd gives "vorn-exec-test-1234-0000abcd".
std::string unique_name() {
  std::random_device rd;
  return fmt::format("vorn-exec-test-{:x}-{:08x}", ::getpid(), rd());
}

TEST(SetupInspectionRead, TemplateIsOneArgumentOfSixTabSeparatedParts) {
  // Five real tab characters separate six parts. The exact size makes any edit of the template
  // fail here, as the reader depends on its field order.
  EXPECT_EQ(kSetupInspectTemplate.size(), 222u);
  EXPECT_EQ(std::count(kSetupInspectTemplate.begin(), kSetupInspectTemplate.end(), '\t'), 5);
}

// The rows come in pairs around each rule: a label of 1024 bytes passes and 1025 fails, six fields
// pass while five and seven fail. "No such container" counts as an answer with exit 1 but as a
// failure with exit 125, so status and text must both fit.
TEST(SetupInspectionRead, OutcomesAreReadStrictly) {
  const std::string sha = "sha256:" + std::string(64, 'a');
  const std::string good = "/app\ttrue\t" + sha + "\ttrue\t" + std::string(64, 'b') + "\tapp";
  struct Case {
    const char* what;
    RunResult outcome;
    // An empty inner optional expects a successful answer that there is no such container. A bare
    // std::nullopt would empty the outer one and expect a failure, which is why the "no such" rows
    // spell out both levels.
    std::optional<std::optional<std::string>> container;  // outer none: failure; inner: name
  } cases[] = {
      {"plain", exited(0, good + "\n"), std::optional<std::string>("/app")},
      {"crlf", exited(0, good + "\r\n"), std::optional<std::string>("/app")},
      {"empty labels", exited(0, "/app\tfalse\t" + sha + "\t\t\t\n"), std::optional<std::string>("/app")},
      {"seven fields", exited(0, good + "\textra\n"), std::nullopt},
      {"five fields", exited(0, "/app\ttrue\tx\ty\tz\n"), std::nullopt},
      {"capitalised running", exited(0, "/app\tTrue\t" + sha + "\t\t\t\n"), std::nullopt},
      {"label of 1024 bytes", exited(0, "/app\ttrue\t" + sha + "\t" + std::string(1024, 'l') + "\t\t\n"),
       std::optional<std::string>("/app")},
      {"label of 1025 bytes", exited(0, "/app\ttrue\t" + sha + "\t" + std::string(1025, 'l') + "\t\t\n"),
       std::nullopt},
      {"not utf-8", exited(0, "/a\xff\ttrue\tx\t\t\t\n"), std::nullopt},
      {"no such container", exited(1, "", "Error response from daemon: No such container: app\n"),
       std::optional<std::optional<std::string>>(std::optional<std::string>())},
      {"no such object", exited(1, "", "Error: No such object: app\n"),
       std::optional<std::optional<std::string>>(std::optional<std::string>())},
      {"unreachable engine",
       exited(1, "", "Cannot connect to the Docker daemon at unix:///nonexistent. Is the docker daemon running?\n"),
       std::nullopt},
      {"exit 1 without a word", exited(1, ""), std::nullopt},
      {"exit 125", exited(125, "", "No such container: app\n"), std::nullopt},
      {"output limit", RunResult(std::unexpected(CommandError::output_limit_exceeded(4096, true))), std::nullopt},
      {"deadline", RunResult(std::unexpected(CommandError::deadline_exceeded(true))), std::nullopt},
  };
  // The checks go from the outside in, and each continue or ASSERT keeps the next line from
  // dereferencing an empty value.
  for (const auto& c : cases) {
    Inspection got = read_setup_inspection(c.outcome);
    if (!c.container) {
      EXPECT_FALSE(got) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what;
    if (!*c.container) {
      EXPECT_FALSE(*got) << c.what;
      continue;
    }
    ASSERT_TRUE(*got) << c.what;
    EXPECT_EQ((*got)->name, **c.container) << c.what;
  }

  // Only the line ending is stripped: the blank before it belongs to the last field, so "app "
  // must come back with its blank. The next case shows that a missing line ending is accepted too.
  auto trailing = read_setup_inspection(exited(0, good + " \n"));
  ASSERT_TRUE(trailing && *trailing);
  EXPECT_EQ((*trailing)->setup_container, "app ");
  auto fields = read_setup_inspection(exited(0, good));
  ASSERT_TRUE(fields && *fields);
  // The struct's order differs from the line's: running is the second field of the text but the
  // last member here, turned from "true" into a bool.
  EXPECT_EQ(**fields, (SetupReconcileObserved{"/app", sha, "true", std::string(64, 'b'), "app", true}));
}

// A Unix socket that accepts connections and never answers.
class SilentEngine {
 public:
  // A constructor cannot use ASSERT, so a failed listen is kept in ok_ for the test to check. The
  // code never calls accept: the kernel completes a client's connection in the listen queue, and
  // the client then waits for an answer.
  explicit SilentEngine(std::string path) : path_(std::move(path)) {
    fd_ = vorn_test::listen_unix(path_);
    ok_ = fd_ >= 0;
  }
  ~SilentEngine() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

TEST(DockerDoctorExecutorTest, ReportsReadyWithBothVersions) {
  VORN_REQUIRE_DOCKER();
  auto rt = runtime();
  DockerDoctorExecutor doctor;
  auto report = rt.block_on(doctor.doctor());
  EXPECT_EQ(report.status, "ready");
  ASSERT_TRUE(report.client_version && report.server_version);
  EXPECT_FALSE(report.client_version->empty());
  EXPECT_FALSE(report.server_version->empty());
}

TEST(DockerDoctorExecutorTest, ReportsUnavailableAndDeadline) {
  auto rt = runtime();
  DockerDoctorExecutor unreachable(DockerEngine::docker().env("DOCKER_HOST", "unix:///nonexistent"));
  auto gone = rt.block_on(unreachable.doctor());
  EXPECT_EQ(gone.status, "unavailable");
  EXPECT_FALSE(gone.client_version);

  vorn_test::TempDir dir;
  // Declared after dir, so it is destroyed first and its socket is unlinked before the directory
  // goes.
  SilentEngine silent((dir / "engine.sock").string());
  ASSERT_TRUE(silent.ok());
  DockerDoctorExecutor stalled(DockerEngine::docker().env("DOCKER_HOST", "unix://" + (dir / "engine.sock").string()));
  // Nothing ever answers on this socket, so the call returns only when the executor's own deadline
  // passes, and the test takes that long.
  auto late = rt.block_on(stalled.doctor());
  EXPECT_EQ(late.status, "deadline");
}

// Removal sits in a destructor because a failed ASSERT returns from the test early. The names are
// listed before any container exists, so a setup that stops halfway is cleaned up too; rm of a
// name never created just fails, and its output and status are ignored.
struct ContainerCleanup {
  std::vector<std::string> names;
  ~ContainerCleanup() {
    for (const auto& n : names) vorn_test::shell("docker rm -f " + n + " >/dev/null 2>&1");
  }
};

TEST(DockerSetupReconcileExecutorTest, InspectsRealContainers) {
  VORN_REQUIRE_DOCKER();
  auto rt = runtime();
  std::string base = unique_name();
  std::string labelled = base + "-setup", bare = base + "-bare", huge = base + "-huge";
  ContainerCleanup cleanup{{labelled, bare, huge}};
  std::string sha(64, 'c');
  // docker create does not start the container, so this one is expected with running false and all
  // three setup labels set.
  ASSERT_EQ(vorn_test::shell(fmt::format("docker create --name {} --label vorn-test=executors "
                                         "--label com.brannoc.vorn.setup-managed=true "
                                         "--label com.brannoc.vorn.setup-content-sha256={} "
                                         "--label com.brannoc.vorn.setup-container={} {} sleep 60 >/dev/null",
                                         labelled, sha, labelled, vorn_test::test_image())),
            0);
  // The opposite case: started with run -d, so running is true, and without setup labels, which
  // must read as empty strings and not as an error.
  ASSERT_EQ(vorn_test::shell(fmt::format("docker run -d --name {} --label vorn-test=executors {} sleep 60 >/dev/null",
                                         bare, vorn_test::test_image())),
            0);
  // A label of 5000 bytes is far over the 1024 that the reader accepts, so inspecting this
  // container has to end in an error although the container exists.
  ASSERT_EQ(vorn_test::shell(fmt::format("docker create --name {} --label vorn-test=executors "
                                         "--label com.brannoc.vorn.setup-managed={} {} true >/dev/null",
                                         huge, std::string(5000, 'h'), vorn_test::test_image())),
            0);
  // The id is asked of the engine because it depends on the image in use. The command's output
  // ends in a newline, which has to go before the comparison.
  std::string image_id;
  vorn_test::shell("docker image inspect --format '{{.Id}}' " + vorn_test::test_image(), &image_id);
  while (!image_id.empty() && image_id.back() == '\n') image_id.pop_back();

  DockerSetupReconcileExecutor executor;
  auto seen = rt.block_on(executor.inspect(labelled));
  ASSERT_TRUE(seen) << seen.error();
  ASSERT_TRUE(*seen);
  // Docker reports a container's name with a leading slash, while the label holds it as it was
  // given, so the two differ by that slash.
  EXPECT_EQ(**seen, (SetupReconcileObserved{"/" + labelled, image_id, "true", sha, labelled, false}));

  auto running = rt.block_on(executor.inspect(bare));
  ASSERT_TRUE(running && *running);
  EXPECT_TRUE((*running)->running);
  EXPECT_EQ((*running)->setup_managed, "");
  EXPECT_EQ((*running)->setup_container, "");

  // A missing container is a successful inspection with an empty result, told apart from
  // inspect_error, which stands for not knowing.
  auto missing = rt.block_on(executor.inspect(base + "-missing"));
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);
  // A recorded name that looks like an option is still a name.
  auto option = rt.block_on(executor.inspect("--help"));
  ASSERT_TRUE(option) << option.error();
  EXPECT_FALSE(*option);

  auto too_big = rt.block_on(executor.inspect(huge));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "inspect_error");
}

// If this were read as an empty result, a caller would take a container for gone while the engine
// is merely down. The name does not matter, as no engine is reached.
TEST(DockerSetupReconcileExecutorTest, UnreachableEngineIsAnErrorNotAMissingContainer) {
  auto rt = runtime();
  DockerSetupReconcileExecutor executor(DockerEngine::docker().env("DOCKER_HOST", "unix:///nonexistent"));
  auto got = rt.block_on(executor.inspect("vorn-setup-v2-anything"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "inspect_error");
}

// A limit that cannot give every step a byte is refused before anything is
// planned or logged; the smallest limit that can goes on to plan (here a
// setup document that does not exist, so planning's own refusal ends it).
TEST(SetupTaskExecutorBudgets, ALimitTooSmallForEveryStepIsRefusedBeforePlanning) {
  auto rt = runtime();
  vorn_test::TempDir state, workspace;
  const std::string missing_setup = (workspace.path() / "no-such-setup.toml").string();
  DockerSetupTaskExecutor task(state.path());
  DockerSetupAppTaskExecutor app_task(state.path());
  constexpr std::string_view kTaskRefusal = "setup task output budget cannot fund preparation and task";
  constexpr std::string_view kAppRefusal = "setup app task output budget cannot fund validation and execution";
  // The rows sit on both sides of each threshold: a plain task is refused at 1 and goes on at 2,
  // an app task is refused at 3 and goes on at 4. Zero is refused for both.
  struct Row {
    bool app;
    std::uint64_t limit;
    bool refused;
  } rows[] = {{false, 0, true}, {false, 1, true}, {false, 2, false}, {true, 0, true},
              {true, 1, true},  {true, 3, true},  {true, 4, false}};
  for (const auto& row : rows) {
    // Each row gets a channel of its own, so a line logged in one row cannot be mistaken for one
    // from the next.
    auto [log_tx, log_rx] = ae::channel<std::string>(64);
    const LogSender log(std::move(log_tx));
    const ae::CancellationSource source;
    const auto token = source.token();
    Outcome<std::string> got;
    if (row.app) {
      SetupAppTaskJobRequest request{workspace.path(), missing_setup, SetupPolicy::Offline, "build",
                                     std::chrono::seconds(30), row.limit};
      got = rt.block_on(app_task.execute(std::move(request), token, log, nullptr));
    } else {
      SetupTaskJobRequest request{workspace.path(), missing_setup, SetupPolicy::Offline, "build",
                                  std::chrono::seconds(30), row.limit};
      got = rt.block_on(task.execute(std::move(request), token, log));
    }
    const std::string what = fmt::format("{} limit {}", row.app ? "app task" : "task", row.limit);
    // Rows that pass the budget check fail as well, because the setup file does not exist. Only
    // the error text tells the two refusals apart, hence the EXPECT_NE below.
    ASSERT_FALSE(got) << what;
    const std::string_view refusal = row.app ? kAppRefusal : kTaskRefusal;
    if (row.refused)
      EXPECT_EQ(got.error(), refusal) << what;
    else
      EXPECT_NE(got.error(), refusal) << what;
    // execute has returned by now, so a line it had sent would already be waiting in the channel,
    // and an empty try_recv shows that there was none.
    EXPECT_FALSE(log_rx.try_recv()) << what << ": nothing is logged before the setup is planned";
  }
}

}  // namespace
