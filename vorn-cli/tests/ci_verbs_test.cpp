// `vorn ci`'s frame and its offline plan verbs, through the real program on
// real git repositories.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ci_fixture.hpp"
#include "cli_harness.hpp"

namespace {

using cli_test::Ran;
using cli_test::run_vorn;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Passed to the CiPlan runs whose actor would otherwise depend on the environment of whoever runs
// the tests; the text and JSON checks below expect exactly this name.
const cli_test::Options kActor{.env = {{"VORN_CI_ACTOR", "tester"}}};

TEST(CiFrame, FlagErrorsExitThree) {
  const Ran none = run_vorn({"ci"});
  EXPECT_EQ(none.status, 3);
  // With a start position of 0, rfind can only match at the very beginning, so the result is 0
  // when the text starts with the usage line and npos otherwise. The same idiom serves as "starts
  // with" further down.
  EXPECT_EQ(none.err.rfind("vorn ci: usage: vorn ci plan [--workspace P]", 0), 0u) << none.err;
  EXPECT_NE(none.err.find("\n   or: vorn ci plan --adapter RELATIVE_JSON "), std::string::npos);
  EXPECT_NE(none.err.find("\n   (every verb accepts --state-dir STATE_DIR)\n"), std::string::npos);
  // Pins the length of the usage text: a verb or line added to it has to change this count too.
  EXPECT_EQ(std::count(none.err.begin(), none.err.end(), '\n'), 13);
  EXPECT_EQ(run_vorn({"ci", "--plan"}).err, none.err);

  // None of these cases names a workspace, so each message has to come from the arguments alone.
  // "-1" is taken as the value of --pr-number and then fails as a number, not as an unknown
  // option. 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold, and
  // overflow gets the same message as text that is no number. The byte 0xff can never occur in
  // UTF-8.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"ci", "plan", "--trigger", "pr", "--event", "workflow_call"}, "give --event or --trigger, not both"},
      {{"ci", "plan", "--wait"}, "unknown option --wait"},
      {{"ci", "plan", "--mode=full"}, "unknown option --mode=full"},
      {{"ci", "plan", "--json", "--json"}, "--json given twice"},
      {{"ci", "plan", "--deadline-ms"}, "--deadline-ms needs a value"},
      {{"ci", "plan", "--pr-number", "-1"}, "--pr-number must be a number"},
      {{"ci", "plan", "--timeout-secs", "18446744073709551616"}, "--timeout-secs must be a number"},
      {{"ci", "plan", "--event", "push"}, "unknown event \"push\" (expected workflow_dispatch, workflow_call)"},
      {{"ci", "plan", "\xff"}, "non-UTF-8 argument"},
  };
  for (const auto& c : cases) {
    const Ran r = run_vorn(c.args);
    EXPECT_EQ(r.status, 3) << c.err;
    // The whole of stderr is compared, so a second diagnostic line or a usage text after the
    // message would fail the case.
    EXPECT_EQ(r.err, "vorn ci: " + c.err + "\n");
    EXPECT_TRUE(r.out.empty());
  }
}

class CiPlan : public ci_test::CiRepoTest {};

