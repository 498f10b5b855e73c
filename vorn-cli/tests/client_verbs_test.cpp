// The thin client verbs (`job`, `jobs`, `daemon status|stop`, `doctor`)
// run as the real program against a daemon stand-in on the state
// directory's socket, and against no daemon at all.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli_harness.hpp"
#include "verb_jobs.hpp"
#include "vorn_test/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace wire = vorn_service::wire;
using cli_test::FakeDaemon;
using cli_test::run_vorn;

// Runs the client verbs through `run_vorn` and compares exit status, standard output and standard
// error with exact expected text. Most tests put a `FakeDaemon` on the fixture's state directory,
// with a handler that picks a reply from the request's operation and job id, so each expected line
// can be traced back to a field set in that handler. Cases without a daemon have to run before a
// `FakeDaemon` is constructed in the same test. The last test skips the program and calls the
// table helpers directly, passing the current time as an argument.
constexpr const char* kRelease = VORN_RELEASE;

// googletest builds a new fixture for each test, so the tests share no state directory and no
// daemon.
class ClientVerbs : public testing::Test {
 protected:
  // Members are initialised in declaration order: `sd` is built from `tmp`, and `dir` from `sd`.
  // Moving `tmp` below them would make them read an object that does not exist yet.
  vorn_test::TempDir tmp;
  fs::path sd = tmp.path() / "state";
  std::string dir = sd.string();
  // Docker is kept out of these runs: the verbs' own census and enrichment
  // then find no engine, and nothing here depends on what a machine holds.
  cli_test::Options no_docker{.env = {{"DOCKER_HOST", "unix:///nonexistent/docker.sock"}}};
};

