// The cache volume's labels, the check of an inspected volume, the profile
// with the volume, and the two mount matchers.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "engine_test_support.hpp"

namespace {

using namespace engine_test;
namespace cache = ae::cache;
using nlohmann::json;

// Both the volume expected by verify_cache_volume and the mount expected by the matchers;
// good_volume and the mount lists below repeat its name and target.
const vr::ActEngineCacheVolume kCache{"vorn-ci-cache-v1", "/vorn/cache"};

// An inspected volume that passes the check, in the form `docker volume inspect` prints: an array,
// here with one entry. The labels come from the same function that labels a new volume, so what is
// written and what is accepted are held together.
json good_volume() {
  auto labels = cache::cache_volume_labels(kRegistryId, 1700000000.25);
  EXPECT_TRUE(labels);
  json v = {{"Name", "vorn-ci-cache-v1"}, {"Driver", "local"}, {"Scope", "local"}, {"Options", nullptr},
            {"Mountpoint", "/var/lib/docker/volumes/vorn-ci-cache-v1/_data"}};
  v["Labels"] = *labels;
  return json::array({v});
}

TEST(CiCacheVolume, Labels) {
  auto labels = cache::cache_volume_labels(kRegistryId, 1700000000);
  ASSERT_TRUE(labels);
  // The time is written as short as it can be: 1700000000 has no decimal point, while 0.5 below
  // keeps its fraction.
  EXPECT_EQ(*labels, (std::map<std::string, std::string>{{"com.brannoc.vorn.created", "1700000000"},
                                                         {"com.brannoc.vorn.generation", "v1"},
                                                         {"com.brannoc.vorn.kind", "volume"},
                                                         {"com.brannoc.vorn.registry", std::string(kRegistryId)},
                                                         {"com.brannoc.vorn.retention", "pinned"},
                                                         {"com.brannoc.vorn.scope", "machine"},
                                                         {"com.brannoc.vorn.stack", "ci-cache"},
                                                         {"com.brannoc.vorn.workspace", "machine"}}));
  EXPECT_EQ(cache::cache_volume_labels(kRegistryId, 0.5)->at("com.brannoc.vorn.created"), "0.5");
  // An empty registry is refused when the labels are made, just as the check below refuses an
  // empty registry label.
  EXPECT_EQ(cache::cache_volume_labels("", 1).error(), cache::kCacheLabelsRefused);
}

// Each case makes one change to a fresh good volume, so a refusal can only come from that change.
TEST(CiCacheVolume, VerifyInspection) {
  EXPECT_TRUE(cache::verify_cache_volume(good_volume().dump(), kCache));
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    bool ok;
  };
  // The registry label may name any daemon but must be there and not be empty, so daemons can
  // share the volume. Extra labels pass, and null and empty options count as none. The creation
  // time must be a plain decimal number: one sign, a fraction or an exponent is fine, while " 12"
  // and "0x1p4" are refused although strtod would read both.
  const Case cases[] = {
      {"extra label", [](json& d) { d[0]["Labels"]["x.y"] = "z"; }, true},
      {"another daemon's registry", [](json& d) { d[0]["Labels"]["com.brannoc.vorn.registry"] = "other"; }, true},
      {"created with a fraction", [](json& d) { d[0]["Labels"]["com.brannoc.vorn.created"] = "12.75"; }, true},
      {"empty options object", [](json& d) { d[0]["Options"] = json::object(); }, true},
      {"two volumes", [](json& d) { d.push_back(d[0]); }, false},
      {"no volume", [](json& d) { d = json::array(); }, false},
      {"other name", [](json& d) { d[0]["Name"] = "vorn-ci-cache-v2"; }, false},
      {"warm retention", [](json& d) { d[0]["Labels"]["com.brannoc.vorn.retention"] = "warm"; }, false},
      {"other driver", [](json& d) { d[0]["Driver"] = "nfs"; }, false},
      {"options", [](json& d) { d[0]["Options"] = {{"type", "tmpfs"}}; }, false},
      {"created a word", [](json& d) { d[0]["Labels"]["com.brannoc.vorn.created"] = "yesterday"; }, false},
      {"created with an exponent", [](json& d) { d[0]["Labels"]["com.brannoc.vorn.created"] = "1.7e9"; }, true},
      {"created with a sign", [](json& d) { d[0]["Labels"]["com.brannoc.vorn.created"] = "+12"; }, true},
      {"created after white space", [](json& d) { d[0]["Labels"]["com.brannoc.vorn.created"] = " 12"; }, false},
      {"created in hexadecimal", [](json& d) { d[0]["Labels"]["com.brannoc.vorn.created"] = "0x1p4"; }, false},
      {"created with two signs", [](json& d) { d[0]["Labels"]["com.brannoc.vorn.created"] = "+-12"; }, false},
      {"created empty", [](json& d) { d[0]["Labels"]["com.brannoc.vorn.created"] = ""; }, false},
      {"no registry label", [](json& d) { d[0]["Labels"].erase("com.brannoc.vorn.registry"); }, false},
      {"empty registry label", [](json& d) { d[0]["Labels"]["com.brannoc.vorn.registry"] = ""; }, false},
      {"stack of another", [](json& d) { d[0]["Labels"]["com.brannoc.vorn.stack"] = "app"; }, false},
  };
  for (const auto& c : cases) {
    json doc = good_volume();
    c.change(doc);
    auto got = cache::verify_cache_volume(doc.dump(), kCache);
    EXPECT_EQ(got.has_value(), c.ok) << c.what;
    if (!c.ok) {
      // Whatever differs, the caller gets the same error for a volume that is not acceptable.
      EXPECT_EQ(got.error(), cache::kCacheOwnershipMismatch) << c.what;
    }
  }
  // Text that is not JSON gives another error, so unreadable output can be told from a volume that
  // belongs to something else.
  EXPECT_NE(cache::verify_cache_volume("[{", kCache).error(), cache::kCacheOwnershipMismatch);
}

