/*
 * Tests the reading of an adapter document and the resolution of an event against it, by comparing
 * exact error texts. A case begins with the fixture, changes it as a JSON value and hands the
 * dumped text to parse_act_adapter_json; outcome() turns the result into one string, "ok" or the
 * error. The resolution tests pass the adapter that was read, with an event, a mode and a source
 * context, to resolve_act_event, and read the plan through to_value. Helpers build their values
 * anew on each call, so no case sees the change of another.
 */
#include "vorn_service/ci/act_adapter.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace {

namespace act = vorn_service::ci::act;
using Json = nlohmann::json;

const std::string kDigest = "sha256:" + std::string(64, 'a');  // the fixture's digests
// The candidate and the base are both forty lowercase hex digits but of different letters, so a
// payload that swapped "after" and "before" would fail the comparison.
const std::string kSha = std::string(40, 'c');
const std::string kBase = std::string(40, 'b');

// Has no matrix, and differs from the fixture's "lint" cell in its id alone when called with
// another id. The duplicate-tuple cases rely on this to collide with that cell.
Json cell(const std::string& id) {
  return Json{{"id", id}, {"workflow", ".github/workflows/ci.yml"}, {"job", "build"}, {"runner", "ubuntu-latest"},
              {"proof_scope", "local_linux"}};
}

// A valid document: three cells over two workflows, minimal < test <= full,
// the full tier in another order than the cells.
Json base_document() {
  // Read from the source tree through the VORN_SOURCE_DIR macro, so the test does not depend on
  // its working directory. If the file cannot be opened, the parse throws and the test fails
  // there.
  std::ifstream in(std::string(VORN_SOURCE_DIR) + "/vorn-service/ci/tests/fixtures/act_adapter.json");
  return Json::parse(in);
}

// Takes raw text for the cases a Json value cannot hold, such as a key given twice or bytes after
// the document.
std::string outcome(const std::string& text) {
  auto doc = act::parse_act_adapter_json(text);
  return doc ? std::string("ok") : doc.error();
}

// A dump has no whitespace and its keys are sorted, so the order in which a case assigns its keys
// never reaches the parser.
std::string outcome(const Json& doc) { return outcome(doc.dump()); }

// The change works on a fresh copy and may leave the document invalid; nothing is checked until
// the result goes to outcome() or resolve().
Json with(const std::function<void(Json&)>& change) {
  Json doc = base_document();
  change(doc);
  return doc;
}

// Faults of shape share one message whatever the field, so the label is the only thing that tells
// which row failed. "cells twice" cuts the closing brace off the text and appends a second "cells"
// member, since a Json object would keep just one of them.
TEST(ActAdapter, ReadsTheDocumentAndRefusesBadShapes) {
  constexpr std::string_view kUnreadable = "invalid or unknown adapter schema fields";
  EXPECT_EQ(outcome(base_document()), "ok");
  EXPECT_EQ(outcome(base_document().dump() + " \n\t\r\n"), "ok");
  const std::string text = base_document().dump();
  const struct {
    std::string label;
    std::string text;
  } unreadable[] = {
      {"tenth key", with([](Json& d) { d["extra"] = 1; }).dump()},
      {"extra cell key", with([](Json& d) { d["cells"][0]["extra"] = 1; }).dump()},
      {"cells twice", text.substr(0, text.size() - 1) + ",\"cells\":[]}"},
      {"missing secrets", with([](Json& d) { d.erase("permitted_secrets"); }).dump()},
      {"second value", text + " {}"},
      {"fraction", with([](Json& d) { d["schema_version"] = 1.0; }).dump()},
      {"negative", with([](Json& d) { d["schema_version"] = -1; }).dump()},
      {"unknown scope", with([](Json& d) { d["cells"][0]["proof_scope"] = "anywhere"; }).dump()},
      {"scope with an empty object", with([](Json& d) {
         // Doubled braces around a string and a value make an object, here {"local_linux":{}}.
         // This keyed form of the scope is accepted with null, as AlternativeForms shows, but not
         // with an empty object or a number.
         d["cells"][0]["proof_scope"] = {{"local_linux", Json::object()}};
       }).dump()},
      {"scope with a value", with([](Json& d) { d["cells"][0]["proof_scope"] = {{"local_linux", 1}}; }).dump()},
      {"bad matrix", with([](Json& d) { d["cells"][0]["matrix"] = {{"a", 1.5}}; }).dump()},
      {"matrix not object", with([](Json& d) { d["cells"][0]["matrix"] = Json::array(); }).dump()},
      {"too deep", with([](Json& d) {
         // The loop wraps an empty object in 125 arrays. With the root, the cells list, the cell
         // and the matrix around them, the text nests 4 + 125 + 1 = 130 levels.
         Json deep = Json::object();
         // Json::array is spelled out because braces around a single Json may be taken as a copy
         // of it, which would add no level.
         for (int k = 0; k < 125; ++k) deep = Json::array({deep});
         d["cells"][0]["matrix"] = {{"a", deep}};
       }).dump()},
  };
  for (const auto& c : unreadable) EXPECT_EQ(outcome(c.text), kUnreadable) << c.label;
}

