// Client-side resolution and plan on real git repositories, and the actor
// taken from the environment.

#include "vorn_service/ci/client.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "git_workspace.hpp"

namespace vorn_service::ci::client {
namespace {

using provider::Mode;
using provider::Provider;
using provider::Trigger;
using vorn_test::quoted;
using vorn_test::spit;

class CiClient : public vorn_test::GitWorkspaceTest {
 protected:
  void SetUp() override {
    GitWorkspaceTest::SetUp();
    for (const char* v : kActorVariables) ::unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : kActorVariables) ::unsetenv(v);
  }

  // A workspace with one workflow, committed on main.
  std::filesystem::path workspace(const std::string& name = "ws") {
    const auto ws = repo(name);
    spit(ws / ".github/workflows/ci.yml", "on: push\njobs: {}\n");
    sh(ws, "git add -A && git commit -q -m ci");
    return ws;
  }

  std::string head_sha(const std::filesystem::path& ws) {
    auto out = sh(ws, "git rev-parse HEAD");
    return out.substr(0, 40);
  }

  template <class T>
  static std::string refusal(const std::expected<T, vorn_service::Error>& r) {
    if (r) return "ok";
    const auto* ci = r.error().template get<vorn_service::Error::Ci>();
    if (ci == nullptr) return "not a CI error: " + r.error().display();
    return ci->code + ": " + ci->message;
  }

  static constexpr const char* kActorVariables[] = {"VORN_CI_ACTOR",   "CLAUDE_SESSION_ID", "VLEP_SESSION_ID",
                                                    "CODEX_SESSION_ID", "CLAUDECODE",        "VLEP"};
};

TEST_F(CiClient, RefusalsCarryTheDaemonsTexts) {
  const auto ws = workspace();
  const std::string sha = head_sha(ws);
  std::filesystem::create_directories(ws / "sub");
  spit(ws / ".github/workflows/my ci.yml", "on: push\n");
  const auto gitlab = workspace("gitlab");
  spit(gitlab / ".gitlab-ci.yml", "x: 1\n");
  sh(gitlab, "git add -A && git commit -q -m gl");
  // The only workflow is a named pipe: chosen by the listing, never copied.
  const auto piped = repo("piped");
  std::filesystem::create_directories(piped / ".github/workflows");
  ::mkfifo((piped / ".github/workflows/ci.yml").c_str(), 0600);
  std::string upper = sha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // `submission`: a check of the daemon's submission, which the resolution
  // (and so the plan) leaves to `check_submission`.
  struct Case {
    std::string name;
    std::function<void(SubmitOptions&)> change;
    std::string want;
    bool submission = false;
  };
  const Case cases[] = {
      {"subdirectory", [&](SubmitOptions& o) { o.workspace = ws / "sub"; },
       "refused: workspace must be the Git checkout root"},
      {"both providers", [&](SubmitOptions& o) { o.workspace = gitlab; },
       "refused: this checkout has both GitHub workflows and .gitlab-ci.yml; pass --provider"},
      {"gitlab", [&](SubmitOptions& o) { o.workspace = gitlab; o.provider = Provider::GitLab; },
       "refused: only the GitHub provider is supported so far (GitLab is planned)"},
      {"sha in capitals", [&](SubmitOptions& o) { o.sha = upper; }, "ok"},
      {"abbreviated sha", [&](SubmitOptions& o) { o.sha = sha.substr(0, 7); },
       "refused: --sha " + sha.substr(0, 7) + " is not the workspace HEAD (" + sha + ")"},
      {"release in test mode", [&](SubmitOptions& o) { o.trigger = Trigger::Release; o.mode = Mode::Test; },
       "refused: release requires --mode full"},
      {"inputs on push", [&](SubmitOptions& o) { o.params.inputs["a"] = "1"; },
       "refused: --input needs --event workflow_dispatch or workflow_call, not push"},
      {"missing workflow", [&](SubmitOptions& o) { o.workflow = "nope.yml"; },
       "refused: workflow \"nope.yml\" does not exist"},
      {"missing workspace", [&](SubmitOptions& o) { o.workspace = tmp_.path() / "gone\nx"; },
       "refused: workspace \"" + (tmp_.path() / "gone").string() + "\\nx\": No such file or directory (os error 2)"},
      {"named pipe", [&](SubmitOptions& o) { o.workspace = piped; },
       "refused: workflow \".github/workflows/ci.yml\" is not a regular file"},
      // A workflow the daemon would refuse is refused by the resolution, so
      // a plan never shows a run that cannot be had, with the same message.
      {"workflow with a space", [&](SubmitOptions& o) { o.workflow = "my ci.yml"; },
       "refused: " + std::string(vorn_service::ci::wire::kWorkflowRefused)},
      {"workflow with a doubled slash", [&](SubmitOptions& o) { o.workflow = ".github/workflows//ci.yml"; },
       "refused: " + std::string(vorn_service::ci::wire::kWorkflowRefused)},
      // The daemon's own checks, before any snapshot is paid for.
      {"engine", [&](SubmitOptions& o) { o.engine = "docker"; }, "refused: only the act engine is supported", true},
      {"job", [&](SubmitOptions& o) { o.job = "-x"; }, "refused: invalid job ID", true},
      {"actor bytes", [&](SubmitOptions& o) { o.actor = std::string(201, 'a'); }, "refused: invalid actor", true},
      {"secret", [&](SubmitOptions& o) { o.secrets = {"npm_token"}; },
       "refused: unknown secret (only github_token is supported)", true},
      {"everything given", [&](SubmitOptions& o) {
         o.engine = "act"; o.job = "build"; o.actor = "alice"; o.secrets = {"github_token"};
         o.trigger = Trigger::WorkflowDispatch; o.params.inputs["a"] = "1"; o.timeout_secs = 60;
       }, "ok"},
  };
  for (const auto& c : cases) {
    SubmitOptions o;
    o.workspace = ws;
    c.change(o);
    auto resolved = resolve(o);
    if (!c.submission) {
      EXPECT_EQ(refusal(resolved), c.want) << c.name;
      if (resolved) {
        EXPECT_EQ(refusal(check_submission(o, *resolved)), "ok") << c.name;
      }
      continue;
    }
    ASSERT_EQ(refusal(resolved), "ok") << c.name;
    EXPECT_TRUE(plan(o)) << c.name;
    EXPECT_EQ(refusal(check_submission(o, *resolved)), c.want) << c.name;
  }

  // A release of a dirty tree in full mode meets the clean-tree rule; in
  // test mode the mode rule comes first.
  spit(ws / "dirty.txt", "x");
  SubmitOptions release;
  release.workspace = ws;
  release.trigger = Trigger::Release;
  release.mode = Mode::Full;
  EXPECT_EQ(refusal(resolve(release)),
            "refused: release runs require a clean tree at the exact SHA; commit or stash first");
  release.mode = Mode::Test;
  EXPECT_EQ(refusal(resolve(release)), "refused: release requires --mode full");
}

// A plan has no submission: it shows what a repository with SHA-256 object
// names would run. A workflow whose name has spaces, a plus or non-ASCII
// letters is refused by the plan as the daemon refuses it, so no plan shows
// a run that cannot be had.
TEST_F(CiClient, ThePlanAppliesOnlyThePlansChecks) {
  const auto sha256 = tmp_.path() / "sha256";
  std::filesystem::create_directories(sha256);
  sh(sha256, "git init -q --object-format=sha256 -b main . && mkdir -p .github/workflows && "
             "echo 'on: push' > .github/workflows/ci.yml && git add -A && git commit -q -m one");
  SubmitOptions o;
  o.workspace = sha256;
  auto p = plan(o);
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->sha.size(), 64u);
  EXPECT_EQ(p->payload["after"], p->sha);

