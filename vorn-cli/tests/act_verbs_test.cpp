// `vorn act`: its dispatch and notices, `payload`, and the local act plan
// against script stand-ins of a local act program on real git repositories.

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ci_fixture.hpp"
#include "cli_harness.hpp"

namespace {

using cli_test::Ran;
using cli_test::run_vorn;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// The same 40 digits as kLower in mixed case, so the payload tests show that the SHA is
// lower-cased on output.
const std::string kSha = "ABCDEF0123456789abcdef0123456789ABCDEF01";
const std::string kLower = "abcdef0123456789abcdef0123456789abcdef01";

// The notice echoes the given word, even an unknown one such as "frobnicate"; a bare `vorn act`
// has no word and prints no notice.
std::string notice(const std::string& word) {
  return "vorn: `vorn act " + word + "` is deprecated and will be removed after one release; use `vorn ci plan`\n";
}

TEST(ActVerb, Dispatch) {
  const Ran none = run_vorn({"act"});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "vorn act: expected plan, payload, run, or report\n");
  const Ran other = run_vorn({"act", "frobnicate"});
  EXPECT_EQ(other.status, 2);
  EXPECT_EQ(other.err, notice("frobnicate") + "vorn act: expected plan, payload, run, or report\n");
  // run and report go to the ci verb after its deprecation notice (a flag
  // error there, so that no daemon starts).
  const Ran old = run_vorn({"act", "report", "--tail"});
  // rfind from position 0 can match only at the start, so this checks a prefix and leaves whatever
  // follows the error, such as usage text, unchecked.
  EXPECT_EQ(old.err.rfind("vorn: `vorn act report` is deprecated and will be removed after one release; use `vorn ci "
                          "run|report` (see `vorn ci` usage)\nvorn ci: --tail needs a value\n",
                          0),
            0u)
      << old.err;
}

// Compares the push output byte for byte, which pins the sorted key order as well as the values.
// The later cases parse the JSON and check just the part that depends on the event and mode.
TEST(ActVerb, Payload) {
  const Ran push = run_vorn({"act", "payload", "--event", "push", "--mode", "minimal", "--sha", kSha});
  ASSERT_EQ(push.status, 0) << push.err;
  EXPECT_EQ(push.err, notice("payload"));
  EXPECT_EQ(push.out,
            "{\"executable\":false,\"github_event\":\"push\",\"mode\":\"minimal\",\"payload\":{\"after\":\"" + kLower +
                "\",\"ref\":\"refs/heads/main\",\"repository\":{\"full_name\":\"brannoc/vorn\"}},\"reason\":\"event "
                "adapter only; isolated Docker engine and job coverage report are required\",\"repository\":\"brannoc/"
                "vorn\",\"schema_version\":1,\"sha\":\"" +
                kLower + "\",\"workflow\":\".github/workflows/ci.yml\"}\n");

  // "+7" is accepted and comes out as the plain number 7, both at the top level and inside
  // pull_request. Test mode adds the ci-test label.
  const Ran pr = run_vorn({"act", "payload", "--event", "pull_request", "--mode", "test", "--sha", kSha,
                           "--pr-number", "+7"});
  ASSERT_EQ(pr.status, 0) << pr.err;
  const auto body = Json::parse(pr.out)["payload"];
  EXPECT_EQ(body, Json::parse(R"({"action":"synchronize","number":7,"pull_request":{"head":{"sha":")" + kLower +
                              R"("},"labels":[{"name":"ci-test"}],"number":7},"repository":{"full_name":"brannoc/vorn"}})"));
  // Minimal mode still writes the labels key, as an empty array.
  const Ran minimal = run_vorn({"act", "payload", "--event", "pull_request", "--mode", "minimal", "--sha", kSha,
                                "--pr-number", "1"});
  EXPECT_EQ(Json::parse(minimal.out)["payload"]["pull_request"]["labels"], Json::array());
  // A release has no event of its own in the payload: it becomes a workflow_dispatch whose inputs
  // carry the lower-cased SHA and the mode as the tier.
  const Ran release = run_vorn({"act", "payload", "--event", "release", "--mode", "full", "--sha", kSha});
  const auto r = Json::parse(release.out);
  EXPECT_EQ(r["github_event"], "workflow_dispatch");
  EXPECT_EQ(r["payload"]["inputs"], (Json{{"commit_sha", kLower}, {"tier", "full"}}));

  // Several cases have more than one fault, so they also pin which is reported first: with no
  // options at all it is --event, and an unknown or repeated option is named before any missing
  // one.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "--event is required"},
      {{"--event", "release", "--mode", "test", "--sha", kSha}, "unsupported event/mode combination or unexpected --pr-number"},
      {{"--event", "push", "--mode", "minimal", "--sha", kSha, "--pr-number", "3"}, "unsupported event/mode combination or unexpected --pr-number"},
      {{"--event", "pull_request", "--mode", "test", "--sha", kSha}, "pull_request requires positive --pr-number"},
      {{"--event", "pull_request", "--mode", "test", "--sha", kSha, "--pr-number", "0"}, "pull_request requires positive --pr-number"},
      {{"--event", "pull_request", "--mode", "test", "--sha", kSha, "--pr-number", "-2"}, "pull_request requires positive --pr-number"},
      {{"--event", "push", "--json"}, "invalid or duplicate payload option"},
      {{"--mode", "minimal", "--mode", "minimal"}, "duplicate payload option"},
      {{"--event"}, "missing payload option value"},
      {{"--event", "push", "--sha", kSha}, "--mode is required"},
      {{"--event", "push", "--mode", "minimal"}, "--sha is required"},
      {{"--event", "push", "--mode", "minimal", "--sha", "abc"}, "--sha must be 40 hexadecimal characters"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"act", "payload"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ran bad = run_vorn(args);
    EXPECT_EQ(bad.status, 2) << c.err;
    EXPECT_EQ(bad.err, notice("payload") + "vorn act: " + c.err + "\n");
    EXPECT_TRUE(bad.out.empty());
  }
}

