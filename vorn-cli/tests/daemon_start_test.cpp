// Starting the daemon on demand: one probe when a daemon of this release
// answers, a refusal of another release, a started child that dies at once,
// and the real program started against a fresh state directory.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <optional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli_harness.hpp"
#include "daemon_start.hpp"
#include "vorn_test/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace ae = hosket_api::async_engine;
namespace wire = vorn_service::wire;
using cli_test::FakeDaemon;

struct Outcome {
  std::expected<void, std::string> result;
  std::string err;
};

Outcome ensure_located(const fs::path& sd, const vorn_native::run::ExecutableLookup& locate) {
  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build().value();
  const vorn_service::client::Client client(sd);
  testing::internal::CaptureStderr();
  auto r = vorn_native::run::ensure_daemon_with(rt, client, sd, locate);
  return {std::move(r), testing::internal::GetCapturedStderr()};
}

Outcome ensure(const fs::path& sd, const fs::path& exe) {
  return ensure_located(sd, [exe]() -> std::optional<fs::path> { return exe; });
}

// A program that records that it was started, with its arguments, and exits.
fs::path recorder(const vorn_test::TempDir& tmp) {
  const fs::path p = tmp.path() / "fake-vorn";
  cli_test::write_file(p, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (tmp.path() / "started").string() + "\nexit 1\n",
                       fs::perms(0755));
  return p;
}

TEST(DaemonStart, SameReleaseIsOneProbe) {
  vorn_test::TempDir tmp;
  const fs::path sd = tmp.path() / "state";
  FakeDaemon daemon(sd, [](const wire::Request&) { return FakeDaemon::version(VORN_RELEASE); });
  const auto o = ensure(sd, recorder(tmp));
  EXPECT_TRUE(o.result.has_value());
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(daemon.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(tmp.path() / "started"));
}

// The executable is looked for only when a daemon has to be started: one
// that answers is used even where the program's own path cannot be read.
TEST(DaemonStart, TheExecutableIsLookedForOnlyToStartADaemon) {
  vorn_test::TempDir tmp;
  const fs::path sd = tmp.path() / "state";
  int lookups = 0;
  const auto unreadable = [&lookups]() -> std::optional<fs::path> {
    ++lookups;
    return std::nullopt;
  };
  {
    FakeDaemon daemon(sd, [](const wire::Request&) { return FakeDaemon::version(VORN_RELEASE); });
    const auto o = ensure_located(sd, unreadable);
    EXPECT_TRUE(o.result.has_value()) << o.result.error();
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(lookups, 0);
  }
  const auto o = ensure_located(tmp.path() / "no-daemon", unreadable);
  ASSERT_FALSE(o.result.has_value());
  EXPECT_EQ(o.result.error(), "cannot locate the vorn executable to start its daemon");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(lookups, 1);
}

TEST(DaemonStart, AnotherReleaseIsRefusedAndNothingStarts) {
  vorn_test::TempDir tmp;
  const fs::path sd = tmp.path() / "state";
  FakeDaemon daemon(sd, [](const wire::Request&) { return FakeDaemon::version("0.2.0"); });
  const auto o = ensure(sd, recorder(tmp));
  ASSERT_FALSE(o.result.has_value());
  EXPECT_EQ(o.result.error(),
            fmt::format("the vorn daemon for {0} is vorn 0.2.0, but this client is vorn {1}; a daemon from another "
                        "release can misread this client's requests. Stop it with `vorn daemon stop --state-dir {0}` "
                        "(this also cancels any job it is running for another session), then retry: a matching "
                        "daemon starts on demand",
                        sd.string(), VORN_RELEASE));
  EXPECT_FALSE(fs::exists(tmp.path() / "started"));
}