  const auto ws = workspace();
  for (const std::string name : {"my ci.yml", "c++.yml", "d\xc3\xa9ploiement.yml"}) {
    spit(ws / ".github/workflows" / name, "on: push\n");
    o.workspace = ws;
    o.workflow = name;
    EXPECT_EQ(refusal(plan(o)), "refused: " + std::string(vorn_service::ci::wire::kWorkflowRefused)) << name;
  }
  o.workflow = "ci.yml";
  EXPECT_TRUE(plan(o));
}

TEST_F(CiClient, PullRequestRunsFindTheirBase) {
  const auto origin = tmp_.path() / "origin.git";
  const auto ws = workspace();
  sh(tmp_.path(), "git init -q --bare " + quoted(origin));
  sh(ws, "git remote add origin 'file://" + origin.string() + "'" +
             " && git push -q origin main && git fetch -q origin && git remote set-head origin main &&"
             " git checkout -q -b feature && git commit -q --allow-empty -m f");
  SubmitOptions o;
  o.workspace = ws;
  o.trigger = Trigger::Pr;
  auto pr = resolve(o);
  ASSERT_TRUE(pr) << refusal(pr);
  ASSERT_TRUE(pr->base);
  EXPECT_EQ(pr->base->branch, "main");
  EXPECT_EQ(pr->base->sha, sh(ws, "git rev-parse origin/main").substr(0, 40));
  EXPECT_EQ(pr->head.branch, std::optional<std::string>("feature"));

  o.trigger = Trigger::Push;
  auto push = resolve(o);
  ASSERT_TRUE(push) << refusal(push);
  EXPECT_FALSE(push->base);

  // A pull request without any base branch goes on without one.
  const auto lone = repo("lone");
  spit(lone / ".github/workflows/ci.yml", "on: push\n");
  sh(lone, "git add -A && git commit -q -m ci && git branch -m trunk");
  o.workspace = lone;
  o.trigger = Trigger::Pr;
  auto no_base = resolve(o);
  ASSERT_TRUE(no_base) << refusal(no_base);
  EXPECT_FALSE(no_base->base);
}

