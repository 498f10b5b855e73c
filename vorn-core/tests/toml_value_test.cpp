/*
 * Exercises the TOML reader on short literal documents: key order, the kind and source region of a
 * value, and the place given for an error. Successful parses go through one helper that records a
 * failed expectation and returns a default value, while the error test calls the parser directly.
 * Tests then walk from the root table to its entries.
 */
#include "vorn_core/toml_value.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn_core {
namespace {

TomlValue read(std::string_view text) {
  auto v = parse_toml(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().description);
  return v ? std::move(*v) : TomlValue{};
}

TEST(TomlValue, TablesKeepTheDocumentsKeyOrder) {
  const TomlValue doc = read("zeta = 1\nalpha = 2\n[mid]\ny = true\nb = false\n");
  const auto* root = doc.as_table();
  ASSERT_TRUE(root);
  std::vector<std::string> keys;
  for (const auto& e : *root) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid"}));
  const auto* mid = root->back().value.as_table();
  ASSERT_TRUE(mid);
  ASSERT_EQ(mid->size(), 2u);
  EXPECT_EQ(mid->front().key, "y");
  EXPECT_EQ(mid->back().key, "b");
}

TEST(TomlValue, EveryKindWithItsRegion) {
  struct Case {
    std::string text;
    std::size_t index;  // which alternative of TomlValue::data
  };
  // Dates and times share alternative 6, so the last two rows expect the same index.
  const std::vector<Case> cases = {
      {"v = true", 0}, {"v = -7", 1},       {"v = 1.5", 2},       {"v = \"s\"", 3},
      {"v = [1, 2]", 4}, {"v = { a = 1 }", 5}, {"v = 1979-05-27", 6}, {"v = 07:32:00", 6},
  };
  for (const auto& c : cases) {
    const TomlValue doc = read(c.text);
    const auto* root = doc.as_table();
    ASSERT_TRUE(root && root->size() == 1) << c.text;
    const TomlEntry& entry = root->front();
    EXPECT_EQ(entry.value.data.index(), c.index) << c.text;
    EXPECT_EQ(entry.key_where.begin, (TomlPosition{1, 1})) << c.text;
    // Columns count from 1, and "v = " fills columns 1 to 4, so the value starts at 5.
    EXPECT_EQ(entry.value.where.begin, (TomlPosition{1, 5})) << c.text;
  }
  const TomlValue doc = read("v = [10, 20]\n");
  const auto* items = doc.as_table()->front().value.as_array();
  ASSERT_TRUE(items && items->size() == 2);
  EXPECT_EQ(*(*items)[1].as_integer(), 20);
  // The bracket is column 5, "10" takes 6 and 7, and the comma and space take 8 and 9, so "20"
  // starts at 10.
  EXPECT_EQ((*items)[1].where.begin, (TomlPosition{1, 10}));
}

TEST(TomlValue, AFaultGivesTheParsersTextAndPlace) {
  auto bad = parse_toml("a = 1\nb = = 2\n");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().description.empty());
  EXPECT_EQ(bad.error().where.begin.line, 2u);
  auto twice = parse_toml("a = 1\na = 2\n");
  ASSERT_FALSE(twice);
  // A repeated key is reported where it comes back, not where it was first set.
  EXPECT_EQ(twice.error().where.begin.line, 2u);
}

}  // namespace
}  // namespace vorn_core
