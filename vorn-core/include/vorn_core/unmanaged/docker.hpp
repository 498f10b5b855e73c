#pragma once
// The two Docker JSON reports the census of unmanaged objects reads (the
// verbose disk-usage report and volume inspections), and total parsers for
// the values Docker writes as text inside them. Reading is lenient about keys
// and strict about types; the parsers give none for what they cannot read.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_core/resource_labels.hpp"

namespace vorn_core::unmanaged::docker {

__extension__ using ByteCount = __int128;

struct DfImage {
  std::string id, repository, tag, digest, created_at, size, containers;
};
struct DfContainer {
  std::string id, created_at, labels, size, state;
};
struct DfVolume {
  std::string name, labels, links, size;
};
struct DfBuildCache {
  std::string id, size, created_at, in_use;
};
struct SystemDfReport {
  std::vector<DfImage> images;
  std::vector<DfContainer> containers;
  std::vector<DfVolume> volumes;
  std::vector<DfBuildCache> build_cache;
};
struct InspectedVolume {
  std::string name;
  std::string created_at;
  LabelMap labels;
};

// The verdict on a document that does not follow the reading rules; the
// census shows a fixed text of its own instead of any detail.
struct Unreadable {
  bool operator==(const Unreadable&) const = default;
};

// The engine's disk-usage report as JSON: one object whose four lists hold
// objects with every text field, no key repeated; anything else is unreadable.
[[nodiscard]] std::expected<SystemDfReport, Unreadable> read_system_df(std::string_view text);
// A volume inspection: an array of objects with a name, a creation time and
// (possibly null) string labels; anything else is unreadable.
[[nodiscard]] std::expected<std::vector<InspectedVolume>, Unreadable> read_inspected_volumes(std::string_view text);

// Sizes such as 1.2GB, 512kB, 1KiB, 0B; N/A and anything else unreadable give none.
std::optional<ByteCount> parse_docker_size(std::string_view text);
// Docker's layout: 2024-03-05 14:07:09.123456789 +0100 CET; seconds since the epoch.
std::optional<double> parse_docker_timestamp(std::string_view text);
// RFC 3339 as volume inspections write it: 2024-03-05T14:07:09Z.
std::optional<double> parse_rfc3339_timestamp(std::string_view text);
// +0530, -08:00: seconds east of UTC.
std::optional<std::int64_t> parse_offset(std::string_view text);
// Days since 1970-01-01 in the proleptic Gregorian calendar; checks nothing.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);
// "k=v,k2=v2": the last occurrence of a key wins; never fails.
LabelMap parse_label_list(std::string_view text);

// Removes Unicode white space at both ends.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace vorn_core::unmanaged::docker