class ActPlan : public ci_test::CiRepoTest {
 protected:
  void SetUp() override {
    CiRepoTest::SetUp();
    ws_ = repo();
    sha_ = head(ws_);
    fs::create_directories(temp_);
    fs::create_directories(record_);
  }

  // A stand-in act whose version answer and job-list answer are the given
  // shell snippets; the list query records its environment and directory.
  fs::path fake(const std::string& version, const std::string& list) {
    const auto path = tmp_.path() / ("act-" + std::to_string(++fakes_));
    // /proc/$$/environ holds the environment the shell was started with, so variables the shell
    // sets for itself do not appear. Its entries end in NUL, which tr turns into newlines.
    script(path, "case \"$1\" in\n--version) " + version + " ;;\n-l) tr '\\0' '\\n' < /proc/$$/environ > " +
                     vorn_test::quoted(record_ / "env") + "; pwd > " + vorn_test::quoted(record_ / "pwd") + "; " + list +
                     " ;;\nesac\n");
    return path;
  }

  // The job table has a blank line between its two rows and writes the second stage as "+1"; the
  // plan must skip the blank and read the stage as 1.
  fs::path good() {
    return fake("echo 'act version 1.2.3'",
                "printf 'Stage  Job ID  Job name  Workflow name\\n0 build Build CI\\n\\n+1 test Test CI\\n'");
  }

  // Tests overwrite entries by position: 7 is the event, 9 the mode and 11 the SHA. Keep those
  // indexes in step when changing this list. Extra options go at the end, after a complete set of
  // valid ones.
  std::vector<std::string> args(const fs::path& act, std::vector<std::string> extra = {}) {
    std::vector<std::string> out{"act",  "plan",    "--workspace",   ws_.string(), "--workflow", ".github/workflows/ci.yml",
                                 "--event", "push", "--mode",        "minimal",    "--sha",      sha_,
                                 "--act-version", "1.2.3", "--act-bin", act.string()};
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }

  Ran plan(const std::vector<std::string>& a) {
    return run_vorn(a, cli_test::Options{.env = {{"TMPDIR", temp_.string()}}});
  }

  // The failure line of a plan, with the control directories all gone.
  std::string failure(const std::vector<std::string>& a) {
    const Ran r = plan(a);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(fs::is_empty(temp_)) << "a control directory was left behind";
    const auto prefix = notice("plan");
    EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
    // The check above does not stop the test, so min keeps substr within range when the output is
    // shorter than the notice.
    return r.err.substr(std::min(prefix.size(), r.err.size()));
  }

  fs::path ws_;
  std::string sha_;
  fs::path temp_ = tmp_.path() / "t";
  fs::path record_ = tmp_.path() / "rec";
  int fakes_ = 0;
};