TEST_F(CiClient, PlanOfADirtyTreeNamesHead) {
  const auto ws = workspace();
  sh(ws, "git remote add origin git@example.invalid:acme/widget.git");
  spit(ws / "new.txt", "uncommitted");
  ::setenv("VORN_CI_ACTOR", "  alice  ", 1);
  SubmitOptions o;
  o.workspace = ws / ".";
  o.trigger = Trigger::Pr;
  o.mode = Mode::Test;
  o.pr_number = 12;
  o.params.matrix["os"] = "linux";
  auto p = plan(o);
  ASSERT_TRUE(p) << p.error().display();
  const std::string sha = head_sha(ws);
  EXPECT_EQ(p->workspace, std::filesystem::canonical(ws));
  EXPECT_EQ(p->engine, "act");
  EXPECT_EQ(p->workflow, ".github/workflows/ci.yml");
  EXPECT_EQ(p->event, "pull_request");
  EXPECT_EQ(p->repository, "acme/widget");
  EXPECT_EQ(p->sha, sha);
  EXPECT_EQ(p->branch, std::optional<std::string>("main"));
  EXPECT_TRUE(p->dirty);
  EXPECT_EQ(p->actor, "alice");
  EXPECT_EQ(p->params, o.params);
  EXPECT_EQ(p->payload["pull_request"]["head"]["sha"], sha);
  EXPECT_EQ(p->payload["number"], 12);
  EXPECT_EQ(p->payload["pull_request"]["labels"].dump(), R"([{"name":"ci-test"}])");
  // Without an origin HEAD or a base branch the pull request base is main.
  EXPECT_EQ(p->payload["pull_request"]["base"]["ref"], "main");
}

TEST_F(CiClient, ThePlanNamesTheRepositoryOfTheRunAndNoCredential) {
  const auto ws = workspace();
  std::filesystem::create_directories(tmp_.path() / "staging");
  const std::string origins[] = {
      "https://user:s3cr3t@example.com/acme/widget.git?token=abc",
      "https://s3cr3t@example.com:8443/acme/widget?token=abc",
      "git@example.com:acme/widget.git",
      "https://example.com/acme/widget.git/",
      "https://example.com/acme/widget.git#access_token=s3cr3t",
      "https://example.com/acme/widget.git;access_token=s3cr3t",
      "https://example.com/acme/widget;access_token=s3cr3t?x=1#y",
      "https://u:s3cr3t;x@example.com/acme/widget.git",
      "git@example.com:acme/widget.git#token=s3cr3t",
      "ssh://git@example.com/acme/widget.git;token=s3cr3t",
  };
  int n = 0;
  for (const auto& origin : origins) {
    sh(ws, "git remote remove origin 2>/dev/null; git remote add origin '" + origin + "'");
    SubmitOptions o;
    o.workspace = ws;
    auto p = plan(o);
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(p->repository, "acme/widget") << origin;
    EXPECT_EQ(p->payload["repository"]["full_name"], "acme/widget") << origin;
    auto text = reply::to_json(*p);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("s3cr3t"), std::string::npos) << *text;
    EXPECT_EQ(text->find("token"), std::string::npos) << *text;
    // The daemon names the run from the snapshot's origin: the same name.
    auto receipt = snapshot::snapshot(ws, tmp_.path() / "staging" / std::to_string(n++), std::nullopt);
    ASSERT_TRUE(receipt) << receipt.error().text();
    EXPECT_EQ(provider::repository(receipt->origin), p->repository) << origin;
    ASSERT_TRUE(receipt->origin);
    EXPECT_EQ(receipt->origin->find("s3cr3t"), std::string::npos) << *receipt->origin;
    EXPECT_EQ(receipt->origin->find("token"), std::string::npos) << *receipt->origin;
  }
}

