#pragma once
// The census of Docker objects vorn does not own: what Docker reports turned
// into observed artifacts, their ownership, the totals, what an opt-in
// removal may delete, and whether the result is worth a warning. Pure
// functions: they read nothing and run nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_core/resource_labels.hpp"
#include "vorn_core/unmanaged/docker.hpp"

namespace vorn_core::unmanaged {

using docker::ByteCount;

struct ObservedArtifact {
  ResourceKind kind = ResourceKind::container;
  std::string id;
  std::optional<ByteCount> size;
  std::optional<double> age;  // seconds; negative for a creation time in the future
  LabelMap labels;
  bool in_use = false;
  bool dangling = false;   // images only
  bool anonymous = false;  // volumes only
};

enum class Ownership : std::uint8_t { Owned = 0, ForeignRegistry = 1, IncompleteLabels = 2, Unlabelled = 3 };

// Images, then containers, then volumes, then build-cache records, each in
// the report's order. `labelled_images` are the IDs that carry some required
// ownership key; they get a marker label so they are never counted as unmanaged.
std::vector<ObservedArtifact> observe(const docker::SystemDfReport& report,
                                      const std::vector<std::string>& dangling_images,
                                      const std::vector<std::string>& labelled_images,
                                      const std::vector<docker::InspectedVolume>& inspected_volumes, double now);

// Unlabelled without any key of vorn's namespace; IncompleteLabels without
// all seven required keys; Owned when the registry label is `registry_id`;
// else ForeignRegistry.
Ownership classify_ownership(const LabelMap& labels, const std::optional<std::string>& registry_id);

enum class CensusCategory : std::uint8_t {
  DanglingImage = 0,
  StoppedContainer = 1,
  AnonymousVolume = 2,
  BuildCache = 3,
  UnreferencedImage = 4,
  NamedVolume = 5,
};
enum class CensusBucket : std::uint8_t {
  OwnedByThisRegistry = 0,
  ForeignRegistry = 1,
  IncompleteLabels = 2,
  InUse = 3,
  Unmeasured = 4,
  Unclassified = 5,
};

// Byte totals saturate at the ends of the signed 128-bit range instead of
// overflowing on a report with absurd sizes.
ByteCount saturating_add(ByteCount total, ByteCount size);

// "dangling-image", "stopped-container", ...
std::string_view category_word(CensusCategory category);
// "owned-by-this-registry", "foreign-registry", ...
std::string_view bucket_word(CensusBucket bucket);
// Categories that need a human decision, shown under "review".
bool needs_judgment(CensusCategory category);
// The order in which removals run: containers (0), images (1), volumes (2),
// build cache (3).
int removal_rank(CensusCategory category);

struct CategoryTotals {
  CensusCategory category = CensusCategory::DanglingImage;
  bool needs_judgment = false;
  std::uint64_t count = 0;
  ByteCount bytes = 0;
  std::uint64_t eligible_count = 0;
  ByteCount eligible_bytes = 0;
  std::optional<double> oldest_age;
  bool operator==(const CategoryTotals&) const = default;
};

struct BucketTotals {
  CensusBucket bucket = CensusBucket::OwnedByThisRegistry;
  std::uint64_t count = 0;
  ByteCount bytes = 0;
  bool operator==(const BucketTotals&) const = default;
};

struct CensusSummary {
  ByteCount reclaimable_bytes = 0;
  std::uint64_t reclaimable_objects = 0;
  std::vector<CategoryTotals> categories;  // those that occurred, in category order
  std::vector<BucketTotals> buckets;       // those that occurred, in bucket order
  bool incomplete = false;
  bool operator==(const CensusSummary&) const = default;
};

struct PlanCandidate {
  std::string id;
  CensusCategory category = CensusCategory::DanglingImage;
  ByteCount size = 0;
  bool operator==(const PlanCandidate&) const = default;
};

struct Plan {
  ByteCount total_bytes = 0;
  std::vector<PlanCandidate> candidates;    // in removal order
  std::vector<PlanCandidate> review_items;  // in artifact order
  std::vector<CategoryTotals> build_cache;  // at most one entry
  bool operator==(const Plan&) const = default;
};

struct CensusWarning {
  ByteCount reclaimable_bytes = 0;
  std::uint64_t reclaimable_objects = 0;
  ByteCount review_bytes = 0;
  std::uint64_t review_objects = 0;
  ByteCount build_cache_bytes = 0;
  bool incomplete = false;
  bool operator==(const CensusWarning&) const = default;
};

// The thresholds of the daemon's hourly pass.
inline constexpr ByteCount kWarnBytes = ByteCount{5} * 1024 * 1024 * 1024;
inline constexpr std::uint64_t kWarnObjects = 25;

// Unlabelled, unused, measured artifacts counted by category (those at least
// `ttl_seconds` old as eligible, unreferenced images and named volumes never);
// the rest counted by bucket. Incomplete when any size is unknown.
CensusSummary census(const std::vector<ObservedArtifact>& artifacts, const std::optional<std::string>& registry_id,
                     double ttl_seconds);

// What a removal takes: unlabelled, unused artifacts of known size at least
// `ttl_seconds` old, containers first, then images, then volumes. Unreferenced
// images and named volumes go to review unless their id is in `opted_in`.
Plan plan(const std::vector<ObservedArtifact>& artifacts, const std::optional<std::string>& registry_id,
          const std::vector<std::string>& opted_in, double ttl_seconds);

// A total at a threshold counts as over it.
std::optional<CensusWarning> warning(const CensusSummary& summary, ByteCount byte_threshold,
                                     std::uint64_t object_threshold);

}  // namespace vorn_core::unmanaged