// Goes through status, logs and cancel in text and JSON form against one handler. The job id
// selects the case: 5 has failed, 6 has hostile log text, 9 cannot be cancelled, and 3 takes the
// ordinary path.
TEST_F(ClientVerbs, JobVerbsPrintTheReply) {
  FakeDaemon daemon(sd, [](const wire::Request& r) -> std::optional<wire::ReplyWire> {
    if (r.operation() == wire::op::kJobStatus) {
      auto w = wire::reply_with_code(wire::code::kJobStatus);
      w.set_job_id(r.job_id());
      w.set_job_state(r.job_id() == 5 ? "Failed" : "Running");
      // Only job 5 gets an error, so the two JSON status runs below cover both a string and a null
      // in `error`.
      if (r.job_id() == 5) w.set_job_error("it broke");
      return w;
    }
    if (r.operation() == wire::op::kJobLogs) {
      auto w = wire::reply_with_code(wire::code::kJobLogPage);
      if (r.job_id() == 6) {
        // A job's lines with a clipboard write, a clear screen, a carriage
        // return and a bidi override beside colour.
        auto* rec = w.add_logs();
        // The line mixes sequences that act on a terminal with plain colour, so one record shows
        // both what is escaped and what is let through.
        rec->set_cursor(1);
        rec->set_line("[stdout] \x1b]52;c;aGk=\x07\x1b[2J\r\x1b[31mred\x1b[0m \u202eevil");
        w.set_retained_from(1);
        w.set_next_log_cursor(1);
        return w;
      }
      // Records exist only for a request that starts from cursor 0. A request with `--after 2`
      // gets an empty page whose next cursor is still 2, so a reader that has caught up keeps its
      // place.
      if (r.log_after() == 0) {
        for (std::uint64_t c = 1; c <= 2; ++c) {
          auto* rec = w.add_logs();
          rec->set_cursor(c);
          // The requested limit is written into the line, which makes the client's own choice
          // visible in the output: 64 when no `--limit` is given, 256 when it is passed.
          rec->set_line(fmt::format("line {} limit {}", c, r.log_limit()));
        }
      }
      w.set_retained_from(1);
      w.set_next_log_cursor(r.log_after() == 0 ? 2 : r.log_after());
      w.set_log_gap(r.log_after() == 0);
      return w;
    }
    if (r.operation() == wire::op::kCancelJob) {
      if (r.job_id() == 9) return wire::reply_with_code(wire::code::kFailed);
      return wire::reply_with_code(wire::code::kJobCancelled);
    }
    return std::nullopt;
  });
  // The id is given as `+3` and must come back as plain 3, so a leading plus sign is accepted when
  // the number is parsed.
  auto s = run_vorn({"job", "status", "--state-dir", dir, "--job-id", "+3"});
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.out, "job status\njob_id: 3\nstate: Running\n");
  s = run_vorn({"job", "status", "--json", "--job-id", "5", "--state-dir", dir});
  EXPECT_EQ(s.out, "{\"action\":\"job_status\",\"job\":{\"error\":\"it broke\",\"id\":5,\"state\":\"Failed\"}}\n");
  s = run_vorn({"job", "status", "--json", "--job-id", "3", "--state-dir", dir});
  EXPECT_EQ(s.out, "{\"action\":\"job_status\",\"job\":{\"error\":null,\"id\":3,\"state\":\"Running\"}}\n");

  auto l = run_vorn({"job", "logs", "--state-dir", dir, "--job-id", "3"});
  EXPECT_EQ(l.out, "job logs\njob_id: 3\nretained_from: 1\nnext: 2\ngap: true\n1: line 1 limit 64\n2: line 2 limit 64\n");
  // `--after 0` returns the same two records as the run without `--after`, so leaving the option
  // out means starting from the beginning.
  l = run_vorn({"job", "logs", "--state-dir", dir, "--job-id", "3", "--limit", "256", "--after", "0", "--json"});
  EXPECT_EQ(l.out,
            "{\"action\":\"job_logs\",\"gap\":true,\"job_id\":3,\"next\":2,\"records\":[{\"cursor\":1,\"line\":\"line 1 "
            "limit 256\"},{\"cursor\":2,\"line\":\"line 2 limit 256\"}],\"retained_from\":1}\n");
  l = run_vorn({"job", "logs", "--state-dir", dir, "--job-id", "3", "--after", "2", "--json"});
  EXPECT_EQ(l.status, 0);
  EXPECT_EQ(l.out,
            "{\"action\":\"job_logs\",\"gap\":false,\"job_id\":3,\"next\":2,\"records\":[],\"retained_from\":1}\n");
  l = run_vorn({"job", "logs", "--state-dir", dir, "--job-id", "3", "--after", "2"});
  EXPECT_EQ(l.out, "job logs\njob_id: 3\nretained_from: 1\nnext: 2\ngap: false\n");
  l = run_vorn({"job", "logs", "--state-dir", dir, "--job-id", "6"});
  EXPECT_EQ(l.out, "job logs\njob_id: 6\nretained_from: 1\nnext: 1\ngap: false\n"
                   "1: [stdout] \\x1b]52;c;aGk=\\x07\\x1b[2J\\x0d\x1b[31mred\x1b[0m \\u{202e}evil\n");

  auto c = run_vorn({"job", "cancel", "--state-dir", dir, "--job-id", "3"});
  EXPECT_EQ(c.out, "job cancelled\njob_id: 3\n");
  c = run_vorn({"job", "cancel", "--state-dir", dir, "--job-id", "3", "--json"});
  EXPECT_EQ(c.out, "{\"action\":\"job_cancel\",\"cancelled\":true,\"job_id\":3}\n");
  // The daemon refusing (an unknown or finished job) is a request failure.
  c = run_vorn({"job", "cancel", "--state-dir", dir, "--job-id", "9"});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err, "vorn job cancel: request failed: the daemon knows no job 9 that has not ended (daemon error)\n");
  EXPECT_EQ(c.out, "");
}