// Trailing spaces are valid JSON whitespace, so padding changes the length and nothing else:
// exactly kMaxDocumentBytes is read, one byte more is refused with a message of its own. The
// fixture must stay shorter than the ceiling, or the unsigned subtraction wraps around.
TEST(ActAdapter, DocumentCeiling) {
  std::string text = base_document().dump();
  const std::string exact = text + std::string(act::kMaxDocumentBytes - text.size(), ' ');
  EXPECT_EQ(outcome(exact), "ok");
  EXPECT_EQ(outcome(exact + " "), "adapter exceeds document ceiling");
}

TEST(ActAdapter, AlternativeForms) {
  Json doc = base_document();
  // The scope as an object whose value is null means the same as the plain string, and a null
  // matrix is taken like an absent one.
  doc["cells"][0]["proof_scope"] = {{"local_linux", nullptr}};
  doc["cells"][1]["matrix"] = nullptr;
  EXPECT_EQ(outcome(doc), "ok");
  // Every record as the array of its values in declaration order.
  const Json arrays = Json::array(
      {1, Json::array({"brannoc", "vorn"}), "main",
       Json::array({1, "0.2.89-quor.2", kDigest, kDigest, kDigest, kDigest, kDigest}),
       Json::array({Json::array({".github/workflows/ci.yml"}), Json::array({".github/workflows/ci.yml"}),
                    Json::array({".github/workflows/release.yaml"})}),
       Json::array({Json::array({"lint", ".github/workflows/ci.yml", "build", "ubuntu-latest", "local_linux"}),
                    Json::array({"mac", ".github/workflows/ci.yml", "build", "macos-14", "github_only", nullptr}),
                    Json::array({"rel", ".github/workflows/release.yaml", "build", "ubuntu-22.04", "local_linux"})}),
       Json::array({Json::array({"lint"}), Json::array({"lint", "mac"}), Json::array({"rel", "lint", "mac"})}),
       Json::array({"sha", "tier", "full", nullptr}), Json::array()});
  // In the array form the trailing matrix may be left out or be null: "lint" and "rel" have five
  // values, "mac" has six.
  auto read = act::parse_act_adapter_json(arrays.dump());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->cells.size(), 3u);
  // The scope is the fifth value of a cell, so this also shows that the values were matched to
  // fields by position.
  EXPECT_EQ(read->cells[1].proof_scope, act::ActProofScope::GithubOnly);
}

