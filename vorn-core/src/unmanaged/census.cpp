/*
 * Sorts Docker's images, containers, volumes and build cache into what might be removed and what
 * is to be left alone. `observe` turns Docker's report into artifacts, `census` totals them,
 * `warning` holds those totals against thresholds, and `plan` lists what to remove without
 * removing it. `census` and `plan` both go through sort_artifact, so they agree on categories.
 * Doubt counts against removal: an unreadable use count means in use, and an artifact without a
 * size or an age never enters the plan.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <map>
#include <set>

#include "vorn_core/unmanaged.hpp"

namespace vorn_core::unmanaged {
namespace {

// category_word indexes this by the enum's numeric value, so the order must follow CensusCategory.
// The last two, at 4 and 5, are the ones needs_judgment picks out by number.
constexpr std::array<std::string_view, 6> kCategoryWords = {"dangling-image",    "stopped-container",
                                                            "anonymous-volume",  "build-cache",
                                                            "unreferenced-image", "named-volume"};
// Indexed by the value of CensusBucket, so a reordering there has to be repeated here.
constexpr std::array<std::string_view, 6> kBucketWords = {"owned-by-this-registry", "foreign-registry",
                                                          "incomplete-labels",      "in-use",
                                                          "unmeasured",             "unclassified"};
constexpr std::string_view kAnonymousVolumeLabel = "com.docker.volume.anonymous";
constexpr std::size_t kAnonymousNameLength = 64;

// A count text is "not in use" only when it reads as exactly zero.
bool count_in_use(std::string_view text) {
  // `+0` and ` 0 ` read as zero. Empty text, `N/A`, `-1`, `0x` and numbers too large for 64 bits
  // all count as in use. The plus sign is removed by hand because from_chars doesn't accept one.
  text = docker::trim_unicode_space(text);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] < '0' || text[0] > '9') return true;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return true;
  return value > 0;
}

// Setting bit 0x20 lowers an ASCII capital: `T` (0x54) becomes `t` (0x74).
bool equals_true_any_case(std::string_view text) {
  constexpr std::string_view kTrue = "true";
  if (text.size() != kTrue.size()) return false;
  for (std::size_t i = 0; i < kTrue.size(); ++i)
    if ((text[i] | 0x20) != kTrue[i]) return false;
  return true;
}

// Docker names an anonymous volume with 64 hex digits, so `observe` takes such a name as a sign
// when the label is missing.
bool hex_name(std::string_view name) {
  if (name.size() != kAnonymousNameLength) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// A creation time later than `now` gives a negative age, which can't reach a positive time limit.
std::optional<double> age_of(std::optional<double> created, double now) {
  if (!created) return std::nullopt;
  return now - *created;
}

// Where one artifact lands: a category, or a bucket.
struct Sorting {
  // sort_artifact sets exactly one of the two, and `census` relies on that when it dereferences
  // `category` after finding no bucket.
  std::optional<CensusCategory> category;
  std::optional<CensusBucket> bucket;
};

// The first matching reason wins: ownership labels, then use, then a missing age. A labelled image
// that is also in use therefore lands in an ownership bucket, and an artifact given a category
// always has an age.
Sorting sort_artifact(const ObservedArtifact& a, const std::optional<std::string>& registry_id) {
  switch (classify_ownership(a.labels, registry_id)) {
    case Ownership::Owned: return {std::nullopt, CensusBucket::OwnedByThisRegistry};
    case Ownership::ForeignRegistry: return {std::nullopt, CensusBucket::ForeignRegistry};
    case Ownership::IncompleteLabels: return {std::nullopt, CensusBucket::IncompleteLabels};
    case Ownership::Unlabelled: break;
  }
  if (a.in_use) return {std::nullopt, CensusBucket::InUse};
  if (!a.age) return {std::nullopt, CensusBucket::Unmeasured};
  switch (a.kind) {
    case ResourceKind::container: return {CensusCategory::StoppedContainer, std::nullopt};
    case ResourceKind::volume:
      return {a.anonymous ? CensusCategory::AnonymousVolume : CensusCategory::NamedVolume, std::nullopt};
    case ResourceKind::image:
      return {a.dangling ? CensusCategory::DanglingImage : CensusCategory::UnreferencedImage, std::nullopt};
    case ResourceKind::builder: return {CensusCategory::BuildCache, std::nullopt};
    case ResourceKind::network: break;
  }
  return {std::nullopt, CensusBucket::Unclassified};
}

}  // namespace

// Tests the room left before adding, so the sum itself can't overflow. With `total` at kMax - 5
// and `size` 10, `total` exceeds kMax - 10 and the result is kMax.
ByteCount saturating_add(ByteCount total, ByteCount size) {
  constexpr ByteCount kMax = std::numeric_limits<ByteCount>::max();
  constexpr ByteCount kMin = std::numeric_limits<ByteCount>::min();
  if (size > 0 && total > kMax - size) return kMax;
  if (size < 0 && total < kMin - size) return kMin;
  return total + size;
}

std::string_view category_word(CensusCategory category) { return kCategoryWords[static_cast<std::size_t>(category)]; }
std::string_view bucket_word(CensusBucket bucket) { return kBucketWords[static_cast<std::size_t>(bucket)]; }
bool needs_judgment(CensusCategory category) { return static_cast<int>(category) >= 4; }

// Containers go first (they hold images and volumes), then images, then
// volumes, then build cache; within one rank the artifact order stays.
int removal_rank(CensusCategory category) {
  switch (category) {
    case CensusCategory::StoppedContainer: return 0;
    case CensusCategory::DanglingImage:
    case CensusCategory::UnreferencedImage: return 1;
    case CensusCategory::AnonymousVolume:
    case CensusCategory::NamedVolume: return 2;
    case CensusCategory::BuildCache: return 3;
  }
  return 4;
}

namespace {

// An artifact of `kind` named `id`, of the size Docker printed for it.
ObservedArtifact observed(ResourceKind kind, const std::string& id, std::string_view size) {
  ObservedArtifact a;
  a.kind = kind;
  a.id = id;
  a.size = docker::parse_docker_size(size);
  return a;
}

}  // namespace

std::vector<ObservedArtifact> observe(const docker::SystemDfReport& report,
                                      const std::vector<std::string>& dangling_images,
                                      const std::vector<std::string>& labelled_images,
                                      const std::vector<docker::InspectedVolume>& inspected_volumes, double now) {
  const std::set<std::string, std::less<>> dangling(dangling_images.begin(), dangling_images.end());
  const std::set<std::string, std::less<>> labelled(labelled_images.begin(), labelled_images.end());
  std::map<std::string, const docker::InspectedVolume*, std::less<>> inspected;
  // If a volume name occurs twice, the last entry wins. The map holds pointers into
  // `inspected_volumes` and is used only within this call.
  for (const auto& volume : inspected_volumes) inspected.insert_or_assign(volume.name, &volume);

  std::vector<ObservedArtifact> out;
  out.reserve(report.images.size() + report.containers.size() + report.volumes.size() + report.build_cache.size());
  for (const auto& image : report.images) {
    ObservedArtifact a = observed(ResourceKind::image, image.id, image.size);
    a.age = age_of(docker::parse_docker_timestamp(image.created_at), now);
    // For an image only its presence in `labelled_images` is known, so the mark is the registry
    // key with an empty value.
    if (labelled.contains(image.id)) a.labels.emplace(kLabelRegistry, "");
    a.in_use = count_in_use(image.containers);
    a.dangling = dangling.contains(image.id);
    out.push_back(std::move(a));
  }
  for (const auto& container : report.containers) {
    ObservedArtifact a = observed(ResourceKind::container, container.id, container.size);
    a.age = age_of(docker::parse_docker_timestamp(container.created_at), now);
    a.labels = docker::parse_label_list(container.labels);
    // States other than these two count as in use, including paused, restarting and unrecognised
    // ones.
    a.in_use = container.state != "created" && container.state != "exited";
    out.push_back(std::move(a));
  }
  for (const auto& volume : report.volumes) {
    ObservedArtifact a = observed(ResourceKind::volume, volume.name, volume.size);
    auto found = inspected.find(volume.name);
    // A volume's age comes only from its inspection. One that wasn't inspected keeps no age, so
    // `plan` skips it.
    if (found != inspected.end()) a.age = age_of(docker::parse_rfc3339_timestamp(found->second->created_at), now);
    if (found != inspected.end() && !found->second->labels.empty()) a.labels = found->second->labels;
    else a.labels = docker::parse_label_list(volume.labels);
    a.in_use = count_in_use(volume.links);
    a.anonymous = a.labels.contains(std::string(kAnonymousVolumeLabel)) || hex_name(volume.name);
    out.push_back(std::move(a));
  }
  for (const auto& record : report.build_cache) {
    ObservedArtifact a = observed(ResourceKind::builder, record.id, record.size);
    a.age = age_of(docker::parse_docker_timestamp(record.created_at), now);
    // Build cache records get no labels here, so classify_ownership sees them as unlabelled.
    a.in_use = equals_true_any_case(record.in_use);
    out.push_back(std::move(a));
  }
  return out;
}

// One key from the namespace is enough to count as labelled; after that a missing required key
// means incomplete, even if the registry matches. Without a `registry_id`, a fully labelled
// artifact is foreign, never owned.
Ownership classify_ownership(const LabelMap& labels, const std::optional<std::string>& registry_id) {
  if (labels.empty()) return Ownership::Unlabelled;
  constexpr std::string_view kBare = "com.brannoc.vorn";
  bool namespaced = false;
  for (const auto& entry : labels) {
    std::string_view key = entry.first;
    if (key == kBare || key.starts_with(kLabelNamespace)) {
      namespaced = true;
      break;
    }
  }
  if (!namespaced) return Ownership::Unlabelled;
  for (std::string_view key : kRequiredLabelKeys)
    if (!labels.contains(std::string(key))) return Ownership::IncompleteLabels;
  if (registry_id && labels.at(std::string(kLabelRegistry)) == *registry_id) return Ownership::Owned;
  return Ownership::ForeignRegistry;
}

CensusSummary census(const std::vector<ObservedArtifact>& artifacts, const std::optional<std::string>& registry_id,
                     double ttl_seconds) {
  std::array<std::optional<CategoryTotals>, 6> categories;
  std::array<std::optional<BucketTotals>, 6> buckets;
  CensusSummary summary;
  for (const auto& a : artifacts) {
    // An unknown size still counts as an object, with zero bytes, and marks the whole summary
    // incomplete because the byte totals may then be too low.
    if (!a.size) summary.incomplete = true;
    const ByteCount size = a.size.value_or(0);
    const Sorting where = sort_artifact(a, registry_id);
    if (where.bucket) {
      auto& b = buckets[static_cast<std::size_t>(*where.bucket)];
      if (!b) b = BucketTotals{*where.bucket, 0, 0};
      b->count += 1;
      b->bytes = saturating_add(b->bytes, size);
      continue;
    }
    const CensusCategory category = *where.category;
    auto& c = categories[static_cast<std::size_t>(category)];
    if (!c) {
      c = CategoryTotals{};
      c->category = category;
      c->needs_judgment = needs_judgment(category);
    }
    c->count += 1;
    c->bytes = saturating_add(c->bytes, size);
    if (!c->oldest_age || *a.age > *c->oldest_age) c->oldest_age = a.age;
    // An age equal to the limit is already eligible. Categories that need judgment keep an
    // eligible count of zero however old their artifacts are.
    if (!needs_judgment(category) && *a.age >= ttl_seconds) {
      c->eligible_count += 1;
      c->eligible_bytes = saturating_add(c->eligible_bytes, size);
    }
  }
  for (const auto& c : categories) {
    if (!c) continue;
    summary.categories.push_back(*c);
    // Build cache is left out of the reclaimable totals although it has eligible bytes; `warning`
    // reports those on their own.
    if (!c->needs_judgment && c->category != CensusCategory::BuildCache) {
      summary.reclaimable_bytes = saturating_add(summary.reclaimable_bytes, c->eligible_bytes);
      summary.reclaimable_objects += c->eligible_count;
    }
  }
  for (const auto& b : buckets)
    if (b) summary.buckets.push_back(*b);
  return summary;
}

Plan plan(const std::vector<ObservedArtifact>& artifacts, const std::optional<std::string>& registry_id,
          const std::vector<std::string>& opted_in, double ttl_seconds) {
  const std::set<std::string, std::less<>> chosen(opted_in.begin(), opted_in.end());
  Plan out;
  for (const auto& a : artifacts) {
    // The negated `>=` also skips an age that is NaN, which a plain `<` would let through.
    if (!a.size || a.in_use || !a.age || !(*a.age >= ttl_seconds)) continue;
    if (classify_ownership(a.labels, registry_id) != Ownership::Unlabelled) continue;
    const Sorting where = sort_artifact(a, registry_id);
    if (!where.category) continue;  // networks
    const CensusCategory category = *where.category;
    if (category == CensusCategory::BuildCache) {
      // Build cache is planned as one total and not record by record, so this list holds at most
      // one entry. Records that get this far have passed the age test, hence equal plain and
      // eligible figures.
      if (out.build_cache.empty()) {
        CategoryTotals totals;
        totals.category = CensusCategory::BuildCache;
        out.build_cache.push_back(totals);
      }
      CategoryTotals& t = out.build_cache.front();
      t.count += 1;
      t.bytes = saturating_add(t.bytes, *a.size);
      t.eligible_count += 1;
      t.eligible_bytes = saturating_add(t.eligible_bytes, *a.size);
      continue;
    }
    PlanCandidate candidate{a.id, category, *a.size};
    // Named volumes and unreferenced images become candidates only if their id was opted in;
    // otherwise they go to review and stay out of `total_bytes`.
    if (needs_judgment(category) && !chosen.contains(a.id)) {
      out.review_items.push_back(std::move(candidate));
      continue;
    }
    out.candidates.push_back(std::move(candidate));
  }
  std::stable_sort(out.candidates.begin(), out.candidates.end(), [](const PlanCandidate& l, const PlanCandidate& r) {
    return removal_rank(l.category) < removal_rank(r.category);
  });
  for (const auto& c : out.candidates) out.total_bytes = saturating_add(out.total_bytes, c.size);
  return out;
}

std::optional<CensusWarning> warning(const CensusSummary& summary, ByteCount byte_threshold,
                                     std::uint64_t object_threshold) {
  // Reaching either threshold is enough, and so is an incomplete census. With 10 bytes against a
  // limit of 100 but 3 objects against a limit of 3, `3 < 3` fails and a warning is returned.
  if (summary.reclaimable_bytes < byte_threshold && summary.reclaimable_objects < object_threshold &&
      !summary.incomplete)
    return std::nullopt;
  CensusWarning w;
  w.reclaimable_bytes = summary.reclaimable_bytes;
  w.reclaimable_objects = summary.reclaimable_objects;
  w.incomplete = summary.incomplete;
  for (const auto& c : summary.categories) {
    if (c.needs_judgment) {
      w.review_objects += c.count;
      w.review_bytes = saturating_add(w.review_bytes, c.bytes);
    } else if (c.category == CensusCategory::BuildCache) {
      // Plain assignment is enough because `census` yields at most one entry per category. This
      // counts only bytes past the age limit, while the review figures above cover every age.
      w.build_cache_bytes = c.eligible_bytes;
    }
  }
  return w;
}

}  // namespace vorn_core::unmanaged
