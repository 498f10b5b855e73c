// Act executed in an engine: a busybox container stands in for the engine
// and a small script for act, run by the real docker exec with its output
// streamed through the real CLI. Exit status, masking, cancellation, time
// limit, and a docker exec that never reached act.
#include <gtest/gtest.h>

#include <fstream>

#include "engine_test_support.hpp"
#include "vorn_service/ci/backend.hpp"

namespace {

using namespace engine_test;
namespace eng = vorn_service::ci::engine;

// Runs a shell script in act's place through DockerActBackend::execute and checks the end it
// reports and the lines it streams. SetUp starts a container and copies the script in; a test
// picks the script's branch with mode, then calls execute, which blocks on the run_execute
// coroutine. That coroutine collects lines until the channel closes and only then joins the task
// for its end. An end is a value for an exit, a cancel or a time limit, and an error when act was
// not run.
class CiExecute : public DockerRuntimeTest {
 protected:
  void SetUp() override {
    DockerRuntimeTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before a container is started.
    if (IsSkipped() || HasFatalFailure()) return;
    if (!vorn_service::ci::pins::runner_image()) GTEST_SKIP() << "this test build carries no stand-in runner pins";
    box = kTestPrefix + "-exec";
    ASSERT_EQ(start_box(box), 0);
    // The script reads /mode each time it runs, so a test changes its behaviour without copying it
    // again.
    std::ofstream(dir.path() / "act") << "#!/bin/sh\ncase \"$(cat /mode)\" in\n"
                                         "  exit1) echo '{\"msg\":\"one\"}'; echo 'warn' >&2; exit 1 ;;\n"
                                         "  secret) echo \"token is $API_TOKEN!\" ;;\n"
                                         // The forms tools write a token in, made here by the
                                         // engine's own base64, printf and sed.
                                         "  forms) t=$API_TOKEN\n"
                                         "    echo \"basic $(printf 'x-access-token:%s' \"$t\" | base64 -w0)\"\n"
                                         "    printf '%s!' \"$t\" | base64 -w0; echo\n"
                                         "    printf 'a%s!' \"$t\" | base64 -w0; echo\n"
                                         "    printf 'ab%s!' \"$t\" | base64 -w0; echo\n"
                                         "    echo \"url $(echo \"$t\" | sed 's|/|%2F|g; s|+|%2B|g; s|=|%3D|g')\"\n"
                                         "    printf 'esc %s\\033[0m%s\\n' \"${t:0:7}\" \"${t:7}\"\n"
                                         "    printf 'cr %s\\r%s\\n' \"${t:0:3}\" \"${t:3}\"\n"
                                         "    printf 'title %s\\033]0;x\\007%s\\n' \"${t:0:10}\" \"${t:10}\" ;;\n"
                                         "  stall) echo started; exec sleep 300 ;;\n"
                                         "esac\n";
    // The directories must exist before docker cp, which does not create missing parents, and the
    // execute bit is set before the copy because docker cp carries the mode along. The && chain
    // makes a failure of any step the status checked here.
    ASSERT_EQ(vorn_test::shell("chmod +x " + (dir.path() / "act").string() + " && docker exec " + box +
                               " sh -c 'mkdir -p /var/lib/docker/vorn-ci/bin /var/lib/docker/vorn-ci/src' && docker cp " +
                               (dir.path() / "act").string() + " " + box + ":/var/lib/docker/vorn-ci/bin/act"),
              0);
  }
  // Call this before execute. The word stays in the container until the next call, so several runs
  // in one test can share it.
  void mode(const std::string& m) {
    ASSERT_EQ(vorn_test::shell("docker exec " + box + " sh -c 'echo " + m + " > /mode'"), 0);
  }
  struct Outcome {
    eng::Result<eng::ExecEnd> end;
    std::vector<eng::EngineLine> lines;
  };
  // Runs execute and reads its lines; the token is cancelled once the line
  // `cancel_on` arrived.
  Outcome execute(std::string container, eng::ActInvocation inv, std::chrono::nanoseconds limit,
                  std::string cancel_on = "") {
    return rt->block_on(run_execute(&docker, std::move(container), std::move(inv), limit, std::move(cancel_on)));
  }
  // The arguments are taken by value so that the coroutine's frame owns them across its
  // suspensions. The backend is only pointed to; it is a member of the fixture and outlives the
  // run because execute blocks until the end.
  static hae::Async<Outcome> run_execute(const eng::DockerActBackend* docker, std::string container,
                                         eng::ActInvocation inv, std::chrono::nanoseconds limit, std::string cancel_on) {
    hae::CancellationSource source;
    auto lines = hae::channel<eng::EngineLine>(512);
    // The run is spawned rather than awaited so that its lines can be read, and the cancel given,
    // while it is still going.
    auto running = hae::spawn(docker->execute(std::move(container), std::move(inv), limit, source.token(),
                                              std::move(lines.first)));
    // This error stays in place if the join below yields no result.
    Outcome o{std::unexpected(std::string("not ended")), {}};
    for (;;) {
      auto receiving = lines.second.recv();
      auto line = co_await std::move(receiving);
      // The sending half was moved into the run, so the channel ends when the run lets go of it.
      if (!line) break;
      // The match is on the whole line. Reading goes on after the cancel, so the end still comes
      // from the run itself.
      if (!cancel_on.empty() && line->text == cancel_on) source.cancel();
      o.lines.push_back(std::move(*line));
    }
    auto joining = running.join();
    auto joined = co_await std::move(joining);
    if (joined) o.end = std::move(*joined);
    co_return o;
  }
  static eng::ActInvocation invocation() {
    eng::ActInvocation inv;
    inv.event = "push";
    inv.workflow = ".github/workflows/ci.yml";
    inv.cache_namespace = "ns";
    return inv;
  }
  std::string box;
  vorn_test::TempDir dir;
  eng::DockerActBackend docker{vorn_engine::DockerEngine::docker()};
};

TEST_F(CiExecute, ExitStatusAndLines) {
  mode("exit1");
  auto o = execute(box, invocation(), std::chrono::seconds(60));
  ASSERT_TRUE(o.end) << o.end.error();
  // A failing act is a normal end that carries its status, not an error of execute.
  EXPECT_EQ(*o.end, eng::ExecEnd{eng::Exited{1}});
  // Lines of the two streams keep their order within each stream only.
  std::vector<std::string> out, err;
  for (const auto& l : o.lines) (l.stream == vorn_engine::OutputStream::Stdout ? out : err).push_back(l.text);
  EXPECT_EQ(out, std::vector<std::string>{"{\"msg\":\"one\"}"});
  EXPECT_EQ(err, std::vector<std::string>{"warn"});
}

TEST_F(CiExecute, SecretValueTravelsByEnvironmentAndIsMasked) {
  mode("secret");
  auto inv = invocation();
  // The script expands $API_TOKEN itself, so the masked line also shows that the value reached its
  // environment.
  inv.secrets = {{"API_TOKEN", "hunter2-value"}};
  auto o = execute(box, inv, std::chrono::seconds(60));
  ASSERT_TRUE(o.end) << o.end.error();
  EXPECT_EQ(*o.end, eng::ExecEnd{eng::Exited{0}});
  EXPECT_EQ(o.lines, std::vector<eng::EngineLine>{eng::EngineLine::Stdout("token is ***!")});
  // Environment entries have the form NAME=value, so a name that contains "=" would be split in
  // the wrong place; it must be refused.
  inv.secrets = {{"A=B", "x"}};
  EXPECT_FALSE(execute(box, inv, std::chrono::seconds(60)).end);
}

TEST_F(CiExecute, TheTokensEncodedAndSplitFormsAreMaskedToo) {
  mode("forms");
  auto inv = invocation();
  // The value has "/", "+" and "=", so each sed rule changes something. At 24 bytes it fills whole
  // base64 groups when it starts on one, leaving "!" as "IQ==". After "a" it starts one byte into
  // a group: the "W" and the "y" each mix its bits with a neighbour's and stay. After "ab" the
  // same holds for "J" and "M". The "x-access-token:" prefix is 15 bytes, so the value is aligned
  // there, and the whole encoded word is masked, prefix included.
  inv.secrets = {{"API_TOKEN", "ghs_Tok3n/Value+0123=abc"}};
  auto o = execute(box, inv, std::chrono::seconds(60));
  ASSERT_TRUE(o.end) << o.end.error();
  EXPECT_EQ(*o.end, eng::ExecEnd{eng::Exited{0}});
  // Only what holds bits of the bytes around the token stays.
  EXPECT_EQ(o.lines, (std::vector<eng::EngineLine>{
                         eng::EngineLine::Stdout("basic ***"), eng::EngineLine::Stdout("***IQ=="),
                         eng::EngineLine::Stdout("YW***yE="), eng::EngineLine::Stdout("YWJ***Mh"),
                         eng::EngineLine::Stdout("url ***"), eng::EngineLine::Stdout("esc ***"),
                         eng::EngineLine::Stdout("cr ***"), eng::EngineLine::Stdout("title ***")}));
}

TEST_F(CiExecute, CancelAndTimeLimitStopTheChild) {
  mode("stall");
  // The 60 second limit is far off when "started" arrives, so the cancel decides; the next run has
  // no cancel line, so its 2 second limit does. Both come well before the script's sleep of 300
  // seconds would end.
  auto cancelled = execute(box, invocation(), std::chrono::seconds(60), "started");
  ASSERT_TRUE(cancelled.end) << cancelled.end.error();
  EXPECT_EQ(*cancelled.end, eng::ExecEnd{eng::Cancelled{}});
  auto timed = execute(box, invocation(), std::chrono::seconds(2));
  ASSERT_TRUE(timed.end) << timed.end.error();
  EXPECT_EQ(*timed.end, eng::ExecEnd{eng::TimedOut{}});
}

TEST_F(CiExecute, DockerExecThatNeverReachedActIsAnError) {
  // No container of this name is started here. Docker's own failure has status 1, the same as
  // act's in ExitStatusAndLines, so the status alone cannot tell the two apart.
  auto gone = execute(kTestPrefix + "-gone", invocation(), std::chrono::seconds(60));
  ASSERT_FALSE(gone.end);
  EXPECT_TRUE(gone.end.error().starts_with("act exec failed (status 1): Error response from daemon:")) << gone.end.error();
  // With the script removed this container can run no further mode, so this step comes last.
  ASSERT_EQ(vorn_test::shell("docker exec " + box + " sh -c 'rm /var/lib/docker/vorn-ci/bin/act'"), 0);
  auto missing = execute(box, invocation(), std::chrono::seconds(60));
  ASSERT_FALSE(missing.end) << std::get<eng::Exited>(*missing.end).status;
  // The prefix stops after "12" to accept both 126, a command that cannot be run, and 127, one
  // that is not found.
  EXPECT_TRUE(missing.end.error().starts_with("act exec failed (status 12")) << missing.end.error();
}

}  // namespace
