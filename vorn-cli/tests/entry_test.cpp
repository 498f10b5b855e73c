// The real program, run as a child process the way a person runs it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_harness.hpp"
#include "usage.hpp"

namespace {

using cli_test::Ran;
using cli_test::run_vorn;

}  // namespace

TEST(Entry, UsageTextIsExact) {
  const std::string text(vorn_native::usage_text());
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 55u);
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

TEST(Entry, VersionAndDispatchStatuses) {
  const std::string usage(vorn_native::usage_text());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // "" means anything; "USAGE" the usage text
  };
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
      // These verbs are built: each bare form is a usage error of its own.
      {{"setup"}, 2, "", "USAGE"},
      {{"manifest"}, 2, "", "USAGE"},
      {{"registry"}, 2, "", "USAGE"},
      {{"gc"}, 2, "", "USAGE"},
      {{"compose", "plan", "--file", "/nonexistent/compose.yaml"}, 1, "",
       "vorn compose plan: could not open Compose file\n"},
  };
  for (const auto& c : cases) {
    const Ran r = run_vorn(c.args);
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
  for (const char* verb : {"act", "ci", "run", "widget", "secret"}) {
    const Ran r = run_vorn({verb});
    EXPECT_NE(r.err, std::string(vorn_native::usage_text())) << verb;
    EXPECT_LT(r.status, 128) << verb;  // ended by a signal: 128 + its number
  }
  // A bare `vorn ui` would start a daemon for the default state directory;
  // a flag error shows the verb is its own before any daemon is reached.
  const Ran ui = run_vorn({"ui", "--bogus"});
  EXPECT_EQ(ui.status, 3);
  EXPECT_EQ(ui.err, "vorn ci: unknown option --bogus\n");
  const Ran doctor = run_vorn({"doctor", "--state-dir", "/nonexistent/vorn-state", "--json"});
  EXPECT_EQ(doctor.status, 0);
  EXPECT_EQ(doctor.out.rfind("{\"action\":\"doctor\"", 0), 0u) << doctor.out;
}

// The bundled example plans offline, in both output forms.
TEST(Entry, ComposePlanOfTheExample) {
  const std::string file = std::string(VORN_SOURCE_DIR) + "/examples/workspace/compose.yaml";
  const Ran text = run_vorn({"compose", "plan", "--file", file});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.rfind("compose plan (not applied)\nversion: ", 0), 0u) << text.out;
  EXPECT_NE(text.out.find("\ndigest: sha256:"), std::string::npos);
  const Ran json = run_vorn({"compose", "plan", "--file", file, "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out.rfind("{\"action\":\"compose_plan\",\"applied\":false,\"digest\":\"sha256:", 0), 0u)
      << json.out;
}
