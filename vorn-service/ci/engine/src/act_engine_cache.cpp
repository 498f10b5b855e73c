/*
 * Checks that the volumes Docker reports for an engine are the ones asked for, and adds the cache
 * volume to the creation profile. The requested mounts and the mounts of the container are
 * compared with one list from expected_mounts, each through its own entry matcher, and
 * each_expected_once demands exactly one hit per expected volume. The cache volume itself is
 * checked apart from that, against labels made by the same function that produces them for a new
 * volume.
 */
#include "vorn_service/ci/act_engine_cache.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "act_engine_json.hpp"
#include "vorn_core/resource_labels.hpp"

namespace vorn_service::ci::act_engine::cache {

namespace vr = vorn_registry;
using nlohmann::json;
using json_read::is_text;
using json_read::member;

namespace {

// A volume mount the engine must have, in the form both entry matchers take.
struct Expected {
  std::string name;  // empty: the anonymous data-root volume
  std::string target;
};

// With memory storage the data root is a tmpfs and so is not listed. A cache plus disk storage
// gives two entries; neither gives an empty list.
std::vector<Expected> expected_mounts(const std::optional<vr::ActEngineCacheVolume>& cache, bool disk) {
  std::vector<Expected> out;
  if (cache) out.push_back({cache->name, cache->target});
  if (disk) out.push_back({"", std::string(kDataRoot)});
  return out;
}

bool host_entry_matches(const json& e, const Expected& want) {
  if (!e.is_object()) return false;
  // An unknown key refuses the entry, so a mount setting this code does not know cannot pass
  // unnoticed.
  for (auto it = e.begin(); it != e.end(); ++it) {
    const auto& k = it.key();
    if (k != "Type" && k != "Source" && k != "Target" && k != "ReadOnly" && k != "VolumeOptions") return false;
  }
  if (!is_text(member(e, "Type"), "volume")) return false;
  const json* source = member(e, "Source");
  // An anonymous volume has no source to name, so the key may be absent or hold an empty text. A
  // named volume must show its exact source.
  if (want.name.empty()) {
    if (source && !is_text(source, "")) return false;
  } else if (!is_text(source, want.name)) {
    return false;
  }
  if (!is_text(member(e, "Target"), want.target)) return false;
  // Absent means writable; when the key is there, only a literal false passes.
  if (const json* ro = member(e, "ReadOnly"); ro && !(ro->is_boolean() && !ro->get<bool>())) return false;
  if (const json* vo = member(e, "VolumeOptions")) {
    if (!vo->is_object()) return false;
    // NoCopy must be true if present, and other options must be empty: {"Labels":{}} passes,
    // {"Labels":{"a":"b"}} does not.
    for (auto it = vo->begin(); it != vo->end(); ++it) {
      if (it.key() == "NoCopy") {
        if (!(it->is_boolean() && it->get<bool>())) return false;
      } else if (!is_empty_json(&*it)) {
        return false;
      }
    }
  }
  return true;
}

bool runtime_entry_matches(const json& e, const Expected& want) {
  const json* name = member(e, "Name");
  if (!name || !name->is_string()) return false;
  const auto& n = name->get_ref<const std::string&>();
  // Docker names an anonymous volume with 64 lower-case hex digits, the same form as an engine id,
  // so only the shape of the name can be checked.
  if (want.name.empty() ? !is_engine_id(n) : n != want.name) return false;
  if (!is_text(member(e, "Destination"), want.target)) return false;
  if (!is_text(member(e, "Driver"), "local")) return false;
  // Unlike ReadOnly in the requested mounts, RW has to be present and true.
  const json* rw = member(e, "RW");
  return rw && rw->is_boolean() && rw->get<bool>();
}

// A floating-point number written as nothing but that number: an optional
// sign, digits with a point and an exponent, or "inf"/"nan". No white space
// around it and no hexadecimal form, which a C library reader would allow.
bool is_float_text(std::string_view text) {
  // std::from_chars takes a leading "-" but no "+", so one "+" is removed first. "+1.5" passes,
  // while "+-1" would slip through without the second test.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return false;
  }
  if (text.empty()) return false;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // Parsing must reach the end: "1.5 " stops at the space and "0x1p3" at the "x".
  if (end != text.data() + text.size()) return false;
  // A number too large for a double, such as "1e999", is still well written and passes.
  return ec == std::errc{} || ec == std::errc::result_out_of_range;
}

// Order does not matter. Equal sizes rule out extra mounts, and the hit count rules out doubles:
// two entries for the cache and none for the data root fail with two hits on the cache.
template <class Match>
bool each_expected_once(const std::vector<const json*>& entries, const std::vector<Expected>& want, Match match) {
  if (entries.size() != want.size()) return false;
  for (const auto& w : want) {
    int hits = 0;
    for (const json* e : entries)
      if (match(*e, w)) ++hits;
    if (hits != 1) return false;
  }
  return true;
}

}  // namespace

