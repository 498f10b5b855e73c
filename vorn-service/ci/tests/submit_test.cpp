// The submitted run: its JSON form and readers, the validation rules in their
// order, and the run record operations built on it.

#include "vorn_service/ci/submit.hpp"

#include <gtest/gtest.h>

namespace vorn_service::ci::wire {
namespace {

using provider::Mode;
using provider::Trigger;

// A submission that passes validation, with the fields not set here left at their defaults: push,
// minimal mode, the GitHub provider and a clean tree. Tests change one thing in it, so a refusal
// can be traced to that change.
SubmitRequest valid_submission() {
  SubmitRequest s;
  s.staging = "0f8e2a34-5b6c-4d7e-8f90-a1b2c3d4e5f6";
  s.workspace = "/home/dev/project";
  s.engine = "act";
  s.workflow = ".github/workflows/ci.yml";
  s.actor = "dev";
  s.sha = std::string(40, 'a');
  s.tree_digest = std::string(64, 'b');
  return s;
}

// The first broken rule decides the message. Two rows break two rules at once to show this: a bad
// staging ID is reported before a bad SHA, and an unsupported provider before an unsupported
// engine.
TEST(CiSubmitRequest, ValidationInOrder) {
  struct Case {
    const char* what;
    std::function<void(SubmitRequest&)> change;
    std::string message;  // empty: passes
  };
  const std::string sha_msg = "invalid SHA or tree digest";
  const std::string commit_msg = "a synthetic commit is a SHA, and only for a dirty tree";
  const std::string base_msg = "a base is a branch and a SHA, and only for a pr run";
  const std::string ws_msg = "workspace must be an absolute path";
  const std::string wf_msg =
      "workflow must be a file under .github/workflows/ whose path holds only ASCII letters, digits and - . / : _ "
      "(no empty or .. component)";
  const std::string secret_msg = "unknown secret (only github_token is supported)";
  // The lengths sit on the edges: a workspace path of 4096 characters passes and 4097 does not, an
  // actor has 1 to 200, and the secrets list holds at most four entries, repeats included. A fifth
  // entry gets the same message as an unknown name. Secret names are matched by case, so
  // GITHUB_TOKEN is refused.
  const Case cases[] = {
      {"valid", [](SubmitRequest&) {}, ""},
      {"bad staging and sha", [](SubmitRequest& s) { s.staging = "x"; s.sha = "A"; }, "invalid staging ID"},
      {"upper-case sha", [](SubmitRequest& s) { s.sha = std::string(40, 'A'); }, sha_msg},
      {"digest 63", [](SubmitRequest& s) { s.tree_digest = std::string(63, 'b'); }, sha_msg},
      {"digest 65", [](SubmitRequest& s) { s.tree_digest = std::string(65, 'b'); }, sha_msg},
      {"commit on clean tree", [](SubmitRequest& s) { s.commit = std::string(40, 'c'); }, commit_msg},
      {"dirty without commit", [](SubmitRequest& s) { s.dirty = true; }, ""},
      {"dirty with commit", [](SubmitRequest& s) { s.dirty = true; s.commit = std::string(40, 'c'); }, ""},
      {"base on push", [](SubmitRequest& s) { s.base = BaseRef{"main", std::string(40, 'e')}; }, base_msg},
      {"base on pr", [](SubmitRequest& s) { s.trigger = Trigger::Pr; s.base = BaseRef{"main", std::string(40, 'e')}; }, ""},
      {"bad base on pr", [](SubmitRequest& s) { s.trigger = Trigger::Pr; s.base = BaseRef{"a..b", std::string(40, 'e')}; },
       base_msg},
      {"pr without base", [](SubmitRequest& s) { s.trigger = Trigger::Pr; }, ""},
      {"gitlab with other engine", [](SubmitRequest& s) { s.provider = provider::Provider::GitLab; s.engine = "x"; },
       "only the GitHub provider is supported so far (GitLab is planned)"},
      {"engine", [](SubmitRequest& s) { s.engine = "nektos"; }, "only the act engine is supported"},
      {"workspace 4096", [](SubmitRequest& s) { s.workspace = "/" + std::string(4095, 'w'); }, ""},
      {"workspace 4097", [](SubmitRequest& s) { s.workspace = "/" + std::string(4096, 'w'); }, ws_msg},
      {"relative workspace", [](SubmitRequest& s) { s.workspace = "home/dev"; }, ws_msg},
      {"workflow", [](SubmitRequest& s) { s.workflow = "ci.yml"; }, wf_msg},
      {"job", [](SubmitRequest& s) { s.job = "-x"; }, "invalid job ID"},
      {"actor 200", [](SubmitRequest& s) { s.actor = std::string(200, 'a'); }, ""},
      {"actor empty", [](SubmitRequest& s) { s.actor = ""; }, "invalid actor"},
      {"actor 201", [](SubmitRequest& s) { s.actor = std::string(201, 'a'); }, "invalid actor"},
      {"four tokens", [](SubmitRequest& s) { s.secrets.assign(4, "github_token"); }, ""},
      {"five tokens", [](SubmitRequest& s) { s.secrets.assign(5, "github_token"); }, secret_msg},
      {"other secret", [](SubmitRequest& s) { s.secrets = {"GITHUB_TOKEN"}; }, secret_msg},
      {"params", [](SubmitRequest& s) { s.params.inputs["a"] = "1"; },
       "--input needs --event workflow_dispatch or workflow_call, not push"},
      {"release test", [](SubmitRequest& s) { s.trigger = Trigger::Release; s.mode = Mode::Test; },
       "release requires --mode full"},
      {"dirty release",
       [](SubmitRequest& s) { s.trigger = Trigger::Release; s.mode = Mode::Full; s.dirty = true; },
       "release runs require a clean tree at the exact SHA; commit or stash first"},
  };
  for (const auto& c : cases) {
    // A fresh submission for each row, so changes do not pile up.
    SubmitRequest s = valid_submission();
    c.change(s);
    auto got = s.validate();
    if (c.message.empty()) {
      EXPECT_TRUE(got) << c.what << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got) << c.what;
      // The code is the same for each refusal; callers that need the cause have the message.
      EXPECT_EQ(got.error().code, "refused");
      EXPECT_EQ(got.error().message, c.message) << c.what;
    }
  }
}

// Runs each text through all three validators, because their rules overlap without being equal:
// "build:linux/x.y" is a job and a branch but no workflow, and ".hidden" is a job but no branch.
TEST(CiSubmitRequest, NameRules) {
  struct Case {
    std::string text;
    bool workflow, job, branch;
  };
  // A workflow path may contain a "." component but not ".." or an empty one. A job ID has at most
  // 128 characters and may not start with a dash. A branch has at most 200, and may not have a
  // component starting with a dot, an empty component, ".." or a ".lock" ending, though "lock" and
  // "a.locks" pass. Characters outside ASCII fail everywhere.
  const Case cases[] = {
      {".github/workflows/ci.yml", true, true, false},
      {".github/workflows/sub/ci", true, true, false},
      {".github/workflows/./ci.yml", true, true, false},
      {".github/workflows/", false, true, false},
      {".github/workflows//ci.yml", false, true, false},
      {".github/workflows/../ci.yml", false, true, false},
      {"ci/.github/workflows/x", false, true, false},
      {".github/workflows/a b", false, false, false},
      {".github/workflows/" + std::string(495, 'x'), false, false, false},
      {"build:linux/x.y", false, true, true},
      {"-x", false, false, false},
      {"", false, false, false},
      {std::string(128, 'j'), false, true, true},
      {std::string(129, 'j'), false, false, true},
      {"release/2.x", false, true, true},
      {"team:feature_1", false, true, true},
      {"lock", false, true, true},
      {"a.locks", false, true, true},
      {std::string(200, 'b'), false, false, true},
      {std::string(201, 'b'), false, false, false},
      {".hidden", false, true, false},
      {"a/.b", false, true, false},
      {"a/", false, true, false},
      {"/a", false, true, false},
      {"a//b", false, true, false},
      {"a..b", false, true, false},
      {"x.lock", false, true, false},
      {"dir/x.lock", false, true, false},
      {"caf\xC3\xA9", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_workflow(c.text), c.workflow) << c.text;
    EXPECT_EQ(valid_job(c.text), c.job) << c.text;
    EXPECT_EQ(valid_branch(c.text), c.branch) << c.text;
  }
  // The prefix has 18 characters, so 494 more make 512, the longest path accepted. The row with
  // 495 in the table is the first one too long.
  EXPECT_TRUE(valid_workflow(".github/workflows/" + std::string(494, 'x')));
}

TEST(CiSubmitRequest, JsonForms) {
  const SubmitRequest plain = valid_submission();
  const std::string text = to_compact(plain);
  // Fixes the exact text: the order of the fields, null for absent optional values, and an empty
  // secrets list written out. Empty params are left out altogether, so the text has 19 keys
  // although the type has 20 fields.
  EXPECT_EQ(text,
            R"({"staging":"0f8e2a34-5b6c-4d7e-8f90-a1b2c3d4e5f6","workspace":"/home/dev/project","provider":"github",)"
            R"("engine":"act","workflow":".github/workflows/ci.yml","job":null,"trigger":"push","mode":"minimal",)"
            R"("actor":"dev","sha":")" + std::string(40, 'a') + R"(","branch":null,"tree_digest":")" +
                std::string(64, 'b') +
                R"(","dirty":false,"commit":null,"base":null,"origin":null,"pr_number":null,"timeout_secs":null,)"
                R"("secrets":[]})");
  EXPECT_EQ(*submit_request_from_text(text), plain);

  SubmitRequest full = plain;
  full.trigger = Trigger::Pr;
  full.base = BaseRef{"main", std::string(40, 'e')};
  // The largest 64-bit value must survive the round trip without passing through a floating-point
  // number. The timeout of 0 on the next line must likewise come back as 0 and not as absent.
  full.pr_number = 18446744073709551615ULL;
  full.timeout_secs = 0;
  full.secrets = {"github_token"};
  full.params.env["A"] = "1";
  auto back = submit_request_from_text(to_compact(full));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, full);

  // The reader also takes the fields by position, as an array. The keys are listed by hand because
  // a parsed nlohmann object is sorted by key and has lost the order of the fields.
  nlohmann::json items = nlohmann::json::array();
  auto object = nlohmann::json::parse(text);
  for (const char* k : {"staging", "workspace", "provider", "engine", "workflow", "job", "trigger", "mode", "actor",
                        "sha", "branch", "tree_digest", "dirty"})
    items.push_back(object.at(k));
  auto short_array = submit_request_from_text(items.dump());
  ASSERT_FALSE(short_array);
  // Thirteen elements were given, yet the error says 15: commit and base may be missing at the end
  // of the array, and origin, at index 15, is the first field that may not.
  EXPECT_EQ(short_array.error().rfind("invalid length 15, expected struct SubmitRequest with 20 elements at", 0), 0u)
      << short_array.error();
  // The five nulls stand for commit, base, origin, pr_number and timeout_secs. That makes 18
  // elements, and the last two fields, secrets and params, fall back to empty.
  for (int k = 0; k < 5; ++k) items.push_back(nullptr);
  EXPECT_EQ(*submit_request_from_text(items.dump()), plain);

  struct Case {
    std::string text;
    std::string fault;
  };
  // Puts the extra member first in the valid text. A key that exists already is then met twice,
  // but a bad value in the first one fails before the second is reached, which is why the "base"
  // and "dirty" rows report their value and not a duplicate.
  auto with = [&](const std::string& extra) { return "{" + extra + text.substr(1); };
  // The faults are expected word for word. Column 8 in the first row is the closing quote of
  // "extra", the point at which the unknown key has been read.
  const Case cases[] = {
      {with(R"("extra":1,)"),
       "unknown field `extra`, expected one of `staging`, `workspace`, `provider`, `engine`, `workflow`, `job`, "
       "`trigger`, `mode`, `actor`, `sha`, `branch`, `tree_digest`, `dirty`, `commit`, `base`, `origin`, `pr_number`, "
       "`timeout_secs`, `secrets`, `params` at line 1 column 8"},
      {with(R"("staging":"x",)"), "duplicate field `staging`"},
      {with(R"("base":{"branch":"main","ref":"x"},)"), "unknown field `ref`, expected `branch` or `sha`"},
      {with(R"("base":{"branch":"main"},)"), "missing field `sha`"},
      {with(R"("base":["main"],)"), "invalid length 1, expected struct BaseRef with 2 elements"},
      {with(R"("base":"main",)"), "invalid type: string \"main\", expected struct BaseRef"},
      {with(R"("dirty":0,)"), "invalid type: integer `0`, expected a boolean"},
      {with(R"("pr_number":-1,)"), "invalid value: integer `-1`, expected u64"},
      {with(R"("trigger":"pull_request",)"),
       "unknown variant `pull_request`, expected one of `pr`, `push`, `release`, `workflow_dispatch`, `workflow_call`"},
      {R"({"staging":"x"})", "missing field `workspace`"},
  };
  for (const auto& c : cases) {
    auto got = submit_request_from_text(c.text);
    ASSERT_FALSE(got) << c.text;
    // Compares the beginning alone, as the reader may add the position after the fault.
    EXPECT_EQ(got.error().substr(0, c.fault.size()), c.fault) << got.error();
  }
  std::string pair_text = text;
  // The 11 is the length of "base":null. The nested base can be given by position as well, as
  // branch and then SHA.
  pair_text.replace(pair_text.find(R"("base":null)"), 11, R"("base":["main",")" + std::string(40, 'e') + R"("])");
  auto pair = submit_request_from_text(pair_text);
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(pair->base, (BaseRef{"main", std::string(40, 'e')}));
}

