// The daemon verbs of `vorn ci` through the test-only build of the real
// program: each verb starts the daemon of a temp state directory on demand,
// as a user meets it. Runs come from real git repositories or are records
// seeded into the daemon's run store before it starts.

#include <gtest/gtest.h>
#include <pty.h>
#include <spawn.h>
#include <termios.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sample_record.hpp"
#include "ci/verbs.hpp"
#include "ci_fixture.hpp"
#include "cli_harness.hpp"
#include "vorn_service/ci/ci_calls.hpp"
#include "vorn_base/terminal.hpp"
#include "vorn_service/ci/run_store.hpp"

namespace {

using cli_test::Ran;
using Json = nlohmann::json;
namespace fs = std::filesystem;
namespace ae = hosket_api::async_engine;
namespace model = vorn_service::ci::model;
namespace reply = vorn_service::ci::reply;
namespace wire = vorn_service::ci::wire;
using namespace std::chrono_literals;

// The actor is fixed because `list` prints it, and both display variables are unset so that a
// submission finds no desktop, wherever the tests run.
const cli_test::Options kActor{.env = {{"VORN_CI_ACTOR", "tester"}, {"DISPLAY", std::nullopt},
                                       {"WAYLAND_DISPLAY", std::nullopt}}};

// Pads the number to twelve digits, so 3 gives an identifier ending in 000000000003, with the 36
// characters of a UUID.
std::string run_id(unsigned n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

// Places the section in stage "main", the word `show` prints before the section's name. The exit
// code is set afterwards and stays empty unless the caller gives one.
model::Section section(std::string id, std::string name, model::ItemStatus status,
                       std::optional<model::ItemConclusion> conclusion, std::optional<std::int32_t> exit = {}) {
  model::Section s = vorn_service::ci::test_records::section(std::move(id), std::move(name), "main", status, conclusion);
  s.exit_code = exit;
  return s;
}

model::Job job(std::string key, model::ItemStatus status, std::optional<model::ItemConclusion> conclusion,
               std::vector<model::Section> sections = {}) {
  model::Job j;
  j.key = key;
  j.job_id = key;
  // The key is moved last, after it has been copied into key and job_id; an earlier move would
  // leave those two empty.
  j.name = std::move(key);
  j.status = status;
  j.conclusion = conclusion;
  j.sections = std::move(sections);
  return j;
}

// Without a job and section the record belongs to the run as a whole, and filters by job or step
// pass it over.
model::LogRecord log_line(std::uint64_t seq, std::string text, std::optional<std::string> job = {},
                          std::optional<std::string> section = {}) {
  return model::LogRecord{seq, "stdout", std::move(job), std::move(section), std::move(text)};
}

// Fixture whose daemon lives in a state directory below the test's temp directory. Settings and
// runs go straight into the store on disk, so store_limit and seed have to come before the first
// ci call that reaches the daemon, because that call starts it. TearDown stops whatever daemon was
// started there.
class CiVerbs : public ci_test::CiRepoTest {
 protected:
  void TearDown() override {
    // Stop the daemon a verb started, if any did.
    auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build();
    const vorn_service::client::Client client(state());
    // The ping comes first because many tests leave no daemon behind. The result of the shutdown
    // is dropped, and the base class is torn down after it, so that the daemon no longer uses the
    // directory by then.
    if (rt && rt->block_on(client.ping())) (void)rt->block_on(client.shutdown_and_wait(std::chrono::seconds(20)));
    CiRepoTest::TearDown();
  }

  fs::path state() const { return tmp_.path() / "state"; }

  // `vorn ci ARGS --state-dir STATE` of the stand-in build.
  Ran ci(std::vector<std::string> args, const cli_test::Options& o = kActor) {
    // Right after the verb word, so that no option of a test takes it as
    // its value.
    args.insert(args.begin() + (args.empty() ? 0 : 1), {"--state-dir", state().string()});
    // Inserted last, because the position above counts from the verb. {"list", "--limit", "2"}
    // becomes ci list --state-dir STATE --limit 2, and an empty list becomes ci --state-dir STATE.
    args.insert(args.begin(), "ci");
    return cli_test::run_program(VORN_STANDIN_BIN, args, o);
  }
  // Asks over the client, which does not start a daemon the way a verb does, so tests can use it
  // to prove that nothing was started. It is also false when the runtime cannot be built.
  bool daemon_answers() {
    auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build();
    return rt && rt->block_on(vorn_service::client::Client(state()).ping()).has_value();
  }

  // The runner limit the daemon starts with, stored before it starts: its
  // default follows the host's processor count.
  void store_limit(std::uint64_t limit) {
    auto store = vorn_service::ci::store::Store::open(state());
    // A failed ASSERT leaves this helper alone: the test is marked as failed, but its body goes on
    // after the call.
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->save_settings(limit, false));
  }

  // A finished run in the store, with its log; before the daemon starts.
  // `counted` is the record count the run claims; by default the log's.
  // `with_file` false leaves the run without a log file.
  void seed(wire::RunRecord record, const std::vector<model::LogRecord>& log = {},
            std::optional<std::uint64_t> counted = {}, bool with_file = true) {
    auto store = vorn_service::ci::store::Store::open(state());
    ASSERT_TRUE(store);
    std::string lines;
    // The log file holds one compact JSON record per line, in the order given; the sequence
    // numbers are the caller's and may have holes.
    for (const auto& r : log) lines += model::to_compact(r) + "\n";
    // A count above the number of records given makes the run claim records its file lacks, which
    // is how the tests build an incomplete log.
    record.log_records = counted.value_or(log.size());
    ASSERT_TRUE(store->save_run(record));
    if (with_file)
      cli_test::write_file(store->log_path(record.id), lines, fs::perms::owner_read | fs::perms::owner_write);
  }

  // Start and finish follow creation by one and two seconds. The creation time also decides the
  // place in `list`, newest first, so runs seeded together need different times. The sha, workflow
  // and actor come from the sample record.
  static wire::RunRecord done_run(unsigned n, wire::Conclusion conclusion, double created) {
    auto r = vorn_service::ci::test_records::sample_record();
    r.id = run_id(n);
    r.created_at = created;
    r.state = wire::RunState::Done;
    r.conclusion = conclusion;
    r.started_at = created + 1;
    r.finished_at = created + 2;
    return r;
  }

  // A failed run: a stage whose jobs show every marker.
  static wire::RunRecord failed_run() {
    using S = model::ItemStatus;
    using C = model::ItemConclusion;
    auto r = done_run(1, wire::Conclusion::Failure, 1700000000);
    // A value here marks the tree as changed, which `show` and `list` print as +dirty.
    r.dirty = std::string(64, 'e');
    r.reason = "a step failed";
    (void)r.params.add_env("LEVEL=3");
    model::Group g;
    g.name = "main";
    // One job or step for each marker `show` can print in these tests. "odd" is completed without
    // a conclusion and is shown as queued. Step 2 of "build" carries exit code 4 and is the first
    // failure that `report` names.
    g.jobs = {job("build", S::Completed, C::Failure,
                  {section("1", "Checkout", S::Completed, C::Success), section("2", "Test", S::Completed, C::Failure, 4),
                   section("3", "Upload", S::InProgress, std::nullopt), section("4", "Tidy", S::Queued, std::nullopt)}),
              job("lint", S::InProgress, std::nullopt), job("docs", S::Queued, std::nullopt),
              job("odd", S::Completed, std::nullopt), job("pages", S::Completed, C::Skipped),
              job("mac", S::Completed, C::Unsupported), job("deploy", S::Completed, C::RemoteOnly),
              job("stop", S::Completed, C::Cancelled)};
    // Index 6 is "deploy" in the list above; a job put in before it would move the reason to
    // another job.
    g.jobs[6].reason = "needs the hosted service";
    r.tree.groups = {g};
    return r;
  }
};

TEST_F(CiVerbs, ArgumentChecksComeBeforeOrAfterTheDaemonAsEachVerbSays) {
  // Fixes the limit, so that the runners line at the end of the test reads the same on every host.
  store_limit(2);
  // Checked before any daemon contact: nothing starts.
  const struct {
    // The verb comes first in each entry, as ci() expects, followed by the faulty arguments.
    std::vector<std::string> args;
    std::string err;
  } before[] = {
      {{"logs"}, "expected exactly one RUN"},
      {{"logs", "a", "--since-seq", "x"}, "--since-seq must be a number"},
      {{"list", "--state", "finished"}, "unknown state \"finished\" (expected queued, running, done)"},
      {{"list", "--workspace", (tmp_.path() / "missing").string()}, "workspace does not exist"},
      {{"list", "--limit"}, "--limit needs a value"},
      {{"runners", "set-limit"}, vorn_native::ci::ci_usage()},
      {{"runners", "set-limit", "2", "more"}, vorn_native::ci::ci_usage()},
      {{"runners", "set-limit", "-2"}, "set-limit needs a number"},
      {{"runners", "prune-cache", "--max-bytes", "1k"}, "--max-bytes must be a number"},
      {{"run", "--trigger", "push", "--event", "workflow_call"}, "give --event or --trigger, not both"},
      {{"run", "--env", "A=1", "--env", "A=2"}, "--env A given twice"},
      {{"wait", "--json", "--json"}, "--json given twice"},
  };
  for (const auto& c : before) {
    const Ran r = ci(c.args);
    // Status 3 stands for arguments that are refused; a request the daemon answers with not_found
    // ends with 1 further down.
    EXPECT_EQ(r.status, 3) << c.args[0];
    EXPECT_EQ(r.err, "vorn ci: " + c.err + "\n") << c.args[0];
    EXPECT_TRUE(r.out.empty());
  }
  // Proves the order of the checks: had one of these verbs reached for the daemon, it would be
  // answering now.
  EXPECT_FALSE(daemon_answers());

  // Checked after the daemon answers: the first one starts it.
  const Ran show = ci({"show"});
  EXPECT_EQ(show.status, 3);
  // The notice about the start precedes the complaint on standard error, and it appears for this
  // one call. The later cases compare the whole text without it.
  EXPECT_EQ(show.err, "vorn: started the vorn daemon for " + state().string() +
                          "\nvorn ci: expected exactly one RUN\n");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } after[] = {
      {{"list", "--limit", "ten", "extra", "words"}, "--limit must be a number"},
      {{"wait", "a", "b"}, "expected exactly one RUN"},
      {{"report", "a", "--tail", "-1"}, "--tail must be a number"},
      {{"cancel"}, "expected exactly one RUN"},
      {{"retry", "--job", "x"}, "expected exactly one RUN"},
  };
  // The first case has two oddities, a limit that is no number and surplus words; the limit is the
  // one reported. `list` with a surplus word alone succeeds at the end of this test.
  for (const auto& c : after) {
    const Ran r = ci(c.args);
    EXPECT_EQ(r.status, 3) << c.args[0];
    EXPECT_EQ(r.err, "vorn ci: " + c.err + "\n");
  }
  const Ran unknown = ci({"report", "nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "vorn ci: not_found: no run \"nope\"\n");
  // Every verb about one run echoes an unknown identifier quoted, whatever
  // it holds.
  for (const char* verb : {"show", "logs", "wait", "cancel", "report", "retry"}) {
    const Ran odd = ci({verb, "line1\nline2\x1b[31m"});
    EXPECT_EQ(odd.status, 1) << verb;
    EXPECT_EQ(odd.err, "vorn ci: not_found: no run \"line1\\nline2\\u{1b}[31m\"\n") << verb;
  }
  const Ran empty = ci({"list", "extra"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "runners: 0 running, 0 queued, limit 2\n");
}

// Without --state-dir a verb takes the default directory, and a variable
// left blank counts as unset: VORN_STATE_DIR= falls through to
// XDG_STATE_HOME, whose daemon the verb starts and lists.
TEST_F(CiVerbs, ABlankStateDirVariableCountsAsUnset) {
  const fs::path xdg = tmp_.path() / "xdg";
  cli_test::Options o = kActor;
  // An empty string sets the variable to nothing, which differs from std::nullopt in kActor, where
  // the variable is taken out.
  o.env["VORN_STATE_DIR"] = "";
  o.env["XDG_STATE_HOME"] = xdg.string();
  // Runs the program directly, because ci() would add --state-dir and bypass the lookup under
  // test.
  const Ran r = cli_test::run_program(VORN_STANDIN_BIN, {"ci", "list"}, o);
  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build();
  ASSERT_TRUE(rt);
  const vorn_service::client::Client client(xdg / "vorn");
  const bool answered = rt->block_on(client.ping()).has_value();
  // TearDown looks for a daemon in state() alone, so the one started under the XDG directory has
  // to be stopped here.
  if (answered) (void)rt->block_on(client.shutdown_and_wait(std::chrono::seconds(20)));
  EXPECT_EQ(r.status, 0) << r.err;
  // The limit's number is left out of the comparison, since it follows the host's processor count
  // when none is stored.
  EXPECT_TRUE(r.out.starts_with("runners: 0 running, 0 queued, limit ")) << r.out;
  EXPECT_TRUE(answered);
}

TEST_F(CiVerbs, ADaemonOfAnotherReleaseIsRefused) {
  // Whatever the verb asks, the answer is a version other than the program's own. The verb has to
  // stop there, name that version on standard error and print no list.
  cli_test::FakeDaemon other(state(), [](const vorn_service::wire::Request&) {
    return cli_test::FakeDaemon::version("0.0.1-elsewhere");
  });
  const Ran r = ci({"list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("vorn ci: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("0.0.1-elsewhere"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty());
}

// The program run with its standard output and error on one terminal (a
// pty in raw mode, so the bytes read are the bytes written): what a user's
// terminal would receive.
std::string on_a_terminal(const std::vector<std::string>& args, const cli_test::Options& o) {
  int master = -1;
  int slave = -1;
  // Raw mode turns off output processing, so "\n" is not widened to "\r\n" on its way through the
  // terminal and the bytes can be compared with those of a pipe.
  termios raw{};
  ::cfmakeraw(&raw);
  EXPECT_EQ(::openpty(&master, &slave, nullptr, &raw, nullptr), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, slave, 0);
  posix_spawn_file_actions_adddup2(&fa, slave, 1);
  posix_spawn_file_actions_adddup2(&fa, slave, 2);
  // The program must not hold the master side of its own terminal, which belongs to the reader in
  // this process.
  posix_spawn_file_actions_addclose(&fa, master);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Gives the program a session of its own, apart from the terminal the tests may have been
  // started from.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  const std::string program = VORN_STANDIN_BIN;
  // The pointers refer to the bytes of program and args, so both have to outlive the spawn. The
  // casts are there because posix_spawn takes char* entries.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto env_strings = cli_test::environment_with(o);
  // Filled after env_strings is complete, because growth of that vector could move the strings
  // these pointers refer to.
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(slave);
  std::string out;
  char buf[4096];
  // Reads before waiting for the program, which would block on a full terminal buffer if nobody
  // emptied it. The end is seen because this process has closed its own slave side; with that
  // still open, the read would wait for ever after the program's exit.
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the program's side is closed
  }
  ::close(master);
  // Collects the child so that it does not stay a zombie. Its exit status is not passed on, as
  // callers of this function compare output.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// The controls a text holds that a terminal would obey, other than colour.
std::vector<std::string> obeyed(std::string_view text) {
  std::vector<std::string> out;
  // Walks the text by whole controls: a plain byte moves on by one, a control by its full length,
  // so its payload is not looked at as text. In "\x1b[31mred\x1b[2J" the colour is skipped, three
  // plain bytes pass and the clear-screen sequence is collected.
  for (std::size_t at = 0; at < text.size();) {
    const auto control = vorn_base::terminal::control_at(text, at);
    if (!control) {
      ++at;
      continue;
    }
    if (control->kind != vorn_base::terminal::ControlKind::Sgr) out.emplace_back(text.substr(at, control->length));
    at += control->length;
  }
  // Bidi controls and the zero-width space are not escape sequences but still change what a reader
  // sees, so they are searched for separately. A character found several times is listed once.
  for (const std::string_view hidden : {"\u202e", "\u202c", "\u200b", "\u2066"})
    if (text.find(hidden) != std::string_view::npos) out.emplace_back(hidden);
  return out;
}

TEST_F(CiVerbs, AJobsControlsAreShownNotObeyedOnATerminalAndOffIt) {
  // A clipboard write, a title, clear screen and scrollback, DCS, C1 CSI, a
  // carriage return, bidi overrides and a zero-width space, in the run's
  // names, its reason and its log, beside colour that stays.
  auto r = failed_run();
  r.reason = "boom\x1b]52;c;aGk=\x07\rfine \u202eevil\u202c";
  {
    auto& build = r.tree.groups[0].jobs[0];
    // Key, id and name get the same text, because the log record below names its job by it and
    // `report` has to match the two.
    build.key = build.job_id = build.name = "b\x1b[2J\u200bx";
  }
  // The literal is split after \x9b because a hex escape takes every hex digit that follows and
  // would swallow the 2. The two bytes \xc2\x9b are the UTF-8 form of U+009B, the one-character
  // CSI.
  r.tree.groups[0].jobs[0].sections[1].name = "T\xc2\x9b" "2Jest\x1b]0;title\x07";
  // Keeps "build" alone, the job that holds the altered names.
  r.tree.groups[0].jobs.resize(1);
  // Record 1 has colour and must pass unchanged. Record 2 belongs to step main:2, the failing one,
  // so its text also shows up in the tail of `report`.
  seed(r, {log_line(1, "\x1b[31mred\x1b[0m plain"),
           log_line(2, "a\rb\x1b[3J\x1bP1$q\x1b\\ \u2066Z", "b\x1b[2J\u200bx", "main:2")});
  const std::string reason = "boom\\x1b]52;c;aGk=\\x07\\x0dfine \\u{202e}evil\\u{202c}";
  const std::string job = "b\\x1b[2J\\u{200b}x";
  const std::string step = "T\\u{9b}2Jest\\x1b]0;title\\x07";
  const std::string line1 = "\x1b[31mred\x1b[0m plain";
  const std::string line2 = "a\\x0db\\x1b[3J\\x1bP1$q\\x1b\\ \\u{2066}Z";
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> shown;  // each in what the verb prints
  } verbs[] = {
      {{"show", r.id}, {"  reason: " + reason + "\n", "    [FAIL] " + job + "\n", "      [FAIL] main " + step + "\n"}},
      {{"wait", r.id}, {"  reason: " + reason + "\n", "    [FAIL] " + job + "\n"}},
      {{"report", r.id},
       {"reason: " + reason + "\n", "first failure: job " + job + " step " + step + " (exit 4)\n", "  | " + line2 + "\n"}},
      {{"logs", r.id}, {line1 + "\n" + line2 + "\n"}},
  };
  // Otherwise the first verb would print the notice about the started daemon in its piped run and
  // not in its terminal run, and the comparison of the two would fail.
  ASSERT_EQ(ci({"list"}).status, 0);  // the daemon runs before the verbs
  for (const auto& v : verbs) {
    const Ran piped = ci(v.args);
    std::vector<std::string> args = v.args;
    // Builds the same command line as ci() does, because on_a_terminal passes its arguments on as
    // they are.
    args.insert(args.begin() + 1, {"--state-dir", state().string()});
    args.insert(args.begin(), "ci");
    const std::string terminal = on_a_terminal(args, kActor);
    for (const auto& shown : v.shown) {
      EXPECT_NE(piped.out.find(shown), std::string::npos) << v.args[0] << ": " << piped.out;
      EXPECT_NE(terminal.find(shown), std::string::npos) << v.args[0] << ": " << terminal;
    }
    EXPECT_EQ(obeyed(piped.out), std::vector<std::string>{}) << v.args[0];
    EXPECT_EQ(obeyed(terminal), std::vector<std::string>{}) << v.args[0];
    // The terminal got what a pipe gets: the same filter on and off it.
    EXPECT_EQ(terminal, piped.out + piped.err) << v.args[0];
  }
  // The JSON forms escape every control as JSON does, unchanged.
  const Ran json = ci({"logs", r.id, "--json"});
  EXPECT_NE(json.out.find(R"("text":"a\rb\u001b[3J)"), std::string::npos) << json.out;
}

TEST_F(CiVerbs, ShowAndListPrintStoredRuns) {
  store_limit(2);
  const auto failed = failed_run();
  seed(failed);
  auto ok = done_run(2, wire::Conclusion::Success, 1700000100);
  // Also tests the cut of the sha to twelve characters on a value that is already shorter: it is
  // printed whole, without padding to twelve.
  ok.sha = "abc";  // shorter than a list line's prefix
  ok.actor = "someone-with-a-long-name";
  seed(ok);

  const Ran shown = ci({"show", failed.id});
  ASSERT_EQ(shown.status, 0) << shown.err;
  // The whole text is compared, so the order of jobs and steps and the indentation count too.
  // Steps are preceded by their stage, jobs are not, and "odd", completed without a conclusion,
  // reads as queued.
  EXPECT_EQ(shown.out, "run " + failed.id + " done failure  sha " + failed.sha + " +dirty  .github/workflows/ci.yml\n"
                       "  trigger: push (push)\n"
                       "  params: " + *failed.params.describe() + "\n"
                       "  reason: a step failed\n"
                       "  stage main\n"
                       "    [FAIL] build\n"
                       "      [ok] main Checkout\n"
                       "      [FAIL] main Test\n"
                       "      [..] main Upload\n"
                       "      [queued] main Tidy\n"
                       "    [..] lint\n"
                       "    [queued] docs\n"
                       "    [queued] odd\n"
                       "    [skip] pages\n"
                       "    [unsupported] mac\n"
                       "    [remote-only] deploy\n"
                       "    [cancelled] stop\n");
  const Ran json = ci({"show", failed.id, "--json"});
  ASSERT_EQ(json.status, 0);
  // The JSON form is the daemon's own view of the run, tree included, plus a newline.
  EXPECT_EQ(json.out, *reply::to_json(reply::RunView::of(failed, true)) + "\n");

  const Ran listed = ci({"list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // The successful run was created 100 seconds later and comes first, though it was seeded last.
  // Its long actor name is not cut, while the sha of the other run is cut to twelve characters
  // before +dirty.
  EXPECT_EQ(listed.out, ok.id + "  done     success    abc  .github/workflows/ci.yml  someone-with-a-long-name\n" +
                            failed.id + "  done     failure    aaaaaaaaaaaa+dirty  .github/workflows/ci.yml  dev\n"
                            "runners: 0 running, 0 queued, limit 2\n");
  // A number may carry a plus sign. With a limit of one, the newest run is what remains.
  const Ran one = ci({"list", "--limit", "+1", "--json"});
  ASSERT_EQ(one.status, 0);
  const auto reply_json = Json::parse(one.out);
  EXPECT_EQ(reply_json["runs"].size(), 1u);
  // Compared as raw text because parsing would lose the order of the keys.
  EXPECT_EQ(one.out.rfind("{\"runs\":[{\"schema_version\":1,\"id\":\"" + ok.id + "\"", 0), 0u) << one.out;
  // The directory exists, so the argument is accepted, but no stored run belongs to it; the
  // runners line is printed all the same.
  EXPECT_EQ(ci({"list", "--workspace", tmp_.path().string()}).out, "runners: 0 running, 0 queued, limit 2\n");
}

TEST_F(CiVerbs, LogsPageFilterAndFollow) {
  auto r = done_run(3, wire::Conclusion::Success, 1700000000);
  // Odd records belong to the run and even ones to step main:1 of "build". The step case below
  // ends at record 600, so the default page is 500 records here and the unfiltered read needs a
  // second one.
  std::vector<model::LogRecord> log;
  // More than one page of the daemon's default size.
  for (std::uint64_t seq = 1; seq <= reply::kDefaultLogsLimit + 100; ++seq)
    log.push_back(seq % 2 ? log_line(seq, fmt::format("line {}", seq))
                          : log_line(seq, fmt::format("build {}", seq), "build", "main:1"));
  seed(r, log);

  const Ran all = ci({"logs", r.id});
  ASSERT_EQ(all.status, 0) << all.err;
  std::string expected;
  for (const auto& l : log) expected += l.text + "\n";
  // Without --limit the verb goes on from page to page by itself, so the whole log appears.
  EXPECT_EQ(all.out, expected);
  EXPECT_EQ(ci({"logs", r.id, "--follow"}).out, expected);  // a done run: follow ends

  // After record 1 the first two matches are 2 and 4, yet the hint says 5: record 5 does not match
  // and has already been passed over, so the next read can start behind it.
  const Ran page = ci({"logs", r.id, "--limit", "2", "--since-seq", "1", "--job", "build"});
  ASSERT_EQ(page.status, 0);
  EXPECT_EQ(page.out, "build 2\nbuild 4\n");
  EXPECT_EQ(page.err, "more: vorn ci logs " + r.id + " --since-seq 5\n");

  // Fields without a value are left out, as with the job and section of record 1, rather than
  // written as null.
  const Ran json = ci({"logs", r.id, "--limit", "2", "--json"});
  EXPECT_EQ(json.out, "{\"seq\":1,\"stream\":\"stdout\",\"text\":\"line 1\"}\n"
                      "{\"seq\":2,\"stream\":\"stdout\",\"job\":\"build\",\"section\":\"main:1\",\"text\":\"build 2\"}\n");
  // --since-seq is exclusive. Even numbers above 590 up to 600 leave five records, and as the end
  // is reached there is no hint about more.
  const Ran step = ci({"logs", r.id, "--step", "main:1", "--since-seq", "590"});
  EXPECT_EQ(step.out, "build 592\nbuild 594\nbuild 596\nbuild 598\nbuild 600\n");
  EXPECT_TRUE(step.err.empty()) << step.err;
  const Ran unknown = ci({"logs", run_id(99)});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "vorn ci: not_found: no run \"" + run_id(99) + "\"\n");
}

TEST_F(CiVerbs, ALogWithGapsSaysWhichRecordsAreMissing) {
  // Runs that counted more records than their log holds: the last writes
  // failed, or the file was never there.
  auto short_log = done_run(4, wire::Conclusion::Success, 1700000000);
  // The run claims five records and holds two, so 3 to 5 are missing at the end.
  seed(short_log, {log_line(1, "one"), log_line(2, "two")}, 5);
  auto no_file = done_run(5, wire::Conclusion::Failure, 1700000001);
  // A claim of one record without a file, which has to read as a gap rather than as a failure to
  // open the log.
  seed(no_file, {}, 1, false);
  // Records missing in the middle: said where they are missing.
  auto holed = done_run(6, wire::Conclusion::Success, 1700000002);
  // Holds 1, 2, 5 and 7 of seven claimed records. The last one is there, so both holes, 3 to 4 and
  // 6, lie between stored records.
  seed(holed, {log_line(1, "one"), log_line(2, "two"), log_line(5, "five"), log_line(7, "seven")}, 7);
  const std::string holes = "vorn ci: the log of run " + holed.id + " lacks 2 records (3 to 4): they were not stored\n"
                            "vorn ci: the log of run " + holed.id + " lacks 1 record (6 to 6): they were not stored\n";
  const std::string gap_of_short =
      "vorn ci: the log of run " + short_log.id + " lacks its last 3 records (3 to 5): they were not stored\n";
  ASSERT_EQ(ci({"list"}).status, 0);  // the daemon runs before the cases
  // A gap is reported once the read has passed it. --limit 1 stops before the missing end and
  // prints just the hint; --limit 3 on the holed log passes 3 to 4 and stops at 5, before the
  // second hole. A hole is cut to the range asked for: after record 3 it is 4 to 4. With a filter,
  // the missing end is still reported but holes in the middle are not, and a start beyond the
  // claimed count prints nothing.
  const struct {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  } cases[] = {
      {{"logs", short_log.id}, "one\ntwo\n", gap_of_short},
      {{"logs", short_log.id, "--follow"}, "one\ntwo\n", gap_of_short},
      {{"logs", short_log.id, "--since-seq", "2"}, "", gap_of_short},
      {{"logs", short_log.id, "--limit", "1"}, "one\n", "more: vorn ci logs " + short_log.id + " --since-seq 1\n"},
      {{"logs", short_log.id, "--limit", "5"}, "one\ntwo\n", gap_of_short},
      {{"logs", short_log.id, "--job", "build"},
       "",
       "vorn ci: no record of run " + short_log.id + " matches --job \"build\"\n" + gap_of_short},
      {{"logs", short_log.id, "--since-seq", "9"}, "", ""},
      {{"logs", no_file.id},
       "",
       "vorn ci: the log of run " + no_file.id + " lacks its last 1 record (1 to 1): they were not stored\n"},
      {{"logs", holed.id}, "one\ntwo\nfive\nseven\n", holes},
      {{"logs", holed.id, "--follow"}, "one\ntwo\nfive\nseven\n", holes},
      {{"logs", holed.id, "--since-seq", "3"}, "five\nseven\n",
       "vorn ci: the log of run " + holed.id + " lacks 1 record (4 to 4): they were not stored\n"
       "vorn ci: the log of run " + holed.id + " lacks 1 record (6 to 6): they were not stored\n"},
      {{"logs", holed.id, "--limit", "3"}, "one\ntwo\nfive\n",
       "vorn ci: the log of run " + holed.id + " lacks 2 records (3 to 4): they were not stored\n"
       "more: vorn ci logs " + holed.id + " --since-seq 5\n"},
      {{"logs", holed.id, "--job", "build"}, "", "vorn ci: no record of run " + holed.id + " matches --job \"build\"\n"},
  };
  for (const auto& c : cases) {
    const Ran r = ci(c.args);
    // A log with gaps is still a successful read: the notices go to standard error and the status
    // stays 0.
    EXPECT_EQ(r.status, 0) << c.args[2];
    EXPECT_EQ(r.out, c.out) << c.args[2];
    EXPECT_EQ(r.err, c.err) << c.args[2];
  }

  // The daemon itself says `more` only when another read can bring something.
  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build();
  ASSERT_TRUE(rt);
  const vorn_service::client::Client client(state());
  // Each entry is a run, the record to read after, and the position the answer must give. The
  // short log stops at 2 although five records are claimed, and the run without a file stays at 0.
  for (const auto& [id, since, next] : {std::tuple{short_log.id, 0u, 2u}, std::tuple{short_log.id, 2u, 2u},
                                        std::tuple{no_file.id, 0u, 0u}}) {
    auto page = rt->block_on(vorn_service::ci::client::ci_logs(client, id, std::nullopt, std::nullopt, since,
                                                               std::nullopt, std::nullopt));
    ASSERT_TRUE(page) << id;
    // If the claimed count decided this, a reader following `more` would ask from the same
    // position again and again, since nothing is stored behind it.
    EXPECT_FALSE(page->more) << id << " " << since;
    EXPECT_EQ(page->next_seq, next);
    EXPECT_TRUE(page->done);
  }
}

TEST_F(CiVerbs, ReportOfAFailedRun) {
  auto r = failed_run();
  // Record 1 belongs to no job, so it must not appear in the tail of the failing step.
  seed(r, {log_line(1, "compiling"), log_line(2, "test 1 failed", "build", "main:2"),
           log_line(3, "exit 4", "build", "main:2")});
  const Ran text = ci({"report", r.id});
  // The status is that of the run, not of the command: the report was printed, and 1 says that the
  // run failed.
  EXPECT_EQ(text.status, 1) << text.err;
  // Jobs that did not run are listed by kind, with a reason where one is stored. The cancelled job
  // and the unfinished ones have no line here.
  EXPECT_EQ(text.out, "run " + r.id + ": failure\n"
                      "reason: a step failed\n"
                      "first failure: job build step Test (exit 4)\n"
                      "  | test 1 failed\n"
                      "  | exit 4\n"
                      "skipped: pages\n"
                      "unsupported: mac\n"
                      "remote-only: deploy (needs the hosted service)\n");
  const Ran json = ci({"report", r.id, "--json", "--tail", "1"});
  EXPECT_EQ(json.status, 1);
  const auto report = Json::parse(json.out);
  // With a tail of one, the later of the two matching records is kept.
  EXPECT_EQ(report["first_failure"]["tail"], Json::array({"exit 4"}));
  EXPECT_EQ(json.out.rfind("{\"schema_version\":1,\"run\":\"" + r.id + "\",\"state\":\"done\"", 0), 0u) << json.out;

  // The log filters: the step the report names, by its name or its id; a
  // job or a step the run does not have is refused naming what it has; a
  // filter that matches no record says so.
  const std::string jobs = "\"build\", \"lint\", \"docs\", \"odd\", \"pages\", \"mac\", \"deploy\", \"stop\"";
  const std::string steps = "main:1 (\"Checkout\"), main:2 (\"Test\"), main:3 (\"Upload\"), main:4 (\"Tidy\")";
  // Two outcomes are kept apart. A name the run does not have is refused with status 3 and a list
  // of what exists. A name that exists but has no records gives status 0 and a notice, which also
  // repeats the starting record when one was given. "lint" has no steps stored, so a step name
  // cannot be ruled out for it and is not refused.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } filters[] = {
      {{"--step", "Test"}, 0, "test 1 failed\nexit 4\n", ""},
      {{"--job", "build", "--step", "Test"}, 0, "test 1 failed\nexit 4\n", ""},
      {{"--step", "main:2"}, 0, "test 1 failed\nexit 4\n", ""},
      {{"--job", "nope"}, 3, "", "vorn ci: refused: run " + r.id + " has no job \"nope\"; its jobs: " + jobs + "\n"},
      {{"--step", "Nope"}, 3, "", "vorn ci: refused: run " + r.id + " has no step \"Nope\"; its steps: " + steps + "\n"},
      {{"--job", "lint", "--step", "Test"}, 0, "",
       "vorn ci: no record of run " + r.id + " matches --job \"lint\" --step \"Test\"\n"},  // its steps are not known
      {{"--job", "build", "--step", "Lint"}, 3, "",
       "vorn ci: refused: run " + r.id + " has no step \"Lint\" in job \"build\"; its steps: " + steps + "\n"},
      {{"--job", "lint"}, 0, "", "vorn ci: no record of run " + r.id + " matches --job \"lint\"\n"},
      {{"--step", "Checkout", "--since-seq", "1"}, 0, "",
       "vorn ci: no record of run " + r.id + " after record 1 matches --step \"Checkout\"\n"},
  };
  for (const auto& f : filters) {
    std::vector<std::string> args = {"logs", r.id};
    // The filters follow the run's identifier, so in `got` they are read as options of `logs`.
    args.insert(args.end(), f.args.begin(), f.args.end());
    const Ran got = ci(args);
    EXPECT_EQ(got.status, f.status) << f.args[1];
    EXPECT_EQ(got.out, f.out) << f.args[1];
    EXPECT_EQ(got.err, f.err) << f.args[1];
  }
}

TEST_F(CiVerbs, RunnersShowAndSteerTheDaemon) {
  store_limit(2);
  const Ran plain = ci({"runners"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "runners: 0 running, 0 queued, limit 2\n");
  // `runners` alone and `runners list` are the same request.
  EXPECT_EQ(ci({"runners", "list"}).out, plain.out);

  // The new limit shows at once in the answer, and a plus sign is accepted as it is for `list`.
  const Ran set = ci({"runners", "set-limit", "+3"});
  EXPECT_EQ(set.out, "runners: 0 running, 0 queued, limit 3\n");
  const Ran zero = ci({"runners", "set-limit", "0"});
  // Zero is a valid number, so it passes the argument check and is refused for its range, unlike
  // "-2" in the argument test, which fails as no number.
  EXPECT_EQ(zero.status, 3);
  EXPECT_EQ(zero.err, "vorn ci: refused: limit must be between 1 and 256\n");
  // The value is not a number, yet the verb succeeds: drain does not look at --max-bytes, which
  // prune-cache checks.
  const Ran drained = ci({"runners", "drain", "--max-bytes", "not-read"});
  EXPECT_EQ(drained.status, 0) << drained.err;
  EXPECT_EQ(drained.out, "runners: 0 running, 0 queued, limit 3 (drained)\n");
  // Resuming takes back the drain and leaves the limit at 3.
  const Ran json = ci({"runners", "resume", "--json"});
  const auto answer = Json::parse(json.out);
  EXPECT_EQ(json.out.rfind("{\"runners\":{\"limit\":3,\"running\":0,\"queued\":0,\"drained\":false,", 0), 0u)
      << json.out;
  // The key is present but null, since this request pruned nothing.
  EXPECT_TRUE(answer["pruned_runs"].is_null());

  const Ran pruned = ci({"runners", "prune-cache", "--older-than-secs", "1"});
  EXPECT_EQ(pruned.status, 0) << pruned.err;
  // Compared up to the label, leaving the number of pruned runs open.
  EXPECT_EQ(pruned.out.rfind("runners: 0 running, 0 queued, limit 3\npruned runs: ", 0), 0u) << pruned.out;
}

TEST(CiSizes, TheRunnersSizeForm) {
  // Bytes are printed whole up to 1023, larger sizes with one decimal: 1536 / 1024 is 1.5. TiB is
  // the largest unit, so 1024 TiB is not turned into the next one.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},          {1536, "1.5 KiB"},
      {1048576, "1.0 MiB"}, {1073741824, "1.0 GiB"},   {1024ull << 40, "1024.0 TiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(vorn_native::ci::size_text(bytes), text) << bytes;
}

// ---- runs submitted from a real repository ----


TEST_F(CiVerbs, RunSubmitsTheWorkingTreeAndWaitsForItsStatus) {
  store_limit(2);
  const auto ws = repo();
  // A commit of forty a's is not in the fresh repository. The refusal comes before the daemon is
  // needed, as the check below shows.
  const Ran refused = ci({"run", "--workspace", ws.string(), "--sha", std::string(40, 'a')});
  EXPECT_EQ(refused.status, 3);
  EXPECT_EQ(refused.err.rfind("vorn ci: refused: ", 0), 0u) << refused.err;
  EXPECT_FALSE(daemon_answers());

  // Runners stay drained, so that runs stay queued and no engine is made;
  // a waiting submission ends when its run is cancelled, with status 2.
  ASSERT_EQ(ci({"runners", "drain"}).status, 0);
  // Written by the thread and read after the join, so the two sides need no lock.
  Ran waited;
  std::thread waiting([&] { waited = ci({"run", "--workspace", ws.string(), "--wait", "--deadline-ms", "60000"}); });
  std::string id;
  // Looks up to a hundred times, with 100 ms between looks, for the run the thread submits, and
  // stops as soon as `list` shows one; its identifier is needed for the cancel.
  for (int i = 0; i < 100 && id.empty(); ++i) {
    const auto runs = Json::parse(ci({"list", "--json"}).out)["runs"];
    if (!runs.empty()) id = runs[0]["id"].get<std::string>();
    else std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(ci({"cancel", id}).status, 0);
  waiting.join();
  EXPECT_EQ(waited.status, 2) << waited.err;
  // Equality holds because the drain has already started the daemon; otherwise the notice about
  // the start would come first.
  EXPECT_EQ(waited.err, "run " + id + " submitted; waiting\n");
  EXPECT_EQ(waited.out.rfind("run " + id + " done cancelled  sha " + head(ws) + "  .github/workflows/ci.yml\n", 0), 0u)
      << waited.out;
  // The deadline passes before the run ends: the view, status 2.
  const Ran json = ci({"run", "--workspace", ws.string(), "--wait", "--json", "--deadline-ms", "0"});
  EXPECT_EQ(json.status, 2);
  // With --json the line about the submission is left out.
  EXPECT_TRUE(json.err.empty()) << json.err;
  const auto view = Json::parse(json.out);
  EXPECT_EQ(view["state"], "queued");
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1);
  // Cancelled so that it no longer counts: the list further down expects exactly one queued run.
  EXPECT_EQ(ci({"cancel", view["id"].get<std::string>()}).status, 0);

  // A second equal submission joins the first.
  sh(ws, "echo change > extra.txt");
  // Without --wait the deadline is not read, so a word that is no number does no harm.
  const Ran first = ci({"run", "--workspace", ws.string(), "--deadline-ms", "soon"});
  ASSERT_EQ(first.status, 0) << first.err;
  // Skips the four characters of "run " and takes the 36 of the identifier.
  const auto queued = first.out.substr(4, 36);
  EXPECT_EQ(first.out, "run " + queued + " queued\nfollow: vorn ci logs " + queued + " --follow\n");
  const Ran joined = ci({"run", "--workspace", ws.string(), "--json"});
  ASSERT_EQ(joined.status, 0) << joined.err;
  const auto submitted = Json::parse(joined.out);
  EXPECT_EQ(submitted["run"], queued);
  // The workspace has not changed since the first submission and that run is still queued, so the
  // daemon answers with the same run instead of making another.
  EXPECT_EQ(submitted["coalesced"], true);
  EXPECT_EQ(ci({"run", "--workspace", ws.string()}).out.rfind("run " + queued + " queued (joined an identical run)\n", 0), 0u);
  // Neither the submission that made a run nor those that joined it may leave a staged copy
  // behind.
  EXPECT_TRUE(fs::is_empty(vorn_service::ci::store::staging_root(state())));

  const Ran listed = ci({"list", "--state", "queued", "--workspace", ws.string()});
  // A run without a conclusion shows "-" in that column. The actor is the one set in kActor.
  EXPECT_EQ(listed.out, queued + "  queued   -          " + head(ws).substr(0, 12) + "+dirty  .github/workflows/ci.yml  tester\n"
                        "runners: 0 running, 1 queued, limit 2 (drained)\n");

  // A deadline of zero gives one look at the run: its current view is printed, and status 2 says
  // that it has not succeeded or failed.
  const Ran early = ci({"wait", queued, "--deadline-ms", "0"});
  EXPECT_EQ(early.status, 2);
  EXPECT_EQ(early.out.rfind("run " + queued + " queued -  sha " + head(ws) + " +dirty", 0), 0u) << early.out;
  const Ran not_yet = ci({"report", queued});
  EXPECT_EQ(not_yet.status, 2);
  EXPECT_EQ(not_yet.out, "run " + queued + ": not finished\n");
  const Ran too_early = ci({"retry", queued});
  // A retry needs a finished run, so the queued one is refused with status 3.
  EXPECT_EQ(too_early.status, 3);
  EXPECT_EQ(too_early.err, "vorn ci: refused: the run is still in progress\n");

  const Ran cancelled = ci({"cancel", queued});
  EXPECT_EQ(cancelled.status, 0);
  EXPECT_EQ(cancelled.out, "run " + queued + " cancelled (done)\n");
  const Ran again = ci({"cancel", queued, "--json"});
  // Cancelling twice is harmless but not a success: the answer says that nothing was cancelled,
  // and the status is 1.
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "{\"run\":\"" + queued + "\",\"cancelled\":false,\"state\":\"done\"}\n");
  // Waiting for a run that is already done returns at once.
  EXPECT_EQ(ci({"wait", queued}).status, 2);  // cancelled
  EXPECT_EQ(ci({"report", queued, "--json"}).status, 2);

  const Ran retried = ci({"retry", queued, "--job", "build"});
  EXPECT_EQ(retried.status, 0) << retried.err;
  // The new run's identifier is not known beforehand, so the length is checked: the fixed words
  // plus 36 characters. The next check proves that it is not the old run's.
  EXPECT_EQ(retried.out.size(), std::string("run  queued\n").size() + 36) << retried.out;
  EXPECT_EQ(retried.out.find(queued), std::string::npos);
  const Ran retried_json = ci({"retry", queued, "--json"});
  EXPECT_EQ(Json::parse(retried_json.out)["record"]["retry_of"], queued);
}

TEST_F(CiVerbs, FollowAndWaitPollALiveRunUntilItEnds) {
  const auto ws = repo();
  // Without free runners the run stays queued until the test cancels it, so the followers have
  // something to wait for.
  ASSERT_EQ(ci({"runners", "drain"}).status, 0);
  const Ran submitted = ci({"run", "--workspace", ws.string()});
  ASSERT_EQ(submitted.status, 0) << submitted.err;
  const auto id = submitted.out.substr(4, 36);

  // Each thread writes its own result, and all three are read after the joins. The long deadline
  // is the largest 64-bit number, 2^64 - 1 milliseconds, which would wrap round if simply added to
  // the present time.
  Ran followed, waited, far;
  std::thread follow([&] { followed = ci({"logs", id, "--follow", "--limit", "1"}); });
  std::thread wait([&] { waited = ci({"wait", id}); });
  // The longest deadline a number can give is not one already passed.
  std::thread wait_long([&] { far = ci({"wait", id, "--deadline-ms", "18446744073709551615"}); });
  std::this_thread::sleep_for(2s);  // they poll the queued run meanwhile
  EXPECT_EQ(ci({"cancel", id}).status, 0);
  follow.join();
  wait.join();
  wait_long.join();
  // The final view proves that this wait lasted until the cancel; a deadline taken as passed would
  // have printed the run as queued.
  EXPECT_EQ(far.out.rfind("run " + id + " done cancelled", 0), 0u) << far.out;
  EXPECT_EQ(followed.status, 0) << followed.err;
  // The run never started, so it has no log, and following it ends quietly with status 0.
  EXPECT_TRUE(followed.out.empty());
  EXPECT_EQ(waited.status, 2) << waited.err;  // cancelled
  EXPECT_EQ(waited.out.rfind("run " + id + " done cancelled  sha ", 0), 0u) << waited.out;
}

TEST_F(CiVerbs, ADoneRunWithoutAConclusionEndsTheWaitAsAFailure) {
  auto r = done_run(5, wire::Conclusion::Success, 1700000000);
  // A finished state with no conclusion cannot come from done_run, so it is made by hand here.
  r.conclusion.reset();
  seed(r);
  const Ran waited = ci({"wait", r.id});
  EXPECT_EQ(waited.status, 1);
  EXPECT_EQ(waited.out.rfind("run " + r.id + " done -  sha ", 0), 0u) << waited.out;
  const Ran reported = ci({"report", r.id});
  // The two verbs judge such a run differently: `wait` goes by the state and ends with 1, while
  // `report` needs a conclusion and says that the run is not finished.
  EXPECT_EQ(reported.status, 2);
  EXPECT_EQ(reported.out, "run " + r.id + ": not finished\n");
}

// The view a wait prints at its deadline is read once more, for its tree: a
// run that ended in between is printed done and ends the wait with its own
// exit code, not as a run still going at the deadline.
TEST_F(CiVerbs, ARunThatEndsAsTheDeadlinePassesEndsTheWaitWithItsExitCode) {
  const auto ended = failed_run();
  // The same run as it looked a moment earlier: same identifier and tree, but no conclusion and no
  // finish time.
  auto running = ended;
  running.state = wire::RunState::Running;
  running.conclusion.reset();
  running.finished_at.reset();
  const struct {
    bool ends_before_the_tree;  // what the second look, with the tree, finds
    int status;
    std::string first_line;
  } cases[] = {
      {true, 1, "run " + ended.id + " done failure  sha "},
      {false, 2, "run " + ended.id + " running -  sha "},
  };
  for (const auto& c : cases) {
    // Made anew for each case and gone at the end of the loop's body, so the next one can take
    // over the same state directory.
    cli_test::FakeDaemon daemon(state(), [&](const vorn_service::wire::Request& r) {
      // The verb checks the release before it asks about the run, so it must be given the
      // program's own version here.
      if (r.operation() != vorn_service::wire::op::kCi) return cli_test::FakeDaemon::version(VORN_RELEASE);
      const auto asked = Json::parse(r.ci_request());
      const bool tree = asked.contains("tree") && asked["tree"].is_boolean() && asked["tree"].get<bool>();
      auto w = vorn_service::wire::reply_with_code(vorn_service::wire::code::kCiReply);
      // A request without the tree finds the run still going. The one with the tree finds it ended
      // or not, depending on the case, which puts the run's end exactly between the two looks.
      w.set_ci_reply(*reply::to_json(reply::RunView::of(tree && c.ends_before_the_tree ? ended : running, tree)));
      return w;
    });
    // The text and JSON forms must agree on the state they print and on the exit status.
    for (const bool json : {false, true}) {
      std::vector<std::string> args{"wait", ended.id, "--deadline-ms", "0"};
      if (json) args.push_back("--json");
      const Ran waited = ci(args);
      // 1 is the failed run's own status and 2 that of a deadline that passed first.
      EXPECT_EQ(waited.status, c.status) << c.ends_before_the_tree << json << ": " << waited.err;
      if (json)
        EXPECT_EQ(Json::parse(waited.out)["state"], c.ends_before_the_tree ? "done" : "running") << waited.out;
      else
        EXPECT_EQ(waited.out.rfind(c.first_line, 0), 0u) << waited.out;
    }
  }
}

// The widget hand-off after a submission, with a recording stand-in for the
// widget program on PATH and a desktop named in DISPLAY.
TEST_F(CiVerbs, ASubmissionStartsAnAbsentWidgetOnly) {
  const auto ws = repo();
  const auto bin = tmp_.path() / "bin";
  fs::create_directories(bin);
  const auto seen = tmp_.path() / "widget-argv";
  // Appends its arguments as one line, so that two launches would leave two lines and fail the
  // comparison with one.
  script(bin / "vorn-widget", "echo \"$@\" >> " + vorn_test::quoted(seen) + "\n");
  cli_test::Options desktop = kActor;
  desktop.env["DISPLAY"] = ":99";
  desktop.env["PATH"] = bin.string() + ":" + std::getenv("PATH");
  // The daemon launches the widget after it has answered; on a busy machine
  // that can take a while. The stand-in's shell makes the file before it
  // writes the line, so a launch is seen once its line has ended.
  const auto started = [&] {
    std::string text;
    // Waits for up to about 30 seconds and returns early once a full line is there. If none
    // arrives, the text returned fails the caller's comparison.
    for (int i = 0; i < 300; ++i) {
      if (fs::exists(seen) && (text = cli_test::read_file(seen)).ends_with('\n')) break;
      std::this_thread::sleep_for(100ms);
    }
    // Clears the record, so that the next call sees launches made after this one.
    fs::remove(seen);
    return text;
  };

  // Starts the daemon under kActor, without a desktop. What leads to the launch below is therefore
  // the environment of the submitting command, not the daemon's.
  ASSERT_EQ(ci({"runners", "drain"}).status, 0);
  ASSERT_EQ(ci({"run", "--workspace", ws.string()}, desktop).status, 0);
  EXPECT_EQ(started(), "--state-dir " + state().string() + " --autostart\n");

  ASSERT_EQ(ci({"run", "--workspace", ws.string()}, kActor).status, 0);  // no desktop
  cli_test::write_file(state() / "config.toml", "[widget]\nauto_launch = \"never\"\n",
                       fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(ci({"run", "--workspace", ws.string()}, desktop).status, 0);
  // The missing bracket makes the file invalid TOML. The setting then falls back to launching,
  // although the file before it said never.
  cli_test::write_file(state() / "config.toml", "[widget\n", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(ci({"run", "--workspace", ws.string()}, desktop).status, 0);
  EXPECT_EQ(started(), "--state-dir " + state().string() + " --autostart\n");  // only the unreadable config's

  // A widget the user dismissed is not started again.
  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build();
  const vorn_service::client::Client client(state());
  using R = wire::CiRequest;
  // The widget first makes itself known as "s1" and is then dismissed under the same name.
  ASSERT_TRUE(rt->block_on(vorn_service::ci::client::ci_widget(client, R{R::WidgetHello{1, "s1", false}})));
  ASSERT_TRUE(rt->block_on(vorn_service::ci::client::ci_widget(client, R{R::WidgetDismiss{"s1"}})));
  ASSERT_EQ(ci({"run", "--workspace", ws.string()}, desktop).status, 0);
  // A launch that must not happen cannot be polled for, so the test gives it half a second and
  // then looks for the file.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(seen));
}

}  // namespace