// Runs each verb with nothing listening on the socket. In the text form the message goes to
// standard error and standard output stays empty; with `--json` an error object goes to standard
// output and standard error stays empty. The status is 1 either way.
TEST_F(ClientVerbs, NoDaemonIsARequestFailureAndStartsNone) {
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    bool err_is_prefix = false;  // the exchange's own error follows
  };
  const std::vector<Case> cases = {
      {{"job", "status", "--state-dir", dir, "--job-id", "1"}, "", "vorn job status: request failed: Io(", true},
      {{"job", "logs", "--state-dir", dir, "--job-id", "1", "--json"},
       "{\"action\":\"job_logs\",\"error\":\"request failed\"}\n", ""},
      {{"job", "cancel", "--state-dir", dir, "--job-id", "1"}, "", "vorn job cancel: request failed: Io(", true},
      {{"daemon", "status", "--state-dir", dir}, "", "vorn daemon status: request failed\n"},
      {{"daemon", "stop", "--state-dir", dir, "--json"}, "{\"action\":\"daemon_stop\",\"error\":\"request failed\"}\n",
       ""},
      {{"jobs", "--state-dir", dir}, "",
       "vorn jobs: no daemon answered for " + dir + " (or it predates `vorn jobs`)\n"},
      {{"jobs", "--state-dir", dir, "--json"}, "{\"action\":\"jobs\",\"daemon\":\"unavailable\"}\n", ""},
  };
  for (const auto& c : cases) {
    const auto r = run_vorn(c.args, no_docker);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, c.out);
    // What follows `Io(` comes from the failed exchange itself, so those rows compare only the
    // start of the message.
    if (c.err_is_prefix) {
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  // Checked once after the loop, so it covers all the verbs above: a registry file here would mean
  // that one of them had brought up a daemon.
  EXPECT_FALSE(fs::exists(sd / "registry.sqlite3"));
}

TEST_F(ClientVerbs, DaemonStatusReportsAnotherRelease) {
  std::string release = "0.1.9";
  // Guards `release`, which the handler reads by reference while the test body rewrites it between
  // runs. Both are declared before `daemon` and so are destroyed after it, which keeps the
  // handler's references valid for as long as it can be called.
  std::mutex m;
  FakeDaemon daemon(sd, [&](const wire::Request& r) -> std::optional<wire::ReplyWire> {
    std::lock_guard lock(m);
    if (r.operation() == wire::op::kVersion) return FakeDaemon::version(release);
    if (r.operation() == wire::op::kStatus) return FakeDaemon::status_reply();
    return std::nullopt;
  });
  // The 0.1.9 in this text is written out by hand and has to match the initial value of `release`.
  const std::string mismatch = fmt::format(
      "the vorn daemon for {0} is vorn 0.1.9, but this client is vorn {1}; a daemon from another release can misread "
      "this client's requests. Stop it with `vorn daemon stop --state-dir {0}` (this also cancels any job it is "
      "running for another session), then retry: a matching daemon starts on demand",
      dir, kRelease);
  auto r = run_vorn({"daemon", "status", "--state-dir", dir});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, fmt::format("daemon status\ndaemon: online\ndaemon_version: 0.1.9\nclient_version: {}\n"
                               "registry_id: 11111111-2222-4333-8444-555555555555\nschema_version: 5\nresources: 3\n"
                               "leases: 1\nsessions: 2\nreconciliation_required: false\n",
                               kRelease));
  // A mismatch does not fail the status verb. The text form warns on standard error, the JSON form
  // carries the same sentence in `version_mismatch` and leaves standard error empty, and both exit
  // 0.
  EXPECT_EQ(r.err, "vorn daemon status: " + mismatch + "\n");
  r = run_vorn({"daemon", "status", "--state-dir", dir, "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["version_mismatch"], mismatch);
  EXPECT_EQ(j["daemon_version"], "0.1.9");
  // `rfind` with position 0 can match only at the start, so this is a prefix test. It pins the raw
  // key order, which the parsed document cannot show.
  EXPECT_EQ(r.out.rfind("{\"action\":\"daemon_status\",\"client_version\":\"", 0), 0u);

  {
    std::lock_guard lock(m);
    release = "";
  }
  r = run_vorn({"daemon", "status", "--state-dir", dir});
  EXPECT_NE(r.out.find("daemon_version: unknown\n"), std::string::npos);
  EXPECT_NE(r.err.find("is an older vorn (0.1.5 or earlier, which does not report its version)"), std::string::npos);
  r = run_vorn({"daemon", "status", "--state-dir", dir, "--json"});
  // JSON has null where the text report prints `unknown`.
  EXPECT_EQ(nlohmann::json::parse(r.out)["daemon_version"], nullptr);

  {
    std::lock_guard lock(m);
    release = kRelease;
  }
  r = run_vorn({"daemon", "status", "--state-dir", dir, "--json"});
  // Doubled braces are literal braces to `fmt::format`; `{0}` fills in the same release for client
  // and daemon, and the mismatch is then null.
  EXPECT_EQ(r.out, fmt::format("{{\"action\":\"daemon_status\",\"client_version\":\"{0}\",\"daemon\":\"online\","
                               "\"daemon_version\":\"{0}\",\"leases\":1,\"reconciliation_required\":false,"
                               "\"registry_id\":\"11111111-2222-4333-8444-555555555555\",\"resources\":3,"
                               "\"schema_version\":5,\"sessions\":2,\"version_mismatch\":null}}\n",
                               kRelease));
}

// The verb exits 0 in both halves: an unavailable daemon or an engine that is not ready is
// something to report, not a failure of `doctor`.
TEST_F(ClientVerbs, DoctorReportsWhatTheDaemonSays) {
  // No daemon: the unavailable report, and Docker unreachable: the census line.
  auto r = run_vorn({"doctor", "--state-dir", dir}, no_docker);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "doctor\nclient_version: null\ndaemon: \"unavailable\"\nengine: \"unavailable\"\n"
                   "registry: \"unavailable\"\nserver_version: null\n");
  EXPECT_EQ(r.err, "unmanaged artifacts: census unavailable (is the Docker engine reachable?)\n");
  FakeDaemon daemon(sd, [](const wire::Request& r) -> std::optional<wire::ReplyWire> {
    if (r.operation() != wire::op::kDoctor) return std::nullopt;
    auto w = wire::reply_with_code(wire::code::kDoctor);
    w.set_doctor_daemon("ready");
    w.set_doctor_registry("ready");
    w.set_doctor_engine("deadline");
    w.set_doctor_client_version("28.1.1");
    return w;
  });
  r = run_vorn({"doctor", "--json", "--state-dir", dir}, no_docker);
  EXPECT_EQ(r.status, 0);
  // The handler never sets a server version, so the report shows null for it. The engine value is
  // the daemon's own `deadline`, although the client cannot reach Docker here.
  EXPECT_EQ(r.out, "{\"action\":\"doctor\",\"client_version\":\"28.1.1\",\"daemon\":\"ready\",\"engine\":\"deadline\","
                   "\"registry\":\"ready\",\"server_version\":null}\n");
}