TEST(DaemonStart, ChildThatExitsAtOnceEndsTheWaitEarly) {
  vorn_test::TempDir tmp;
  // A state directory whose name is not UTF-8 goes to the child unchanged.
  const fs::path sd = tmp.path() / "st\xff" "ate";
  fs::create_directories(sd);
  const auto begun = std::chrono::steady_clock::now();
  auto o = ensure(sd, recorder(tmp));
  // Far below the 20 s the loop would wait for a child that keeps running.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(15));
  ASSERT_FALSE(o.result.has_value());
  const std::string shown = tmp.path().string() + "/st\xef\xbf\xbd" "ate";
  EXPECT_EQ(o.result.error(), fmt::format("the vorn daemon for {0} did not start; run `vorn daemon serve --state-dir {0}` "
                                          "to see why",
                                          shown));
  EXPECT_EQ(cli_test::read_file(tmp.path() / "started"), "daemon\nserve\n--state-dir\n" + sd.string() + "\n");
  EXPECT_EQ(o.err, "");

  // A registry file there points at an older layout.
  cli_test::write_file(sd / "registry.sqlite3", "", fs::perms(0600));
  o = ensure(sd, recorder(tmp));
  ASSERT_FALSE(o.result.has_value());
  EXPECT_TRUE(o.result.error().ends_with(
      ". If this state directory belongs to the Python vorn 0.1.x CLI, stop that daemon (`vorn daemon stop` with the "
      "old CLI) and move the directory aside, or pass --state-dir; see docs/migration-ferl.md"))
      << o.result.error();
}

TEST(DaemonStart, UnstartableProgram) {
  vorn_test::TempDir tmp;
  const auto o = ensure(tmp.path() / "state", tmp.path() / "no-such-program");
  ASSERT_FALSE(o.result.has_value());
  EXPECT_TRUE(o.result.error().starts_with("cannot start the vorn daemon: ")) << o.result.error();
}

// The real program on a fresh state directory: started detached, answering,
// then stopped again.
TEST(DaemonStart, StartsTheRealDaemonOnDemand) {
  vorn_test::TempDir tmp;
  const fs::path sd = tmp.path() / "state";
  const auto o = ensure(sd, VORN_BIN);
  ASSERT_TRUE(o.result.has_value()) << o.result.error();
  EXPECT_EQ(o.err, "vorn: started the vorn daemon for " + sd.string() + "\n");
  // A second call finds it and starts nothing.
  const auto again = ensure(sd, VORN_BIN);
  EXPECT_TRUE(again.result.has_value());
  EXPECT_EQ(again.err, "");
  const auto status = cli_test::run_vorn({"daemon", "status", "--state-dir", sd.string(), "--json"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("\"version_mismatch\":null"), std::string::npos) << status.out;
  const auto stop = cli_test::run_vorn({"daemon", "stop", "--state-dir", sd.string()});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "daemon stopped\n");
  EXPECT_EQ(cli_test::run_vorn({"daemon", "status", "--state-dir", sd.string()}).status, 1);
}

// The started child ends at once, while a daemon that is not that child
// comes up for the directory (as when another client won the race): the
// call finds it, succeeds and says it started a daemon.
TEST(DaemonStart, DaemonOfAnotherStartSaysItStartedADaemon) {
  vorn_test::TempDir tmp;
  const fs::path sd = tmp.path() / "state";
  const fs::path starter = tmp.path() / "other-start";
  cli_test::write_file(starter, std::string("#!/bin/sh\n") + VORN_BIN + " daemon serve --state-dir \"$4\" &\nexit 1\n",
                       fs::perms(0755));
  const auto o = ensure(sd, starter);
  ASSERT_TRUE(o.result.has_value()) << o.result.error();
  EXPECT_EQ(o.err, "vorn: started the vorn daemon for " + sd.string() + "\n");
  const auto stop = cli_test::run_vorn({"daemon", "stop", "--state-dir", sd.string()});
  EXPECT_EQ(stop.status, 0) << stop.err;
}

// Clients that race to start the daemon of one state directory: each that
// found no daemon starts a child, one daemon wins, and every client that
// started a child says so once the winner answers; a client that found the
// winner already answering says nothing.
TEST(DaemonStart, RacingClientsSayTheyStartedADaemon) {
  vorn_test::TempDir tmp;
  const fs::path sd = tmp.path() / "state";
  const std::string started = "vorn: started the vorn daemon for " + sd.string() + "\n";
  const std::string after = "vorn ci: expected exactly one RUN\n";
  std::vector<cli_test::Ran> ran(12);
  std::vector<std::thread> clients;
  for (auto& r : ran)
    clients.emplace_back([&r, &sd] { r = cli_test::run_vorn({"ci", "show", "--state-dir", sd.string()}); });
  for (auto& c : clients) c.join();
  std::size_t claimed = 0;
  for (const auto& r : ran) {
    EXPECT_EQ(r.status, 3) << r.err;
    if (r.err == started + after) ++claimed;
    else EXPECT_EQ(r.err, after);
  }
  EXPECT_GE(claimed, 1u);
  const auto stop = cli_test::run_vorn({"daemon", "stop", "--state-dir", sd.string()});
  EXPECT_EQ(stop.status, 0) << stop.err;
}

