/*
 * Turns act engine records into compact JSON text and back, and holds the rules such a record must
 * meet. On the way in, decode parses the text, refuses malformed shapes, runs the record's
 * validate and then matches its run id against the caller's; on the way out, encode writes the
 * fields without validating them. Validation nests: a record checks its intent, which checks its
 * creation profile, which checks its cache volume. The intent also yields the engine name and the
 * container labels, which carry the profile's digest. Writer and reader share the enum words and
 * field names, so a change on one side needs the same change on the other.
 */
#include "vorn_registry/act_records.hpp"

#include <array>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hosket_api/hash.hpp"
#include "vorn_core/resource_labels.hpp"
#include "vorn_registry/registry.hpp"

namespace vorn_registry {
namespace {

using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;

Error bad(std::string_view t) { return Error::bad_row(t); }

// Uppercase digits are refused, so two equal digests are also equal as text and can be compared as
// strings.
bool is_lower_hex(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// 71 is the 7 characters of "sha256:" plus 64 hex digits.
bool is_image_digest(std::string_view s) {
  return s.size() == 71 && s.starts_with("sha256:") && is_lower_hex(s.substr(7), 64);
}

// An absolute path, measured in bytes rather than characters. Its bytes need not be UTF-8 here;
// encode fails later on a path that is not.
bool is_workspace(std::string_view s) {
  return !s.empty() && s.size() <= kActMaxWorkspaceBytes && s.find('\0') == std::string_view::npos &&
         s.front() == '/';
}

bool is_act_version(std::string_view s) {
  if (s.empty() || s.size() > kActMaxVersionBytes) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// NaN and the infinities fail isfinite, which also keeps them out of the JSON, where they have no
// number form.
bool is_time(double t) { return std::isfinite(t) && t >= 0; }

// Splits on runs of slashes and drops empty parts, so "/var//lib/" gives "var" and "lib". The
// views point into the caller's text and must not outlive it.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    // After trailing slashes i already equals the size, so j equals i and no empty part is added.
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

// Mount points the engine itself needs; a cache volume may not shadow,
// sit inside, or contain any of them.
constexpr std::array<std::string_view, 7> kReservedTargets = {"/var/lib/docker", "/run", "/tmp", "/proc",
                                                              "/sys",           "/dev", "/etc"};

bool target_ok(std::string_view t) {
  if (t.size() > kActMaxCacheTargetBytes || t.empty() || t.front() != '/' || t.back() == '/') return false;
  if (t.find('\0') != std::string_view::npos) return false;
  auto parts = components(t);
  if (parts.empty()) return false;
  for (auto p : parts)
    if (p == "..") return false;
  // Compares whole components over the shorter of the two paths, which catches both directions at
  // once. "/var" matches the first part of "/var/lib/docker" and is refused as a parent, "/etc/x"
  // is refused as a child, while "/var/cache" differs at the second part and "/etcetera" is not
  // "etc", so both pass.
  for (auto reserved : kReservedTargets) {
    auto r = components(reserved);
    std::size_t n = std::min(r.size(), parts.size());
    bool prefix = true;
    for (std::size_t i = 0; i < n; ++i)
      if (r[i] != parts[i]) prefix = false;
    if (prefix) return false;
  }
  return true;
}

std::string zeros(std::size_t n) { return std::string(n, '0'); }

}  // namespace

// These words are stored in records and, for the policy, hashed into the profile digest. Changing
// one makes existing rows unreadable and changes the digests of profiles that use it.
std::string_view word(ActEngineTmpfsPolicy v) {
  return v == ActEngineTmpfsPolicy::StorageExecRunTmpNoexecV1 ? "storage_exec_run_tmp_noexec_v1"
                                                              : "disk_storage_run_tmp_noexec_v1";
}
std::string_view word(ActRunOutcome v) {
  switch (v) {
    case ActRunOutcome::Passed: return "passed";
    case ActRunOutcome::Failed: return "failed";
    case ActRunOutcome::Cancelled: return "cancelled";
    case ActRunOutcome::Interrupted: return "interrupted";
  }
  // Reached only for a value outside the enum; the switch has no default, so compilers can warn
  // when a new enumerator is not handled.
  return "";
}
std::string_view word(ActEngineState v) {
  switch (v) {
    case ActEngineState::Pending: return "pending";
    case ActEngineState::Registered: return "registered";
    case ActEngineState::CleanupRequired: return "cleanup_required";
    case ActEngineState::Terminal: return "terminal";
  }
  return "";
}

// Refuses uppercase letters on top of the UUID check, so a run has one spelling. That matters
// because decode compares run ids as text and the engine name embeds the id.
Result<void> canonical_run(std::string_view run_id) {
  if (!is_uuid(run_id)) return std::unexpected(bad("act run UUID"));
  for (char c : run_id)
    if (c >= 'A' && c <= 'Z') return std::unexpected(bad("act run UUID"));
  return {};
}

Result<void> ActEngineCacheVolume::validate() const {
  bool ok = !name.empty() && name.size() <= kActMaxCacheNameBytes;
  // Stops at the first bad character because ok is part of the loop condition. The first character
  // must be a lowercase letter or digit; '.', '_' and '-' are accepted only after it, so "a-b"
  // passes and "-ab" does not.
  for (std::size_t i = 0; ok && i < name.size(); ++i) {
    char c = name[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    ok = alnum || (i > 0 && (c == '.' || c == '_' || c == '-'));
  }
  if (!ok || !target_ok(target)) return std::unexpected(bad("act cache volume"));
  return {};
}

Result<void> ActEngineCreationProfile::validate() const {
  if (cache_volume)
    if (auto e = cache_volume->validate(); !e) return e;
  auto fail = [] { return std::unexpected(bad("act creation profile")); };
  // The tmpfs total must fit 64 bits, with the headroom added too.
  std::uint64_t total = run_tmpfs_bytes;
  if (__builtin_add_overflow(total, tmp_tmpfs_bytes, &total)) return fail();
  // Storage counts towards memory under this policy only. The order of the && matters, since the
  // builtin also adds storage_bytes to total and must not run for the other policy.
  if (tmpfs_policy == ActEngineTmpfsPolicy::StorageExecRunTmpNoexecV1 &&
      __builtin_add_overflow(total, storage_bytes, &total))
    return fail();
  std::uint64_t needed = 0;
  // Memory must cover the tmpfs total plus the headroom. With run 1, tmp 2 and storage 10 units,
  // the need is 13 plus headroom when storage is counted and 3 plus headroom when it is not.
  if (__builtin_add_overflow(total, kActMemoryHeadroom, &needed)) return fail();
  if (memory_bytes > kActMaxSigned || memory_bytes < needed) return fail();
  if (storage_bytes < kActMinStorage || storage_bytes > kActMaxSigned) return fail();
  // CPU must be in range and a whole multiple of the step; a value between steps is refused rather
  // than rounded.
  if (nano_cpus < kActMinNanoCpus || nano_cpus > kActMaxNanoCpus || nano_cpus % kActNanoCpuStep != 0) return fail();
  if (pids < 1 || pids > kActMaxPids) return fail();
  if (run_tmpfs_bytes < kActMinTmpfs || run_tmpfs_bytes > kActMaxRunTmpfs) return fail();
  if (tmp_tmpfs_bytes < kActMinTmpfs || tmp_tmpfs_bytes > kActMaxTmpTmpfs) return fail();
  if (!is_lower_hex(init_command_sha256, 64)) return fail();
  return {};
}

namespace {

// Used both for the stored record and as digest input, so the key order set here is part of the
// digest: the ordered JSON type keeps insertion order, where the plain one would sort keys.
OJson profile_json(const ActEngineCreationProfile& p) {
  OJson j = OJson::object();
  j["memory_bytes"] = p.memory_bytes;
  j["storage_bytes"] = p.storage_bytes;
  j["nano_cpus"] = p.nano_cpus;
  j["pids"] = p.pids;
  j["run_tmpfs_bytes"] = p.run_tmpfs_bytes;
  j["tmp_tmpfs_bytes"] = p.tmp_tmpfs_bytes;
  j["tmpfs_policy"] = word(p.tmpfs_policy);
  j["init_command_sha256"] = p.init_command_sha256;
  // The key is left out, not written as null, when there is no cache volume. Writing null would
  // change the digest of each profile without one.
  if (p.cache_volume) {
    OJson c = OJson::object();
    c["name"] = p.cache_volume->name;
    c["target"] = p.cache_volume->target;
    j["cache_volume"] = std::move(c);
  }
  return j;
}

// Compact text; nothing when a text is not UTF-8.
std::optional<std::string> dump(const OJson& j) {
  try {
    return j.dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Hashes a fixed tag, a zero byte and the compact JSON of the profile. An invalid profile gets an
// error instead of a digest.
Result<std::string> ActEngineCreationProfile::digest() const {
  if (auto e = validate(); !e) return std::unexpected(e.error());
  auto text = dump(profile_json(*this));
  if (!text) return std::unexpected(bad("act profile JSON"));
  std::string input = "vorn.act.engine-creation-profile.v1";
  // The zero byte marks where the tag ends and the JSON begins. The view hashed below is built
  // from the std::string, so it keeps its full length and does not stop at this byte.
  input.push_back('\0');
  input += *text;
  return hosket_api::hash::sha256_bytes(std::string_view(input)).to_hex();
}

// Fills the candidate, payload and snapshot fields with zeros of the right length, so the result
// still has the shape that validate demands of real digests.
ActEngineBinding ActEngineBinding::spare(std::string run_id, std::string workspace) {
  return ActEngineBinding{std::move(run_id), std::move(workspace), zeros(40), zeros(64), zeros(64)};
}

Result<void> ActEngineBinding::validate() const {
  if (auto e = canonical_run(run_id); !e) return e;
  if (!is_workspace(workspace) || !is_lower_hex(candidate_sha, 40) || !is_lower_hex(payload_sha256, 64) ||
      !is_lower_hex(snapshot_sha256, 64))
    return std::unexpected(bad("act run binding"));
  return {};
}

std::string ActEngineIntent::engine_name() const { return std::string(kActEngineNamePrefix) + run_id; }

ActEngineBinding ActEngineIntent::binding() const {
  return ActEngineBinding{run_id, workspace, candidate_sha, payload_sha256, snapshot_sha256};
}

// Checks the run id and the profile with the spare rules first, then the remaining fields, so the
// error names the first group that fails.
Result<void> ActEngineIntent::validate() const {
  if (auto e = canonical_run(run_id); !e) return e;
  if (creation_profile) {
    if (auto e = creation_profile->validate(); !e) return e;
    // The expected binding is built from this intent's own run id and workspace, so only the three
    // digest fields can differ: a spare must carry the zero placeholders there.
    if (spare && binding() != ActEngineBinding::spare(run_id, workspace))
      return std::unexpected(bad("act spare intent"));
  } else if (spare) {
    // A spare needs a creation profile, because same_engine can match only intents that have one.
    return std::unexpected(bad("act spare intent"));
  }
  if (!is_workspace(workspace) || !is_lower_hex(candidate_sha, 40) || !is_lower_hex(payload_sha256, 64) ||
      !is_lower_hex(snapshot_sha256, 64) || !is_time(created_at) || !is_act_version(act_version) ||
      !is_image_digest(act_image_digest) || !is_image_digest(engine_image_digest) ||
      !is_image_digest(runner_image_digest))
    return std::unexpected(bad("act immutable intent"));
  return {};
}

// Starts from the general ownership labels and lays the act labels over them; an act key that was
// already in the map would be overwritten. The intent is validated first, so no labels are made
// from a malformed one.
Result<std::map<std::string, std::string>> ActEngineIntent::required_labels(std::string_view registry_id) const {
  if (auto e = validate(); !e) return std::unexpected(e.error());
  if (!is_uuid(registry_id)) return std::unexpected(bad("act registry UUID"));
  auto labels = vorn_core::ResourceLabels::make(std::string(registry_id), vorn_core::ResourceKind::container, "act",
                                                run_id, vorn_core::ResourceScope::spec, workspace,
                                                vorn_core::created_label_text(created_at), std::nullopt);
  if (!labels) return std::unexpected(bad("act ownership labels"));
  std::map<std::string, std::string> out = labels->to_map();
  out["com.brannoc.vorn.act.namespace"] = "act-engine-v1";
  out["com.brannoc.vorn.act.run-id"] = run_id;
  out["com.brannoc.vorn.act.candidate-sha"] = candidate_sha;
  out["com.brannoc.vorn.act.payload-sha256"] = payload_sha256;
  out["com.brannoc.vorn.act.snapshot-sha256"] = snapshot_sha256;
  out["com.brannoc.vorn.act.engine-image"] = engine_image_digest;
  out["com.brannoc.vorn.act.act-image"] = act_image_digest;
  out["com.brannoc.vorn.act.runner-image"] = runner_image_digest;
  out["com.brannoc.vorn.act.act-version"] = act_version;
  // The label is present only on spares; other engines get no "false" value.
  if (spare) out["com.brannoc.vorn.act.spare"] = "true";
  if (creation_profile) {
    auto d = creation_profile->digest();
    if (!d) return std::unexpected(d.error());
    out["com.brannoc.vorn.act.creation-profile-sha256"] = *d;
    out["com.brannoc.vorn.act.init-command-sha256"] = creation_profile->init_command_sha256;
  }
  return out;
}

// Compares what the engine is made from and ignores run id, workspace, the binding digests,
// creation time and the spare flag. Two intents that both lack a profile are not the same engine:
// the answer is false, not true.
bool ActEngineIntent::same_engine(const ActEngineIntent& a, const ActEngineIntent& b) {
  return a.act_version == b.act_version && a.act_image_digest == b.act_image_digest &&
         a.engine_image_digest == b.engine_image_digest && a.runner_image_digest == b.runner_image_digest &&
         a.creation_profile && b.creation_profile && *a.creation_profile == *b.creation_profile;
}

// Checks the rules between fields once the intent is known to be valid. Later checks rely on that,
// for example when updated_at is compared with created_at.
Result<void> ActEngineRecord::validate() const {
  if (auto e = intent.validate(); !e) return e;
  bool terminal = state == ActEngineState::Terminal;
  // A removal proof is present exactly when the state is Terminal: missing there, or present in
  // another state, is an error.
  if (removal.has_value() != terminal) return std::unexpected(bad("act removal snapshot"));
  // The engine ids are compared as optionals, so a record that never got an engine id needs a
  // proof without one too.
  if (removal && (removal->name != intent.engine_name() || removal->engine_id != engine_id))
    return std::unexpected(bad("act removal snapshot"));
  auto fail = [] { return std::unexpected(bad("act state snapshot")); };
  if (schema_version < 1 || schema_version > 3) return fail();
  // Version 3 and a creation profile go together in both directions. Since a spare needs a
  // profile, a spare record is always version 3.
  if ((schema_version == 3) != intent.creation_profile.has_value()) return fail();
  // Version 1 may not hold a claim, so it can carry an execution result without one. From version
  // 2 on, a result needs the claim that preceded it.
  if (schema_version == 1 && execution_claim) return fail();
  // A claim needs a canonical run id, a known engine id and a state past Pending.
  if (execution_claim && (!canonical_run(*execution_claim) || !engine_id || state == ActEngineState::Pending))
    return fail();
  if (schema_version >= 2 && execution && !execution_claim) return fail();
  if (!is_uuid(registry_id)) return fail();
  if (!std::isfinite(updated_at) || updated_at < intent.created_at) return fail();
  if (engine_id && !is_lower_hex(*engine_id, 64)) return fail();
  if (!engine_id && execution) return fail();
  switch (state) {
    case ActEngineState::Pending:
      if (engine_id || outcome) return fail();
      break;
    case ActEngineState::Registered:
      if (!engine_id || outcome) return fail();
      break;
    case ActEngineState::CleanupRequired:
    case ActEngineState::Terminal:
      if (!outcome) return fail();
      // A run can end without an engine id, but not as passed. An empty execution also compares
      // unequal to Passed, so a passed outcome needs an explicit passed execution.
      if (*outcome == ActRunOutcome::Passed && (!engine_id || execution != ActRunOutcome::Passed)) return fail();
      break;
  }
  if (binding) {
    // Only a spare that has been claimed may carry a binding, and the binding must be well formed
    // itself.
    if (!intent.spare || !execution_claim || !binding->validate()) return fail();
  }
  return {};
}

// Does not call validate, while decode does, so a record that breaks the rules can be written here
// and then fail to read back.
Result<std::string> encode(const ActEngineRecord& r) {
  OJson intent = OJson::object();
  const auto& i = r.intent;
  intent["run_id"] = i.run_id;
  intent["workspace"] = i.workspace;
  intent["candidate_sha"] = i.candidate_sha;
  intent["payload_sha256"] = i.payload_sha256;
  intent["snapshot_sha256"] = i.snapshot_sha256;
  intent["act_version"] = i.act_version;
  intent["act_image_digest"] = i.act_image_digest;
  intent["engine_image_digest"] = i.engine_image_digest;
  intent["runner_image_digest"] = i.runner_image_digest;
  intent["created_at"] = i.created_at;
  intent["creation_profile"] = i.creation_profile ? profile_json(*i.creation_profile) : OJson(nullptr);
  // Written only when true, and binding below only when set. The other optional fields appear as
  // null when empty.
  if (i.spare) intent["spare"] = true;
  auto opt = [](const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); };
  auto out = [](const std::optional<ActRunOutcome>& v) { return v ? OJson(word(*v)) : OJson(nullptr); };
  OJson j = OJson::object();
  j["schema_version"] = r.schema_version;
  j["registry_id"] = r.registry_id;
  j["intent"] = std::move(intent);
  j["state"] = word(r.state);
  j["engine_id"] = opt(r.engine_id);
  j["execution"] = out(r.execution);
  j["execution_claim"] = opt(r.execution_claim);
  j["outcome"] = out(r.outcome);
  j["updated_at"] = r.updated_at;
  if (r.removal) {
    OJson p = OJson::object();
    p["name"] = r.removal->name;
    p["engine_id"] = opt(r.removal->engine_id);
    j["removal"] = std::move(p);
  } else {
    j["removal"] = nullptr;
  }
  if (r.binding) {
    OJson b = OJson::object();
    b["run_id"] = r.binding->run_id;
    b["workspace"] = r.binding->workspace;
    b["candidate_sha"] = r.binding->candidate_sha;
    b["payload_sha256"] = r.binding->payload_sha256;
    b["snapshot_sha256"] = r.binding->snapshot_sha256;
    j["binding"] = std::move(b);
  }
  // Fails when a string is not valid UTF-8, which a workspace path can be even after validation.
  auto text = dump(j);
  if (!text) return std::unexpected(bad("act state JSON"));
  return *text;
}

// ---- Reading ----------------------------------------------------------

namespace {

// Thrown by the readers below for a wrong shape or type, and turned into an empty result by
// read_act_record_json, so it does not leave this namespace.
struct Refused {};

// The fields of one record in declaration order, taken from an object (by
// exact key, each at most once) or an array (by position, with at least
// `min_array` elements).
std::vector<const Json*> fields(const Json& j, std::initializer_list<std::string_view> names, std::size_t min_array) {
  // Slots stay null for fields that were not given; the readers decide whether that is allowed.
  // The pointers refer into j, so j must outlive them.
  std::vector<const Json*> out(names.size(), nullptr);
  if (j.is_array()) {
    // With 11 names and a minimum of 10, an array of 10 leaves the last slot null, while 9 or 12
    // elements are refused. The minimum does not apply to objects.
    if (j.size() < min_array || j.size() > names.size()) throw Refused{};
    for (std::size_t i = 0; i < j.size(); ++i) out[i] = &j[i];
    return out;
  }
  if (!j.is_object()) throw Refused{};
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::size_t k = 0;
    for (auto n : names) {
      if (n == it.key()) break;
      ++k;
    }
    // An unknown key refuses the whole object instead of being skipped.
    if (k == names.size()) throw Refused{};
    out[k] = &it.value();
  }
  return out;
}

// Catches a missing field only. An explicit null gets through and is refused by the type check
// that follows.
const Json& need(const Json* v) {
  if (!v) throw Refused{};
  return *v;
}
bool absent(const Json* v) { return !v || v->is_null(); }

std::string str(const Json* v) {
  const Json& j = need(v);
  if (!j.is_string()) throw Refused{};
  return j.get<std::string>();
}
std::optional<std::string> opt_str(const Json* v) {
  if (absent(v)) return std::nullopt;
  return str(v);
}
// Accepts whole, non-negative JSON integers: 5 passes, while -1 and 5.0 are refused.
std::uint64_t u64(const Json* v) {
  const Json& j = need(v);
  if (!j.is_number_unsigned()) {
    // Non-negative integers may arrive as the signed type.
    if (j.is_number_integer() && j.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(j.get<std::int64_t>());
    throw Refused{};
  }
  return j.get<std::uint64_t>();
}
double num(const Json* v) {
  const Json& j = need(v);
  if (!j.is_number()) throw Refused{};
  return j.get<double>();
}

// Accepts a plain word such as "passed", or an object with that word as its single key and null as
// its value. The text is matched through word(), so reading follows the spelling used for writing.
template <class E, std::size_t N>
E enumeration(const Json* v, const std::array<E, N>& values) {
  const Json& j = need(v);
  std::string name;
  if (j.is_string()) {
    name = j.get<std::string>();
  } else if (j.is_object() && j.size() == 1 && j.begin().value().is_null()) {
    name = j.begin().key();
  } else {
    throw Refused{};
  }
  for (E e : values)
    if (word(e) == name) return e;
  throw Refused{};
}
template <class E, std::size_t N>
std::optional<E> opt_enumeration(const Json* v, const std::array<E, N>& values) {
  if (absent(v)) return std::nullopt;
  return enumeration(v, values);
}

// The reader knows only the values listed in these arrays. A new enumerator needs an entry here as
// well as in word(), or it could be written but not read back.
constexpr std::array kOutcomes = {ActRunOutcome::Passed, ActRunOutcome::Failed, ActRunOutcome::Cancelled,
                                  ActRunOutcome::Interrupted};
constexpr std::array kStates = {ActEngineState::Pending, ActEngineState::Registered, ActEngineState::CleanupRequired,
                                ActEngineState::Terminal};
constexpr std::array kPolicies = {ActEngineTmpfsPolicy::StorageExecRunTmpNoexecV1,
                                  ActEngineTmpfsPolicy::DiskStorageRunTmpNoexecV1};

ActEngineCacheVolume read_cache(const Json& j) {
  auto f = fields(j, {"name", "target"}, 2);
  return ActEngineCacheVolume{str(f[0]), str(f[1])};
}

ActEngineCreationProfile read_profile(const Json& j) {
  // The order of names is the array layout as well as the index used below, so a new field belongs
  // at the end. Only the cache volume may be missing from an array, hence the minimum of 8.
  auto f = fields(j,
                  {"memory_bytes", "storage_bytes", "nano_cpus", "pids", "run_tmpfs_bytes", "tmp_tmpfs_bytes",
                   "tmpfs_policy", "init_command_sha256", "cache_volume"},
                  8);
  ActEngineCreationProfile p;
  p.memory_bytes = u64(f[0]);
  p.storage_bytes = u64(f[1]);
  p.nano_cpus = u64(f[2]);
  p.pids = u64(f[3]);
  p.run_tmpfs_bytes = u64(f[4]);
  p.tmp_tmpfs_bytes = u64(f[5]);
  p.tmpfs_policy = enumeration(f[6], kPolicies);
  p.init_command_sha256 = str(f[7]);
  if (!absent(f[8])) p.cache_volume = read_cache(*f[8]);
  return p;
}

ActEngineIntent read_intent(const Json& j) {
  auto f = fields(j,
                  {"run_id", "workspace", "candidate_sha", "payload_sha256", "snapshot_sha256", "act_version",
                   "act_image_digest", "engine_image_digest", "runner_image_digest", "created_at",
                   "creation_profile", "spare"},
                  10);
  ActEngineIntent i;
  i.run_id = str(f[0]);
  i.workspace = str(f[1]);
  i.candidate_sha = str(f[2]);
  i.payload_sha256 = str(f[3]);
  i.snapshot_sha256 = str(f[4]);
  i.act_version = str(f[5]);
  i.act_image_digest = str(f[6]);
  i.engine_image_digest = str(f[7]);
  i.runner_image_digest = str(f[8]);
  i.created_at = num(f[9]);
  if (!absent(f[10])) i.creation_profile = read_profile(*f[10]);
  // Unlike the profile, an explicit null is refused here, since only a missing field skips this
  // block. In array form a spare flag without a profile needs null in the slot before it.
  if (f[11]) {
    if (!f[11]->is_boolean()) throw Refused{};
    i.spare = f[11]->get<bool>();
  }
  return i;
}

ActEngineRemovalProof read_removal(const Json& j) {
  // An array must have both elements, with null for no engine id; an object may also leave
  // engine_id out.
  auto f = fields(j, {"name", "engine_id"}, 2);
  return ActEngineRemovalProof{str(f[0]), opt_str(f[1])};
}

ActEngineBinding read_binding(const Json& j) {
  auto f = fields(j, {"run_id", "workspace", "candidate_sha", "payload_sha256", "snapshot_sha256"}, 5);
  return ActEngineBinding{str(f[0]), str(f[1]), str(f[2]), str(f[3]), str(f[4])};
}

// Checks shape and types only. The rules between fields are left to ActEngineRecord::validate,
// which decode calls next.
ActEngineRecord read_record(const Json& j) {
  auto f = fields(j,
                  {"schema_version", "registry_id", "intent", "state", "engine_id", "execution", "execution_claim",
                   "outcome", "updated_at", "removal", "binding"},
                  10);
  ActEngineRecord r;
  std::uint64_t v = u64(f[0]);
  // Must come before the cast, which would wrap: 4294967297 would become 1 and pass as a known
  // version.
  if (v > 0xffffffffULL) throw Refused{};
  r.schema_version = static_cast<std::uint32_t>(v);
  r.registry_id = str(f[1]);
  r.intent = read_intent(need(f[2]));
  r.state = enumeration(f[3], kStates);
  r.engine_id = opt_str(f[4]);
  r.execution = opt_enumeration(f[5], kOutcomes);
  r.execution_claim = opt_str(f[6]);
  r.outcome = opt_enumeration(f[7], kOutcomes);
  r.updated_at = num(f[8]);
  if (!absent(f[9])) r.removal = read_removal(*f[9]);
  if (!absent(f[10])) r.binding = read_binding(*f[10]);
  return r;
}

}  // namespace

std::optional<ActEngineRecord> read_act_record_json(std::string_view text) {
  // The parser keeps the last of repeated keys; a repeated key is refused
  // here, per object, before that can happen.
  std::vector<std::set<std::string>> keys;
  bool repeated = false;
  // Keeps one key set per open object, pushed at its start and popped at its end, so the same key
  // at different depths is fine: {"a":{"x":1},"x":2} passes and {"x":1,"x":2} does not. It returns
  // true throughout so that no value is dropped, and a repeat only sets the flag that is read
  // after parsing.
  Json::parser_callback_t cb = [&](int, Json::parse_event_t ev, Json& parsed) {
    switch (ev) {
      case Json::parse_event_t::object_start: keys.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) repeated = true;
        break;
      default: break;
    }
    return true;
  };
  // The parser skips a leading byte-order mark; a stored record is plain
  // JSON text, so one is refused.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  try {
    // The last two arguments turn exceptions on and leave comments disallowed, so malformed text,
    // comments or trailing content throw and end in an empty result.
    Json j = Json::parse(text.begin(), text.end(), cb, true, false);
    if (repeated) return std::nullopt;
    return read_record(j);
  } catch (const Refused&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Validation runs before the identity check, so the stored run id is already canonical when it is
// compared as exact text. A caller passing the same UUID in uppercase gets the identity error.
Result<ActEngineRecord> decode(std::string_view detail, std::string_view run_id) {
  auto r = read_act_record_json(detail);
  if (!r) return std::unexpected(bad("act state JSON"));
  if (auto e = r->validate(); !e) return std::unexpected(e.error());
  if (r->intent.run_id != run_id) return std::unexpected(bad("act event identity"));
  return std::move(*r);
}

}  // namespace vorn_registry