TEST_F(ActPlan, ListsTheCommittedWorkflowsJobs) {
  const auto act = good();
  // The upper-case form of the HEAD SHA must match the workspace, and the plan prints it as given,
  // where `payload` would lower-case it.
  std::string upper = sha_;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto a = args(act);
  a[11] = upper;
  const Ran text = plan(a);
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.err, notice("plan"));
  EXPECT_EQ(text.out, "act plan: .github/workflows/ci.yml push minimal at " + upper +
                          "\nstage 0: build\nstage 1: test\nexecution unavailable: repository event adapter and "
                          "isolated Docker ownership are required\n");
  EXPECT_TRUE(fs::is_empty(temp_));

  // The query ran in its own private directory with exactly nine variables.
  const auto pwd = cli_test::read_file(record_ / "pwd");
  EXPECT_EQ(pwd.rfind((temp_ / "vorn-act-query-").string(), 0), 0u) << pwd;
  // Drops the newline that pwd prints, leaving the bare control directory path.
  std::string control = pwd.substr(0, pwd.size() - 1);
  std::vector<std::string> vars;
  std::string env = cli_test::read_file(record_ / "env");
  // Collects the name before each '='. After the final newline, from equals the size and the loop
  // ends.
  for (std::size_t from = 0; from < env.size();) {
    const auto end = env.find('\n', from);
    vars.push_back(env.substr(from, env.find('=', from) - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  // The order of an environment is not fixed, so the names are sorted before the comparison.
  std::sort(vars.begin(), vars.end());
  EXPECT_EQ(vars, (std::vector<std::string>{"ACT_DISABLE_VERSION_CHECK", "HOME", "LC_ALL", "PATH", "TEMP", "TMP",
                                            "TMPDIR", "USERPROFILE", "XDG_CONFIG_HOME"}));
  // The newline in the searched text makes the match cover the whole value, not just the start of
  // a longer path.
  EXPECT_NE(env.find("HOME=" + control + "/home\n"), std::string::npos) << env;
  EXPECT_NE(env.find("XDG_CONFIG_HOME=" + control + "/config\n"), std::string::npos);
  EXPECT_NE(env.find("TMPDIR=" + control + "/tmp\n"), std::string::npos);

  const Ran json = plan(args(act, {"--json", "--job", "test"}));
  ASSERT_EQ(json.status, 0) << json.err;
  const auto out = Json::parse(json.out);
  EXPECT_EQ(out.size(), 21u);
  EXPECT_EQ(json.out.rfind("{\"act_version\":\"1.2.3\",\"act_version_source\":\"caller\",\"action\":\"act_plan\"", 0), 0u);
  EXPECT_EQ(out["jobs"], Json::parse(R"([{"id":"build","stage":0},{"id":"test","stage":1}])"));
  EXPECT_EQ(out["selected_jobs"], Json::parse(R"([{"id":"test","stage":1}])"));
  EXPECT_EQ(out["job"], "test");
  EXPECT_EQ(out["workspace"], ws_.string());
  EXPECT_EQ(out["github_event"], "push");
}

TEST_F(ActPlan, OptionRefusals) {
  // The options are added to an otherwise valid command line, so the added ones are the sole
  // fault. "a b" fails on its form, while "nope" is well formed and is refused only against the
  // job list.
  const auto act = good();
  const struct {
    std::vector<std::string> extra;
    std::string err;
  } cases[] = {
      {{"--json", "--json"}, "invalid or duplicate act option"},
      {{"--job", "a", "--job", "b"}, "duplicate act option"},
      {{"--job"}, "missing act option value"},
      {{"--job", "a b"}, "invalid job ID"},
      {{"--job", "nope"}, "selected job does not exist in act list"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(args(act, c.extra)), "vorn act: " + c.err + "\n");
  auto release = args(act);
  release[7] = "release";
  release[9] = "test";
  EXPECT_EQ(failure(release), "vorn act: release requires full mode\n");
  // --workflow takes "--event" as its value, which leaves "push" where an option name is expected.
  // The error is therefore about an invalid option, not a missing value.
  const Ran missing = run_vorn({"act", "plan", "--workflow", "--event", "push"});
  EXPECT_EQ(missing.err, notice("plan") + "vorn act: invalid or duplicate act option\n");
  const Ran no_ws = run_vorn({"act", "plan"});
  EXPECT_EQ(no_ws.err, notice("plan") + "vorn act: --workspace is required\n");
}

TEST_F(ActPlan, BoundedQueries) {
  // The script would end by itself after 5 seconds, so finishing under 4.5 shows that the verb cut
  // it short.
  const auto hang = fake("sleep 5", "true");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure(args(hang)), "vorn act: act query timed out\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));

  // A grandchild that keeps the pipes open after the child has gone dies
  // with the run's process group.
  const auto pid_file = record_ / "grandchild";
  // The background sleep inherits the output pipes, so they stay open although the script has
  // printed a correct version and exited. $! records the pid of the sleep.
  const auto keeper = fake("sleep 30 & echo $! > " + vorn_test::quoted(pid_file) + "; echo 'act version 1.2.3'", "true");
  EXPECT_EQ(failure(args(keeper)), "vorn act: act query timed out\n");
  const auto pid = std::stoi(cli_test::read_file(pid_file));
  // Polls for up to 2 seconds, 100 rounds of 20 ms, because a killed orphan still answers signal 0
  // until it has been reaped.
  bool gone = false;
  for (int k = 0; k < 100 && !gone; ++k) {
    gone = ::kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "grandchild " << pid << " survived";

  // The size cases go one byte over: 4,097 on one stream, 4,000 + 97 across both, and 1,048,577
  // for the list. The touch case must stay last, since the file it leaves in the workspace would
  // make any later plan fail its source check.
  const struct {
    std::string version;
    std::string list;
    std::string err;
  } cases[] = {
      {"head -c 4097 /dev/zero", "true", "act query output limit exceeded"},
      {"head -c 4000 /dev/zero >&2; head -c 97 /dev/zero", "true", "act query output limit exceeded"},
      {"echo 'act version 1.2.3'", "head -c 1048577 /dev/zero", "act query output limit exceeded"},
      {"echo 'act version 1.2.3'; exit 1", "true", "act query failed"},
      {"echo 'act version 1.2.4'", "true", "act binary does not match --act-version"},
      {"printf 'act version 1.2.3\\377'", "true", "act version output is not UTF-8"},
      {"echo 'act version 1.2.3'", "printf 'Stage Job ID\\n0 \\377\\n'", "act list output is not UTF-8"},
      {"echo 'act version 1.2.3'", "true", "act list has no header"},
      {"echo 'act version 1.2.3'", "echo 'Job ID'", "act list header is not recognized"},
      {"echo 'act version 1.2.3'", "printf 'Stage Job ID\\n\\n'", "act list contains no jobs"},
      {"echo 'act version 1.2.3'", "printf 'Stage Job ID\\nx build\\n'", "act list stage is invalid"},
      {"echo 'act version 1.2.3'", "printf 'Stage Job ID\\n0\\n'", "act list job ID is missing"},
      {"echo 'act version 1.2.3'", "printf 'Stage Job ID\\n0 a/b\\n'", "act list job ID is invalid"},
      {"echo 'act version 1.2.3'", "touch " + vorn_test::quoted(ws_ / "new.txt") + "; printf 'Stage Job ID\\n0 a\\n'",
       "workspace changed during planning"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(args(fake(c.version, c.list))), "vorn act: " + c.err + "\n") << c.version << " / " << c.list;
  // Exactly the limit passes: 4,096 bytes over both streams.
  const auto exact = fake("printf 'act version 1.2.3\\n'; head -c 4078 /dev/zero >&2",
                          "printf 'Stage Job ID\\n0 a\\n'");
  // Removes the file left by the last case above, so that the workspace matches HEAD again.
  fs::remove(ws_ / "new.txt");
  EXPECT_EQ(plan(args(exact)).status, 0);
  EXPECT_EQ(failure(args(tmp_.path() / "no-such-act")), "vorn act: act executable is unavailable\n");
}

// An interrupt of the verb stops the act query's group, removes the
// control directory, and then ends the verb as the interrupt would.
TEST_F(ActPlan, AnInterruptStopsTheQueryFirst) {
  const auto pid_file = record_ / "act-pid";
  // exec keeps the shell's pid, so the number written is that of the sleeping act process itself.
  const auto act = fake("echo $$ > " + vorn_test::quoted(pid_file) + "; exec sleep 30", "true");
  const auto a = args(act);
  // These pointers refer into a, and those in envp into env, so both vectors must stay unchanged
  // until the spawn. Each array ends with the null pointer posix_spawn requires.
  std::vector<char*> argv{const_cast<char*>(VORN_BIN)};
  for (const auto& word : a) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  auto env = cli_test::environment_with(cli_test::Options{.env = {{"TMPDIR", temp_.string()}}});
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t vorn = -1;
  ASSERT_EQ(posix_spawn(&vorn, VORN_BIN, &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  // Waits up to 1.5 seconds for the query to record its pid; an interrupt sent earlier could
  // arrive before there was a query to stop.
  for (int k = 0; k < 150 && cli_test::read_file(pid_file).empty(); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string act_pid = cli_test::read_file(pid_file);
  ASSERT_FALSE(act_pid.empty());
  ::kill(vorn, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(vorn, &status, 0), vorn);
  // The verb must die of SIGINT itself, so that its parent sees an interrupt and not an ordinary
  // exit status.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  // Checked once, without polling: the query must already be gone when the verb ends.
  EXPECT_NE(::kill(std::stoi(act_pid), 0), 0) << "the act query survived";
  EXPECT_TRUE(fs::is_empty(temp_));
}

// An untracked file is enough to make the source differ from HEAD. The empty commit then moves
// HEAD without changing a file, so sha_, read in SetUp, is out of date and only the SHA check can
// fail.
TEST_F(ActPlan, SourceChecksComeFirst) {
  const auto act = good();
  sh(ws_, "echo x > stray.txt");
  EXPECT_EQ(failure(args(act)), "vorn act: workspace source differs from workspace HEAD\n");
  sh(ws_, "rm stray.txt && git commit -q --allow-empty -m next");
  EXPECT_EQ(failure(args(act)), "vorn act: requested SHA does not match workspace HEAD\n");
}

}  // namespace