TEST(CiCacheVolume, ProfileWithCacheRefusesBadTargets) {
  auto p = cache::creation_profile_with_cache(kDiskLimits, kCache);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->cache_volume, kCache);
  // In turn: the root, a path inside the engine's storage, a parent that would cover that storage,
  // a path under the /tmp tmpfs, one that climbs out with `..`, and a relative one.
  for (const char* target : {"/", "/var/lib/docker/cache", "/var/lib", "/tmp/x", "/vorn/../etc", "vorn/cache"})
    EXPECT_EQ(cache::creation_profile_with_cache(kDiskLimits, vr::ActEngineCacheVolume{"c", target}).error(),
              "BadRow(\"act cache volume\")")
        << target;
  // A volume name with a capital letter is refused even with a good target.
  EXPECT_FALSE(cache::creation_profile_with_cache(kDiskLimits, vr::ActEngineCacheVolume{"Bad", "/vorn/cache"}));
}

// An entry of HostConfig.Mounts, the mounts as they were asked for. A null source leaves the key
// out altogether, as for an anonymous volume.
json host_entry(const char* source, const char* target) {
  json e = {{"Type", "volume"}, {"Target", target}};
  if (source) e["Source"] = source;
  return e;
}
// An entry of the container's Mounts, what Docker really attached. The keys differ from the asked
// form: Name and Destination here, Source and Target there.
json runtime_entry(std::string name, const char* dest, bool rw = true) {
  return {{"Type", "volume"}, {"Name", name}, {"Destination", dest}, {"Driver", "local"}, {"RW", rw}};
}

TEST(CiCacheVolume, MountMatchers) {
  // Docker names an anonymous volume with 64 hexadecimal digits, and this is such a name.
  const std::string anon(64, 'a');
  // The two lists hold their volumes in opposite order: `m[0]` is the cache in the host cases but
  // the storage volume in the runtime cases.
  const json both_host = json::array({host_entry("vorn-ci-cache-v1", "/vorn/cache"), host_entry(nullptr, "/var/lib/docker")});
  const json both_run = json::array({runtime_entry(anon, "/var/lib/docker"), runtime_entry("vorn-ci-cache-v1", "/vorn/cache"),
                                     json{{"Type", "tmpfs"}, {"Destination", "/run"}}});
  EXPECT_TRUE(cache::host_mounts_match(both_host, kCache, true));
  // The tmpfs entry in the list is passed over; this matcher judges volumes only.
  EXPECT_TRUE(cache::volume_mounts_match(both_run, kCache, true));
  // Memory storage without a cache: nothing at all.
  EXPECT_TRUE(cache::host_mounts_match(json(), std::nullopt, false));
  // Docker may report no mounts as null or as an empty list, and both are accepted. With no cache
  // and no storage volume expected, a single volume is already too much.
  EXPECT_TRUE(cache::host_mounts_match(json::array(), std::nullopt, false));
  EXPECT_FALSE(cache::host_mounts_match(json::array({host_entry(nullptr, "/var/lib/docker")}), std::nullopt, false));
  EXPECT_FALSE(cache::volume_mounts_match(json::array({runtime_entry(anon, "/x")}), std::nullopt, false));

  struct Case {
    const char* what;
    std::function<void(json&)> change;
  };
  // An entry must be fully understood to match: an unknown key is refused, not ignored. The
  // doubled target keeps the count at two, so counting alone would miss that the storage mount is
  // gone.
  const Case host_cases[] = {
      {"third entry", [](json& m) { m.push_back(host_entry("x", "/x")); }},
      {"read-only", [](json& m) { m[0]["ReadOnly"] = true; }},
      {"foreign key", [](json& m) { m[0]["Consistency"] = "cached"; }},
      {"same target twice", [](json& m) { m[1] = m[0]; }},
      {"volume options driver", [](json& m) { m[0]["VolumeOptions"] = {{"DriverConfig", {{"Name", "x"}}}}; }},
      {"no-copy false", [](json& m) { m[0]["VolumeOptions"] = {{"NoCopy", false}}; }},
      {"bind", [](json& m) { m[1]["Type"] = "bind"; }},
  };
  for (const auto& c : host_cases) {
    json m = both_host;
    c.change(m);
    EXPECT_FALSE(cache::host_mounts_match(m, kCache, true)) << c.what;
  }
  json with_nocopy = both_host;
  // NoCopy is accepted when true and refused when false, and null labels count as none.
  with_nocopy[0]["VolumeOptions"] = {{"NoCopy", true}, {"Labels", nullptr}};
  EXPECT_TRUE(cache::host_mounts_match(with_nocopy, kCache, true));

  // The storage volume must have an anonymous name; "data" would be a named volume that can hold
  // another container's files. The extra volume has a well-formed anonymous name, so it is refused
  // for being one too many.
  const Case run_cases[] = {
      {"readable anonymous name", [](json& m) { m[0]["Name"] = "data"; }},
      {"read-only", [](json& m) { m[1]["RW"] = false; }},
      {"other driver", [](json& m) { m[1]["Driver"] = "nfs"; }},
      {"extra volume", [](json& m) { m.push_back(runtime_entry(std::string(64, 'b'), "/y")); }},
  };
  for (const auto& c : run_cases) {
    json m = both_run;
    c.change(m);
    EXPECT_FALSE(cache::volume_mounts_match(m, kCache, true)) << c.what;
  }
}

}  // namespace