// An absent member, null, [] and {} all count as unset. An empty text, 0 and false do not.
bool is_empty_json(const json* v) {
  return !v || v->is_null() || ((v->is_array() || v->is_object()) && v->empty());
}

Result<std::map<std::string, std::string>> cache_volume_labels(std::string_view registry_id, double created) {
  auto labels = vorn_core::ResourceLabels::make(std::string(registry_id), vorn_core::ResourceKind::volume, "ci-cache",
                                                "v1", vorn_core::ResourceScope::machine, "machine",
                                                vorn_core::created_label_text(created), vorn_core::Retention::pinned);
  if (!labels) return std::unexpected(std::string(kCacheLabelsRefused));
  return labels->to_map();
}

Result<void> verify_cache_volume(std::string_view inspect_output, const vr::ActEngineCacheVolume& expected) {
  auto parsed = json_read::parse(inspect_output);
  if (!parsed) return std::unexpected(parsed.error());
  const json& doc = *parsed;
  auto refuse = [] { return std::unexpected(std::string(kCacheOwnershipMismatch)); };
  if (!doc.is_array() || doc.size() != 1 || !doc[0].is_object()) return refuse();
  const json& v = doc[0];
  // The registry and the creation time differ from volume to volume, so placeholders stand in for
  // them here. The loop skips those two labels, and they are checked by form afterwards.
  auto reference = cache_volume_labels(kPlaceholderRegistry, 0);
  if (!reference) return std::unexpected(reference.error());
  if (!is_text(member(v, "Name"), expected.name) || !is_text(member(v, "Driver"), "local") ||
      !is_text(member(v, "Scope"), "local") || !is_empty_json(member(v, "Options")))
    return refuse();
  const json* labels = member(v, "Labels");
  if (!labels || !labels->is_object()) return refuse();
  for (const auto& [k, want] : *reference) {
    if (k == vorn_core::kLabelRegistry || k == vorn_core::kLabelCreated) continue;
    if (!is_text(member(*labels, k), want)) return refuse();
  }
  const json* reg = member(*labels, vorn_core::kLabelRegistry);
  // A registry id is accepted when labels can be made from it, which applies the label code's own
  // rules instead of a second copy of them.
  if (!reg || !reg->is_string() || !cache_volume_labels(reg->get_ref<const std::string&>(), 0)) return refuse();
  const json* created = member(*labels, vorn_core::kLabelCreated);
  if (!created || !created->is_string()) return refuse();
  if (!is_float_text(created->get_ref<const std::string&>())) return refuse();
  return {};
}

// The profile was validated before it had a cache volume, so it is validated again once the volume
// is set.
Result<vr::ActEngineCreationProfile> creation_profile_with_cache(const ActEngineLimits& limits,
                                                                 const std::optional<vr::ActEngineCacheVolume>& cache) {
  auto p = create::creation_profile(limits);
  if (!p) return p;
  p->cache_volume = cache;
  if (auto ok = p->validate(); !ok) return std::unexpected(ok.error().display());
  return p;
}

bool host_mounts_match(const json& host_mounts, const std::optional<vr::ActEngineCacheVolume>& cache, bool disk) {
  auto want = expected_mounts(cache, disk);
  // With no volume expected, null and an empty array both match; otherwise an array is required.
  if (want.empty()) return is_empty_json(&host_mounts);
  if (!host_mounts.is_array()) return false;
  std::vector<const json*> entries;
  for (const auto& e : host_mounts) entries.push_back(&e);
  return each_expected_once(entries, want, host_entry_matches);
}

bool volume_mounts_match(const json& mounts, const std::optional<vr::ActEngineCacheVolume>& cache, bool disk) {
  if (!mounts.is_array()) return false;
  std::vector<const json*> volumes;
  // Only volumes are counted, so mounts of other types neither match nor cause a refusal here.
  for (const auto& e : mounts)
    if (is_text(member(e, "Type"), "volume")) volumes.push_back(&e);
  return each_expected_once(volumes, expected_mounts(cache, disk), runtime_entry_matches);
}

}  // namespace vorn_service::ci::act_engine::cache
