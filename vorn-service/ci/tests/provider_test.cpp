// Provider, trigger and mode: word parsers, detection from a real workspace
// directory, the checks and the JSON readers.

#include "vorn_service/ci/provider.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "vorn_test/support.hpp"

namespace vorn_service::ci::provider {
namespace {

TEST(CiProvider, ParsersTakeExactWords) {
  const std::string triggers = "(expected pr, push, release, workflow_dispatch, workflow_call)";
  struct Case {
    std::string got;
    std::string want;
  };
  auto msg = [](auto r) { return r ? std::string("ok:") + std::string(to_word(*r)) : r.error(); };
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
  EXPECT_EQ(act_event_name(Trigger::Pr), "pull_request");
  EXPECT_EQ(act_event_name(Trigger::Release), "workflow_dispatch");
}

TEST(CiProvider, DetectFromTheWorkspace) {
  struct Case {
    bool workflows_dir, workflows_file, gitlab_file, gitlab_dir;
    std::optional<Provider> asked;
    std::string want;
  };
  const std::string both = "this checkout has both GitHub workflows and .gitlab-ci.yml; pass --provider";
  const std::string none = "no CI configuration found (expected .github/workflows/ or .gitlab-ci.yml)";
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
    vorn_test::TempDir ws;
    std::filesystem::create_directories(ws.path() / ".github");
    if (c.workflows_dir) std::filesystem::create_directories(ws.path() / ".github" / "workflows");
    if (c.workflows_file) std::ofstream(ws.path() / ".github" / "workflows") << "x";
    if (c.gitlab_file) std::ofstream(ws.path() / ".gitlab-ci.yml") << "x";
    if (c.gitlab_dir) std::filesystem::create_directories(ws.path() / ".gitlab-ci.yml");
    auto got = detect(ws.path(), c.asked);
    EXPECT_EQ(got ? std::string(to_word(*got)) : got.error(), c.want);
  }
  EXPECT_TRUE(require_supported(Provider::GitHub));
  EXPECT_EQ(require_supported(Provider::GitLab).error(), "only the GitHub provider is supported so far (GitLab is planned)");
}

TEST(CiProvider, ReleaseChecks) {
  EXPECT_EQ(validate(Trigger::Release, Mode::Test, true).error(), "release requires --mode full");
  EXPECT_EQ(validate(Trigger::Release, Mode::Full, true).error(),
            "release runs require a clean tree at the exact SHA; commit or stash first");
  EXPECT_TRUE(validate(Trigger::Release, Mode::Full, false));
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
    auto got = json::read_text<Mode>(c.text, read_mode);
    EXPECT_EQ(got ? std::string(to_word(*got)) : got.error(), c.from_text) << c.text;
    auto value = json::parse(c.text);
    ASSERT_TRUE(value) << c.text;
    auto collected = json::read_collected<Mode>(*value, read_mode);
    EXPECT_EQ(collected ? std::string(to_word(*collected)) : collected.error(), c.collected) << c.text;
  }
  auto gh = json::read_text<Provider>(R"("gitlub")", read_provider);
  EXPECT_EQ(gh.error(), "unknown variant `gitlub`, expected `github` or `gitlab` at line 1 column 8");
  auto gen = json::read_collected<Trigger>(json::from_generic(to_value(Trigger::Release)), read_trigger);
  EXPECT_EQ(gen, Trigger::Release);
}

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

}  // namespace
}  // namespace vorn_service::ci::provider
