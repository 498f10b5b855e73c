// The CI tool catalogue: the ten entries' compact text against a golden file
// written by hand, and the rules the entries follow one by one.

#include <gtest/gtest.h>

#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_service/ci/json.hpp"
#include "vorn_service/ci/mcp/catalogue.hpp"
#include "vorn_service/ci/provider.hpp"
#include "vorn_service/ci/request.hpp"
#include "vorn_service/ci/wire.hpp"

namespace vorn_service::ci::mcp {
namespace {

using nlohmann::json;

// The compact text with keys in byte order, as tool results are written.
std::string dump(const json& v) { return vorn_service::ci::json::dump_sorted(v); }

// `getline` drops the line ends, and a final newline adds no extra entry. A file that cannot be
// opened gives an empty list, which the size check of the golden test reports.
std::vector<std::string> golden_lines() {
  std::ifstream in(std::string(VORN_SOURCE_DIR) + "/vorn-service/ci/tests/fixtures/ci_tools/catalogue.jsonl");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The result refers into `all`, so the caller must keep the vector in a variable for as long as it
// uses the entry; passing `tools()` directly would leave the reference dangling.
const json& tool(const std::vector<json>& all, std::string_view name) {
  for (const auto& t : all)
    if (t["name"] == name) return t;
  // Static, so the returned reference stays valid. `ADD_FAILURE` records the failure without
  // ending the test, and a value still has to be returned.
  static const json none;
  ADD_FAILURE() << "no tool " << name;
  return none;
}

json word_list(std::span<const std::string_view> words) {
  // Starts as an explicit array: a default-constructed value is null, and an empty word list would
  // then compare as null instead of `[]`.
  json out = json::array();
  for (auto w : words) out.push_back(w);
  return out;
}

TEST(CiToolCatalogue, TheEntriesAreTheGoldenTextByteForByte) {
  const auto entries = tools();
  const auto golden = golden_lines();
  // Guards the indexing below, which would read past the golden lines if an entry had been added
  // without its line.
  ASSERT_EQ(entries.size(), golden.size());
  for (std::size_t k = 0; k < entries.size(); ++k)
    EXPECT_EQ(dump(entries[k]), golden[k]) << "entry " << k + 1;
}

// Pins the order of the tools and the exact set of members, so a new member or a renamed tool
// fails here with a clearer message than the text comparison gives.
TEST(CiToolCatalogue, NamesComeInCatalogueOrderAndEachEntryHasItsFourMembers) {
  const auto entries = tools();
  const std::vector<std::string> order = {"vorn_ci_plan",  "vorn_ci_run",   "vorn_ci_status", "vorn_ci_list",
                                          "vorn_ci_logs",  "vorn_ci_wait",  "vorn_ci_cancel", "vorn_ci_retry",
                                          "vorn_ci_report", "vorn_ci_runners"};
  ASSERT_EQ(entries.size(), order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    EXPECT_EQ(entries[k]["name"], order[k]);
    // The separate name table must stay parallel to the entries; a tool inserted in one and not in
    // the other shifts every later index.
    EXPECT_EQ(kToolNames[k], order[k]);
    EXPECT_TRUE(dump(entries[k]).starts_with("{\"annotations\":{\"destructiveHint\":"));
    std::vector<std::string> members;
    // A `nlohmann::json` object iterates in key order, not in the order of insertion, so the
    // expected lists are alphabetical.
    for (auto it = entries[k].begin(); it != entries[k].end(); ++it) members.push_back(it.key());
    EXPECT_EQ(members, (std::vector<std::string>{"annotations", "description", "inputSchema", "name"}));
    std::vector<std::string> schema_members;
    const auto& schema = entries[k]["inputSchema"];
    for (auto it = schema.begin(); it != schema.end(); ++it) schema_members.push_back(it.key());
    // The list tool can be called with no arguments, and its schema leaves `required` out instead
    // of giving an empty array.
    const bool has_required = order[k] != "vorn_ci_list";
    const std::vector<std::string> expected =
        has_required ? std::vector<std::string>{"additionalProperties", "properties", "required", "type"}
                     : std::vector<std::string>{"additionalProperties", "properties", "type"};
    EXPECT_EQ(schema_members, expected) << order[k];
    EXPECT_EQ(schema["additionalProperties"], false);
    EXPECT_EQ(schema["type"], "object");
    EXPECT_FALSE(schema["properties"].empty());
  }
}

TEST(CiToolCatalogue, TheRunSchemaIsSharedAndWrittenInKeyOrder) {
  const auto entries = tools();
  const auto& plan = tool(entries, "vorn_ci_plan");
  const auto& run = tool(entries, "vorn_ci_run");
  EXPECT_EQ(plan["inputSchema"], run["inputSchema"]);
  EXPECT_EQ(plan["inputSchema"], run_schema());
  // The two tools take the same arguments and differ in their effect, so the hints must not be
  // shared along with the schema.
  EXPECT_NE(plan["annotations"], run["annotations"]);
  std::vector<std::string> keys;
  // Copied into a local because `run_schema()` builds a new value on each call: taking `begin()`
  // and `end()` from two calls would give iterators of different objects.
  const json properties = run_schema()["properties"];
  for (auto it = properties.begin(); it != properties.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"env", "github_token", "inputs", "job", "matrix", "mode", "pr_number",
                                            "provider", "timeout_secs", "trigger", "workflow", "workspace"}));
  EXPECT_EQ(run_schema()["required"], json::array({"workspace"}));
  for (const char* map : {"inputs", "matrix", "env"}) {
    EXPECT_EQ(run_schema()["properties"][map]["type"], "object") << map;
    // These maps take free keys, but the values must be strings; the schema around them, in
    // contrast, refuses unknown members.
    EXPECT_EQ(run_schema()["properties"][map]["additionalProperties"], json({{"type", "string"}})) << map;
  }
}

// The expected words come from the constants beside the types, so a word added to a type without
// reaching the schema is caught here.
TEST(CiToolCatalogue, EnumsRepeatTheWordsOfTheirTypesAndCarryNoType) {
  const auto entries = tools();
  struct Case {
    std::string_view tool;
    std::string_view property;
    json words;
  };
  const Case cases[] = {
      {"vorn_ci_run", "provider", word_list(provider::kProviderWords)},
      {"vorn_ci_plan", "trigger", word_list(provider::kTriggerWords)},
      {"vorn_ci_run", "mode", word_list(provider::kModeWords)},
      {"vorn_ci_list", "state", word_list(wire::kRunStateWords)},
      {"vorn_ci_runners", "action", word_list(wire::kRunnerActionNames)},
  };
  for (const auto& c : cases) {
    const auto& p = tool(entries, c.tool)["inputSchema"]["properties"][std::string(c.property)];
    EXPECT_EQ(p["enum"], c.words) << c.tool << " " << c.property;
    EXPECT_FALSE(p.contains("type")) << c.tool << " " << c.property;
  }
}

// Checks for each tool which arguments are required, how many properties there are, and whether
// `run` carries a description.
TEST(CiToolCatalogue, RequiredPropertyCountsAndTheRunProperty) {
  const auto entries = tools();
  struct Case {
    std::string_view tool;
    json required;  // null: absent
    std::size_t properties;
    // Read only when the schema has a `run` property. For tools without one, such as
    // `vorn_ci_plan`, the false has no effect; for `vorn_ci_wait` it demands that the description
    // be absent.
    bool run_described;
  };
  const Case cases[] = {
      {"vorn_ci_plan", json::array({"workspace"}), 12, false},
      {"vorn_ci_run", json::array({"workspace"}), 12, false},
      {"vorn_ci_status", json::array({"run"}), 2, true},
      {"vorn_ci_list", nullptr, 3, false},
      {"vorn_ci_logs", json::array({"run"}), 6, true},
      {"vorn_ci_wait", json::array({"run", "deadline_ms"}), 2, false},
      {"vorn_ci_cancel", json::array({"run"}), 1, true},
      {"vorn_ci_retry", json::array({"run"}), 2, true},
      {"vorn_ci_report", json::array({"run"}), 2, true},
      {"vorn_ci_runners", json::array({"action"}), 4, false},
  };
  for (const auto& c : cases) {
    const auto& schema = tool(entries, c.tool)["inputSchema"];
    // The null marks a member that must not exist at all, which differs from an empty array:
    // `required: []` would fail here.
    if (c.required.is_null()) {
      EXPECT_FALSE(schema.contains("required")) << c.tool;
    } else {
      EXPECT_EQ(schema["required"], c.required) << c.tool;
    }
    EXPECT_EQ(schema["properties"].size(), c.properties) << c.tool;
    const auto& props = schema["properties"];
    if (props.contains("run")) {
      EXPECT_EQ(props["run"].contains("description"), c.run_described) << c.tool;
    }
  }
}

TEST(CiToolCatalogue, AnnotationsFollowTheThreeKinds) {
  const auto entries = tools();
  const json read_only = {{"destructiveHint", false}, {"idempotentHint", true}, {"openWorldHint", false},
                          {"readOnlyHint", true}};
  const json destructive = {{"destructiveHint", true}, {"idempotentHint", false}, {"openWorldHint", false},
                            {"readOnlyHint", false}};
  const json neither = {{"destructiveHint", false}, {"idempotentHint", false}, {"openWorldHint", false},
                        {"readOnlyHint", false}};
  struct Case {
    std::string_view tool;
    // A reference to one of the three objects above, which must therefore be declared before the
    // table and live as long as it.
    const json& hints;
  };
  const Case cases[] = {
      {"vorn_ci_plan", read_only},   {"vorn_ci_run", neither},      {"vorn_ci_status", read_only},
      {"vorn_ci_list", read_only},   {"vorn_ci_logs", read_only},   {"vorn_ci_wait", read_only},
      {"vorn_ci_cancel", destructive}, {"vorn_ci_retry", neither},  {"vorn_ci_report", read_only},
      {"vorn_ci_runners", destructive},
  };
  for (const auto& c : cases) EXPECT_EQ(tool(entries, c.tool)["annotations"], c.hints) << c.tool;
  EXPECT_EQ(annotations(true, false), read_only);
  EXPECT_EQ(annotations(false, true), destructive);
  EXPECT_EQ(annotations(false, false), neither);
  // With both arguments true the idempotent hint is still true: it follows the first argument and
  // is not cancelled by the second. The open-world hint is false in all four combinations.
  EXPECT_EQ(annotations(true, true)["idempotentHint"], true);
  EXPECT_EQ(annotations(true, true)["openWorldHint"], false);
}

TEST(CiToolCatalogue, TheRunAddressingSchemaTakesOnlyObjectsAndAlwaysRequiresRun) {
  const json run = {{"description", "Run ID from vorn_ci_run."}, {"type", "string"}};
  struct Case {
    json further;
    json properties;
  };
  // Null, an array and a string are ignored as further properties, leaving `run` alone. An object
  // is merged in, and its own `run` wins: the last case ends with the integer type and without the
  // standard description. Nested braces made of pairs that start with a string become JSON
  // objects.
  const Case cases[] = {
      {json::object(), {{"run", run}}},
      {nullptr, {{"run", run}}},
      {json::array({"tree"}), {{"run", run}}},
      {"tree", {{"run", run}}},
      {{{"tree", {{"type", "boolean"}}}}, {{"run", run}, {"tree", {{"type", "boolean"}}}}},
      {{{"run", {{"type", "integer"}}}}, {{"run", {{"type", "integer"}}}}},
  };
  for (const auto& c : cases) {
    const json schema = run_ref_schema(c.further);
    EXPECT_EQ(schema["properties"], c.properties) << c.further.dump();
    // Holds for the ignored inputs and for the replaced `run` as well, as further properties do
    // not change the required list.
    EXPECT_EQ(schema["required"], json::array({"run"})) << c.further.dump();
    EXPECT_EQ(schema["additionalProperties"], false);
    EXPECT_EQ(schema["type"], "object");
  }
}

// Alters returned values and asks again. If the functions handed out shared data, one caller's
// change would show up in the next caller's catalogue.
TEST(CiToolCatalogue, EveryCallBuildsNewValues) {
  auto first = tools();
  first[0]["name"] = "changed";
  // Entry 1 has the same schema as entry 0, so comparing both with the golden text also shows that
  // the erased property is missing from neither.
  first[1]["inputSchema"]["properties"].erase("workspace");
  EXPECT_EQ(dump(tools()[0]), golden_lines()[0]);
  EXPECT_EQ(dump(tools()[1]), golden_lines()[1]);
  auto schema = run_schema();
  schema["required"].push_back("job");
  EXPECT_EQ(run_schema()["required"], json::array({"workspace"}));
}

}  // namespace
}  // namespace vorn_service::ci::mcp