TEST_F(CiPlan, TextAndJsonOfCleanAndDirtyTrees) {
  const auto ws = repo();
  const std::string sha = head(ws);
  const Ran clean = run_vorn({"ci", "plan", "--workspace", ws.string(), "--engine", "act", "--github-token"}, kActor);
  ASSERT_EQ(clean.status, 0) << clean.err;
  // An exact comparison that also pins the defaults: with no --workflow, --trigger or --mode
  // given, the plan takes the only workflow, a push and minimal mode. --engine and --github-token
  // are accepted but add no line of their own.
  EXPECT_EQ(clean.out, "provider: github\nworkflow: .github/workflows/ci.yml\ntrigger: push (push)\nmode: minimal\nsha: " +
                           sha + "\nactor: tester\n");

  // The change stays uncommitted, so HEAD is still `sha` and only the dirty mark may differ. The
  // JSON run further down relies on this same modified tree.
  sh(ws, "echo more >> .github/workflows/ci.yml");
  const Ran dirty = run_vorn({"ci", "plan", "--workspace", ws.string(), "--input", "a=1", "--trigger",
                              "workflow_dispatch"},
                             kActor);
  ASSERT_EQ(dirty.status, 0) << dirty.err;
  EXPECT_NE(dirty.out.find("sha: " + sha + " +dirty\n"), std::string::npos) << dirty.out;
  EXPECT_NE(dirty.out.find("\nparams: "), std::string::npos) << dirty.out;

  const Ran json = run_vorn({"ci", "plan", "--workspace", ws.string(), "--json"}, kActor);
  ASSERT_EQ(json.status, 0) << json.err;
  ASSERT_EQ(json.out.back(), '\n');
  const auto record = Json::parse(json.out);
  // Checked on the raw text because the parsed object no longer knows the printed order:
  // nlohmann's default object sorts its keys, while the record prints schema_version ahead of
  // workspace.
  EXPECT_EQ(json.out.rfind("{\"schema_version\":1,\"workspace\":", 0), 0u) << json.out;
  EXPECT_EQ(record["sha"], sha);
  EXPECT_EQ(record["dirty"], true);
  EXPECT_EQ(record["actor"], "tester");
}

TEST_F(CiPlan, RefusalsOfThePlanExitThree) {
  const auto ws = repo();
  // Forty hex digits make a well-formed full SHA, so the refusal is about it not being the
  // checkout's commit and not about its shape.
  const Ran other = run_vorn({"ci", "plan", "--workspace", ws.string(), "--sha", std::string(40, 'a')}, kActor);
  EXPECT_EQ(other.status, 3) << other.err;
  EXPECT_EQ(other.err.rfind("vorn ci: refused: ", 0), 0u) << other.err;

  // A job the workflow does not declare is refused at planning, by the plan
  // and by a run before anything is sent, naming the jobs there are.
  const std::string no_job =
      "vorn ci: refused: workflow \".github/workflows/ci.yml\" declares no job \"nope\"; its jobs: \"build\"\n";
  const Ran plan = run_vorn({"ci", "plan", "--workspace", ws.string(), "--job", "nope"}, kActor);
  EXPECT_EQ(plan.status, 3);
  EXPECT_EQ(plan.err, no_job);
  // Only named here, never created by the test, so its existence after a run would show that the
  // program had got as far as setting up its state.
  const auto state = tmp_.path() / "state";
  const Ran run = run_vorn({"ci", "run", "--workspace", ws.string(), "--job", "nope", "--state-dir", state.string()}, kActor);
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, no_job);
  EXPECT_FALSE(fs::exists(state)) << "no daemon was asked";
  // The counterpart of the refusals above: the same option with a declared job plans normally, so
  // it was the name that was refused.
  EXPECT_EQ(run_vorn({"ci", "plan", "--workspace", ws.string(), "--job", "build"}, kActor).status, 0);

  // A workflow file whose name the daemon does not take: the plan and the run
  // refuse it alike, saying which characters a workflow path may hold.
  cli_test::write_file(ws / ".github/workflows/my ci.yml", "on: push\njobs:\n  b:\n    runs-on: x\n",
                       fs::perms::owner_read | fs::perms::owner_write);
  // Committed so that the file is part of HEAD and the tree is clean, which leaves the space in
  // its name as the reason to refuse it.
  sh(ws, "git add -A && git -c user.name=t -c user.email=t@example.test commit -q -m spaced");
  const std::string spaced =
      "vorn ci: refused: workflow must be a file under .github/workflows/ whose path holds only ASCII letters, digits "
      "and - . / : _ (no empty or .. component)\n";
  for (const bool run_it : {false, true}) {
    std::vector<std::string> args = {"ci", run_it ? "run" : "plan", "--workspace", ws.string(), "--workflow",
                                     ".github/workflows/my ci.yml"};
    // Only the run is given the state directory; the check after the loop looks there for signs
    // that a daemon was started.
    if (run_it) args.insert(args.end(), {"--state-dir", state.string()});
    const std::string verb = args[1];
    const Ran r = run_vorn(args, kActor);
    EXPECT_EQ(r.status, 3) << verb;
    EXPECT_EQ(r.err, spaced) << verb;
  }
  EXPECT_FALSE(fs::exists(state)) << "no daemon was asked";
}