// Each row reads well as JSON but breaks a rule of content, and several rules share a message.
// Some rows break two rules to pin which is reported: 129 equal push paths are duplicates too, yet
// the size is named; an unsafe pull_request path is named before an oversized push list; a bad
// digest comes before an empty cell id. A repeated id in the full tier is refused as a duplicate,
// not as a tier mismatch. Two cells alike in all but id collide only when both have a matrix.
TEST(ActAdapter, ChecksInOrder) {
  const struct {
    std::string label;
    std::function<void(Json&)> change;
    std::string expected;
  } cases[] = {
      {"schema 2", [](Json& d) { d["schema_version"] = 2; }, "unsupported adapter identity, schema, version or secrets"},
      {"a secret", [](Json& d) { d["permitted_secrets"] = {"X"}; }, "unsupported adapter identity, schema, version or secrets"},
      {"Main", [](Json& d) { d["default_branch"] = "Main"; }, "unsupported adapter identity, schema, version or secrets"},
      {"owner ..", [](Json& d) { d["repository"]["owner"] = ".."; }, "unsupported adapter identity, schema, version or secrets"},
      {"name 101", [](Json& d) { d["repository"]["name"] = std::string(101, 'n'); }, "unsupported adapter identity, schema, version or secrets"},
      {"act release", [](Json& d) { d["pins"]["act_version"] = "0.2.89"; }, "unsupported adapter identity, schema, version or secrets"},
      {"upper digest", [](Json& d) { d["pins"]["engine_config_digest"] = "sha256:A" + std::string(63, 'a'); }, "image and binary pins require exact sha256 digests"},
      {"63 digits", [](Json& d) { d["pins"]["runner_config_digest"] = "sha256:" + std::string(63, 'a'); }, "image and binary pins require exact sha256 digests"},
      {"129 pushes", [](Json& d) { d["workflows"]["push"] = Json(std::vector<std::string>(129, ".github/workflows/ci.yml")); }, "oversized event workflow inventory"},
      {"empty release", [](Json& d) { d["workflows"]["release"] = Json::array(); }, "empty, duplicate or oversized selector list"},
      {"subdirectory", [](Json& d) { d["workflows"]["pull_request"] = {".github/workflows/sub/ci.yml"}; }, "unsafe repository-relative workflow path"},
      {"upper YML", [](Json& d) { d["workflows"]["pull_request"] = {".github/workflows/ci.YML"}; }, "unsafe repository-relative workflow path"},
      {"json", [](Json& d) { d["workflows"]["pull_request"] = {".github/workflows/ci.json"}; }, "unsafe repository-relative workflow path"},
      {"elsewhere", [](Json& d) { d["workflows"]["pull_request"] = {"ci/.github/workflows/ci.yml"}; }, "unsafe repository-relative workflow path"},
      {"unsafe before oversized", [](Json& d) { d["workflows"]["pull_request"] = {"x.yml"}; d["workflows"]["push"] = Json(std::vector<std::string>(129, "y")); }, "unsafe repository-relative workflow path"},
      {"ending alone", [](Json& d) { d["workflows"]["push"] = {".github/workflows/.yml"}; }, "ok"},
      {"no cells", [](Json& d) { d["cells"] = Json::array(); }, "empty or oversized required cell inventory"},
      {"same id", [](Json& d) { d["cells"][1]["id"] = "lint"; }, "invalid, duplicate or foreign required cell"},
      {"foreign workflow", [](Json& d) { d["cells"][0]["workflow"] = ".github/workflows/other.yml"; }, "invalid, duplicate or foreign required cell"},
      {"ubuntu-24.04", [](Json& d) { d["cells"][0]["runner"] = "ubuntu-24.04"; }, "local Linux declaration cannot cover a foreign runner"},
      {"same tuple", [](Json& d) { d["cells"][0]["matrix"] = {{"os", "a"}, {"v", 1}}; d["cells"][1] = cell("mac"); d["cells"][1]["matrix"] = {{"v", 1}, {"os", "a"}}; }, "duplicate required physical tuple"},
      {"same cell, no matrix", [](Json& d) { d["cells"][1] = cell("mac"); }, "ok"},
      {"minimal equals test", [](Json& d) { d["tiers"]["test"] = {"lint"}; }, "test must extend minimal; full must require every declared cell"},
      {"full lacks one", [](Json& d) { d["tiers"]["full"] = {"lint", "mac"}; }, "test must extend minimal; full must require every declared cell"},
      {"full repeats", [](Json& d) { d["tiers"]["full"] = {"rel", "lint", "mac", "mac"}; }, "empty, duplicate or oversized selector list"},
      {"Full", [](Json& d) { d["release_inputs"]["full_mode_value"] = "Full"; }, "invalid or conflicting release input declarations"},
      {"version named sha", [](Json& d) { d["release_inputs"]["version"] = {{"name", "sha"}, {"value", "1"}}; }, "invalid or conflicting release input declarations"},
      {"version value", [](Json& d) { d["release_inputs"]["version"] = {{"name", "version"}, {"value", "1.2.3+build7"}}; }, "ok"},
      {"first check wins", [](Json& d) { d["pins"]["act_binary_digest"] = "sha256:x"; d["cells"][0]["id"] = ""; }, "image and binary pins require exact sha256 digests"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(with(c.change)), c.expected) << c.label;
}

// Passing std::nullopt leaves the base out, while no argument gives kBase. The repository has to
// match the fixture's, letter case included, and there is no pull request until a caller sets one.
act::ActSourceContext source(std::optional<std::string> base = kBase) {
  return act::ActSourceContext{{"brannoc", "vorn"}, kSha, std::move(base), std::nullopt};
}

// Agrees with source() in head, base and base repository, and with the fixture's default branch.
// The head repository is a fork on purpose: it may differ from the base repository without being
// drift.
act::ActPullRequestIdentity pr() {
  return act::ActPullRequestIdentity{7, kSha, kBase, {"fork", "vorn"}, "feature", {"brannoc", "vorn"}, "main", "dev"};
}

// Gives the plan's error text or "ok"; the plan itself is dropped.
std::string resolve(act::ActEvent event, act::ActMode mode, const act::ActSourceContext& ctx,
                    const Json& doc = base_document()) {
  auto adapter = act::parse_act_adapter_json(doc.dump());
  act::ActAdapterV1 value;
  if (adapter) {
    value = *adapter;
  } else {
    // An adapter that fails its own checks still reaches the resolution.
    value = *act::parse_act_adapter_json(base_document().dump());
    // Whatever made the document fail, the adapter passed on is the valid fixture with this one
    // bad digest. A document broken in another way would therefore still be refused for its
    // digest.
    value.pins.act_binary_digest = "sha256:x";
  }
  // The resolution checks the adapter again by itself, which is why a value spoiled after parsing
  // is still refused.
  auto plan = act::resolve_act_event(value, event, mode, ctx);
  return plan ? std::string("ok") : plan.error();
}

// Rows with two faults pin the order: the broken adapter is reported before the foreign owner, and
// a push in test mode before its missing base. Head refs are tried on both sides of the limit, 255
// characters accepted and 256 refused.
TEST(ActEventResolution, RefusalsInOrder) {
  using E = act::ActEvent;
  using M = act::ActMode;
  auto ctx = [](const std::function<void(act::ActSourceContext&)>& change) {
    auto c = source();
    change(c);
    return c;
  };
  // The change is made before the identity is stored in the context, so an empty change gives a
  // context with a valid pull request.
  auto with_pr = [&](const std::function<void(act::ActPullRequestIdentity&)>& change) {
    auto c = source();
    auto p = pr();
    change(p);
    c.pull_request = p;
    return c;
  };
  const Json broken = with([](Json& d) { d["pins"]["act_binary_digest"] = "sha256:x"; });
  const struct {
    std::string label;
    E event;
    M mode;
    act::ActSourceContext context;
    std::string expected;
  } cases[] = {
      {"broken adapter", E::Push, M::Minimal, ctx([](auto& c) { c.repository.owner = "x"; }), "image and binary pins require exact sha256 digests"},
      {"owner case", E::Push, M::Minimal, ctx([](auto& c) { c.repository.owner = "Brannoc"; }), "source repository or candidate identity is invalid"},
      {"upper sha", E::Push, M::Minimal, ctx([](auto& c) { c.candidate_sha = std::string(40, 'C'); }), "source repository or candidate identity is invalid"},
      {"39 digits", E::Push, M::Minimal, ctx([](auto& c) { c.candidate_sha = std::string(39, 'c'); }), "source repository or candidate identity is invalid"},
      {"base 41", E::Push, M::Minimal, ctx([](auto& c) { c.base_sha = std::string(41, 'b'); }), "source repository or candidate identity is invalid"},
      {"push test", E::Push, M::Test, source(std::nullopt), "push accepts only minimal without PR identity"},
      {"push no base", E::Push, M::Minimal, source(std::nullopt), "push base SHA missing"},
      {"release with pr", E::Release, M::Full, with_pr([](auto&) {}), "release accepts only full without PR identity"},
      {"pr missing", E::PullRequest, M::Test, source(), "PR identity missing"},
      {"pr 0", E::PullRequest, M::Test, with_pr([](auto& p) { p.number = 0; }), "PR head/base/repository identity drift"},
      {"head differs", E::PullRequest, M::Test, with_pr([](auto& p) { p.head_sha = std::string(40, 'd'); }), "PR head/base/repository identity drift"},
      {"base ref", E::PullRequest, M::Test, with_pr([](auto& p) { p.base_ref = "master"; }), "PR head/base/repository identity drift"},
      {"login ..", E::PullRequest, M::Test, with_pr([](auto& p) { p.author_login = ".."; }), "PR head/base/repository identity drift"},
      {"ref space", E::PullRequest, M::Test, with_pr([](auto& p) { p.head_ref = "a b"; }), "PR head/base/repository identity drift"},
      {"ref 255", E::PullRequest, M::Test, with_pr([](auto& p) { p.head_ref = std::string(255, 'r'); }), "ok"},
      {"ref 256", E::PullRequest, M::Test, with_pr([](auto& p) { p.head_ref = std::string(256, 'r'); }), "PR head/base/repository identity drift"},
  };
  // The label also picks the document: only "broken adapter" gets the spoiled one. Renaming that
  // row without this comparison would make it fail.
  for (const auto& c : cases)
    EXPECT_EQ(resolve(c.event, c.mode, c.context, c.label == "broken adapter" ? broken : base_document()), c.expected)
        << c.label;
  // The pull request still names its base here, but the context does not. For a push a missing
  // base has its own message; for a pull request it counts as drift.
  auto no_base = with_pr([](auto&) {});
  no_base.base_sha.reset();
  EXPECT_EQ(resolve(E::PullRequest, M::Minimal, no_base), "PR head/base/repository identity drift");
}

TEST(ActEventResolution, PlansAndPayloads) {
  Json doc = base_document();
  // The fixture is given a version input and a matrix on "lint", so that the plans below have both
  // to carry.
  doc["release_inputs"]["version"] = {{"name", "version"}, {"value", "1.0"}};
  doc["cells"][0]["matrix"] = {{"os", "linux"}};
  auto adapter = act::parse_act_adapter_json(doc.dump());
  ASSERT_TRUE(adapter) << adapter.error();
  auto ctx = source();
  ctx.pull_request = pr();

  auto minimal = act::resolve_act_event(*adapter, act::ActEvent::PullRequest, act::ActMode::Minimal, ctx);
  ASSERT_TRUE(minimal) << minimal.error();
  const Json m = act::to_value(*minimal);
  EXPECT_EQ(m["event_payload"]["pull_request"]["labels"], Json::array());
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(m["event_payload"]["pull_request"]["head"]["repo"],
            (Json{{"full_name", "fork/vorn"}, {"name", "vorn"}, {"owner", {{"login", "fork"}}}}));
  EXPECT_EQ(m["event_payload"]["pull_request"]["base"]["repo"]["full_name"], "brannoc/vorn");
  EXPECT_EQ(m["event_payload"]["repository"]["default_branch"], "main");
  EXPECT_EQ(m["required_cells"], Json::array({{{"id", "lint"}, {"job", "build"}, {"matrix", {{"os", "linux"}}},
                                               {"proof_scope", "local_linux"}, {"runner", "ubuntu-latest"},
                                               {"workflow", ".github/workflows/ci.yml"}}}));
  EXPECT_EQ(m["github_only_required"], Json::array());
  EXPECT_EQ(m["declaration_only"], true);
  EXPECT_EQ(m["graph_matched"], false);
  EXPECT_EQ(m["schema_version"], 1);

  auto full = act::resolve_act_event(*adapter, act::ActEvent::PullRequest, act::ActMode::Full, ctx);
  ASSERT_TRUE(full);
  const Json f = act::to_value(*full);
  // Full mode reaches the workflow as this label on the pull request; the minimal plan above has
  // an empty list instead.
  EXPECT_EQ(f["event_payload"]["pull_request"]["labels"], Json::parse(R"([{"name":"ci-full"}])"));
  // The tier's order, not the cells' order; a cell without a matrix has no member.
  ASSERT_EQ(f["required_cells"].size(), 3u);
  EXPECT_EQ(f["required_cells"][0]["id"], "rel");
  EXPECT_FALSE(f["required_cells"][0].contains("matrix"));
  // A cell that only GitHub can run stays among the required cells, three in all, and is named
  // here as well.
  EXPECT_EQ(f["github_only_required"], Json::array({"mac"}));

  // Release and push both refuse a context with a pull request, so it has to go before the next
  // two plans. The base stays, because the push needs it.
  ctx.pull_request.reset();
  auto release = act::resolve_act_event(*adapter, act::ActEvent::Release, act::ActMode::Full, ctx);
  ASSERT_TRUE(release);
  const Json r = act::to_value(*release);
  EXPECT_EQ(r["event_name"], "workflow_dispatch");
  EXPECT_EQ(r["workflows"], Json::array({".github/workflows/release.yaml"}));
  // The names of the inputs come from the adapter's release declarations: the candidate under
  // "sha", the mode value under "tier", and the version added above.
  EXPECT_EQ(r["event_payload"]["inputs"], (Json{{"sha", kSha}, {"tier", "full"}, {"version", "1.0"}}));
  EXPECT_EQ(r["event_payload"]["ref"], "refs/heads/main");

  auto push = act::resolve_act_event(*adapter, act::ActEvent::Push, act::ActMode::Minimal, ctx);
  ASSERT_TRUE(push);
  // A push goes from the base to the candidate on the default branch. Its repository object has to
  // equal the one in the pull request payload, taken from the minimal plan.
  EXPECT_EQ(act::to_value(*push)["event_payload"],
            (Json{{"after", kSha}, {"before", kBase}, {"created", false}, {"deleted", false},
                  {"ref", "refs/heads/main"}, {"repository", m["event_payload"]["repository"]}}));
}

}  // namespace