TEST(CiRunRecordOps, Queued) {
  const std::string act = "9.9.9-test";
  const std::string image = "registry.test/runner@sha256:" + std::string(64, 'f');
  struct Case {
    std::optional<std::uint64_t> asked;
    std::uint64_t kept;
  };
  // Without a request the limit is 7200 seconds. A requested limit is cut to 43200, so 43201
  // becomes 43200, while smaller ones are kept as they are, even 0.
  const Case limits[] = {{std::nullopt, 7200}, {43200, 43200}, {43201, 43200}, {100000, 43200}, {60, 60}, {0, 0}};
  for (const auto& c : limits) {
    SubmitRequest s = valid_submission();
    s.timeout_secs = c.asked;
    EXPECT_EQ(RunRecord::queued("id", s, "push", "{}", act, image).timeout_secs, c.kept);
  }
  SubmitRequest s = valid_submission();
  s.dirty = true;
  s.commit = std::string(40, 'c');
  s.secrets = {"github_token"};
  s.origin = "git@github.com:brannoc/vorn.git";
  // Taken before the record is made, so the creation time can be checked without knowing it
  // exactly.
  const double before = now_secs();
  RunRecord r = RunRecord::queued("run-1", s, "push", "{\"a\":1}", act, image);
  EXPECT_EQ(r.id, "run-1");
  // The record's dirty field is not a flag: it holds the tree digest for a dirty tree and is empty
  // for a clean one, as the check on a clean submission below shows.
  EXPECT_EQ(r.dirty, s.tree_digest);
  EXPECT_EQ(r.commit, s.commit);
  EXPECT_EQ(r.repository, "brannoc/vorn");
  // The record carries the hash of the event payload, computed over the text exactly as given.
  EXPECT_EQ(r.payload_sha256, sha256_hex("{\"a\":1}"));
  EXPECT_EQ(r.act_version.size(), act.size());
  EXPECT_EQ(r.runner_image.size(), image.size());
  EXPECT_EQ(r.runner_image, image);
  EXPECT_EQ(r.state, RunState::Queued);
  EXPECT_EQ(r.submitters, 1u);
  EXPECT_GE(r.created_at, before);
  EXPECT_EQ(r.secrets, s.secrets);
  EXPECT_EQ(r.tree, model::RunTree{});
  auto pretty = nlohmann::json::parse(to_indented(r));
  // Counts the keys of the stored form. A field added to the record has to be added here as well,
  // which draws attention to the change of format.
  EXPECT_EQ(pretty.size(), 35u);
  EXPECT_EQ(*run_record_from_text(to_indented(r)), r);
  EXPECT_FALSE(RunRecord::queued("x", valid_submission(), "push", "", act, image).dirty);

  struct Origin {
    std::optional<std::string> origin;
    const char* repository;
  };
  // The name is made from the last two parts of the path, after trailing slashes and ".git"
  // endings, even repeated ones, are removed. A colon separates parts too. With fewer than two
  // parts, or with "user@host" where the owner should be, the result is the common fallback. A
  // bare host is accepted as the owner, as the last row shows.
  const Origin origins[] = {
      {std::nullopt, "local/repository"},
      {"https://github.com/brannoc/vorn/", "brannoc/vorn"},
      {"https://github.com/brannoc/vorn.git.git", "brannoc/vorn"},
      {"ssh://git@host/vorn", "local/repository"},
      {"ssh://host/team/vorn", "team/vorn"},
      {"git@host:vorn", "local/repository"},
      {"vorn", "local/repository"},
      {"https://github.com/brannoc/", "github.com/brannoc"},
  };
  for (const auto& o : origins) EXPECT_EQ(provider::repository(o.origin), o.repository);
}

