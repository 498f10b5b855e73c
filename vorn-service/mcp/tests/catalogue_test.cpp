// The tool catalogue: the written entries against a golden file written by
// hand from the tool tables, the ten CI entries after them, and the rules
// the entries follow.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_core/json_writer.hpp"
#include "vorn_service/ci/mcp/catalogue.hpp"
#include "vorn_service/mcp/schemas.hpp"

namespace {

using nlohmann::json;
namespace schemas = vorn_service::mcp::schemas;

// The path is taken from the source root. A file that cannot be opened gives an empty list and no
// error, so callers must check the number of lines.
std::vector<std::string> lines_of(const std::string& relative) {
  std::ifstream in(std::string(VORN_SOURCE_DIR) + "/" + relative);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Catalogue, TheWrittenEntriesAreTheGoldenTextByteForByte) {
  const json list = schemas::tools_list();
  // The list has the one member "tools" and nothing beside it.
  ASSERT_EQ(list.size(), 1u);
  const auto& tools = list["tools"];
  const auto own = lines_of("vorn-service/mcp/tests/fixtures/catalogue.jsonl");
  const auto ci = lines_of("vorn-service/ci/tests/fixtures/ci_tools/catalogue.jsonl");
  // The three sizes are asserted before the loops, which index up to 27, 9 and 28 + 9 = 37 without
  // further checks.
  ASSERT_EQ(own.size(), 28u);
  ASSERT_EQ(ci.size(), 10u);
  ASSERT_EQ(tools.size(), 38u);
  // Messages count entries from 1, so k = 0 is reported as entry 1 here and as entry 29 in the CI
  // loop.
  for (std::size_t k = 0; k < 28; ++k) EXPECT_EQ(vorn_core::json::dump_sorted(tools[k]), own[k]) << "entry " << k + 1;
  for (std::size_t k = 0; k < 10; ++k)
    EXPECT_EQ(vorn_core::json::dump_sorted(tools[28 + k]), ci[k]) << "entry " << 29 + k;
}

TEST(Catalogue, OrderNamesAndHints) {
  const json list = schemas::tools_list();
  const auto& tools = list["tools"];
  std::set<std::string> names;
  for (std::size_t k = 0; k < tools.size(); ++k) {
    const std::string name = tools[k]["name"];
    EXPECT_TRUE(name.starts_with("vorn_"));
    // insert reports false for a name already in the set, so this finds duplicates across both
    // groups.
    EXPECT_TRUE(names.insert(name).second) << name;
    // Positions 0 to 27 follow the server's own name table. From 28 on the CI table is used from
    // its start, so k = 28 is its entry 0.
    EXPECT_EQ(name, k < 28 ? schemas::kToolNames[k] : vorn_service::ci::mcp::kToolNames[k - 28]);
    EXPECT_TRUE(vorn_core::json::dump_sorted(tools[k]).starts_with(R"({"annotations":{"destructiveHint":)"));
  }
  // The hints of the 28, by position: read-only, destructive, idempotent.
  const std::set<int> read_only = {1, 2, 3, 4, 5, 6, 7, 9, 11, 17, 18, 20, 21};
  // The sets are independent of each other: entry 14 is destructive yet idempotent, and entry 2 is
  // read-only yet not idempotent. An entry added in the middle shifts every later number in all
  // three sets.
  const std::set<int> destructive = {8, 10, 13, 14};
  const std::set<int> not_idempotent = {2, 8, 10, 13, 22, 23, 24, 25, 26, 27, 28};
  for (int n = 1; n <= 28; ++n) {
    const auto& hints = tools[n - 1]["annotations"];
    EXPECT_EQ(hints.size(), 4u);
    EXPECT_EQ(hints["openWorldHint"], false) << n;
    EXPECT_EQ(hints["readOnlyHint"], read_only.contains(n)) << n;
    EXPECT_EQ(hints["destructiveHint"], destructive.contains(n)) << n;
    EXPECT_EQ(hints["idempotentHint"], !not_idempotent.contains(n)) << n;
  }
  // The shared schemas are embedded unchanged.
  EXPECT_EQ(tools[3]["inputSchema"], schemas::registry_page_schema());
  // These indexes count from 0, unlike the sets above: tools[16] is entry 17.
  EXPECT_EQ(tools[16]["inputSchema"], schemas::job_id_schema());
  EXPECT_EQ(tools[10]["inputSchema"], schemas::setup_gc_preview_schema());
  EXPECT_EQ(tools[13]["inputSchema"], schemas::setup_gc_apply_schema());
  EXPECT_EQ(tools[27]["inputSchema"], schemas::setup_task_schema());
  for (int n : {1, 2, 3})
    EXPECT_EQ(vorn_core::json::dump_sorted(tools[n - 1]["inputSchema"]), R"({"additionalProperties":false,"type":"object"})");
}

// Builds the list twice and compares the bytes, so nothing in it may depend on the call.
TEST(Catalogue, TwoListsAreIdentical) {
  EXPECT_EQ(vorn_core::json::dump_sorted(schemas::tools_list()), vorn_core::json::dump_sorted(schemas::tools_list()));
}

}  // namespace