// ---- the fleet adapter plan ----

// The CI library's adapter fixture: workflows ci.yml and release.yaml.
std::string adapter_document() {
  // read_file returns an empty string when the file cannot be opened, so a moved fixture shows up
  // as a refused adapter document in the tests below, not as a read error here.
  return cli_test::read_file(std::string(VORN_SOURCE_DIR) + "/vorn-service/ci/tests/fixtures/act_adapter.json");
}

class AdapterPlan : public ci_test::CiRepoTest {
 protected:
  // Builds a second commit on top of repo()'s, so callers must read head() after this call. With
  // `commit_release` false the adapter document still declares release.yaml but the repository
  // lacks it.
  fs::path adapter_repo(bool commit_release = true) {
    const auto ws = repo();
    // write_file does not create parent directories, and setting the permissions of a file that
    // could not be written throws. The workflows directory already exists from repo().
    fs::create_directories(ws / "ci");
    cli_test::write_file(ws / "ci/adapter.json", adapter_document(), fs::perms::owner_read | fs::perms::owner_write);
    if (commit_release) cli_test::write_file(ws / ".github/workflows/release.yaml", "on: workflow_dispatch\n",
                                             fs::perms::owner_read | fs::perms::owner_write);
    sh(ws, "printf 'ignored.txt\\n' > .gitignore && git add -A && git commit -q -m adapter");
    return ws;
  }

  // A complete, valid push request that the tests then bend. The order matters to them: index 0 is
  // overwritten to go through the old verb and index 3 to name another adapter document. The base
  // SHA is merely well-formed; no commit here has it.
  std::vector<std::string> push_args(const fs::path& ws, const std::string& sha) {
    return {"ci",    "plan", "--adapter",   "ci/adapter.json", "--workspace", ws.string(), "--event", "push",
            "--mode", "minimal", "--sha",   sha,               "--repo-owner", "brannoc",   "--repo-name", "vorn",
            "--base-sha", std::string(40, 'b')};
  }

  Ran plan(std::vector<std::string> args) { return run_vorn(args); }
};

TEST_F(AdapterPlan, PrintsTheDeclaredPlan) {
  const auto ws = adapter_repo();
  const std::string sha = head(ws);
  sh(ws, "echo x > ignored.txt");  // an ignored file passes
  auto args = push_args(ws, sha);
  args.push_back("--json");
  const Ran r = plan(args);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto out = Json::parse(r.out);
  // Pins the number of top-level fields, so adding one to the printed object has to be a
  // deliberate change here as well.
  EXPECT_EQ(out.size(), 11u);
  EXPECT_EQ(out["action"], "act_adapter_plan");
  for (const char* key : {"source_metadata_verified", "merged_candidate_verified", "fleet_pin_verified",
                          "binary_pin_verified", "executable", "docker_resources_tracked"})
    EXPECT_EQ(out[key], false) << key;
  EXPECT_EQ(out["plan"]["event_name"], "push");
  EXPECT_EQ(out["plan"]["event_payload"]["after"], sha);
  EXPECT_EQ(out["plan"]["required_cells"].size(), 1u);
  // Dumping the parsed object again yields nlohmann's compact, sorted form, so stray whitespace or
  // a key out of order in the output makes the two differ.
  EXPECT_EQ(r.out, out.dump() + "\n");  // compact, keys sorted

  // Through the old verb: the notice first, the same object.
  args[0] = "act";
  const Ran old = plan(args);
  EXPECT_EQ(old.status, 0) << old.err;
  EXPECT_EQ(old.out, r.out);
  EXPECT_EQ(old.err,
            "vorn: `vorn act plan --adapter` is deprecated and will be removed after one release; use `vorn ci plan "
            "--adapter`\n");

  // "--adapter" found anywhere among the arguments selects this plan.
  const Ran pr = plan({"ci", "plan", "--job", "x", "--adapter", "ci/adapter.json", "--workspace", ws.string(),
                       "--event", "pull_request", "--mode", "test", "--sha", sha, "--repo-owner", "brannoc",
                       "--repo-name", "vorn", "--base-sha", std::string(40, 'b'), "--pr-number", "+7"});
  EXPECT_EQ(pr.status, 3);
  // This wording belongs to the adapter plan's option parser, while the ordinary plan accepts
  // --job. The message therefore shows which parser was chosen even though --job came before
  // --adapter.
  EXPECT_EQ(pr.err, "vorn ci: invalid or duplicate adapter plan option\n");
}

