/*
 * Compares the output of a Docker container inspection with the engine that an intent would have
 * created, and yields an observation when the two agree. The caller's limits and image are checked
 * against the intent first, then the document is parsed and its typed parts are read, and last a
 * long list of settings is folded into one flag. Problems with the inputs or the shape of the
 * document return their own message, while a differing setting ends in the single refusal at the
 * bottom. The code reads text and makes no Docker call, so the answer describes the container as
 * it was when inspected.
 */
#include "vorn_service/ci/act_engine_observe.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "act_engine_json.hpp"
#include "vorn_service/ci/act_engine_cache.hpp"

namespace vorn_service::ci::act_engine::observe {

namespace vr = vorn_registry;
using json_read::is_text;
using json_read::json;
using json_read::member;

namespace {

// A missing member is read as JSON null, and converting null to a map or a vector throws. Absent
// Labels, Tmpfs or Cmd therefore come back as an error and are not mistaken for empty ones.
template <class T>
Result<T> read_as(const json* v) {
  try {
    if (!v) return json(nullptr).get<T>();
    return v->get<T>();
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Accepts both integer forms of the JSON library and refuses floating-point values. The sign is
// tested before the cast because -1 would otherwise become 18446744073709551615 and could equal a
// large `want`.
bool is_number(const json* v, std::uint64_t want) {
  if (!v) return false;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>() == want;
  if (v->is_number_integer()) return v->get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(v->get<std::int64_t>()) == want;
  return false;
}

bool is_true(const json* v) { return v && v->is_boolean() && v->get<bool>(); }

// The options are later compared as exact text, so their order matters: with run_tmpfs_bytes of
// 1048576 the first entry must read "rw,nosuid,nodev,size=1048576".
std::map<std::string, std::string> expected_tmpfs(const vr::ActEngineCreationProfile& p) {
  std::map<std::string, std::string> out;
  out[std::string(kRunTmpfsPath)] = fmt::format("rw,nosuid,nodev,size={}", p.run_tmpfs_bytes);
  out[std::string(kTmpTmpfsPath)] = fmt::format("rw,nosuid,nodev,size={}", p.tmp_tmpfs_bytes);
  // Under this policy the data root is a tmpfs too, and it is the one entry that allows exec.
  // Under other policies it is not expected here.
  if (p.tmpfs_policy == vr::ActEngineTmpfsPolicy::StorageExecRunTmpNoexecV1)
    out[std::string(kDataRoot)] = fmt::format("rw,exec,nosuid,nodev,size={}", p.storage_bytes);
  return out;
}

// Both engine variables must appear exactly once with the exact value, and a DOCKER_HOST entry
// refuses the list at once. Entries that are not text are skipped here because env_is refuses
// them.
bool env_matches(const json& env) {
  int tls = 0, containerd = 0;
  for (const auto& e : env) {
    if (!e.is_string()) continue;
    std::string_view s = e.get_ref<const std::string&>();
    if (s.starts_with("DOCKER_HOST=")) return false;
    if (s.starts_with("DOCKER_TLS_CERTDIR=")) {
      if (s != "DOCKER_TLS_CERTDIR=") return false;
      ++tls;
    }
    if (s.starts_with("DOCKER_CONTAINERD_ROOT=")) {
      if (s != "DOCKER_CONTAINERD_ROOT=/var/lib/docker/containerd/daemon") return false;
      ++containerd;
    }
  }
  return tls == 1 && containerd == 1;
}

// What Docker gives a container whose image sets no PATH.
constexpr std::string_view kDockerDefaultPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The environment the container must have: the image's (with Docker's
// default PATH when the image sets none), with the two variables the engine
// sets replacing the image's own of the same name.
std::vector<std::string> expected_env(const std::vector<std::string>& image_env) {
  const std::vector<std::string> ours = {"DOCKER_TLS_CERTDIR=", "DOCKER_CONTAINERD_ROOT=/var/lib/docker/containerd/daemon"};
  // An entry without an equals sign is its own key, since substr then takes the whole text.
  auto key = [](std::string_view e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> out;
  bool path = false;
  for (const auto& e : image_env) {
    bool replaced = false;
    // Names are compared, not whole entries: an image's "DOCKER_TLS_CERTDIR=/certs" is dropped and
    // the engine's empty setting, appended below, takes its place.
    for (const auto& o : ours) replaced = replaced || key(o) == key(e);
    if (!replaced) out.push_back(e);
    path = path || key(e) == "PATH";
  }
  if (!path) out.emplace_back(kDockerDefaultPath);
  out.insert(out.end(), ours.begin(), ours.end());
  // env_is sorts its own side as well, so the order in which Docker lists variables does not
  // matter. Duplicates still count, because whole vectors are compared.
  std::sort(out.begin(), out.end());
  return out;
}

// `want` must already be sorted, as expected_env returns it.
bool env_is(const json& env, const std::vector<std::string>& want) {
  std::vector<std::string> seen;
  for (const auto& e : env) {
    if (!e.is_string()) return false;
    seen.push_back(e.get<std::string>());
  }
  std::sort(seen.begin(), seen.end());
  return seen == want;
}

// "no" or nothing, with no retries: the engine is never restarted by Docker.
bool no_restart(const json* policy) {
  if (!policy || policy->is_null()) return true;
  const json* name = member(*policy, "Name");
  const json* retries = member(*policy, "MaximumRetryCount");
  // A policy that is present must be an object, but each of its two fields may be missing or null.
  // {"Name":"no","MaximumRetryCount":0} passes, while the name "on-failure" is refused.
  return policy->is_object() && (!name || name->is_null() || is_text(name, "") || is_text(name, "no")) &&
         (!retries || retries->is_null() || is_number(retries, 0));
}

// Absent, null or the empty text.
bool no_text(const json* v) { return !v || v->is_null() || is_text(v, ""); }

// Absent, null or false.
bool not_set(const json* v) { return !v || v->is_null() || (v->is_boolean() && !v->get<bool>()); }

// Judges the mounts that are not volumes; volumes are left to cache::volume_mounts_match. The list
// may name no tmpfs mounts at all, but if it names one it must name each expected path exactly
// once.
bool other_mounts_match(const json& mounts, const std::map<std::string, std::string>& tmpfs) {
  std::vector<const json*> others;
  for (const auto& m : mounts)
    if (!is_text(member(m, "Type"), "volume")) others.push_back(&m);
  if (others.empty()) return true;
  if (others.size() != tmpfs.size()) return false;
  // Equal sizes alone prove nothing: if one of two expected paths is listed twice, the size is
  // still 2, but the other path has a count of 0 and the mounts are refused.
  std::map<std::string, int> seen;
  for (const json* m : others) {
    const json* dest = member(*m, "Destination");
    if (!is_text(member(*m, "Type"), "tmpfs") || !dest || !dest->is_string()) return false;
    const auto& d = dest->get_ref<const std::string&>();
    if (!tmpfs.contains(d)) return false;
    ++seen[d];
  }
  for (const auto& [path, _] : tmpfs)
    if (seen[path] != 1) return false;
  return true;
}

}  // namespace

Result<vr::ActEngineObservation> observe_engine(std::string_view inspect_output, const vr::ActEngineIntent& intent,
                                                std::string_view registry_id,
                                                const manifest::VerifiedEngineImage& image,
                                                const ActEngineLimits& limits, std::string_view registry_host) {
  auto fail = [](std::string_view m) { return std::unexpected(std::string(m)); };
  // The limits passed in must be within bounds and equal to those frozen in the intent, so the
  // memory, CPU and process checks below measure the container against what the intent recorded.
  if (!within_bounds(limits)) return fail(kInvalidLimits);
  auto frozen = create::frozen_limits(intent);
  if (!frozen) return std::unexpected(frozen.error());
  if (!(*frozen == limits)) return fail(kLimitsDiffer);
  if (image.engine_image_digest != intent.engine_image_digest) return fail(kOtherManifest);
  auto required = intent.required_labels(registry_id);
  if (!required) return std::unexpected(required.error().display());
  const auto& profile = *intent.creation_profile;

  auto doc = json_read::parse(inspect_output);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_array() || doc->size() != 1) return fail(kNotOneEngine);
  const json& c = (*doc)[0];
  const json* id = member(c, "Id");
  if (!id || !id->is_string() || !is_engine_id(id->get_ref<const std::string&>())) return fail(kNoEngineId);
  // Stands in for a missing Config or HostConfig, so the lookups below need no pointer test. `cfg`
  // and `hc` may refer to it, so it has to live as long as they do.
  const json null_value;
  const json* config = member(c, "Config");
  const json* host = member(c, "HostConfig");
  const json& cfg = config ? *config : null_value;
  const json& hc = host ? *host : null_value;
  auto labels = read_as<std::map<std::string, std::string>>(member(cfg, "Labels"));
  if (!labels) return std::unexpected(labels.error());
  auto tmpfs = read_as<std::map<std::string, std::string>>(member(hc, "Tmpfs"));
  if (!tmpfs) return std::unexpected(tmpfs.error());
  const json* mounts = member(c, "Mounts");
  if (!mounts || !mounts->is_array()) return fail(kNoMounts);
  const json* env = member(cfg, "Env");
  if (!env || !env->is_array()) return fail(kNoEnv);
  auto cmd = read_as<std::vector<std::string>>(member(cfg, "Cmd"));
  if (!cmd) return std::unexpected(cmd.error());
  // The command is compared by digest because the profile keeps the hash and not the words. A
  // different command gets its own message, apart from the general refusal.
  auto digest = create::command_digest(*cmd);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != profile.init_command_sha256) return fail(kOtherCommand);

  const std::string name = intent.engine_name();
  // Docker reports the name with a leading slash. The image is checked twice: the top-level Image
  // is the resolved id, and Config.Image is the reference the container was created from.
  bool ok = is_text(member(c, "Name"), "/" + name) && is_text(member(c, "Image"), image.image_id) &&
            is_text(member(cfg, "Image"), engine_image_reference(registry_host, intent.engine_image_digest));
  // Each required label must be present with its exact value. Additional labels do not lead to a
  // refusal here. `ok` stays false after the first mismatch.
  for (const auto& [k, v] : *required) {
    auto it = labels->find(k);
    ok = ok && it != labels->end() && it->second == v;
  }
  const json* log = member(hc, "LogConfig");
  const json* log_config = log ? member(*log, "Config") : nullptr;
  const json* entrypoint = member(cfg, "Entrypoint");
  const json* health = member(cfg, "Healthcheck");
  const json* test = health ? member(*health, "Test") : nullptr;
  const json* volumes = member(cfg, "Volumes");
  const bool disk = profile.tmpfs_policy == vr::ActEngineTmpfsPolicy::DiskStorageRunTmpNoexecV1;
  const auto want_tmpfs = expected_tmpfs(profile);
  const json* host_mounts = member(hc, "Mounts");
  // MemorySwap counts memory and swap together, so making it equal to Memory leaves no swap.
  // Dividing nano-CPUs by 10000 gives the quota for a period of 100000 microseconds: 1500000000
  // becomes 150000, or one and a half CPUs. The health check must be exactly ["NONE"], Docker's
  // way of turning it off. Pointers such as `log`, `test` and `volumes` are tested before they are
  // dereferenced, so the order of these conditions matters.
  ok = ok && is_true(member(hc, "Privileged")) && is_true(member(hc, "ReadonlyRootfs")) &&
       is_number(member(hc, "Memory"), limits.memory_bytes) && is_number(member(hc, "MemorySwap"), limits.memory_bytes) &&
       is_number(member(hc, "CpuPeriod"), kCpuPeriod) && is_number(member(hc, "CpuQuota"), limits.nano_cpus / 10000) &&
       is_number(member(hc, "PidsLimit"), limits.pids) && is_text(member(hc, "PidMode"), "") &&
       is_text(member(hc, "IpcMode"), "private") && is_text(member(hc, "CgroupnsMode"), "private") &&
       is_text(member(hc, "NetworkMode"), "bridge") && log && is_text(member(*log, "Type"), "local") && log_config &&
       is_text(member(*log_config, "max-size"), "1m") && is_text(member(*log_config, "max-file"), "2") &&
       entrypoint && (entrypoint->is_null() || (entrypoint->is_array() && entrypoint->empty())) &&
       cache::is_empty_json(member(hc, "Binds")) && cache::is_empty_json(member(hc, "VolumesFrom")) &&
       cache::host_mounts_match(host_mounts ? *host_mounts : null_value, profile.cache_volume, disk) &&
       cache::volume_mounts_match(*mounts, profile.cache_volume, disk) &&
       cache::is_empty_json(member(hc, "PortBindings")) && *tmpfs == want_tmpfs &&
       other_mounts_match(*mounts, want_tmpfs) && env_matches(*env) && test && *test == json::array({"NONE"}) &&
       volumes && volumes->is_object() && volumes->size() == 1 && volumes->contains(std::string(kDataRoot));
  // Nothing beyond what the intent creates: no published ports, the host's
  // UTS and user namespaces kept out, no restart by Docker, no devices, host
  // entries or sysctls, Docker's own cgroup parent, and exactly the image's
  // environment and user with the engine's two variables.
  ok = ok && not_set(member(hc, "PublishAllPorts")) && no_text(member(hc, "UTSMode")) &&
       no_text(member(hc, "UsernsMode")) && no_restart(member(hc, "RestartPolicy")) &&
       cache::is_empty_json(member(hc, "Devices")) && cache::is_empty_json(member(hc, "DeviceCgroupRules")) &&
       cache::is_empty_json(member(hc, "DeviceRequests")) && cache::is_empty_json(member(hc, "ExtraHosts")) &&
       cache::is_empty_json(member(hc, "Sysctls")) && no_text(member(hc, "CgroupParent")) &&
       env_is(*env, expected_env(image.env)) && (image.user.empty() ? no_text(member(cfg, "User"))
                                                                   : is_text(member(cfg, "User"), image.user));
  if (!ok) return fail(kRefusal);
  // The observation carries all labels that were seen, not just the required ones. They were
  // copied out of the document by read_as, so moving them does not disturb `id`, which still
  // points into it.
  return vr::ActEngineObservation{name, id->get<std::string>(), intent.engine_image_digest, std::move(*labels)};
}

}  // namespace vorn_service::ci::act_engine::observe
