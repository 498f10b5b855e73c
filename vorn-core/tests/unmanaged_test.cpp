/*
 * Follows Docker artifacts from raw report rows to a cleanup plan. observe() turns the report, two
 * image id lists and the inspected volumes into one flat artifact list; classify_ownership() reads
 * the labels; census() totals the list by category and bucket, and warning() compares those totals
 * with limits; plan() picks the removal candidates. The census and plan tests skip observe() and
 * build artifacts by hand, so that age, size and flags can be set exactly. Ages are in seconds and
 * are compared with a time to live that counts as reached when equal.
 */
#include <limits>

#include <gtest/gtest.h>

#include "vorn_core/unmanaged.hpp"

namespace vorn_core::unmanaged {
namespace {

using docker::DfBuildCache;
using docker::DfContainer;
using docker::DfImage;
using docker::DfVolume;
using docker::InspectedVolume;
using docker::SystemDfReport;

constexpr double kNow = 1709647629.0;  // 2024-03-05 14:07:09 UTC
// The same instant as kNow, so an artifact created then has age 0.
constexpr const char* kCreated = "2024-03-05 14:07:09 +0000 UTC";
// A volume name of 64 hex digits is taken as anonymous; the test also uses the 63-digit form,
// which is not.
const std::string kHex64(64, 'a');

// Builds a complete label set for a registry, so that classification depends on the registry name
// alone and not on a missing key.
LabelMap full_labels(const std::string& registry) {
  return ResourceLabels::make(registry, ResourceKind::container, "s", "g", ResourceScope::stack, "w", "1",
                              std::nullopt)
      ->to_map();
}

TEST(Observe, ReadsUseFlagsAndKeepsReportOrder) {
  SystemDfReport report;
  // Only counts that read as zero, "0" and "+0", mean unused. Empty, negative or unreadable counts
  // fall on the cautious side and are treated as in use.
  for (const char* count : {"0", "+0", "2", "", "many", "-1"})
    report.images.push_back(DfImage{std::string("img") + count, "", "", "", kCreated, "1kB", count});
  // Only the exact words "created" and "exited" mean stopped; an empty state or "Exited" counts as
  // in use.
  for (const char* state : {"created", "exited", "running", "", "Exited"})
    report.containers.push_back(DfContainer{std::string("c-") + state, kCreated, "", "0B", state});
  report.volumes.push_back(DfVolume{kHex64, "", "0", "0B"});
  report.volumes.push_back(DfVolume{kHex64.substr(1), "", "0", "0B"});
  report.volumes.push_back(DfVolume{"named", "com.docker.volume.anonymous=", "0", "0B"});
  report.volumes.push_back(DfVolume{"inspected", "from=report", "1", "N/A"});
  // The flag ignores case but is not trimmed, so "TRUE" is in use and " true" is not.
  for (const char* in_use : {"TRUE", " true"})
    report.build_cache.push_back(DfBuildCache{std::string("bc") + in_use, "1B", kCreated, in_use});

  const std::vector<InspectedVolume> inspected = {
      {"inspected", "2024-03-05T14:07:00Z", {{"a", "1"}}},
      {"named", "2024-03-05T14:06:09Z", {}},  // empty map: the report's labels count
  };
  auto out = observe(report, {"img0"}, {"img0"}, inspected, kNow);
  // The output keeps the report's order: images at 0 to 5, containers at 6 to 10, volumes at 11 to
  // 14 and build cache at 15 and 16. The indexes below rely on these offsets.
  ASSERT_EQ(out.size(), 6u + 5u + 4u + 2u);
  const bool image_in_use[] = {false, false, true, true, true, true};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i].in_use, image_in_use[i]) << out[i].id;
  EXPECT_TRUE(out[0].dangling);
  // Being named in the id lists gives img0 some of the labels but not the full set, hence
  // incomplete rather than owned.
  EXPECT_EQ(classify_ownership(out[0].labels, std::string("r")), Ownership::IncompleteLabels);
  EXPECT_EQ(out[0].age, 0.0);
  const bool container_in_use[] = {false, false, true, true, true};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out[6 + i].in_use, container_in_use[i]) << out[6 + i].id;
  EXPECT_EQ(out[6].kind, ResourceKind::container);
  EXPECT_TRUE(out[11].anonymous);
  EXPECT_FALSE(out[11].age.has_value());  // not inspected: no age
  EXPECT_FALSE(out[12].anonymous);
  // The name is not a hash, so the flag comes from the anonymous label in the report row, which is
  // still used because inspection returned no labels.
  EXPECT_TRUE(out[13].anonymous);
  EXPECT_EQ(out[13].age, 60.0);
  // Non-empty inspected labels replace those of the report, so "from=report" is gone.
  EXPECT_EQ(out[14].labels, (LabelMap{{"a", "1"}}));
  // Inspection gives 14:07:00 and the clock stands at 14:07:09.
  EXPECT_EQ(out[14].age, 9.0);
  EXPECT_TRUE(out[14].in_use);
  EXPECT_FALSE(out[14].size.has_value());
  EXPECT_TRUE(out[15].in_use);
  EXPECT_FALSE(out[16].in_use);
  EXPECT_EQ(out[16].kind, ResourceKind::builder);
}

