/*
 * Checks two in-place edits of workflow YAML and the text functions that interpret what the edited
 * steps print. One edit puts a shell EXIT trap in front of run scripts, which prints an end marker
 * on standard error; the other gives jobs whose runner comes from a matrix value a condition on
 * their steps and an extra step that reports an unsupported runner. Tests parse a document, apply
 * an edit and then walk to the changed nodes. Where both edits are applied, the gate comes first,
 * so that the step it adds gets a trap too. One test runs the resulting scripts in a real bash.
 */
#include "vorn_service/ci/markers.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "hosket_api/process_adapter.hpp"
#include "vorn_service/ci/yaml_edit.hpp"
#include "yaml_text.hpp"

namespace vorn_service::ci {
namespace {

using vorn_core::YamlValue;

using test_yaml::parse;

// The key must be present, as the lookup result is dereferenced directly. The returned reference
// leads into the document, which has to stay alive while it is used.
const YamlValue& at(const YamlValue& v, std::string_view key) { return *yaml::find(*yaml::mapping_of(v), key); }
// A literal 0 selects this overload, because an integer conversion ranks ahead of the one to
// string_view. That lets a path of names and indexes be written as nested calls.
const YamlValue& at(const YamlValue& v, std::size_t i) { return yaml::sequence_of(v)->at(i); }
std::string text(const YamlValue& v) { return *yaml::string_of(v); }

// The lengths guard the exact bytes. The end marker is the byte octal 036 plus the eight of
// vorn:eol, giving 9; the other is the same byte plus the 23 of vorn:unsupported-runner, giving
// 24.
TEST(CiMarkers, TrapPrefixIsTheFixedShellText) {
  EXPECT_EQ(flush::kTrapPrefix.size(), 46u);
  EXPECT_EQ(flush::kEolMarker.size(), 9u);
  EXPECT_EQ(matrix_runner::kUnsupportedMarker.size(), 24u);
}

// The program name decides, with its directory and arguments ignored. It must match as a whole, so
// bashful is refused, and so is an expression whose value is not yet known. Blank or absent means
// the default shell, which can carry the trap.
TEST(CiMarkers, ShellsThatCarryTheTrap) {
  const struct {
    const char* shell;
    bool eligible;
  } cases[] = {
      {"bash", true},   {"bash -e {0}", true}, {"/usr/bin/bash --noprofile --norc -eo pipefail {0}", true},
      {"sh", true},     {"/bin/sh -e {0}", true}, {"  ", true},
      {"pwsh", false},  {"cmd", false},          {"${{ matrix.shell }}", false},
      {"bashful", false}, {"python {0}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(flush::eligible_shell(std::string(c.shell)), c.eligible) << c.shell;
  EXPECT_TRUE(flush::eligible_shell(std::nullopt));
}

// The step's own shell counts first, then the job's default, then the workflow's, which is pwsh
// here. A blank value acts differently by level: on a step it falls through to the outer default,
// but on a job it hides the workflow's pwsh.
TEST(CiMarkers, AddTrapsFollowsWorkflowJobAndStepShells) {
  auto doc = parse(R"(
defaults: {run: {shell: pwsh}}
jobs:
  inherits:
    steps:
      - run: echo a
      - {run: echo b, shell: bash}
      - {run: echo c, shell: ' '}
      - uses: actions/checkout@v4
      - run: 5
  blank_default:
    defaults: {run: {shell: ''}}
    steps:
      - run: echo d
  own_pwsh:
    defaults: {run: {shell: pwsh}}
    steps:
      - run: echo e
      - {run: echo f, shell: '/bin/bash -e {0}'}
  middle:
    steps:
      - {run: "x; trap 'printf \"\\036vorn:eol\\n\" >&2 || :' EXIT; y", shell: sh}
)");
  // The four are echo b, echo d, echo f and the script of middle. The step with uses has no
  // script, and a run value of 5 is not text, so neither is counted.
  EXPECT_EQ(flush::add_traps(doc), 4u);
  const auto& jobs = at(doc, "jobs");
  const std::string prefix(flush::kTrapPrefix);
  EXPECT_EQ(text(at(at(at(at(jobs, "inherits"), "steps"), 0), "run")), "echo a");  // pwsh from the workflow
  EXPECT_EQ(text(at(at(at(at(jobs, "inherits"), "steps"), 1), "run")), prefix + "echo b");
  EXPECT_EQ(text(at(at(at(at(jobs, "inherits"), "steps"), 2), "run")), "echo c");  // blank: falls back to pwsh
  EXPECT_EQ(text(at(at(at(at(jobs, "blank_default"), "steps"), 0), "run")), prefix + "echo d");
  EXPECT_EQ(text(at(at(at(at(jobs, "own_pwsh"), "steps"), 0), "run")), "echo e");
  EXPECT_EQ(text(at(at(at(at(jobs, "own_pwsh"), "steps"), 1), "run")), prefix + "echo f");
  const std::string middle = text(at(at(at(at(jobs, "middle"), "steps"), 0), "run"));
  // A trap inside the script does not count as one at its start, so this step is still rewritten.
  // Untrap then leaves no copy behind, wherever it stood.
  EXPECT_TRUE(middle.starts_with(prefix));
  EXPECT_EQ(flush::untrap(middle), "x; y");
  // The rewrite is idempotent.
  EXPECT_EQ(flush::add_traps(doc), 0u);

  // A composite action keeps its steps under runs and has no jobs, so it takes a different path
  // through the edit. Only the step without pwsh is counted.
  auto action = parse("runs:\n  using: composite\n  steps:\n    - run: echo a\n    - {run: echo b, shell: pwsh}\n");
  EXPECT_EQ(flush::add_traps(action), 1u);
}

TEST(CiMarkers, UntrapAndStripEol) {
  const std::string prefix(flush::kTrapPrefix);
  EXPECT_EQ(flush::untrap("plain"), "plain");
  EXPECT_EQ(flush::untrap(prefix), "");
  EXPECT_EQ(flush::untrap(prefix + "make" + prefix), "make");

  const std::string eol(flush::kEolMarker);
  // No value means the message held nothing but the marker and should vanish, whereas a lone
  // newline is a real empty line and gives an empty text. With "a\n", marker and newline, the last
  // newline and the marker go, but the newline after a stays. A carriage return is kept.
  const struct {
    std::string message;
    std::optional<std::string> text;
  } cases[] = {
      {eol + "\n", std::nullopt},     {eol + "\n\n", std::nullopt}, {"done" + eol, "done"},
      {"a\n" + eol + "\n", "a\n"},    {"a\r\n", "a\r"},             {"plain\n", "plain"},
      {"\n", ""},
  };
  for (const auto& c : cases) {
    const auto got = flush::strip_eol(c.message);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.text) << c.message;
  }
}

// The trap really prints the marker on standard error when the script ends,
// also after a failure, and the gate step's printf the marker line.
TEST(CiMarkers, ShellPrintsTheMarkers) {
  using hosket_api::SpawnSpec;
  const std::string prefix(flush::kTrapPrefix);
  // The second script exits with 3 to show that the trap fires on failure as well. Standard output
  // must be exactly the partial text, since the marker goes to standard error.
  for (const char* script : {"printf partial", "printf partial; exit 3"}) {
    auto out = hosket_api::process_adapter::run_bounded(SpawnSpec("bash").arg("-c").arg(prefix + script),
                                                        std::chrono::seconds(10), 1 << 16);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(out->stdout, "partial");
    EXPECT_EQ(out->stderr, std::string(flush::kEolMarker) + "\n") << script;
  }
  auto gate_doc = parse("jobs:\n  t:\n    runs-on: ${{ matrix.os }}\n    steps:\n      - run: make\n");
  // The new step goes behind the existing ones, so with make at index 0 it is found at index 1.
  ASSERT_EQ(matrix_runner::gate(gate_doc), std::vector<std::string>{"t"});
  const auto& gate_step = at(at(at(at(gate_doc, "jobs"), "t"), "steps"), 1);
  // Nothing evaluates the step's env expression here, so the variable is set by hand to the value
  // a matrix leg would supply.
  auto out = hosket_api::process_adapter::run_bounded(
      SpawnSpec("bash").arg("-c").arg(text(at(gate_step, "run"))).env("VORN_RUNS_ON", "macos-latest"),
      std::chrono::seconds(10), 1 << 16);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->stdout, std::string(matrix_runner::kUnsupportedMarker) + " macos-latest\n");
  // Describe works on a line without its ending, so the final newline is cut off first.
  EXPECT_EQ(matrix_runner::describe(out->stdout.substr(0, out->stdout.size() - 1)),
            "vorn: runs-on macos-latest is not a local runner; this leg is unsupported");
}

TEST(CiMarkers, GateRewritesMatrixJobsOnly) {
  auto doc = parse(R"(
jobs:
  matrix:
    strategy: {matrix: {os: [ubuntu-latest, macos-latest]}}
    runs-on: ${{ matrix.os }}
    steps:
      - {if: success(), run: a}
      - {if: '${{ always() }}', run: b}
      - {if: false, run: c}
      - run: d
      - {if: 3, run: e}
      - just text
  plain: {runs-on: macos-latest, steps: [{run: a}]}
  list: {runs-on: [self-hosted, linux], steps: [{run: a}]}
  inputs: {runs-on: '${{ inputs.os }}', steps: [{run: a}]}
  container: {runs-on: '${{ matrix.os }}', container: node:20, steps: [{run: a}]}
  reusable: {runs-on: '${{ matrix.os }}', uses: ./.github/workflows/x.yml}
  7: {runs-on: '${{ matrix.os }}', steps: [{run: a}]}
)");
  // Only the first job qualifies. The others are left alone for a fixed label, a label list, an
  // expression on inputs, a container, a reusable workflow and a key that is a number instead of
  // text.
  EXPECT_EQ(matrix_runner::gate(doc), std::vector<std::string>{"matrix"});
  const auto& job = at(at(doc, "jobs"), "matrix");
  const std::string s = R"(contains(fromJSON('["ubuntu-latest","ubuntu-24.04","ubuntu-22.04"]'), matrix.os))";
  EXPECT_EQ(text(at(job, "runs-on")), "ubuntu-latest");
  const auto& steps = at(job, "steps");
  // An existing condition loses its own expression braces and goes into parentheses, so that one
  // containing || keeps its grouping after the &&.
  EXPECT_EQ(text(at(at(steps, 0), "if")), "${{ " + s + " && (success()) }}");
  EXPECT_EQ(text(at(at(steps, 1), "if")), "${{ " + s + " && (always()) }}");
  // A YAML boolean is carried over as text, while the number 3 two steps further on is dropped as
  // if no condition had been given.
  EXPECT_EQ(text(at(at(steps, 2), "if")), "${{ " + s + " && (false) }}");
  EXPECT_EQ(text(at(at(steps, 3), "if")), "${{ " + s + " }}");
  EXPECT_EQ(text(at(at(steps, 4), "if")), "${{ " + s + " }}");
  EXPECT_EQ(text(at(steps, 5)), "just text");
  // An existing `if` keeps its place; a new one goes last.
  EXPECT_EQ(text(yaml::mapping_of(at(steps, 0))->front().key), "if");
  EXPECT_EQ(text(yaml::mapping_of(at(steps, 3))->back().key), "if");

  // Six original entries, the plain text one included, put the added step at index 6.
  const auto& gate_step = at(steps, 6);
  std::vector<std::string> keys;
  for (const auto& e : *yaml::mapping_of(gate_step)) keys.push_back(text(e.key));
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "if", "shell", "env", "run"}));
  EXPECT_EQ(text(at(gate_step, "id")), "vorn-unsupported-runner");
  // The condition is the exact opposite of the one on the other steps. For macos-latest the list
  // does not contain the label, so those steps are skipped and this one runs.
  EXPECT_EQ(text(at(gate_step, "if")), "${{ !" + s + " }}");
  EXPECT_EQ(text(at(at(gate_step, "env"), "VORN_RUNS_ON")), "${{ matrix.os }}");
  // The label reaches the script through a quoted variable instead of being pasted into its text,
  // so spaces or shell characters in it stay part of one argument.
  EXPECT_EQ(text(at(gate_step, "run")), R"(printf '\036vorn:unsupported-runner %s\n' "$VORN_RUNS_ON")");
  // The trap pass reaches the gate step afterwards.
  EXPECT_GE(flush::add_traps(doc), 1u);
  EXPECT_TRUE(text(at(at(at(at(at(doc, "jobs"), "matrix"), "steps"), 6), "run")).starts_with(flush::kTrapPrefix));
}

// Only a line starting with the whole marker is reworded; other lines come back unchanged. With no
// label after the marker the sentence keeps two spaces where the name would stand.
TEST(CiMarkers, DescribeAndNotices) {
  const std::string marker(matrix_runner::kUnsupportedMarker);
  EXPECT_EQ(matrix_runner::describe(marker + " windows-latest"),
            "vorn: runs-on windows-latest is not a local runner; this leg is unsupported");
  EXPECT_EQ(matrix_runner::describe(marker), "vorn: runs-on  is not a local runner; this leg is unsupported");
  EXPECT_EQ(matrix_runner::describe("hello"), "hello");
  EXPECT_EQ(matrix_runner::describe(""), "");
  EXPECT_TRUE(matrix_runner::is_unsupported_notice("[x] Skipping unsupported platform -- Try running with `-P`"));
  EXPECT_TRUE(matrix_runner::is_unsupported_notice(marker + " macos-14"));
  // With 23 of its 24 bytes the marker is incomplete and must not match.
  EXPECT_FALSE(matrix_runner::is_unsupported_notice(marker.substr(0, 23)));
}

}  // namespace
}  // namespace vorn_service::ci
