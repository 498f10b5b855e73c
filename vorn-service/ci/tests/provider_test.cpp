// Provider, trigger and mode: word parsers, detection from a real workspace
// directory, the checks and the JSON readers.

#include "vorn_service/ci/provider.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "vorn_test/support.hpp"

namespace vorn_service::ci::provider {
namespace {

// Matching is exact: another letter case, a leading blank or act's own event name is refused, and
// the message quotes the word and lists the accepted ones.
TEST(CiProvider, ParsersTakeExactWords) {
  const std::string triggers = "(expected pr, push, release, workflow_dispatch, workflow_call)";
  struct Case {
    std::string got;
    std::string want;
  };
  // The parsers return different enum types, so this turns any result into text for one shared
  // table. The "ok:" prefix keeps a parsed word from being mistaken for an error message.
  auto msg = [](auto r) { return r ? std::string("ok:") + std::string(to_word(*r)) : r.error(); };
  // parse_event takes only the two workflow events, so "push" fails here although it is a trigger.
  // The mode row holds a quote, a backslash and a newline, which come back escaped, so the message
  // stays on one line.
  const Case cases[] = {
      {msg(parse_trigger("Push")), "unknown trigger \"Push\" " + triggers},
      {msg(parse_trigger("PR")), "unknown trigger \"PR\" " + triggers},
      {msg(parse_trigger(" pr")), "unknown trigger \" pr\" " + triggers},
      {msg(parse_trigger("pull_request")), "unknown trigger \"pull_request\" " + triggers},
      {msg(parse_trigger("")), "unknown trigger \"\" " + triggers},
      {msg(parse_trigger("workflow_call")), "ok:workflow_call"},
      {msg(parse_provider("")), "unknown provider \"\" (expected github, gitlab)"},
      {msg(parse_provider("github")), "ok:github"},
      {msg(parse_mode("a\"b\\\n")), "unknown mode \"a\\\"b\\\\\\n\" (expected minimal, test, full)"},
      {msg(parse_mode("full")), "ok:full"},
      {msg(parse_event("push")), "unknown event \"push\" (expected workflow_dispatch, workflow_call)"},
      {msg(parse_event("release")), "unknown event \"release\" (expected workflow_dispatch, workflow_call)"},
      {msg(parse_event("workflow_dispatch")), "ok:workflow_dispatch"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // The event name can differ from the trigger word: a release has no event of its own here and
  // runs as workflow_dispatch.
  EXPECT_EQ(act_event_name(Trigger::Pr), "pull_request");
  EXPECT_EQ(act_event_name(Trigger::Release), "workflow_dispatch");
}

TEST(CiProvider, DetectFromTheWorkspace) {
  struct Case {
    // The flags say what stands at the two configuration paths, and whether it is a file or a
    // directory, since the kind matters to detection.
    bool workflows_dir, workflows_file, gitlab_file, gitlab_dir;
    std::optional<Provider> asked;
    std::string want;
  };
  const std::string both = "this checkout has both GitHub workflows and .gitlab-ci.yml; pass --provider";
  const std::string none = "no CI configuration found (expected .github/workflows/ or .gitlab-ci.yml)";
  // GitHub counts only when workflows is a directory and GitLab only when .gitlab-ci.yml is a
  // file; the row with the kinds swapped finds nothing. Asking for a provider settles a checkout
  // that has both, but it cannot select one whose configuration is absent.
  const Case cases[] = {
      {true, false, true, false, std::nullopt, both},
      {true, false, true, false, Provider::GitHub, "github"},
      {true, false, true, false, Provider::GitLab, "gitlab"},
      {true, false, false, false, std::nullopt, "github"},
      {false, false, true, false, std::nullopt, "gitlab"},
      {false, false, false, false, std::nullopt, none},
      {false, true, false, true, std::nullopt, none},
      {false, false, true, false, Provider::GitHub, "this checkout has no github CI configuration"},
      {true, false, false, false, Provider::GitLab, "this checkout has no gitlab CI configuration"},
  };
  for (const auto& c : cases) {
    // A new directory for each row keeps files of an earlier row from changing what is detected.
    vorn_test::TempDir ws;
    // The .github directory exists in every row, which shows that it does not count as a
    // configuration by itself. It must also be there before a plain file named workflows can be
    // written inside it.
    std::filesystem::create_directories(ws.path() / ".github");
    if (c.workflows_dir) std::filesystem::create_directories(ws.path() / ".github" / "workflows");
    // The stream is a temporary and closes at the end of the statement, so the file is on disk
    // before detect looks for it.
    if (c.workflows_file) std::ofstream(ws.path() / ".github" / "workflows") << "x";
    if (c.gitlab_file) std::ofstream(ws.path() / ".gitlab-ci.yml") << "x";
    if (c.gitlab_dir) std::filesystem::create_directories(ws.path() / ".gitlab-ci.yml");
    auto got = detect(ws.path(), c.asked);
    EXPECT_EQ(got ? std::string(to_word(*got)) : got.error(), c.want);
  }
  // Support is a separate check from detection: detect can return gitlab, and it is
  // require_supported that refuses it.
  EXPECT_TRUE(require_supported(Provider::GitHub));
  EXPECT_EQ(require_supported(Provider::GitLab).error(), "only the GitHub provider is supported so far (GitLab is planned)");
}

// The last argument says whether the tree is dirty. With both a wrong mode and a dirty tree the
// mode is reported first, so the clean-tree message appears only once the mode is full.
TEST(CiProvider, ReleaseChecks) {
  EXPECT_EQ(validate(Trigger::Release, Mode::Test, true).error(), "release requires --mode full");
  EXPECT_EQ(validate(Trigger::Release, Mode::Full, true).error(),
            "release runs require a clean tree at the exact SHA; commit or stash first");
  EXPECT_TRUE(validate(Trigger::Release, Mode::Full, false));
  // The other four triggers accept all three modes even with a dirty tree, so both restrictions
  // belong to release alone.
  for (auto t : {Trigger::Pr, Trigger::Push, Trigger::WorkflowDispatch, Trigger::WorkflowCall})
    for (auto m : {Mode::Minimal, Mode::Test, Mode::Full}) EXPECT_TRUE(validate(t, m, true));
}

TEST(CiProvider, JsonReaders) {
  // From text faults carry a position; from a value collected out of an
  // enclosing document they do not, and the shape faults are type and value
  // errors.
  struct Case {
    const char* text;
    const char* from_text;
    const char* collected;
  };
  // A word may be written as a string or as a map with that single key. With {"full":{}} the two
  // routes differ: text reading wants null and fails, while the collected route takes an empty map
  // as a unit. Columns count from 1, so the fault for "Full" is at column 6, its closing quote.
  const Case cases[] = {
      {R"("full")", "full", "full"},
      {R"({"full":null})", "full", "full"},
      {R"({"full":{}})", "invalid type: map, expected unit at line 1 column 8", "full"},
      {R"("Full")", "unknown variant `Full`, expected one of `minimal`, `test`, `full` at line 1 column 6",
       "unknown variant `Full`, expected one of `minimal`, `test`, `full`"},
      {R"({"full":1})", "invalid type: integer `1`, expected unit at line 1 column 9",
       "invalid type: integer `1`, expected unit"},
      {"{}", "expected value at line 1 column 2", "invalid value: map, expected map with a single key"},
      {R"({"full":null,"test":null})", "expected value at line 1 column 12",
       "invalid value: map, expected map with a single key"},
      {"5", "expected value at line 1 column 1", "invalid type: integer `5`, expected string or map"},
  };
  for (const auto& c : cases) {
    // The same read_mode serves both routes; only the source it reads from differs, which is why
    // each row needs two expected results.
    auto got = json::read_text<Mode>(c.text, read_mode);
    EXPECT_EQ(got ? std::string(to_word(*got)) : got.error(), c.from_text) << c.text;
    auto value = json::parse(c.text);
    // The value is dereferenced just below, so a row whose text is not valid JSON has to end the
    // test here.
    ASSERT_TRUE(value) << c.text;
    auto collected = json::read_collected<Mode>(*value, read_mode);
    EXPECT_EQ(collected ? std::string(to_word(*collected)) : collected.error(), c.collected) << c.text;
  }
  // With only two accepted words the message says "a or b" instead of "expected one of", so the
  // wording depends on the number of variants.
  auto gh = json::read_text<Provider>(R"("gitlub")", read_provider);
  EXPECT_EQ(gh.error(), "unknown variant `gitlub`, expected `github` or `gitlab` at line 1 column 8");
  // A written trigger goes through the generic value and back, which ties the word that to_value
  // produces to the one read_trigger accepts.
  auto gen = json::read_collected<Trigger>(json::from_generic(to_value(Trigger::Release)), read_trigger);
  EXPECT_EQ(gen, Trigger::Release);
}

// Here write adds only the value, so key has to be called before it inside an object, and the text
// is read after end_object has closed the object.
TEST(CiProvider, JsonWriters) {
  json::Writer compact;
  compact.begin_object();
  compact.key("provider");
  write(compact, Provider::GitLab);
  compact.key("trigger");
  write(compact, Trigger::WorkflowCall);
  compact.end_object();
  EXPECT_EQ(compact.text(), R"({"provider":"gitlab","trigger":"workflow_call"})");
  json::Writer indented(true);
  indented.begin_object();
  indented.key("mode");
  write(indented, Mode::Test);
  indented.end_object();
  EXPECT_EQ(indented.text(), "{\n  \"mode\": \"test\"\n}");
  EXPECT_EQ(to_value(Trigger::Pr), nlohmann::json("pr"));
  EXPECT_EQ(to_value(Provider::GitHub), nlohmann::json("github"));
  EXPECT_EQ(to_value(Mode::Full).dump(), R"("full")");
}

TEST(CiProvider, EventDocumentPerTrigger) {
  const std::string sha(40, 'a');
  // The base branch differs from the "main" fallback, so the pull request rows show whether the
  // given base was used.
  const snapshot::base::BaseRef base{"release/2.x", std::string(40, 'b')};
  const std::map<std::string, std::string, std::less<>> inputs{{"flag", "true"}, {"name", "x"}};
  // The short name is the part of the repository after the slash, "widget" from "acme/widget".
  const std::string r = R"({"full_name":"acme/widget","name":"widget"})";
  const std::string local = R"({"full_name":"local/repository","name":"repository"})";
  struct Case {
    Trigger trigger;
    Mode mode;
    std::optional<std::string> branch;
    std::optional<snapshot::base::BaseRef> base;
    std::string repository;
    std::string event;
    std::string document;
  };
  // The expected text lists keys alphabetically, as nlohmann::json dumps them. A missing branch or
  // base falls back to main, and a missing base also drops its sha instead of writing an empty
  // one. Push ignores the base it is given. Release fills inputs with the commit and tier, not the
  // caller's inputs, while the two workflow triggers pass the caller's inputs through. Minimal
  // mode adds no label and test mode adds ci-test.
  const Case cases[] = {
      {Trigger::Pr, Mode::Minimal, "feature/x", base, "acme/widget", "pull_request",
       R"({"action":"synchronize","number":7,"pull_request":{"base":{"ref":"release/2.x","repo":)" + r +
           R"(,"sha":")" + base.sha + R"("},"head":{"ref":"feature/x","repo":)" + r + R"(,"sha":")" + sha +
           R"("},"labels":[],"number":7},"repository":)" + r + "}"},
      {Trigger::Pr, Mode::Test, std::nullopt, std::nullopt, "local/repository", "pull_request",
       R"({"action":"synchronize","number":7,"pull_request":{"base":{"ref":"main","repo":)" + local +
           R"(},"head":{"ref":"main","repo":)" + local + R"(,"sha":")" + sha +
           R"("},"labels":[{"name":"ci-test"}],"number":7},"repository":)" + local + "}"},
      {Trigger::Push, Mode::Full, std::nullopt, base, "acme/widget", "push",
       R"({"after":")" + sha + R"(","head_commit":{"id":")" + sha + R"("},"ref":"refs/heads/main","repository":)" + r +
           "}"},
      {Trigger::Release, Mode::Full, "rel", std::nullopt, "acme/widget", "workflow_dispatch",
       R"({"inputs":{"commit_sha":")" + sha + R"(","tier":"full"},"ref":"refs/heads/rel","repository":)" + r + "}"},
      {Trigger::WorkflowDispatch, Mode::Minimal, "dev", std::nullopt, "acme/widget", "workflow_dispatch",
       R"({"after":")" + sha + R"(","inputs":{"flag":"true","name":"x"},"ref":"refs/heads/dev","repository":)" + r +
           "}"},
      {Trigger::WorkflowCall, Mode::Minimal, "dev", std::nullopt, "acme/widget", "workflow_call",
       R"({"after":")" + sha + R"(","inputs":{"flag":"true","name":"x"},"ref":"refs/heads/dev","repository":)" + r +
           "}"},
  };
  for (const auto& c : cases) {
    // The 7 is the pull request number and appears twice in the pull request document, at the top
    // level and inside pull_request. The other events leave it out.
    auto [event, document] = github_event(c.trigger, c.mode, sha, c.branch, c.base, c.repository, 7, inputs);
    EXPECT_EQ(event, c.event);
    EXPECT_EQ(document.dump(), c.document) << c.event;
  }
  // Full mode labels the pull request once; a dispatch without inputs has an
  // empty inputs object.
  auto full = github_event(Trigger::Pr, Mode::Full, sha, std::nullopt, std::nullopt, "a/b", 1, {}).second;
  EXPECT_EQ(full["pull_request"]["labels"].dump(), R"([{"name":"ci-full"}])");
  EXPECT_EQ(full["number"], 1);
  auto bare = github_event(Trigger::WorkflowDispatch, Mode::Full, sha, std::nullopt, std::nullopt, "a/b", 1, {}).second;
  EXPECT_EQ(bare["inputs"].dump(), "{}");
}

