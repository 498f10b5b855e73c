#pragma once
// The machine-wide CI cache volume as engines mount it: its ownership
// labels, the check of an existing volume against them, the creation profile
// with the volume, and the two matchers that decide whether the volume
// mounts Docker reports for an engine are exactly the expected ones.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorn_service/ci/act_engine_create.hpp"

namespace vorn_service::ci::act_engine::cache {

inline constexpr std::string_view kCacheLabelsRefused = "cache volume labels";
inline constexpr std::string_view kCacheOwnershipMismatch = "cache volume ownership does not match";
// The registry id the reference labels of a check are built with.
inline constexpr std::string_view kPlaceholderRegistry = "00000000-0000-4000-8000-000000000000";

// The eight ownership labels of the cache volume, ordered by key.
[[nodiscard]] Result<std::map<std::string, std::string>> cache_volume_labels(std::string_view registry_id, double created);

// Nothing when Docker's inspection of the volume shows one local volume of
// that name with the fixed ownership labels (any daemon's registry id).
[[nodiscard]] Result<void> verify_cache_volume(std::string_view inspect_output,
                                 const vorn_registry::ActEngineCacheVolume& expected);

[[nodiscard]] Result<vorn_registry::ActEngineCreationProfile> creation_profile_with_cache(
    const ActEngineLimits& limits, const std::optional<vorn_registry::ActEngineCacheVolume>& cache);

// "HostConfig"."Mounts" (null when absent) against the expected volumes.
bool host_mounts_match(const nlohmann::json& host_mounts,
                       const std::optional<vorn_registry::ActEngineCacheVolume>& cache, bool disk_storage);
// The top-level "Mounts" array's volume entries against the expected volumes.
bool volume_mounts_match(const nlohmann::json& mounts, const std::optional<vorn_registry::ActEngineCacheVolume>& cache,
                         bool disk_storage);

// Absent, null, an empty array or an empty object.
bool is_empty_json(const nlohmann::json* value);

}  // namespace vorn_service::ci::act_engine::cache