TEST(Classify, Table) {
  const std::optional<std::string> reg = std::string("r1");
  EXPECT_EQ(classify_ownership({}, reg), Ownership::Unlabelled);
  EXPECT_EQ(classify_ownership({{"com.brannoc.vorn.registry", "r1"}}, reg), Ownership::IncompleteLabels);
  EXPECT_EQ(classify_ownership({{"com.brannoc.vorn", ""}}, reg), Ownership::IncompleteLabels);
  // The label namespace must match as a whole key or up to a dot; a plain prefix test would
  // wrongly claim this key.
  EXPECT_EQ(classify_ownership({{"com.brannoc.vornx", "1"}}, reg), Ownership::Unlabelled);
  EXPECT_EQ(classify_ownership(full_labels("r1"), reg), Ownership::Owned);
  // With no registry of our own to compare with, a full label set belongs to someone else, not to
  // us.
  EXPECT_EQ(classify_ownership(full_labels("r1"), std::nullopt), Ownership::ForeignRegistry);
  EXPECT_EQ(classify_ownership(full_labels("r2"), reg), Ownership::ForeignRegistry);
  LabelMap odd = full_labels("r1");
  odd["com.brannoc.vorn.kind"] = "pod";  // values outside the sets do not matter here
  EXPECT_EQ(classify_ownership(odd, reg), Ownership::Owned);
}

// Makes an unlabelled artifact that is not set in use. The flag means dangling for an image and
// anonymous for a volume, and is ignored for other kinds.
ObservedArtifact artifact(ResourceKind kind, std::string id, std::optional<ByteCount> size, std::optional<double> age,
                          bool flag = false) {
  ObservedArtifact a;
  a.kind = kind;
  a.id = std::move(id);
  a.size = size;
  a.age = age;
  a.dangling = kind == ResourceKind::image && flag;
  a.anonymous = kind == ResourceKind::volume && flag;
  return a;
}

constexpr double kTtl = 3600.0;

TEST(Census, EmptyGivesNothingAndNoWarning) {
  const CensusSummary summary = census({}, std::nullopt, kTtl);
  EXPECT_EQ(summary, CensusSummary{});
  EXPECT_FALSE(warning(summary, kWarnBytes, kWarnObjects).has_value());
}

