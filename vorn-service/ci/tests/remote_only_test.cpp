/*
 * Checks the two passes that rewrite a parsed workflow so that act can run it without GitHub's
 * hosted services. One pass finds jobs that cannot work locally and swaps their steps for a single
 * step that prints the reason. The other replaces configure-pages steps with a script that writes
 * the site addresses such a step would output. Both edit the YAML document in place and return the
 * jobs they touched, so the tests look at the return value first and then walk the changed
 * document.
 */
#include "vorn_service/ci/remote_only.hpp"

#include <gtest/gtest.h>

#include "vorn_service/ci/markers.hpp"
#include "vorn_service/ci/pages_stub.hpp"
#include "vorn_service/ci/yaml_edit.hpp"
#include "yaml_text.hpp"

namespace vorn_service::ci {
namespace {

using vorn_core::YamlValue;

using test_yaml::parse;

// A fatal assertion cannot be used in a function that returns a value, so a job that cannot be
// read is recorded as a failure and yields no reason. The test still fails, even for a row that
// expects none.
std::optional<std::string> reason_of(std::string_view job_text) {
  auto job = workflow::read_job(parse(job_text));
  EXPECT_TRUE(job.has_value());
  return job ? remote_only::reason(*job) : std::nullopt;
}

TEST(CiRemoteOnly, ReasonsOfJobs) {
  // A declared CI_REMOTE_ONLY wins over anything found in the steps: "mine" is reported despite
  // deploy-pages. An empty declaration gets a default text, and null counts as not declared. Steps
  // without a reason are passed over until one has it, as in the codecov row. Only an id-token of
  // exactly "write" counts; "Write" and write-all do not.
  const struct {
    const char* job;
    std::optional<std::string> reason;
  } cases[] = {
      {"env: {CI_REMOTE_ONLY: needs the deploy key}", "needs the deploy key"},
      {"env: {CI_REMOTE_ONLY: ''}", "declared CI_REMOTE_ONLY"},
      {"env: {CI_REMOTE_ONLY: true}", "true"},
      {"env: {CI_REMOTE_ONLY: null}\nsteps: [{uses: actions/checkout@v4}]", std::nullopt},
      {"env: {CI_REMOTE_ONLY: mine}\nsteps: [{uses: actions/deploy-pages@v4}]", "mine"},
      {"steps: [{uses: github/codeql-action/init@v3}]",
       "uses github/codeql-action/: code scanning needs GitHub's code-scanning backend"},
      {"steps: [{uses: actions/attest-sbom@v1}]", "uses actions/attest-sbom: needs an OIDC token and sigstore"},
      {"steps: [{uses: actions/attest@v1}]", "uses actions/attest: needs an OIDC token and sigstore"},
      {"steps: [{uses: actions/configure-pages@v5}]", std::nullopt},
      {"steps: [{uses: actions/configure-pages@v5, with: {static_site_generator: next}}]",
       "uses actions/configure-pages with static_site_generator: it edits the generator's config from the live "
       "Pages site"},
      {"steps: [{run: make}, {uses: actions/checkout@v4}, {uses: codecov/codecov-action@v4}]",
       "uses codecov/codecov-action: uploads to the hosted Codecov service"},
      {"permissions: {id-token: write}", "requests id-token: write; act has no OIDC issuer"},
      {"permissions: {id-token: read}", std::nullopt},
      {"permissions: {id-token: Write}", std::nullopt},
      {"permissions: write-all", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(reason_of(c.job), c.reason) << c.job;
}

TEST(CiRemoteOnly, ConfineKeepsRunnerAndMatrix) {
  // Only deploy should change. The build job has no reason, reusable calls another workflow and
  // has no steps to replace, and the key 7 is a number and not a string. Afterwards deploy, build
  // and 7 hold one run step each, which makes the three traps counted at the end.
  auto doc = parse(R"(
jobs:
  deploy:
    name: Deploy
    runs-on: ${{ matrix.os }}
    strategy: {matrix: {os: [a, b]}}
    permissions: {pages: write}
    env: {X: 1}
    needs: build
    steps:
      - uses: actions/deploy-pages@v4
  build: {steps: [{run: make}]}
  reusable: {uses: ./.github/workflows/x.yml, env: {CI_REMOTE_ONLY: x}}
  7: {env: {CI_REMOTE_ONLY: x}, steps: [{run: a}]}
)");
  const auto confined = remote_only::confine(doc);
  ASSERT_EQ(confined.size(), 1u);
  EXPECT_EQ(confined[0].first, "deploy");
  // This refers into the document itself, so it has to be taken after confine has rewritten the
  // job.
  const auto& job = *yaml::mapping_of(*yaml::find(*yaml::mapping_of(*yaml::find(*yaml::mapping_of(doc), "jobs"))
                                                  , "deploy"));
  std::vector<std::string> keys;
  for (const auto& e : job) keys.push_back(*e.key.as_string());
  // The runner and matrix stay, so the job still expands as before, and needs keeps its place in
  // the job graph. The permissions are dropped because the new step uses none.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "needs", "runs-on", "strategy", "env", "steps"}));
  // The reason travels in the job's env and the step prints it through the variable, so its text
  // never becomes part of the shell script.
  EXPECT_EQ(*yaml::string_of(*yaml::find(*yaml::mapping_of(*yaml::find(job, "env")), "CI_REMOTE_ONLY")),
            "uses actions/deploy-pages: deploys to GitHub Pages");
  const auto& step = *yaml::mapping_of(yaml::sequence_of(*yaml::find(job, "steps"))->at(0));
  EXPECT_EQ(*yaml::string_of(*yaml::find(step, "name")), "Remote-only: runs on GitHub, not under act (GATE-012)");
  EXPECT_EQ(*yaml::string_of(*yaml::find(step, "run")),
            R"(echo "vorn ci: not run locally (GATE-012): $CI_REMOTE_ONLY")");
  // The stand-by step has no shell, so the trap pass reaches it.
  EXPECT_EQ(flush::add_traps(doc), 3u);
}

TEST(CiPagesStub, SiteOfARepository) {
  // The owner is lowercased because it becomes a host name, while the repository is kept as the
  // path.
  auto octo = pages_stub::site("Octo/site");
  ASSERT_TRUE(octo);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(*octo, (Pairs{{"base_url", "https://octo.github.io/site"},
                          {"origin", "https://octo.github.io"},
                          {"host", "octo.github.io"},
                          {"base_path", "/site"}}));
  // A repository named after the owner's own host, compared without regard to case, is served from
  // the root, so base_path is empty and base_url has no path.
  auto own = pages_stub::site("Octo/OCTO.github.io");
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)[0].second, "https://octo.github.io");
  EXPECT_EQ((*own)[3].second, "");
  pages_stub::HostedService local{"http://127.0.0.1:1", "pages.test"};
  EXPECT_EQ((*pages_stub::site("a/b", local))[2].second, "a.pages.test");
  // A name needs exactly one slash with text on both sides. Blanks and a double dot are refused as
  // well.
  for (const char* bad : {"nosl", "/x", "x/", "a/b/c", "a/x..y", "a b/c", "a/b c"})
    EXPECT_FALSE(pages_stub::site(bad)) << bad;
}

TEST(CiPagesStub, ReplacesConfigurationSteps) {
  auto doc = parse(R"(
jobs:
  pages:
    steps:
      - {uses: actions/configure-pages@v5, with: {enablement: true}, env: {A: b}, if: always(), name: Setup, id: cfg}
      - uses: actions/configure-pages@v5
      - {uses: actions/configure-pages@v5, with: {generator_config_file: x}}
      - run: make
)");
  // The list has one entry for each replaced step, not for each job, so pages appears twice.
  EXPECT_EQ(pages_stub::stub_configure_pages(doc, "Octo/site"), (std::vector<std::string>{"pages", "pages"}));
  const auto& steps = *yaml::sequence_of(
      *yaml::find(*yaml::mapping_of(*yaml::find(*yaml::mapping_of(*yaml::find(*yaml::mapping_of(doc), "jobs")),
                                                "pages")),
                  "steps"));
  std::vector<std::string> keys;
  for (const auto& e : *yaml::mapping_of(steps[0])) keys.push_back(*e.key.as_string());
  // The id stays so that later steps can still read this step's outputs, and the condition stays
  // so that it runs when it did before. The keys uses, with and env go, since they belonged to the
  // action.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "if", "shell", "run"}));
  keys.clear();
  for (const auto& e : *yaml::mapping_of(steps[1])) keys.push_back(*e.key.as_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "shell", "run"}));
  // A step without a name takes the action reference as its name, so the log still shows what was
  // replaced.
  EXPECT_EQ(*yaml::string_of(*yaml::find(*yaml::mapping_of(steps[1]), "name")), "actions/configure-pages@v5");
  // The notice is printed outside the braces, so it goes to the log and only the four key=value
  // lines reach GITHUB_OUTPUT.
  EXPECT_EQ(*yaml::string_of(*yaml::find(*yaml::mapping_of(steps[0]), "run")),
            "echo 'vorn ci: actions/configure-pages stubbed locally (GATE-012)'\n{\n"
            "echo 'base_url=https://octo.github.io/site'\necho 'origin=https://octo.github.io'\n"
            "echo 'host=octo.github.io'\necho 'base_path=/site'\n} >> \"$GITHUB_OUTPUT\"\n");
  EXPECT_TRUE(yaml::find(*yaml::mapping_of(steps[2]), "uses"));  // left for the remote-only pass

  // Without a valid owner and repository no address can be built, so nothing is replaced and the
  // list is empty.
  auto untouched = parse("jobs:\n  p:\n    steps:\n      - uses: actions/configure-pages@v5\n");
  EXPECT_TRUE(pages_stub::stub_configure_pages(untouched, "no-slash").empty());
}

}  // namespace
}  // namespace vorn_service::ci