// Starts from a finished, failed run and follows what a retry resets or keeps, how finishing
// closes open items, and which fields enter the run's key and its cache namespace.
TEST(CiRunRecordOps, RetryFinishKeyNamespace) {
  SubmitRequest s = valid_submission();
  s.job = "build";
  s.origin = "https://github.com/brannoc/vorn";
  RunRecord old = RunRecord::queued("old", s, "push", "{}", "1.0", "img@sha256:x");
  old.state = RunState::Done;
  old.conclusion = Conclusion::Failure;
  old.log_records = 9;
  old.tree.groups.push_back(model::Group{"0", {}});
  old.act_version = "0.0.1-old";
  // A retry gets its own ID and points back to the old one. Results are cleared: state,
  // conclusion, log count and tree. What describes the run is kept, including the act version
  // recorded then. With no job given the old job stays; one that is given replaces it.
  RunRecord again = old.retry("new", std::nullopt);
  EXPECT_EQ(again.id, "new");
  EXPECT_EQ(again.retry_of, "old");
  EXPECT_EQ(again.job, "build");
  EXPECT_EQ(again.state, RunState::Queued);
  EXPECT_FALSE(again.conclusion);
  EXPECT_EQ(again.log_records, 0u);
  EXPECT_TRUE(again.tree.groups.empty());
  EXPECT_EQ(again.act_version, "0.0.1-old");
  EXPECT_EQ(old.retry("n", "test").job, "test");

  RunRecord run = old.retry("r", std::nullopt);
  using model::ItemConclusion;
  using model::ItemStatus;
  auto section = [](ItemStatus st, std::optional<ItemConclusion> c) {
    model::Section x;
    x.status = st;
    x.conclusion = c;
    return x;
  };
  // One section of each kind: completed, in progress and queued. The second job is the same except
  // that the job itself has already failed, so that job and sections can be checked apart.
  model::Job open_job;
  open_job.status = ItemStatus::InProgress;
  open_job.sections = {section(ItemStatus::Completed, ItemConclusion::Success), section(ItemStatus::InProgress, {}),
                       section(ItemStatus::Queued, {})};
  model::Job failed = open_job;
  failed.status = ItemStatus::Completed;
  failed.conclusion = ItemConclusion::Failure;
  run.tree.groups = {model::Group{"0", {open_job, failed}}};
  run.reason = "earlier";
  // Passing no reason removes the earlier one. Finishing sets the end time but leaves the start
  // time empty for a run that never started.
  run.finish(Conclusion::Cancelled, std::nullopt);
  EXPECT_EQ(run.state, RunState::Done);
  EXPECT_FALSE(run.reason);
  EXPECT_TRUE(run.finished_at);
  EXPECT_FALSE(run.started_at);
  const auto& jobs = run.tree.groups[0].jobs;
  EXPECT_EQ(jobs[0].sections[0].conclusion, ItemConclusion::Success);
  // Sections that were still open become cancelled in both jobs, even in the one already finished,
  // whereas the section completed before keeps its success.
  for (const auto& j : jobs)
    for (std::size_t k = 1; k < 3; ++k) EXPECT_EQ(j.sections[k].conclusion, ItemConclusion::Cancelled);
  EXPECT_EQ(jobs[0].conclusion, ItemConclusion::Cancelled);
  // A conclusion already reached is not overwritten: the failed job stays failed although the run
  // was cancelled.
  EXPECT_EQ(jobs[1].conclusion, ItemConclusion::Failure);

  RunRecord a = old;
  RunRecord b = old;
  // None of the five fields changed here enters the key, so the same work submitted from another
  // directory or by another person gets the same key. The timeout, the secrets and the parameters
  // do enter it.
  b.workspace = "/elsewhere";
  b.branch = "x";
  b.actor = "other";
  b.commit = std::string(40, 'c');
  b.created_at = 1;
  EXPECT_EQ(a.key(), b.key());
  EXPECT_EQ(a.cache_namespace(), b.cache_namespace());  // same repository
  RunRecord c = old;
  c.timeout_secs = 1;
  EXPECT_NE(a.key(), c.key());
  RunRecord d = old;
  d.secrets = {"a", "b"};
  RunRecord e = old;
  e.secrets = {"b", "a"};
  // The order of the secrets counts: the same two names swapped give another key, and the keys
  // sort in the order of the lists.
  EXPECT_NE(d.key(), e.key());
  EXPECT_LT(d.key(), e.key());
  RunRecord f = old;
  f.params.env["E"] = "1";
  EXPECT_NE(a.key(), f.key());

  RunRecord local = old;
  // The fallback name is shared by unrelated projects without a usable origin. Their cache
  // namespace is therefore taken from the workspace path, as the first 16 hex digits of its hash,
  // which keeps them apart.
  local.repository = "local/repository";
  RunRecord other_path = local;
  other_path.workspace = "/other";
  EXPECT_EQ(local.cache_namespace(), sha256_hex(local.workspace).substr(0, 16));
  EXPECT_NE(local.cache_namespace(), other_path.cache_namespace());
  RunRecord upper = local;
  // The comparison with the fallback name respects case, so this spelling counts as an ordinary
  // repository and its own name is hashed, not the workspace.
  upper.repository = "Local/Repository";
  EXPECT_EQ(upper.cache_namespace(), sha256_hex("Local/Repository").substr(0, 16));
}

}  // namespace
}  // namespace vorn_service::ci::wire