TEST_F(ClientVerbs, JobsTableFromTheDaemonsView) {
  // `finished_ms` is set even though the state is Running. It fixes the age at 63000 - 2000 =
  // 61000 ms, printed as `1m01s`, whatever the clock says when the program runs.
  const std::string view =
      R"({"capacity":{"runner_slots":2,"cpus_per_slot":1.5,"host_cpus":8,"control_slots":1,"stall_seconds":600,)"
      R"("docker_proxy":true},"lanes":{"runner":{"running":1,"queued":0},"control":{"running":0,"queued":1}},)"
      R"("jobs":[{"id":4,"state":"Running","class":"runner","slot":0,"key":"manifest-app-task","workspace":"/w",)"
      R"("submitted_ms":1000,"started_ms":2000,"finished_ms":63000,"idle_seconds":5,)"
      R"("run":{"run":"r-1","task":"test","container":"c1","docker_requests":3,"docker_creates":1,"caches":[]}}]})";
  FakeDaemon daemon(sd, [&](const wire::Request& r) -> std::optional<wire::ReplyWire> {
    if (r.operation() != wire::op::kJobsView) return std::nullopt;
    auto w = wire::reply_with_code(wire::code::kJobsView);
    w.set_jobs_json(view);
    return w;
  });
  auto r = run_vorn({"jobs", "--state-dir", dir}, no_docker);
  EXPECT_EQ(r.status, 0) << r.err;
  // Slot 0 in the view is shown as 1. The age counts from the start and not from submission, which
  // would give 62 seconds. An empty cache list prints as `-`.
  EXPECT_EQ(r.out,
            "runner slots: 2 x 1.5 CPUs (host 8 CPUs), control slots: 1, stall teardown: 600s, docker proxy: on\n"
            " runner: 1 running, 0 queued\n"
            "control: 0 running, 1 queued\n"
            "   ID  STATE       LANE     SLOT      AGE    IDLE  KEY                           WORKSPACE / CONTAINERS\n"
            "    4  Running     runner      1    1m01s      5s  manifest-app-task             /w\n"
            "       task test in c1; run r-1; docker: 3 requests, 1 creates; live containers: []; caches: -\n");
  r = run_vorn({"jobs", "--state-dir", dir, "--json"}, no_docker);
  EXPECT_EQ(r.status, 0);
  // The JSON form passes the daemon's view through with its keys sorted by the parser, so the
  // expected text is made by the same parse and dump.
  EXPECT_EQ(r.out, nlohmann::json::parse(view).dump() + "\n");
}