TEST_F(AdapterPlan, Refusals) {
  const auto ws = adapter_repo();
  const std::string sha = head(ws);
  auto with = [&](std::vector<std::string> extra) {
    auto args = push_args(ws, sha);
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // Overwrites the argument that follows `option`: replaced("--event", "tag") finds --event at
  // index 6 and puts "tag" at index 7. An option that push_args does not contain changes nothing,
  // and the case would then run the valid plan.
  auto replaced = [&](const std::string& option, const std::string& value) {
    auto args = push_args(ws, sha);
    for (std::size_t k = 0; k + 1 < args.size(); ++k)
      if (args[k] == option) args[k + 1] = value;
    return args;
  };
  std::string upper = sha;
  // The same commit spelled in capitals, to show that the SHA is compared as text. The cast to
  // unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Some cases look valid but must fail. A following argument that starts with "--" does not count
  // as a value, nor does an empty one. "ci/../ci/adapter.json" resolves to the real document, yet
  // is refused for how it is spelled. The ci directory lies inside the checkout but is not its
  // root.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {with({"--json", "--json"}), "invalid or duplicate adapter plan option"},
      {with({"--head-ref", "--feature"}), "missing adapter plan option value"},
      {with({"--head-ref", ""}), "missing adapter plan option value"},
      {with({"--pr-number", "7"}), "PR metadata is invalid for this event"},
      {replaced("--sha", upper), "requested SHA does not match workspace HEAD"},
      {replaced("--event", "release"), "release accepts only full without PR identity"},
      {replaced("--event", "tag"), "invalid adapter event"},
      {replaced("--repo-owner", "other"), "source repository or candidate identity is invalid"},
      {replaced("--workspace", (ws / "ci").string()), "--workspace must be the Git checkout root"},
      {replaced("--workspace", (ws / "missing").string()), "workspace unavailable"},
      {replaced("--adapter", "./ci/adapter.json"), "adapter source must be relative without traversal"},
      {replaced("--adapter", "ci/../ci/adapter.json"), "adapter source must be relative without traversal"},
      {replaced("--adapter", "ci"), "adapter source escapes workspace"},
      {replaced("--adapter", "ci/none.json"), "adapter source unavailable"},
      {{"ci", "plan", "--adapter", "a", "--event", "\xff"}, "adapter options must be UTF-8"},
  };
  for (const auto& c : cases) {
    const Ran r = plan(c.args);
    EXPECT_EQ(r.status, 3) << c.err;
    EXPECT_EQ(r.err, "vorn ci: " + c.err + "\n");
    EXPECT_TRUE(r.out.empty());
  }
  auto pr = replaced("--event", "pull_request");
  pr.insert(pr.end(), {"--pr-number", "7"});
  auto no_base = pr;
  const auto base = std::find(no_base.begin(), no_base.end(), "--base-sha");
  // Removes the option together with its value. push_args always includes --base-sha followed by a
  // value, so both positions exist.
  no_base.erase(base, base + 2);
  EXPECT_EQ(plan(no_base).err, "vorn ci: PR requires --base-sha\n");
}