TEST(CiProvider, WorkflowSelection) {
  struct Case {
    std::vector<std::string> files;  // under .github/workflows; a trailing "/" makes a directory
    std::optional<std::string> requested;
    std::string want;
  };
  const std::string several = "several workflows exist (a.yml, b.yaml); pass --workflow";
  const std::string traversal = "workflow must be a relative path without traversal";
  // Without a request ci.yml wins, then ci.yaml, then a lone .yml or .yaml file. The search goes
  // by name, so the directory dir.yml counts as a second candidate, yet requesting it fails. A
  // request may be relative to the workflows directory or carry its full prefix, and its spelling
  // is kept, double slash included. Dot segments are refused even where they would lead to an
  // existing file, as in "sub/../ci.yml".
  const Case cases[] = {
      {{"ci.yml", "ci.yaml", "other.yml"}, std::nullopt, ".github/workflows/ci.yml"},
      {{"ci.yaml", "other.yml"}, std::nullopt, ".github/workflows/ci.yaml"},
      {{"only.yaml", "notes.txt"}, std::nullopt, ".github/workflows/only.yaml"},
      {{"a.yml", "b.yaml"}, std::nullopt, several},
      {{"a.yml", "dir.yml/"}, std::nullopt, "several workflows exist (a.yml, dir.yml); pass --workflow"},
      {{"notes.txt"}, std::nullopt, "no workflow file in .github/workflows"},
      {{}, std::nullopt, "no .github/workflows directory"},
      {{"ci.yml", "sub/ci.yml"}, "ci.yml", ".github/workflows/ci.yml"},
      {{"sub/ci.yml"}, "sub/ci.yml", ".github/workflows/sub/ci.yml"},
      {{"sub/ci.yml"}, ".github/workflows/sub//ci.yml", ".github/workflows/sub//ci.yml"},
      {{"ci.yml"}, "missing\".yml", "workflow \"missing\\\".yml\" does not exist"},
      {{"dir.yml/"}, "dir.yml", "workflow \"dir.yml\" does not exist"},
      {{"ci.yml"}, "./ci.yml", traversal},
      {{"ci.yml"}, "../ci.yml", traversal},
      {{"ci.yml"}, "sub/../ci.yml", traversal},
      {{"ci.yml"}, "/etc/ci.yml", traversal},
  };
  for (const auto& c : cases) {
    vorn_test::TempDir ws;
    const auto dir = ws.path() / ".github" / "workflows";
    // An empty list leaves the workflows directory uncreated, which gives a different message from
    // a directory that holds no workflow file.
    if (!c.files.empty()) std::filesystem::create_directories(dir);
    for (const auto& f : c.files) {
      if (f.ends_with('/')) {
        std::filesystem::create_directories(dir / f);
      } else {
        // Opening an output stream does not create directories, so sub has to exist before
        // sub/ci.yml can be written.
        std::filesystem::create_directories((dir / f).parent_path());
        std::ofstream(dir / f) << "on: push\n";
      }
    }
    auto got = github_workflow(ws.path(), c.requested);
    EXPECT_EQ(got ? *got : got.error(), c.want) << c.requested.value_or("(none)");
  }
}

}  // namespace
}  // namespace vorn_service::ci::provider