TEST(JobsTable, EdgesOfTheView) {
  using vorn_native::jobs::duration;
  using vorn_native::jobs::truncate;
  EXPECT_EQ(duration(0), "0s");
  EXPECT_EQ(duration(59), "59s");
  EXPECT_EQ(duration(61), "1m01s");
  EXPECT_EQ(duration(3599), "59m59s");
  EXPECT_EQ(duration(3600), "1h00m");
  // From one hour up the seconds are dropped, and hours do not roll over into days: 90061 s is 25
  // hours and 61 s, giving `25h01m`.
  EXPECT_EQ(duration(90061), "25h01m");
  EXPECT_EQ(truncate(std::string(28, 'k'), 28), std::string(28, 'k'));
  // The mark counts towards the width: 29 characters cut to 28 leave 27 and a `~`.
  EXPECT_EQ(truncate(std::string(29, 'k'), 28), std::string(27, 'k') + "~");
  // Width is counted in characters, not bytes. Four `é` take eight bytes in UTF-8 and still fit a
  // width of 4.
  EXPECT_EQ(truncate("ééééé", 4), "ééé~");
  EXPECT_EQ(truncate("éééé", 4), "éééé");

  // Expected header for a view without capacity or lanes: missing numbers print as null, a missing
  // CPU share as unlimited, and missing stall and proxy settings as off.
  const std::string head = "runner slots: null x unlimited CPUs (host null CPUs), control slots: null, stall teardown: "
                           "off, docker proxy: off\n runner: null running, null queued\ncontrol: null running, null queued\n";
  // A `jobs` value that is not an array, or a view that is not an object, must give the empty
  // table and not an exception.
  for (const char* v : {"{}", R"({"jobs":[]})", R"({"jobs":{}})", "[]"})
    EXPECT_EQ(vorn_native::jobs::table(nlohmann::json::parse(v), 0), head + "no jobs\n") << v;
  // A view that left jobs out says how many.
  const auto bounded = vorn_native::jobs::table(
      nlohmann::json::parse(R"({"jobs":[{"id":1,"state":"queued","class":"control"}],"jobs_omitted":5000})"), 0);
  EXPECT_TRUE(bounded.ends_with("\n5000 more jobs not shown\n")) << bounded;
  // A share of zero or less is treated like a missing one.
  for (const char* cpus : {"0", "-1", "null"}) {
    const auto t = vorn_native::jobs::table(
        nlohmann::json::parse(std::string(R"({"capacity":{"cpus_per_slot":)") + cpus + "}}"), 0);
    EXPECT_NE(t.find("x unlimited CPUs"), std::string::npos) << cpus;
  }
  EXPECT_NE(vorn_native::jobs::table(nlohmann::json::parse(R"({"capacity":{"cpus_per_slot":4.0}})"), 0).find("x 4 CPUs"),
            std::string::npos);

  const auto rows = vorn_native::jobs::table(
      nlohmann::json::parse(
          R"({"jobs":[{"id":1,"submitted_ms":1000,"started_ms":2000},{"id":2,"started_ms":5000,"finished_ms":1000},)"
          R"({"id":3,"state":"Queued","error":")" + std::string(200, 'e') + R"("}]})"),
      62000);
  // With the time given as 62000, job 1 has run 62000 - 2000 = 60000 ms, or `1m00s`. Its missing
  // state and lane show as `?` and its missing slot as `-`.
  EXPECT_NE(rows.find("    1  ?           ?           -    1m00s          "), std::string::npos) << rows;
  // Job 2 finishes 4000 ms before it starts; the age stops at 0 and does not go negative.
  EXPECT_NE(rows.find("    2  ?           ?           -       0s  "), std::string::npos) << rows;
  // The 200-character error is cut to 160, made up of 159 characters and the mark.
  EXPECT_NE(rows.find("       error: " + std::string(159, 'e') + "~\n"), std::string::npos);
}

}  // namespace
