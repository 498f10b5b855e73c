// Malformed command lines of every verb: the real program, its exit status
// and exactly what it writes. Each verb answers with its own form: most with
// the whole usage text (2), `jobs` with its one line (2), `secret` with its
// own message (2) and `widget` with its own (3).
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_harness.hpp"
#include "usage.hpp"
#include "verb_jobs.hpp"
#include "verb_secret.hpp"
#include "verb_widget.hpp"
#include "vorn_test/support.hpp"

namespace {

using cli_test::run_vorn;

// Runs malformed command lines through run_vorn and compares exit status, standard error and
// standard output exactly with a table of expected answers. Each table row is independent and
// starts its own run, so rows can be added or reordered freely. The two tests after the table
// cover `daemon autostart`, whose answer also depends on HOME, so they set or remove that variable
// for each run.
struct Case {
  std::vector<std::string> args;
  int status;
  std::string err;  // exact standard error; "USAGE" stands for the whole usage text
};

TEST(VerbUsage, MalformedCommandLines) {
  vorn_test::TempDir tmp;
  // A directory that exists, so a row that passes it is refused for its other arguments and not
  // for a missing path.
  const std::string sd = tmp.path().string();
  const std::string usage(vorn_native::usage_text());
  // Spelled out in full, unlike the other forms, which are built from the program's own constants:
  // rewording the jobs line means changing it here too.
  const std::string jobs_usage = "usage: vorn jobs [--state-dir STATE_DIR] [--json]\n";
  const std::string secret_usage = std::string("vorn secret: ") + std::string(vorn_native::secret::kUsage) + "\n";
  const std::string widget_usage = std::string("vorn widget: ") + std::string(vorn_native::widget::kUsage) + "\n";
  // Most rows break one rule of an otherwise plausible line: a flag missing, empty, repeated,
  // given without its value, or belonging to another action. Numbers are tried at the edges, so
  // `--limit` is refused at both 0 and 257, and `--job-id` at both 0 and -1. `widget` has no row
  // for a repeated `--state-dir`, because there the last one wins. Its "\xff" row is a byte that
  // is not valid UTF-8 and must get the ordinary usage message.
  const std::vector<Case> cases = {
      // job
      {{"job"}, 2, "USAGE"},
      {{"job", "--state-dir", sd, "status"}, 2, "USAGE"},
      {{"job", "list", "--state-dir", sd, "--job-id", "1"}, 2, "USAGE"},
      {{"job", "status", "--job-id", "1"}, 2, "USAGE"},
      {{"job", "status", "--state-dir", sd}, 2, "USAGE"},
      {{"job", "status", "--state-dir", "", "--job-id", "1"}, 2, "USAGE"},
      {{"job", "status", "--state-dir", sd, "--job-id", "0"}, 2, "USAGE"},
      {{"job", "status", "--state-dir", sd, "--job-id", "1", "--job-id", "2"}, 2, "USAGE"},
      {{"job", "status", "--state-dir", sd, "--job-id", "1", "--json", "--json"}, 2, "USAGE"},
      {{"job", "status", "--state-dir", sd, "--job-id", "-1"}, 2, "USAGE"},
      {{"job", "status", "--state-dir", sd, "--job-id"}, 2, "USAGE"},
      {{"job", "status", "--state-dir", sd, "--job-id", "1", "--after", "0"}, 2, "USAGE"},
      {{"job", "cancel", "--state-dir", sd, "--job-id", "1", "--limit", "5"}, 2, "USAGE"},
      {{"job", "logs", "--state-dir", sd, "--job-id", "1", "--limit", "0"}, 2, "USAGE"},
      {{"job", "logs", "--state-dir", sd, "--job-id", "1", "--limit", "257"}, 2, "USAGE"},
      {{"job", "logs", "--state-dir", sd, "--job-id", "1", "--after", "x"}, 2, "USAGE"},
      // jobs
      {{"jobs", "--state-dir"}, 2, jobs_usage},
      {{"jobs", "--state-dir", ""}, 2, jobs_usage},
      {{"jobs", "--json", "--json"}, 2, jobs_usage},
      {{"jobs", "--all"}, 2, jobs_usage},
      // daemon
      {{"daemon"}, 2, "USAGE"},
      {{"daemon", "restart", "--state-dir", sd}, 2, "USAGE"},
      {{"daemon", "status"}, 2, "USAGE"},
      {{"daemon", "status", "--state-dir", sd, "--verbose"}, 2, "USAGE"},
      {{"daemon", "stop", "--state-dir", sd, "--state-dir", sd}, 2, "USAGE"},
      {{"daemon", "autostart"}, 2, "USAGE"},
      {{"daemon", "serve"}, 2, "USAGE"},
      {{"daemon", "serve", "--state-dir", ""}, 2, "USAGE"},
      {{"daemon", "serve", "--state-dir", sd, "--runner-slots", "1", "--runner-slots", "2"}, 2, "USAGE"},
      {{"daemon", "serve", "--state-dir", sd, "--runner-slots"}, 2, "USAGE"},
      {{"daemon", "serve", "--state-dir", sd, "--json"}, 2, "USAGE"},
      {{"daemon", "autostart", "status", "--json", "--json"}, 2, "USAGE"},
      // doctor
      {{"doctor"}, 2, "USAGE"},
      {{"doctor", "--state-dir", sd, "--json", "--json"}, 2, "USAGE"},
      // scan
      {{"scan", "--ttl-seconds", "-1"}, 2, "USAGE"},
      {{"scan", "--ttl-seconds", "inf"}, 2, "USAGE"},
      {{"scan", "--warn-objects", "nan"}, 2, "USAGE"},
      {{"scan", "--ttl-seconds", "5", "--ttl-seconds", "5"}, 2, "USAGE"},
      {{"scan", "--ttl-seconds"}, 2, "USAGE"},
      {{"scan", "--ack", "--ack"}, 2, "USAGE"},
      {{"scan", "--state-dir", ""}, 2, "USAGE"},
      {{"scan", "extra"}, 2, "USAGE"},
      // secret
      {{"secret"}, 2, "vorn secret: expected set, status, or remove\n"},
      {{"secret", "show"}, 2, "vorn secret: expected set, status, or remove\n"},
      {{"secret", "set", "github_token", "other"}, 2, secret_usage},
      {{"secret", "set", "github_token", "--from-gh", "--from-gh"}, 2, secret_usage},
      {{"secret", "set", "--from-gh"}, 2, secret_usage},
      {{"secret", "set", "github_token", "--json"}, 2, secret_usage},
      {{"secret", "status", "github_token"}, 2, secret_usage},
      {{"secret", "status", "--state-dir"}, 2, secret_usage},
      {{"secret", "remove", "github_token", "--state-dir", ""}, 2, secret_usage},
      {{"secret", "remove"}, 2, secret_usage},
      // widget
      {{"widget", "--state-dir"}, 3, "vorn widget: --state-dir needs a value\n"},
      {{"widget", "--detach", "--detach"}, 3, widget_usage},
      {{"widget", "--verbose"}, 3, widget_usage},
      {{"widget", "install", "install"}, 3, widget_usage},
      {{"widget", "\xff"}, 3, widget_usage},
  };
  // The checks are EXPECT, so one wrong row does not hide the rows after it.
  for (const auto& c : cases) {
    std::string line;
    // Brackets keep an empty argument visible in a failure message: `jobs --state-dir ""` prints
    // as [jobs] [--state-dir] [].
    for (const auto& a : c.args) line += "[" + a + "] ";
    const auto r = run_vorn(c.args);
    EXPECT_EQ(r.status, c.status) << line;
    EXPECT_EQ(r.err, c.err == "USAGE" ? usage : c.err) << line;
    // Usage errors go to standard error alone, so a caller that reads the output of `--json` gets
    // nothing rather than usage text.
    EXPECT_EQ(r.out, "") << line;
  }
}

// Both runs use the same bad action and both exit with 2, so only the message shows which check
// came first.
TEST(VerbUsage, AutostartNeedsHomeBeforeTheActionIsLookedAt) {
  // nullopt takes HOME out of the child's environment, which differs from setting it to an empty
  // string.
  const auto r = run_vorn({"daemon", "autostart", "bogus"}, {.env = {{"HOME", std::nullopt}}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "vorn daemon autostart: HOME is not set\n");
  // With HOME present the same line gets past the first check, and the unknown action now brings
  // the usage text.
  vorn_test::TempDir home;
  const auto bad = run_vorn({"daemon", "autostart", "bogus"}, {.env = {{"HOME", home.path().string()}}});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, std::string(vorn_native::usage_text()));
}

// A missing entry is a normal answer, not an error: the status is 0 and both flags are false.
TEST(VerbUsage, AutostartStatusWithoutAnEntry) {
  vorn_test::TempDir home;
  const auto r = run_vorn({"daemon", "autostart", "status", "--json"}, {.env = {{"HOME", home.path().string()}}});
  EXPECT_EQ(r.status, 0);
  // The path is expected even though nothing exists there. It goes into the JSON below without
  // escaping, which holds as long as the temporary path has no quotes or backslashes.
  const std::string path = (home.path() / ".config/systemd/user/com.brannoc.vorn.service").string();
  // The whole line is compared, so key order and the absence of spaces count. The text form below
  // lists `written` before `registered`, the reverse of the JSON.
  EXPECT_EQ(r.out, "{\"action\":\"daemon_autostart_status\",\"path\":\"" + path +
                       "\",\"registered\":false,\"written\":false}\n");
  const auto text = run_vorn({"daemon", "autostart", "status"}, {.env = {{"HOME", home.path().string()}}});
  EXPECT_EQ(text.out, "daemon autostart status\nentry:      " + path + "\nwritten:    false\nregistered: false\n");
}

}  // namespace
