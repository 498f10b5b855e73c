/*
 * Holds the resource bounds and the init command of an engine, and turns both into the creation
 * profile stored with an intent. creation_profile goes from limits to profile and frozen_limits
 * goes back, each applying within_bounds and the profile's own validation. The profile carries a
 * digest of the whole init command, so a changed byte in the script or the daemon flags makes new
 * profiles differ from recorded ones, and create_arguments then refuses the older intents.
 */
#include "vorn_service/ci/act_engine_create.hpp"

#include <fmt/format.h>

#include "hosket_api/hash.hpp"
#include "vorn_core/json_writer.hpp"

namespace vorn_service::ci::act_engine {

namespace vr = vorn_registry;

std::string_view debug_text(EngineStorage storage) { return storage == EngineStorage::Memory ? "Memory" : "Disk"; }

std::string debug_text(const ActEngineLimits& l) {
  return fmt::format("ActEngineLimits {{ memory_bytes: {}, storage_bytes: {}, storage: {}, nano_cpus: {}, pids: {} }}",
                     l.memory_bytes, l.storage_bytes, debug_text(l.storage), l.nano_cpus, l.pids);
}

// Bounds are inclusive at both ends.
bool within_bounds(const ActEngineLimits& l) {
  if (l.storage_bytes < kMinStorageBytes || l.storage_bytes > kMaxSigned) return false;
  if (l.memory_bytes > kMaxSigned) return false;
  // A tmpfs is charged to the container's memory. With memory storage the whole data root is
  // therefore set aside; with disk storage only the sizes of /run and /tmp are.
  std::uint64_t reserve = l.storage == EngineStorage::Memory ? l.storage_bytes : kRunTmpfsBytes + kTmpTmpfsBytes;
  // The values are unsigned, so the comparison stops a wrap: 4 GiB of memory with 6 GiB of storage
  // gives a headroom of 0, not a huge number. With 8 GiB of memory the headroom is 2 GiB.
  std::uint64_t headroom = l.memory_bytes > reserve ? l.memory_bytes - reserve : 0;
  if (headroom < kMemoryHeadroom) return false;
  if (l.nano_cpus < kMinNanoCpus || l.nano_cpus > kMaxNanoCpus) return false;
  return l.pids >= kMinPids && l.pids <= kMaxPids;
}

// Upper-case hex is refused. The same test serves the names of anonymous volumes and the hex part
// of image digests.
bool is_engine_id(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The 71 characters are the 7 of "sha256:" plus 64 hex digits.
bool is_image_digest(std::string_view s) {
  return s.size() == 71 && s.starts_with("sha256:") && is_engine_id(s.substr(7));
}

// Used both to create the engine and to look it up in an image's RepoDigests, so the two spellings
// cannot drift apart.
std::string engine_image_reference(std::string_view registry_host, std::string_view digest) {
  return fmt::format("{}/{}@{}", registry_host, kEngineRepository, digest);
}

namespace create {
namespace {

// Takes a private cgroup v2 subtree, moves every process of the namespace's
// root into it, delegates the root's controllers and then becomes the
// engine image's docker-init running the inner daemon's command line. No
// pathname expansion: a controller name is checked as the kernel wrote it.
// A cgroup file that cannot be read ends the script without its own message.
constexpr std::string_view kInitScript =
    "set -euf\n"
    "if [ \"$$\" -ne 1 ]; then echo 'engine init requires PID 1' >&2; exit 1; fi\n"
    "first=\n"
    "IFS= read -r first < /proc/self/cgroup || [ -n \"$first\" ]\n"
    "if [ \"$first\" != '0::/' ]; then echo 'engine init requires private cgroup v2 root' >&2; exit 1; fi\n"
    "[ -f /sys/fs/cgroup/cgroup.controllers ] || exit 1\n"
    "mkdir -p /sys/fs/cgroup/init\n"
    "controllers=\n"
    "IFS= read -r controllers < /sys/fs/cgroup/cgroup.controllers || :\n"
    "[ -n \"$controllers\" ] || exit 1\n"
    "enable=\n"
    "for c in $controllers; do\n"
    "  case \"$c\" in ''|*[!a-z0-9_]*) exit 1;; esac\n"
    "  enable=\"$enable +$c\"\n"
    "done\n"
    "attempt=1\n"
    "while :; do\n"
    "  while IFS= read -r pid || [ -n \"$pid\" ]; do\n"
    "    case \"$pid\" in ''|*[!0-9]*) exit 1;; esac\n"
    "    echo \"$pid\" > /sys/fs/cgroup/init/cgroup.procs || :\n"
    "  done < /sys/fs/cgroup/cgroup.procs\n"
    "  if echo \"$enable\" 2>/dev/null > /sys/fs/cgroup/cgroup.subtree_control; then break; fi\n"
    "  if [ \"$attempt\" -ge 32 ]; then echo 'private cgroup controllers unavailable' >&2; exit 1; fi\n"
    "  attempt=$((attempt + 1))\n"
    "  sleep 0.01\n"
    "done\n"
    "exec docker-init -- \"$@\"\n";

// Hashed ahead of the command so that this digest cannot equal one taken of the same bytes for
// another purpose. Changing it changes every command digest.
constexpr std::string_view kDigestDomain = "vorn-act-init-command/v1";

// frozen_limits reverses this mapping, so a new storage kind or policy has to be added in both
// places.
vr::ActEngineTmpfsPolicy policy_of(EngineStorage s) {
  return s == EngineStorage::Memory ? vr::ActEngineTmpfsPolicy::StorageExecRunTmpNoexecV1
                                    : vr::ActEngineTmpfsPolicy::DiskStorageRunTmpNoexecV1;
}

}  // namespace

std::string_view engine_init_script() { return kInitScript; }

// After `sh -ec` and the script, the next element becomes the script's $0 and the rest its "$@",
// which it hands to docker-init as the daemon's command line. Removing the $0 element would drop
// "dockerd" from that line. The list is built once and shared by reference.
const std::vector<std::string>& engine_init_command() {
  static const std::vector<std::string> command = {"sh",
                                                   "-ec",
                                                   std::string(kInitScript),
                                                   "vorn-act-engine-init",
                                                   "dockerd",
                                                   "--feature=containerd-snapshotter=true",
                                                   "--storage-driver=overlayfs",
                                                   "--data-root=/var/lib/docker",
                                                   "--exec-root=/run/docker",
                                                   "--host=unix:///var/run/docker.sock"};
  return command;
}

Result<std::string> command_digest(const std::vector<std::string>& command) {
  if (command.empty() || command.size() > kMaxCommandElements) return std::unexpected(std::string(kUnboundedCommand));
  std::size_t total = 0;
  for (const auto& e : command) {
    // A process argument cannot contain NUL, and the digest input uses that byte to end its
    // prefix.
    if (e.find('\0') != std::string::npos) return std::unexpected(std::string(kUnboundedCommand));
    total += e.size();
  }
  if (total > kMaxCommandBytes) return std::unexpected(std::string(kUnboundedCommand));
  // The input is the prefix, a NUL and a JSON array without spaces: {"sh", "-ec"} is hashed as the
  // prefix, NUL, then ["sh","-ec"]. The quoting keeps {"ab"} and {"a", "b"} apart, which plain
  // joining would not.
  std::string input(kDigestDomain);
  input.push_back('\0');
  input.push_back('[');
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (i) input.push_back(',');
    // The digest is of these exact bytes, recorded with each engine: a
    // command's bytes that are not UTF-8 are kept as they are.
    vorn_core::json::append_string(input, command[i], vorn_core::json::InvalidUtf8::kept);
  }
  input.push_back(']');
  return hosket_api::hash::sha256_bytes(input).to_hex();
}

// The result has no cache volume; cache::creation_profile_with_cache adds one. Everything besides
// the limits comes from constants and the init command, so equal limits give equal profiles.
Result<vr::ActEngineCreationProfile> creation_profile(const ActEngineLimits& limits) {
  if (!within_bounds(limits)) return std::unexpected(std::string(kInvalidLimits));
  auto digest = command_digest(engine_init_command());
  if (!digest) return std::unexpected(digest.error());
  vr::ActEngineCreationProfile p;
  p.memory_bytes = limits.memory_bytes;
  p.storage_bytes = limits.storage_bytes;
  p.nano_cpus = limits.nano_cpus;
  p.pids = limits.pids;
  p.run_tmpfs_bytes = kRunTmpfsBytes;
  p.tmp_tmpfs_bytes = kTmpTmpfsBytes;
  p.tmpfs_policy = policy_of(limits.storage);
  p.init_command_sha256 = std::move(*digest);
  if (auto ok = p.validate(); !ok) return std::unexpected(ok.error().display());
  return p;
}

// Recovers the limits an engine was recorded with, whatever limits are in use now. An intent
// without a profile has none to recover and yields kLegacyIntent.
Result<ActEngineLimits> frozen_limits(const vr::ActEngineIntent& intent) {
  if (!intent.creation_profile) return std::unexpected(std::string(kLegacyIntent));
  const auto& p = *intent.creation_profile;
  if (auto ok = p.validate(); !ok) return std::unexpected(ok.error().display());
  ActEngineLimits l{p.memory_bytes, p.storage_bytes,
                    p.tmpfs_policy == vr::ActEngineTmpfsPolicy::StorageExecRunTmpNoexecV1 ? EngineStorage::Memory
                                                                                           : EngineStorage::Disk,
                    p.nano_cpus, p.pids};
  // A valid profile may still lie outside the bounds of within_bounds, for instance if it was
  // recorded under different ones, so they are tested as well.
  if (!within_bounds(l)) return std::unexpected(std::string(kInvalidLimits));
  return l;
}

}  // namespace create
}  // namespace vorn_service::ci::act_engine
