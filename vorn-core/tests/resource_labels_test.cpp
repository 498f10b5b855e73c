/*
 * Checks that resource labels survive a trip to a label map and back, which fault is reported
 * first when the input is bad, and how a creation time is written as text. The helper sample
 * builds one valid set; the parse tests turn it into a map, change that map and read it again. The
 * rows fix the order of checks as well as the errors.
 */
#include <functional>

#include <gtest/gtest.h>

#include "vorn_core/resource_labels.hpp"

namespace vorn_core {
namespace {

ResourceLabels sample(std::optional<Retention> retention = std::nullopt) {
  return *ResourceLabels::make("reg-1", ResourceKind::volume, "stack-a", "g7", ResourceScope::machine, "ws", "1700000000",
                               retention);
}

TEST(ResourceLabels, RoundTripsThroughTheLabelMapAndIgnoresForeignLabels) {
  for (auto retention : {std::optional<Retention>{}, std::optional<Retention>{Retention::pinned}}) {
    const ResourceLabels labels = sample(retention);
    LabelMap map = labels.to_map();
    // Seven labels are written in both cases, and retention adds an eighth only when set. Writing
    // it empty instead would not read back, since parse refuses an empty retention.
    EXPECT_EQ(map.size(), retention ? 8u : 7u);
    EXPECT_EQ(map.at("com.brannoc.vorn.kind"), "volume");
    EXPECT_EQ(map.at("com.brannoc.vorn.scope"), "machine");
    // One foreign key shares the prefix and one does not; parse must skip both.
    map.emplace("com.brannoc.vorn.extra", "x");
    map.emplace("other", "y");
    auto parsed = ResourceLabels::parse(map);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, labels);
  }
}

TEST(ResourceLabels, ParseReportsTheFirstFaultInOrder) {
  const LabelMap good = sample().to_map();
  struct Case {
    const char* name;
    std::function<void(LabelMap&)> change;
    LabelError expected;
  };
  // Kind "pod" with no registry gives InvalidKind, so kind is checked before registry. The good
  // map has no retention, so the empty retention row adds that label rather than changing it.
  const Case cases[] = {
      {"empty map", [](LabelMap& m) { m.clear(); }, LabelError::MissingLabel},
      {"empty created", [](LabelMap& m) { m["com.brannoc.vorn.created"] = ""; }, LabelError::MissingLabel},
      {"kind in capitals", [](LabelMap& m) { m["com.brannoc.vorn.kind"] = "Container"; }, LabelError::InvalidKind},
      {"bad kind before missing registry",
       [](LabelMap& m) {
         m["com.brannoc.vorn.kind"] = "pod";
         m.erase("com.brannoc.vorn.registry");
       },
       LabelError::InvalidKind},
      {"bad scope", [](LabelMap& m) { m["com.brannoc.vorn.scope"] = "global"; }, LabelError::InvalidScope},
      {"empty retention", [](LabelMap& m) { m["com.brannoc.vorn.retention"] = ""; }, LabelError::InvalidRetention},
      {"missing workspace", [](LabelMap& m) { m.erase("com.brannoc.vorn.workspace"); }, LabelError::MissingLabel},
  };
  for (const Case& c : cases) {
    LabelMap map = good;
    c.change(map);
    auto parsed = ResourceLabels::parse(map);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error(), c.expected) << c.name;
  }
}

TEST(ResourceLabels, MakeChecksRegistryFirstAndOwnershipIsExact) {
  // The first and third values are both empty, and the registry error wins.
  auto both = ResourceLabels::make("", ResourceKind::container, "", "g", ResourceScope::spec, "w", "1", std::nullopt);
  EXPECT_EQ(both.error(), LabelError::EmptyRegistry);
  auto no_gen =
      ResourceLabels::make("r", ResourceKind::container, "s", "", ResourceScope::spec, "w", "1", std::nullopt);
  EXPECT_EQ(no_gen.error(), LabelError::MissingLabel);
  const ResourceLabels labels = sample();
  EXPECT_TRUE(labels.is_owned_by("reg-1"));
  EXPECT_FALSE(labels.is_owned_by("REG-1"));
  EXPECT_FALSE(labels.is_owned_by(""));
}

// The created label's form, which labels already on Docker objects carry.
TEST(ResourceLabels, CreatedLabelText) {
  struct Case {
    double seconds;
    const char* text;
  };
  // The text is plain decimal, with no exponent and no trailing ".0". All seventeen digits of
  // 1.2345678901234568e-10 are kept, after nine zeros behind the point.
  const Case cases[] = {
      {0, "0"},           {3, "3"},           {1700000000.25, "1700000000.25"}, {1e20, "100000000000000000000"},
      {1e-7, "0.0000001"}, {1.5e-10, "0.00000000015"}, {-2.5, "-2.5"},
      {1.2345678901234568e-10, "0.00000000012345678901234568"},
      {1.5e-30, "0.0000000000000000000000000000015"}, {-2.5e-8, "-0.000000025"},
  };
  for (const auto& c : cases) EXPECT_EQ(created_label_text(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace vorn_core