// `vorn daemon serve` of one state directory as a child of the test, its
// standard output and error in files of their own.
class Serving {
 public:
  Serving(const fs::path& sd, const fs::path& out, const fs::path& err) : out_(out), err_(err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string dir = sd.string();
    const char* argv[] = {VORN_BIN, "daemon", "serve", "--state-dir", dir.c_str(), nullptr};
    if (posix_spawn(&pid_, VORN_BIN, &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
  ~Serving() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // The exit status once it has ended, waiting at most `bound`; none while
  // it still runs (or was ended by a signal: -1).
  std::optional<int> ended(std::chrono::milliseconds bound) {
    if (status_) return status_;
    const auto until = std::chrono::steady_clock::now() + bound;
    do {
      int status = 0;
      if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }
  std::string out() const { return cli_test::read_file(out_); }
  std::string err() const { return cli_test::read_file(err_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path out_, err_;
};

bool answers(const fs::path& sd) {
  return cli_test::run_vorn({"daemon", "status", "--state-dir", sd.string()}).status == 0;
}
bool answers_within(const fs::path& sd, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!answers(sd)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A SIGTERM is a stop request: the daemon ends its service in order, says
// "daemon stopped" and exits 0, and its socket and hold on the directory
// are gone, so the next daemon serves the same registry at once.
TEST(DaemonServe, SigtermStopsTheDaemonInOrder) {
  vorn_test::TempDir tmp;
  const fs::path sd = tmp.path() / "state";
  std::string registry_id;
  {
    Serving daemon(sd, tmp.path() / "out", tmp.path() / "err");
    ASSERT_GT(daemon.pid(), 0);
    ASSERT_TRUE(answers_within(sd, std::chrono::seconds(60))) << daemon.err();
    const auto status = cli_test::run_vorn({"daemon", "status", "--state-dir", sd.string(), "--json"});
    const auto doc = nlohmann::json::parse(status.out, nullptr, false);
    ASSERT_TRUE(doc.is_object() && doc.contains("registry_id")) << status.out;
    registry_id = doc["registry_id"].get<std::string>();
    ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
    const auto ended = daemon.ended(std::chrono::seconds(60));
    ASSERT_TRUE(ended) << "still running after SIGTERM";
    EXPECT_EQ(*ended, 0) << daemon.err();
    EXPECT_EQ(daemon.out(), "daemon stopped\n");
    EXPECT_EQ(daemon.err().find("vorn daemon serve:"), std::string::npos) << daemon.err();
  }
  EXPECT_FALSE(answers(sd));
  Serving next(sd, tmp.path() / "out2", tmp.path() / "err2");
  ASSERT_TRUE(answers_within(sd, std::chrono::seconds(60))) << next.err();
  const auto status = cli_test::run_vorn({"daemon", "status", "--state-dir", sd.string(), "--json"});
  EXPECT_NE(status.out.find("\"registry_id\":\"" + registry_id + "\""), std::string::npos) << status.out;
  EXPECT_EQ(cli_test::run_vorn({"daemon", "stop", "--state-dir", sd.string()}).status, 0);
  EXPECT_EQ(next.ended(std::chrono::seconds(60)), 0) << next.err();
}

// Two daemons started at the same instant on one state directory whose
// registry exists: one serves, the other ends saying that the registry has
// its writer, and the one serving keeps its claim until it is stopped.
TEST(DaemonServe, TwoDaemonsStartedAtOnceLeaveOneServing) {
  vorn_test::TempDir tmp;
  const fs::path sd = tmp.path() / "state";
  {
    Serving first(sd, tmp.path() / "out", tmp.path() / "err");
    ASSERT_TRUE(answers_within(sd, std::chrono::seconds(60))) << first.err();
    ASSERT_EQ(cli_test::run_vorn({"daemon", "stop", "--state-dir", sd.string()}).status, 0);
    ASSERT_EQ(first.ended(std::chrono::seconds(60)), 0);
  }
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const auto file = [&](int n, const char* what) { return tmp.path() / fmt::format("{}-{}.{}", round, n, what); };
    Serving a(sd, file(0, "out"), file(0, "err"));
    Serving b(sd, file(1, "out"), file(1, "err"));
    std::array<Serving*, 2> both{&a, &b};
    // The one that does not serve ends by itself; the other keeps running.
    Serving* loser = nullptr;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!loser && std::chrono::steady_clock::now() < until)
      for (Serving* d : both)
        if (!loser && d->ended(std::chrono::milliseconds(0))) loser = d;
    ASSERT_NE(loser, nullptr) << "neither daemon ended";
    Serving* server = loser == &a ? &b : &a;
    EXPECT_EQ(loser->ended(std::chrono::milliseconds(0)), 1) << loser->err();
    EXPECT_NE(loser->err().find("another daemon serves this state directory"), std::string::npos) << loser->err();
    ASSERT_TRUE(answers_within(sd, std::chrono::seconds(60))) << server->err();
    EXPECT_FALSE(server->ended(std::chrono::milliseconds(0))) << server->err();
    ASSERT_EQ(cli_test::run_vorn({"daemon", "stop", "--state-dir", sd.string()}).status, 0);
    EXPECT_EQ(server->ended(std::chrono::seconds(60)), 0) << server->err();
    EXPECT_EQ(server->out(), "daemon stopped\n");
  }
}

// A job submitted to a real daemon, seen and cancelled through the job verbs.
TEST(DaemonStart, JobVerbsShowARealDaemonsJob) {
  vorn_test::TempDir tmp;
  const fs::path sd = tmp.path() / "state";
  ASSERT_TRUE(ensure(sd, VORN_BIN).result.has_value());
  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build().value();
  auto request = vorn_service::client::new_request(wire::op::kSubmit);
  request.set_workspace("/work/space");
  request.set_stack("web");
  request.set_digest("d1");
  const vorn_service::client::Client client(sd);
  auto reply = rt.block_on(client.call_within(request, std::chrono::seconds(5)));
  ASSERT_TRUE(reply.has_value());
  const auto* accepted = std::get_if<wire::JobAcceptedReply>(&*reply);
  ASSERT_NE(accepted, nullptr);
  const std::string id = std::to_string(accepted->job_id);
  // The same request again is the same job.
  auto again = rt.block_on(client.call_within(request, std::chrono::seconds(5)));
  ASSERT_TRUE(again.has_value());
  ASSERT_NE(std::get_if<wire::JobAcceptedReply>(&*again), nullptr);
  EXPECT_EQ(std::get<wire::JobAcceptedReply>(*again).job_id, accepted->job_id);

  const auto jobs = cli_test::run_vorn({"jobs", "--state-dir", sd.string(), "--json"});
  EXPECT_EQ(jobs.status, 0) << jobs.err;
  EXPECT_NE(jobs.out.find("\"workspace\":\"/work/space\""), std::string::npos) << jobs.out;
  EXPECT_NE(jobs.out.find("\"id\":" + id), std::string::npos) << jobs.out;

  const auto status = cli_test::run_vorn({"job", "status", "--job-id", id, "--state-dir", sd.string()});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("job status\njob_id: " + id + "\nstate: ")) << status.out;
  const auto logs = cli_test::run_vorn({"job", "logs", "--job-id", id, "--state-dir", sd.string(), "--json"});
  EXPECT_EQ(logs.status, 0) << logs.err;
  EXPECT_NE(logs.out.find("\"action\":\"job_logs\""), std::string::npos) << logs.out;

  const auto cancel = cli_test::run_vorn({"job", "cancel", "--job-id", id, "--state-dir", sd.string()});
  EXPECT_EQ(cancel.status, 0) << cancel.err;
  EXPECT_EQ(cancel.out, "job cancelled\njob_id: " + id + "\n");
  // No task ever runs for a bare submission: the first cancel leaves it
  // cancelling, a second one ends it.
  auto state_of = [&] {
    return cli_test::run_vorn({"job", "status", "--job-id", id, "--state-dir", sd.string(), "--json"}).out;
  };
  EXPECT_NE(state_of().find("\"state\":\"Cancelling\""), std::string::npos);
  EXPECT_EQ(cli_test::run_vorn({"job", "cancel", "--job-id", id, "--state-dir", sd.string()}).status, 0);
  EXPECT_NE(state_of().find("\"state\":\"Cancelled\""), std::string::npos) << state_of();
  // An id the daemon never gave is a request failure.
  const auto unknown = cli_test::run_vorn({"job", "status", "--job-id", "999999", "--state-dir", sd.string()});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "vorn job status: request failed: the daemon knows no job 999999 (daemon error)\n");

  EXPECT_EQ(cli_test::run_vorn({"daemon", "stop", "--state-dir", sd.string()}).status, 0);
}

}  // namespace