TEST(Census, SortsIntoCategoriesAndBuckets) {
  // The ages sit around the limit: exactly kTtl is eligible and one second less is not. A missing
  // age moves an artifact to the unmeasured bucket, while a missing size leaves it in its category
  // with 0 bytes.
  std::vector<ObservedArtifact> list = {
      artifact(ResourceKind::container, "old", 10, kTtl),
      artifact(ResourceKind::container, "young", 20, kTtl - 1),
      artifact(ResourceKind::image, "unref", 1000, kTtl * 10),
      artifact(ResourceKind::builder, "bc", 7, kTtl * 2),
      artifact(ResourceKind::volume, "nomeasure", 5, std::nullopt),
      artifact(ResourceKind::network, "net", 1, kTtl),
      artifact(ResourceKind::container, "nosize", std::nullopt, kTtl * 3),
      artifact(ResourceKind::container, "future", 4, -5.0),
  };
  list.push_back(artifact(ResourceKind::container, "owned", 99, kTtl * 100));
  list.back().labels = full_labels("r1");
  list.push_back(artifact(ResourceKind::volume, "busy", 3, kTtl, true));
  list.back().in_use = true;

  const CensusSummary s = census(list, std::string("r1"), kTtl);
  EXPECT_TRUE(s.incomplete);
  ASSERT_EQ(s.categories.size(), 3u);
  const CategoryTotals& stopped = s.categories[0];
  EXPECT_EQ(stopped.category, CensusCategory::StoppedContainer);
  EXPECT_EQ(stopped.count, 4u);
  // 10 + 20 + 0 + 4: the young container and the one with a negative age count towards the total
  // but not towards the eligible part.
  EXPECT_EQ(stopped.bytes, 34);
  EXPECT_EQ(stopped.eligible_count, 2u);  // "old" and "nosize" (0 bytes)
  EXPECT_EQ(stopped.eligible_bytes, 10);
  EXPECT_EQ(stopped.oldest_age, kTtl * 3);
  EXPECT_EQ(s.categories[1].category, CensusCategory::BuildCache);
  EXPECT_EQ(s.categories[1].eligible_bytes, 7);
  EXPECT_EQ(s.categories[2].category, CensusCategory::UnreferencedImage);
  EXPECT_TRUE(s.categories[2].needs_judgment);
  // The image is ten times past the limit, yet a category that needs judgment reports nothing as
  // eligible.
  EXPECT_EQ(s.categories[2].eligible_count, 0u);
  EXPECT_EQ(s.reclaimable_objects, 2u);
  // Only the stopped containers contribute; the 7 eligible bytes of build cache are kept out and
  // appear separately in the warning.
  EXPECT_EQ(s.reclaimable_bytes, 10);
  std::vector<CensusBucket> buckets;
  for (const auto& b : s.buckets) buckets.push_back(b.bucket);
  EXPECT_EQ(buckets, (std::vector<CensusBucket>{CensusBucket::OwnedByThisRegistry, CensusBucket::InUse,
                                                 CensusBucket::Unmeasured, CensusBucket::Unclassified}));

  auto w = warning(s, kWarnBytes, kWarnObjects);
  ASSERT_TRUE(w.has_value());  // incomplete alone warns
  EXPECT_EQ(w->review_objects, 1u);
  EXPECT_EQ(w->review_bytes, 1000);
  EXPECT_EQ(w->build_cache_bytes, 7);
}

TEST(Census, WarningThresholdsCountAtTheLimit) {
  for (std::uint64_t n : {24u, 25u}) {
    std::vector<ObservedArtifact> list;
    // Integer division makes each container 42949672 bytes, so 25 of them total 1073741800, just
    // 24 bytes short of 1 GiB.
    for (std::uint64_t i = 0; i < n; ++i)
      list.push_back(artifact(ResourceKind::container, "c" + std::to_string(i), (ByteCount{1} << 30) / 25, kTtl));
    EXPECT_EQ(warning(census(list, std::nullopt, kTtl), kWarnBytes, kWarnObjects).has_value(), n == 25) << n;
  }
  // A single object of exactly the byte limit must warn, so the limit is inclusive for bytes as it
  // is for the count.
  std::vector<ObservedArtifact> big = {artifact(ResourceKind::image, "d", kWarnBytes, kTtl, true)};
  EXPECT_TRUE(warning(census(big, std::nullopt, kTtl), kWarnBytes, kWarnObjects).has_value());
}

