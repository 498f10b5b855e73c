// The real program, run as a child process the way a person runs it.
// g++ 12 at -O2 reports a false array-bounds fault on the braced argument
// vectors below.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "usage.hpp"

extern char** environ;

namespace {

// What one finished child left behind; status stays -1 when it did not exit by itself, for example
// when a signal ended it.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Spawns the program with both output streams on pipes, reads them to their end and only then
// waits for it. Reading both through one poll loop matters: a child that filled one pipe while the
// test was blocked on the other would never finish.
Ran run_vorn(const std::vector<std::string>& args) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec drops the original pipe ends in the child, while the copies that dup2 makes as
  // descriptors 1 and 2 stay open.
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::vector<char*> argv{const_cast<char*>(VORN_BIN)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, VORN_BIN, &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Ran r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  // Runs until both pipes have reached end of file. That depends on the parent's write ends being
  // closed above, since a pipe with an open writer never reports its end.
  while (open_count > 0) {
    ::poll(fds, 2, -1);
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts as readable because a pipe closed with nothing left in it may report only
      // that; the read then returns 0.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open_count;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace

// Pins the text by its line count, its first line and two sample lines, then expects a bare call
// to print exactly that text on standard error.
TEST(Entry, UsageTextIsExact) {
  const std::string text(vorn_native::usage_text());
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 55u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("   or: vorn act plan --workspace WORKSPACE", 0), 0u);
  EXPECT_NE(text.find("\nusage: vorn mcp [--state-dir STATE_DIR]\n"), std::string::npos);
  EXPECT_NE(text.find("\n   or: vorn job logs --state-dir STATE_DIR --job-id ID [--after CURSOR] "
                      "[--limit 1..=256] [--json]\n"),
            std::string::npos);
  const Ran r = run_vorn({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, text);
  EXPECT_EQ(r.out, "");
}

// Runs a table of command lines. Standard output is compared in every row, so a row with an empty
// text demands that nothing was printed there.
TEST(Entry, VersionAndDispatchStatuses) {
  const std::string usage(vorn_native::usage_text());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // "" means anything; "USAGE" the usage text
  };
  // The rows expect 2 for a malformed command line and 1 for a well-formed one whose work fails,
  // as with the missing Compose file.
  const std::vector<Case> cases = {
      {{"--version"}, 0, "vorn " VORN_RELEASE "\n", ""},
      {{"-V", "extra", "args"}, 0, "vorn " VORN_RELEASE "\n", ""},
      {{"-v"}, 2, "", "USAGE"},
      {{"\xff\xfe"}, 2, "", "USAGE"},
      {{"nonsense"}, 2, "", "USAGE"},
      {{"compose"}, 2, "", "USAGE"},
      {{"compose", "plot"}, 2, "", "USAGE"},
      {{"mcp", "--state-dir"}, 2, "", "USAGE"},
      {{"mcp", "--state-dir", "/tmp/x", "more"}, 2, "", "USAGE"},
      {{"mcp", "--other"}, 2, "", "USAGE"},
      {{"compose", "plan", "--json"}, 2, "", "USAGE"},
      {{"compose", "plan", "--file"}, 2, "", "USAGE"},
      {{"compose", "plan", "--file", "a", "--file", "b"}, 2, "", "USAGE"},
      {{"compose", "plan", "--file", "/nonexistent/compose.yaml"}, 1, "",
       "vorn compose plan: could not open Compose file\n"},
  };
  for (const auto& c : cases) {
    const Ran r = run_vorn(c.args);
    // Only the first argument names a failing row, so the compose rows share one label.
    const std::string label = c.args.empty() ? "" : c.args[0];
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.out, c.out) << label;
    if (c.err == "USAGE") {
      EXPECT_EQ(r.err, usage) << label;
    } else if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << label;
    }
  }
}

// Every verb reaches its own entry: the ones whose bare form is no usage
// error answer without the usage text; job, daemon and doctor without
// options are usage errors by their own rules, so a well-formed doctor
// command shows that doctor, absent from the usage text, is dispatched.
TEST(Entry, EveryVerbIsDispatched) {
  for (const char* verb : {"act", "ci", "ui", "setup", "manifest", "registry", "gc", "run", "widget", "secret"}) {
    const Ran r = run_vorn({verb});
    EXPECT_NE(r.err, std::string(vorn_native::usage_text())) << verb;
    // A status of -1 would mean that the child did not exit normally; the exact exit status is
    // left open.
    EXPECT_NE(r.status, -1) << verb;
  }
  // Nothing can answer under this directory, yet status 0 is expected: an unreachable daemon is a
  // finding of the report, not a failure of the command.
  const Ran doctor = run_vorn({"doctor", "--state-dir", "/nonexistent/vorn-state", "--json"});
  EXPECT_EQ(doctor.status, 0);
  EXPECT_EQ(doctor.out.rfind("{\"action\":\"doctor\"", 0), 0u) << doctor.out;
}

// The bundled example plans offline, in both output forms.
TEST(Entry, ComposePlanOfTheExample) {
  const std::string file = std::string(VORN_SOURCE_DIR) + "/examples/workspace/compose.yaml";
  const Ran text = run_vorn({"compose", "plan", "--file", file});
  EXPECT_EQ(text.status, 0) << text.err;
  // Only the fixed opening and the digest label are compared, so the example may change without
  // breaking the test.
  EXPECT_EQ(text.out.rfind("compose plan (not applied)\nversion: ", 0), 0u) << text.out;
  EXPECT_NE(text.out.find("\ndigest: sha256:"), std::string::npos);
  const Ran json = run_vorn({"compose", "plan", "--file", file, "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  // The keys are expected in lexicographic order, which puts action, applied and digest first.
  EXPECT_EQ(json.out.rfind("{\"action\":\"compose_plan\",\"applied\":false,\"digest\":\"sha256:", 0), 0u)
      << json.out;
}