// A repository may name programs that git runs while it reads the working
// tree: an fsmonitor hook, and filter drivers that `status` runs on a file
// whose times changed. Neither the plan nor the snapshot runs them.
TEST_F(CiClient, RepositoryConfiguredProgramsDoNotRun) {
  const auto ws = workspace();
  const auto ran = tmp_.path() / "ran";
  const auto hook = tmp_.path() / "hook.sh";
  spit(hook, "#!/bin/sh\necho \"$0 $*\" >> " + quoted(ran) + "\ncat\n");
  std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  spit(ws / ".gitattributes", "*.txt filter=spy\n");
  spit(ws / "watched.txt", "content\n");
  sh(ws, "git add -A && git commit -q -m filtered && "
         "git config core.fsmonitor " + quoted(hook) + " && git config filter.spy.clean " + quoted(hook) +
         " && git config filter.spy.smudge " + quoted(hook) + " && git config filter.spy.required true && "
         "touch -d @1800000000 watched.txt");
  // The set-up does make git run them.
  std::filesystem::remove(ran);
  sh(ws, "git status --porcelain >/dev/null");
  ASSERT_TRUE(std::filesystem::exists(ran));
  std::filesystem::remove(ran);
  sh(ws, "touch -d @1800000001 watched.txt");

  SubmitOptions o;
  o.workspace = ws;
  auto p = plan(o);
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_FALSE(p->dirty);
  std::filesystem::create_directories(tmp_.path() / "staging");
  auto receipt = snapshot::snapshot(ws, tmp_.path() / "staging" / "source", std::nullopt);
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_FALSE(receipt->dirty);
  EXPECT_FALSE(std::filesystem::exists(ran)) << vorn_test::slurp(ran);
}

TEST_F(CiClient, ActorFromTheEnvironment) {
  const std::string long_id(150, 's');
  const std::string wide(200, 'x');
  std::string non_ascii;
  for (int i = 0; i < 210; ++i) non_ascii += "\xc3\xa9";
  std::string first_200_non_ascii;
  for (int i = 0; i < 200; ++i) first_200_non_ascii += "\xc3\xa9";
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    std::string want;
  };
  const Case cases[] = {
      {{}, "human"},
      {{{"VORN_CI_ACTOR", "  alice  "}}, "alice"},
      {{{"VORN_CI_ACTOR", std::string(300, 'a')}}, std::string(200, 'a')},
      {{{"VORN_CI_ACTOR", non_ascii}}, first_200_non_ascii},
      {{{"VORN_CI_ACTOR", "   "}, {"VLEP", ""}}, "agent:claude"},
      {{{"VORN_CI_ACTOR", "\xff"}, {"CODEX_SESSION_ID", "c"}}, "agent:c"},
      {{{"CLAUDE_SESSION_ID", long_id}}, "agent:" + long_id.substr(0, 100)},
      {{{"CLAUDE_SESSION_ID", ""}, {"VLEP_SESSION_ID", "x"}}, "agent:x"},
      {{{"CLAUDE_SESSION_ID", "a"}, {"VLEP_SESSION_ID", "x"}}, "agent:a"},
      {{{"CLAUDE_SESSION_ID", " a "}}, "agent: a "},
      {{{"CLAUDECODE", ""}}, "agent:claude"},
      {{{"CLAUDECODE", "\xff"}}, "agent:claude"},
  };
  for (const auto& c : cases) {
    for (const char* v : kActorVariables) ::unsetenv(v);
    for (const auto& [name, value] : c.env) ::setenv(name, value.c_str(), 1);
    EXPECT_EQ(detect_actor(), c.want) << (c.env.empty() ? "none" : c.env.front().first);
  }
}

TEST_F(CiClient, SubmissionCarriesTheSnapshotFacts) {
  const auto ws = workspace();
  SubmitOptions o;
  o.workspace = ws;
  o.job = "build";
  o.pr_number = 3;
  o.timeout_secs = 90;
  o.secrets = {"github_token"};
  auto resolved = resolve(o);
  ASSERT_TRUE(resolved) << refusal(resolved);
  snapshot::SnapshotReceipt receipt;
  receipt.sha = resolved->head.sha;
  receipt.tree_digest = std::string(64, 'c');
  receipt.dirty = true;
  receipt.commit = std::string(40, 'd');
  receipt.origin = "https://example.invalid/acme/widget.git";
  auto s = submission(o, *resolved, "bob", receipt, "3f2b8c1e-1a2b-4c3d-8e4f-0123456789ab");
  EXPECT_TRUE(s.validate()) << s.validate().error().message;
  EXPECT_EQ(s.workspace, std::filesystem::canonical(ws).string());
  EXPECT_EQ(s.engine, "act");
  EXPECT_EQ(s.actor, "bob");
  EXPECT_EQ(s.commit, receipt.commit);
  EXPECT_EQ(s.origin, receipt.origin);
  EXPECT_EQ(s.pr_number, std::optional<std::uint64_t>(3));
  EXPECT_EQ(s.timeout_secs, std::optional<std::uint64_t>(90));
}

}  // namespace
}  // namespace vorn_service::ci::client