TEST(Plan, OrdersCandidatesAndHoldsBackWhatNeedsJudgment) {
  // Sizes are mostly distinct powers of two, so a wrong total points to the artifact that was
  // added or lost.
  std::vector<ObservedArtifact> list = {
      artifact(ResourceKind::image, "dangling", 1, kTtl, true),
      artifact(ResourceKind::image, "unref", 2, kTtl),
      artifact(ResourceKind::image, "unref-opted", 4, kTtl),
      artifact(ResourceKind::container, "stopped", 8, kTtl),
      artifact(ResourceKind::volume, "anon", 16, kTtl, true),
      artifact(ResourceKind::volume, "named", 32, kTtl),
      artifact(ResourceKind::builder, "bc", 64, kTtl),
      artifact(ResourceKind::builder, "bc2", 128, kTtl),
      artifact(ResourceKind::container, "nosize", std::nullopt, kTtl),
      artifact(ResourceKind::container, "young", 1, kTtl - 1),
      artifact(ResourceKind::network, "net", 1, kTtl),
  };
  list.push_back(artifact(ResourceKind::container, "owned", 1, kTtl * 9));
  list.back().labels = full_labels("r1");
  // Opting in by id moves an unreferenced image from review to the candidates. Naming one that is
  // already a candidate does not add it twice, and an id that matches nothing is ignored.
  const Plan p = plan(list, std::string("r1"), {"unref-opted", "dangling", "nothing"}, kTtl);
  std::vector<std::string> ids;
  for (const auto& c : p.candidates) ids.push_back(c.id);
  // Containers come first, then images, then volumes. "nosize" is absent although the census
  // counts such a container as eligible: a candidate needs a known size, and it is not listed for
  // review either.
  EXPECT_EQ(ids, (std::vector<std::string>{"stopped", "dangling", "unref-opted", "anon"}));
  EXPECT_EQ(p.total_bytes, 8 + 1 + 4 + 16);
  ASSERT_EQ(p.review_items.size(), 2u);
  EXPECT_EQ(p.review_items[0].id, "unref");
  EXPECT_EQ(p.review_items[1].id, "named");
  ASSERT_EQ(p.build_cache.size(), 1u);
  EXPECT_EQ(p.build_cache[0].count, 2u);
  // 64 + 128: build cache is summed into one row of its own and stays out of total_bytes.
  EXPECT_EQ(p.build_cache[0].eligible_bytes, 192);
}

TEST(Plan, ImagesShareOneRankAndKeepArtifactOrder) {
  // Docker listed an image, then a container, then a volume; the unreferenced
  // image (opted in) comes before the dangling one in the artifact list.
  const std::vector<ObservedArtifact> list = {
      artifact(ResourceKind::image, "unref", 1, kTtl),
      artifact(ResourceKind::image, "dangling", 1, kTtl, true),
      artifact(ResourceKind::volume, "named", 1, kTtl),
      artifact(ResourceKind::volume, "anon", 1, kTtl, true),
      artifact(ResourceKind::container, "stopped", 1, kTtl),
  };
  const Plan p = plan(list, std::nullopt, {"unref", "named"}, kTtl);
  std::vector<std::string> ids;
  for (const auto& c : p.candidates) ids.push_back(c.id);
  // Within a rank the list order must survive, so sorting has to be stable. Ranking dangling
  // images or anonymous volumes ahead of the opted-in ones would swap two pairs here.
  EXPECT_EQ(ids, (std::vector<std::string>{"stopped", "unref", "dangling", "named", "anon"}));
}

TEST(Census, ByteTotalsSaturateInsteadOfOverflowing) {
  constexpr ByteCount kMax = std::numeric_limits<ByteCount>::max();
  const std::vector<ObservedArtifact> list = {
      artifact(ResourceKind::container, "a", kMax, kTtl),
      artifact(ResourceKind::container, "b", kMax, kTtl),
  };
  const CensusSummary s = census(list, std::nullopt, kTtl);
  EXPECT_EQ(s.reclaimable_bytes, kMax);
  EXPECT_EQ(plan(list, std::nullopt, {}, kTtl).total_bytes, kMax);
  // The lower end is clamped too: the true sum lies below the smallest value, and plain signed
  // addition would be undefined behaviour.
  EXPECT_EQ(saturating_add(-kMax, -kMax), std::numeric_limits<ByteCount>::min());
}

}  // namespace
}  // namespace vorn_core::unmanaged