TEST_F(AdapterPlan, CheckoutAndCommittedSourceChecks) {
  const auto ws = adapter_repo();
  const std::string sha = head(ws);
  auto refusal = [&] { return plan(push_args(ws, sha)).err; };
  const std::string differs = "vorn ci: workspace source differs from workspace HEAD\n";

  sh(ws, "echo x > untracked.txt");
  EXPECT_EQ(refusal(), differs);
  // Each step undoes the one before, so a single cause stands at a time. Both index flags make git
  // stop reporting changes to a file, so the plan refuses the flag itself although .gitignore is
  // unmodified.
  sh(ws, "rm untracked.txt && git update-index --skip-worktree .gitignore");
  EXPECT_EQ(refusal(), "vorn ci: workspace index hides tracked file changes\n");
  sh(ws, "git update-index --no-skip-worktree .gitignore && git update-index --assume-unchanged .gitignore");
  EXPECT_EQ(refusal(), "vorn ci: workspace index hides tracked file changes\n");
  sh(ws, "git update-index --no-assume-unchanged .gitignore");
  // With the last flag cleared the same request passes again, which shows that nothing else in the
  // tree caused the refusals above.
  EXPECT_EQ(plan(push_args(ws, sha)).status, 0);

  // A link inside the workspace that leads outside it.
  sh(ws, "echo '{}' > ../outside.json && ln -s ../../outside.json ci/link.json && git add -A && git commit -q -m link");
  // The commit moved HEAD, so the SHA is read again; the old one would be refused as a mismatch
  // before the link mattered.
  auto args = push_args(ws, head(ws));
  args[3] = "ci/link.json";
  EXPECT_EQ(plan(args).err, "vorn ci: adapter source escapes workspace\n");

  // A committed document above 1 MiB is refused before it is parsed.
  sh(ws, "head -c 1048577 /dev/zero | tr '\\0' ' ' > ci/big.json && git add -A && git commit -q -m big");
  // 1048577 is 1024 * 1024 + 1, a single byte over the limit.
  args = push_args(ws, head(ws));
  args[3] = "ci/big.json";
  EXPECT_EQ(plan(args).err, "vorn ci: adapter source exceeds 1 MiB\n");
}

TEST_F(AdapterPlan, EveryDeclaredWorkflowMustBeCommitted) {
  const auto ws = adapter_repo(/*commit_release=*/false);
  cli_test::write_file(ws / ".github/workflows/release.yaml", "on: workflow_dispatch\n",
                       fs::perms::owner_read | fs::perms::owner_write);
  // The exclude file lives inside .git, so it hides the workflow without changing the checkout.
  // Unhidden, the untracked file would be refused earlier as a source difference, and the missing
  // commit would go untested.
  sh(ws, "echo .github/workflows/release.yaml >> .git/info/exclude");
  const Ran r = plan(push_args(ws, head(ws)));
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "vorn ci: workspace Git observation refused, timed out, or exceeded output ceiling\n");
}

TEST_F(AdapterPlan, RepositoryConfiguredProgramsDoNotRun) {
  const auto ws = adapter_repo();
  const auto marker = tmp_.path() / "fsmonitor-ran";
  // The script and its marker sit beside the workspace, not in it, so they leave the checkout
  // clean.
  script(tmp_.path() / "monitor.sh", "touch " + vorn_test::quoted(marker) + "\n");
  sh(ws, "git config core.fsmonitor " + vorn_test::quoted(tmp_.path() / "monitor.sh"));
  const Ran r = plan(push_args(ws, head(ws)));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(marker));
}

// Nor do the programs a submodule's configuration names, though plain git
// runs them.
TEST_F(AdapterPlan, ProgramsASubmoduleNamesDoNotRun) {
  const auto ws = adapter_repo();
  const auto spied = tmp_.path() / "spied";
  submodule_with_every_program(ws, spied);
  sh(ws, "git status --porcelain >/dev/null 2>&1 || true");
  // Guards against a vacuous pass: if plain git had not run the clean program, its absence after
  // the plan would prove nothing.
  ASSERT_NE(vorn_test::slurp(spied).find("clean"), std::string::npos) << "the set-up makes git run them";
  // The record must be gone before the plan runs, so that finding it afterwards can only mean the
  // plan started a program.
  ASSERT_TRUE(fs::remove(spied));
  // New modification times no longer match what git's index remembers, so git has to read the
  // files again, and that is when a clean filter would run. Without this the earlier status could
  // have left nothing to recheck.
  sh(ws, "find . -path ./.git -prune -o -type f -exec touch -d @1800000001 {} +");
  const Ran r = plan(push_args(ws, head(ws)));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(spied)) << vorn_test::slurp(spied);
}

}  // namespace
