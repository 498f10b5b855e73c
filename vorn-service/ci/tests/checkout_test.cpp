// The workflow overlay: checkout localisation rules, the pinned fetch
// script, and whole snapshot trees rewritten into a real overlay directory.

#include "vorn_service/ci/checkout.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "git_workspace.hpp"
#include "vorn_service/ci/markers.hpp"
#include "vorn_service/ci/yaml_edit.hpp"
#include "yaml_text.hpp"

namespace vorn_service::ci::checkout {
namespace {

using vorn_core::YamlValue;
using vorn_test::slurp;
using vorn_test::spit;

// The repository the runs here are for. The cases spell it in other letter cases, such as
// ACME/Widget, and still expect a match.
constexpr std::string_view kRepo = "acme/widget";
// Forty hexadecimal digits in lower case, the form in which a pinned commit is expected back even
// when the input has capitals.
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

using test_yaml::parse;

// The steps of one job of a parsed overlay file.
const vorn_core::YamlSequence& steps_of(const YamlValue& doc, std::string_view job) {
  // A job or step list that is absent yields this empty sequence, so the returned reference is
  // valid either way and a size check fails plainly. It is static because a local one would be
  // gone on return. A found sequence lives inside doc, so doc must outlive the reference.
  static const vorn_core::YamlSequence kNone;
  const auto* jobs = yaml::find(*yaml::mapping_of(doc), "jobs");
  const auto* j = jobs ? yaml::find(*yaml::mapping_of(*jobs), job) : nullptr;
  const auto* steps = j ? yaml::find(*yaml::mapping_of(*j), "steps") : nullptr;
  return steps ? *yaml::sequence_of(*steps) : kNone;
}

std::string text_at(const YamlValue& step, std::string_view key) {
  const auto* v = yaml::find(*yaml::mapping_of(step), key);
  const auto* s = v ? yaml::string_of(*v) : nullptr;
  return s ? *s : std::string("<none>");
}

// A literal name is compared without regard to letter case, bare, quoted or inside an expression,
// while a context name must be spelled exactly: ACME/Widget matches and Github.repository does
// not. A chain of fallbacks counts when it ends in github.repository, but a dangling || with no
// right side is refused, as is an expression such as inputs.repo whose value the text does not
// tell.
TEST(CiCheckout, WhichRepositoryInputsNameTheRun) {
  const struct {
    const char* value;
    bool local;
  } cases[] = {
      {"acme/widget", true},
      {"ACME/Widget", true},
      {"'acme/widget'", true},
      {"github.repository", true},
      {"${{ github.repository }}", true},
      {"${{ 'ACME/widget' }}", true},
      {"${{ github.event.pull_request.head.repo.full_name || github.repository }}", true},
      {"${{ github.event_name == 'pull_request' && github.event.pull_request.head.repo.full_name || "
       "github.repository }}",
       true},
      {"${{ github.event.pull_request.base.repo.full_name }}", true},
      {"${{ format('{0}/x', github.repository_owner) }}", false},
      {"${{ github.repository || }}", false},
      {"${{ inputs.repo }}", false},
      {"acme/other", false},
      {"Github.repository", false},
  };
  for (const auto& c : cases) EXPECT_EQ(names_repository(c.value, kRepo), c.local) << c.value;
}

TEST(CiCheckout, PinnedCheckouts) {
  // The same commit as kCommit in capitals. The first case gives this one and wants kCommit back,
  // so a comparison of pins does not depend on how the workflow spelled it.
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF01234567";
  struct Case {
    CheckoutInputs inputs;
    std::optional<PinnedCheckout> want;
  };
  // The four inputs are the repository, the ref, the path and the token, in that order.
  // Surrounding blanks are trimmed, and a path of blanks alone counts as no path. A tag is no pin
  // because it can move, and a step with its own token is left alone because the fetch is
  // anonymous. The repository must have the form owner/name, so an empty owner, an owner that
  // starts with a dot and a third part each give nothing.
  const Case cases[] = {
      {{"other/tool", upper, std::nullopt, std::nullopt}, PinnedCheckout{"other/tool", kCommit, std::nullopt}},
      {{" other/tool ", kCommit, "  ", std::nullopt}, PinnedCheckout{"other/tool", kCommit, std::nullopt}},
      {{"other/tool", kCommit, " vendor/tool ", std::nullopt}, PinnedCheckout{"other/tool", kCommit, "vendor/tool"}},
      {{"other/tool", "v1.2.3", std::nullopt, std::nullopt}, std::nullopt},
      {{"other/tool", kCommit, std::nullopt, "${{ secrets.PAT }}"}, std::nullopt},
      {{"/tool", kCommit, std::nullopt, std::nullopt}, std::nullopt},
      {{".x/tool", kCommit, std::nullopt, std::nullopt}, std::nullopt},
      {{"a/b/c", kCommit, std::nullopt, std::nullopt}, std::nullopt},
      {{"other/tool", kCommit, "${{ inputs.dir }}", std::nullopt}, std::nullopt},
      // A fetch that empties its destination stays inside the workspace.
      {{"other/tool", kCommit, "../..", std::nullopt}, std::nullopt},
      {{"other/tool", kCommit, "a/../../b", std::nullopt}, std::nullopt},
      {{"other/tool", kCommit, "/tmp/x", std::nullopt}, std::nullopt},
      {{"other/tool", std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pinned_checkout(c.inputs), c.want) << c.inputs.repository.value_or("");

  // The path has a quote and a space to exercise the shell quoting. Inside single quotes a quote
  // cannot be escaped, so the script closes the string, adds \' and opens it again: it's here
  // becomes 'it'\''s here'.
  const PinnedCheckout pin{"other/tool", kCommit, "it's here"};
  // The whole script is compared, because its order matters: the destination is made before find
  // empties it, and emptied before git init, so that files left by an earlier step cannot mix with
  // the fetched tree. The -mindepth 1 keeps the destination directory itself.
  EXPECT_EQ(fetch_script(pin, "https://git.example.invalid"),
            "set -euo pipefail\n"
            "echo 'vorn: fetching other/tool@" + kCommit + " anonymously (a pinned commit; no token)'\n"
            "dest=\"$GITHUB_WORKSPACE\"/'it'\\''s here'\n"
            "mkdir -p \"$dest\"\n"
            "find \"$dest\" -mindepth 1 -delete\n"
            "git -C \"$dest\" init --quiet\n"
            "git -C \"$dest\" fetch --quiet --depth 1 https://git.example.invalid/other/tool.git " + kCommit + "\n"
            "git -C \"$dest\" -c advice.detachedHead=false checkout --quiet FETCH_HEAD\n");
  // Without a path the destination is the workspace itself. The newlines on both sides of the
  // sought text make it match a whole line, so a stray suffix after the variable would fail the
  // test.
  EXPECT_NE(fetch_script(PinnedCheckout{"o/n", kCommit, std::nullopt}, "https://h").find("\ndest=\"$GITHUB_WORKSPACE\"\n"),
            std::string::npos);
  // A sequence where text belongs makes the whole read fail, rather than count as an absent input.
  EXPECT_FALSE(read_inputs(parse("{repository: [a]}")));
  EXPECT_FALSE(read_inputs(parse("{1: x}")));
  // A null ref reads as no ref, and a number under fetch-depth does not make the read fail.
  EXPECT_EQ(read_inputs(parse("{ref: null, fetch-depth: 0}"))->ref, std::nullopt);
}

// The snapshot and the overlay are siblings under run, so a file placed directly in the temporary
// directory is outside both and can serve as the target of a link that leaves the snapshot.
class CiOverlay : public ::testing::Test {
 protected:
  std::filesystem::path source() const { return tmp_.path() / "run" / "source"; }
  std::filesystem::path overlay() const { return tmp_.path() / "run" / "overlay"; }
  vorn_test::TempDir tmp_;
};

TEST_F(CiOverlay, TreeIsRewrittenPassByPass) {
  const auto src = source();
  // The build job has eight steps, and the checks below address them by index, so a step added in
  // the middle shifts those that follow. The three other jobs cover a Pages configuration, a Pages
  // deployment and a matrix that mixes a Linux and a macOS runner.
  spit(src / ".github/workflows/ci.yml", R"(on: push
jobs:
  build:
    runs-on: ubuntu-latest
    steps:
      - uses: actions/checkout@v4
      - uses: actions/checkout@v4
        with: {fetch-depth: 0}
      - uses: actions/checkout@v4
        with: {ref: '${{ github.head_ref }}', fetch-depth: 1, submodules: true}
      - uses: actions/checkout@v4
        with: {repository: ACME/Widget}
      - uses: actions/checkout@v4
        with: {repository: other/tool, ref: 0123456789ABCDEF0123456789ABCDEF01234567, path: tools}
      - uses: actions/checkout@v4
        with: {repository: other/tool, ref: 0123456789abcdef0123456789abcdef01234567, path: ../..}
      - uses: actions/checkout@v4
        with: {repository: '${{ format(''{0}/x'', github.repository_owner) }}'}
      - run: make
  pages:
    runs-on: ubuntu-latest
    steps:
      - uses: actions/configure-pages@v5
  deploy:
    runs-on: ubuntu-latest
    steps:
      - uses: actions/deploy-pages@v4
  matrix:
    runs-on: ${{ matrix.os }}
    strategy: {matrix: {os: [ubuntu-latest, macos-latest]}}
    steps:
      - run: echo hi
)");
  // This workflow has neither a run step nor a checkout, so nothing in it changes and no overlay
  // copy is expected.
  spit(src / ".github/workflows/plain.yaml", "on: push\njobs:\n  a:\n    steps:\n      - uses: actions/setup-node@v4\n");
  // It has a run step that would be rewritten, yet it is missing from the written files below: the
  // extension is matched in lower case.
  spit(src / ".github/workflows/SHOUT.YML", "on: push\njobs:\n  a:\n    steps:\n      - run: x\n");
  spit(src / ".github/workflows/notes.txt", "not a workflow");
  spit(src / "shared/linked.yml", "on: push\njobs:\n  l:\n    steps:\n      - run: l\n");
  // The target is relative to the link's own directory and resolves to shared/linked.yml, still
  // inside the snapshot. The file is therefore rewritten, and appears in the overlay under the
  // link's path, not the target's.
  std::filesystem::create_symlink("../../shared/linked.yml", src / ".github/workflows/inside.yml");
  spit(tmp_.path() / "elsewhere.yml", "on: push\njobs:\n  x:\n    steps:\n      - run: outside\n");
  // The absolute target lies above the snapshot, which makes this the one workflow to be reported
  // as outside.
  std::filesystem::create_symlink(tmp_.path() / "elsewhere.yml", src / ".github/workflows/outside.yml");
  spit(src / ".github/actions/setup/deep/action.yaml", R"(name: setup
runs:
  using: composite
  steps:
    - uses: actions/checkout@v4
      with: {repository: '${{ github.repository }}', ref: main}
    - run: ./setup.sh
      shell: bash
    - run: Write-Host hi
      shell: pwsh
)");
  // The content would be worth rewriting, but the name is not that of an action file, so it must
  // not turn up in the result.
  spit(src / ".github/actions/setup/action.yml.bak", "runs: {steps: [{run: x}]}\n");
  // A second name for the nested action. The result lists deep/action.yaml alone, so its checkout
  // and its bash step are counted once.
  std::filesystem::create_symlink("deep/action.yaml", src / ".github/actions/setup/action.yml");

  auto tree = localize_tree(src, overlay(), kRepo, pages_stub::HostedService{"https://git.example.invalid", "pages.invalid"});
  ASSERT_TRUE(tree.has_value()) << tree.error().text();
  // The comparison is of whole lists, so it fixes the order as well as the members: paths are
  // sorted, with actions before workflows.
  EXPECT_EQ(tree->written, (std::vector<std::string>{".github/actions/setup/deep/action.yaml",
                                                     ".github/workflows/ci.yml", ".github/workflows/inside.yml"}));
  EXPECT_EQ(tree->outside, (std::vector<std::string>{".github/workflows/outside.yml"}));
  const auto said = notes(*tree);
  EXPECT_NE(std::find(said.begin(), said.end(),
                      "workflow file \".github/workflows/outside.yml\" links outside the snapshot: it is skipped, "
                      "neither rewritten for the local run nor read for the run's steps"),
            said.end());
  EXPECT_EQ(tree->local_checkouts, 3u);  // the action's, the head_ref one, ACME/Widget
  // The workflow gives this commit in capitals and the report has it in lower case. The later step
  // with the same repository and commit but the path ../.. adds no second entry.
  EXPECT_EQ(tree->pinned, (std::vector<std::string>{"other/tool@" + kCommit}));
  EXPECT_EQ(tree->pages_stubbed, (std::vector<std::string>{"pages"}));
  ASSERT_EQ(tree->remote_only.size(), 1u);
  EXPECT_EQ(tree->remote_only[0].first, "deploy");
  // The job's runner comes from the matrix, where one value is macos-latest, so the job is gated
  // and not listed among the remote ones.
  EXPECT_EQ(tree->gated, (std::vector<std::string>{"matrix"}));
  // ci.yml: the fetch, make, the Pages stub, the stand-by step, the gated
  // echo and the gate step; the action's bash step; inside.yml's step.
  EXPECT_EQ(tree->traps, 8u);
  EXPECT_FALSE(std::filesystem::exists(overlay() / ".github/workflows/plain.yaml"));
  EXPECT_FALSE(std::filesystem::exists(overlay() / ".github/workflows/outside.yml"));
  // The link's target must keep its bytes; a rewrite that followed the link would change a file
  // outside the snapshot.
  EXPECT_EQ(slurp(tmp_.path() / "elsewhere.yml"), "on: push\njobs:\n  x:\n    steps:\n      - run: outside\n");

  const auto ci = parse(slurp(overlay() / ".github/workflows/ci.yml"));
  // YAML 1.1 reads a bare on as a boolean. The lookup is by the string, so it fails if parsing and
  // writing turned the trigger key into true.
  EXPECT_NE(yaml::find(*yaml::mapping_of(ci), "on"), nullptr);
  const auto& build = steps_of(ci, "build");
  ASSERT_EQ(build.size(), 8u);
  EXPECT_EQ(build[0], parse("{uses: actions/checkout@v4}"));
  EXPECT_EQ(build[1], parse("{uses: actions/checkout@v4, with: {fetch-depth: 0}}"));
  // The removed ref's place is taken by the last input.
  EXPECT_EQ(build[2], parse("{uses: actions/checkout@v4, with: {submodules: true, fetch-depth: 1}}"));
  // Removing the repository input leaves an empty with mapping in place; the key itself is not
  // dropped.
  EXPECT_EQ(build[3], parse("{uses: actions/checkout@v4, with: {}}"));
  // The pinned checkout has become a script step: it has a name, a shell and a run text, and its
  // uses key must be gone, as a step cannot have both uses and run.
  EXPECT_EQ(text_at(build[4], "name"), "actions/checkout other/tool@" + kCommit);
  EXPECT_EQ(text_at(build[4], "shell"), "bash");
  EXPECT_EQ(text_at(build[4], "uses"), "<none>");
  EXPECT_EQ(text_at(build[4], "run"), std::string(flush::kTrapPrefix) +
                                          fetch_script(PinnedCheckout{"other/tool", kCommit, "tools"},
                                                       "https://git.example.invalid"));
  EXPECT_EQ(text_at(build[5], "uses"), "actions/checkout@v4");  // a path out of the workspace
  // The repository is a format expression that is not recognised as the run's own and is no
  // literal owner/name, so neither rewrite applies and the step stays as it was.
  EXPECT_EQ(text_at(build[6], "uses"), "actions/checkout@v4");
  EXPECT_EQ(text_at(build[7], "run"), std::string(flush::kTrapPrefix) + "make");
  EXPECT_NE(text_at(steps_of(ci, "pages")[0], "run").find("pages.invalid"), std::string::npos);

  const auto action = parse(slurp(overlay() / ".github/actions/setup/deep/action.yaml"));
  const auto* runs = yaml::find(*yaml::mapping_of(action), "runs");
  const auto& action_steps = *yaml::sequence_of(*yaml::find(*yaml::mapping_of(*runs), "steps"));
  // Both repository and ref are removed here: main names a state of the remote repository, while
  // the local run is to use the snapshot.
  EXPECT_EQ(action_steps[0], parse("{uses: actions/checkout@v4, with: {}}"));
  EXPECT_EQ(text_at(action_steps[1], "run"), std::string(flush::kTrapPrefix) + "./setup.sh");
  // The trap prefix is not put on a pwsh step, so this step is not among the 8 traps counted
  // above.
  EXPECT_EQ(text_at(action_steps[2], "run"), "Write-Host hi");

  // A second pass over the same snapshot writes the same overlay.
  const auto first = slurp(overlay() / ".github/workflows/ci.yml");
  // The overlay still holds the first result at this point, so this also shows that existing files
  // there neither stop a pass nor leak into its output.
  auto again = localize_tree(src, overlay(), kRepo, pages_stub::HostedService{"https://git.example.invalid", "pages.invalid"});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(slurp(overlay() / ".github/workflows/ci.yml"), first);
}

// The job ids of a parsed workflow, in their order.
std::vector<std::string> job_ids(const YamlValue& doc) {
  std::vector<std::string> out;
  const auto* top = yaml::mapping_of(doc);
  const auto* jobs = top ? yaml::find(*top, "jobs") : nullptr;
  const auto* map = jobs ? yaml::mapping_of(*jobs) : nullptr;
  // A document without a jobs mapping gives an empty list instead of a failure, so callers can
  // compare two files before checking their shape.
  if (!map) return out;
  for (const auto& [key, value] : *map)
    if (const auto* id = yaml::string_of(key)) out.push_back(*id);
  return out;
}

// Workflows in the shapes of the hosted service's starter workflows (build
// matrices, language set-ups, container publishing, Pages sites, code
// scanning, scheduled housekeeping, desktop and package builds) are
// rewritten as one snapshot without a refusal, and each rewritten file is
// still a workflow with the same triggers and jobs.
TEST_F(CiOverlay, StarterWorkflowsLocaliseCleanly) {
  const std::filesystem::path corpus = std::string(VORN_SOURCE_DIR) + "/vorn-service/ci/tests/fixtures/starter-workflows";
  const auto src = source();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    names.push_back(entry.path().filename().string());
    spit(src / ".github/workflows" / names.back(), slurp(entry.path()));
  }
  // Directory iteration has no defined order; sorting makes the checks run in the same order on
  // each machine.
  std::sort(names.begin(), names.end());
  // With an empty corpus the loop below would check nothing and the test would pass.
  ASSERT_GE(names.size(), 10u) << "the corpus is missing";

  auto tree = localize_tree(src, overlay(), kRepo, pages_stub::HostedService{"https://git.example.invalid", "pages.invalid"});
  ASSERT_TRUE(tree.has_value()) << tree.error().text();
  EXPECT_TRUE(tree->outside.empty());
  EXPECT_FALSE(tree->pages_stubbed.empty()) << "the Pages workflows' configuration steps are stubbed";
  for (const auto& name : names) {
    const auto original = parse(slurp(src / ".github/workflows" / name));
    const auto rewritten_path = overlay() / ".github/workflows" / name;
    const bool written = std::filesystem::exists(rewritten_path);
    // The report and the disk must agree in both directions: a listed file exists, and a file that
    // exists is listed.
    EXPECT_EQ(written, std::find(tree->written.begin(), tree->written.end(), ".github/workflows/" + name) !=
                           tree->written.end())
        << name;
    // A workflow that needed no change has no overlay copy, so there is nothing to compare.
    if (!written) continue;
    const auto rewritten = parse(slurp(rewritten_path));
    EXPECT_EQ(job_ids(rewritten), job_ids(original)) << name;
    // This one must stop the test, because the next line dereferences the mapping.
    ASSERT_NE(yaml::mapping_of(rewritten), nullptr) << name;
    EXPECT_NE(yaml::find(*yaml::mapping_of(rewritten), "on"), nullptr) << name;
  }
}

// A workflows directory that is a link out of the snapshot: each file in
// it is skipped and named in the run's notes.
TEST_F(CiOverlay, AWorkflowsDirectoryLinkedOutsideIsSkippedAndNamed) {
  const auto src = source();
  // Only the parent is made, since creating the link fails if workflows already exists.
  std::filesystem::create_directories(src / ".github");
  const auto elsewhere = tmp_.path() / "elsewhere";
  spit(elsewhere / "ci.yml", "on: push\njobs:\n  x:\n    steps:\n      - run: outside\n");
  std::filesystem::create_directory_symlink(elsewhere, src / ".github/workflows");
  auto tree = localize_tree(src, overlay(), kRepo);
  ASSERT_TRUE(tree.has_value()) << tree.error().text();
  EXPECT_TRUE(tree->written.empty());
  // The file is reported by its path as seen through the link, not by its real place in the other
  // directory.
  EXPECT_EQ(tree->outside, (std::vector<std::string>{".github/workflows/ci.yml"}));
  EXPECT_EQ(notes(*tree), (std::vector<std::string>{
                              "workflow file \".github/workflows/ci.yml\" links outside the snapshot: it is skipped, "
                              "neither rewritten for the local run nor read for the run's steps"}));
  EXPECT_FALSE(std::filesystem::exists(overlay() / ".github/workflows/ci.yml"));
}

TEST_F(CiOverlay, FailureLeavesNoOverlay) {
  const auto src = source();
  // A valid workflow whose name sorts before b.yml, so that there is finished work to discard when
  // the second file fails.
  spit(src / ".github/workflows/a.yml", "on: push\njobs:\n  a:\n    steps:\n      - run: x\n");
  struct Case {
    const char* name;
    std::string second;
    std::string error_start;
  };
  // The first case is an unclosed sequence, the second a stream with two documents where one is
  // wanted, and the third has the byte 0xFF, which occurs nowhere in valid UTF-8. The expected
  // text starts with the file's path, so the user learns which workflow is at fault.
  const Case cases[] = {
      {"not YAML", "jobs: [\n", ".github/workflows/b.yml: "},
      {"two documents", "a: 1\n---\nb: 2\n", ".github/workflows/b.yml: "},
      {"not UTF-8", "a: \xff\n", ".github/workflows/b.yml: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    spit(src / ".github/workflows/b.yml", c.second);
    auto tree = localize_tree(src, overlay(), kRepo);
    ASSERT_FALSE(tree.has_value()) << c.name;
    EXPECT_TRUE(tree.error().text().starts_with(c.error_start)) << c.name << ": " << tree.error().text();
    // a.yml was rewritten before b.yml failed; act must not see it alone.
    EXPECT_TRUE(std::filesystem::is_directory(overlay())) << c.name;
    // The directory itself stays but must be empty, in later rounds too, where it is left over
    // from the round before.
    EXPECT_TRUE(std::filesystem::is_empty(overlay())) << c.name;
  }

  // An action or workflow past the workflow reader's bound is refused by
  // name, before it is taken into memory whole.
  std::filesystem::remove(src / ".github/workflows/b.yml");
  // The padding is a YAML comment, so the size is the sole reason to refuse the file. The 16 MiB
  // of x plus 20 bytes of other text give 16777236 bytes, just past the bound of 16777216.
  spit(src / ".github/actions/big/action.yml", "runs:\n  steps: []\n#" + std::string(16u << 20, 'x') + "\n");
  auto big = localize_tree(src, overlay(), kRepo);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text(), ".github/actions/big/action.yml: larger than the 16 MiB a workflow file may have");
  EXPECT_TRUE(std::filesystem::is_empty(overlay()));
  std::filesystem::remove_all(src / ".github/actions");

  // Nothing to rewrite creates nothing.
  vorn_test::TempDir bare;
  // The snapshot has no .github directory at all. That is a success with empty results, and unlike
  // a failure it leaves no overlay directory behind.
  auto empty = localize_tree(bare.path(), bare.path() / "overlay", kRepo);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->written.empty());
  EXPECT_EQ(empty->traps, 0u);
  EXPECT_FALSE(std::filesystem::exists(bare.path() / "overlay"));
}

}  // namespace
}  // namespace vorn_service::ci::checkout
