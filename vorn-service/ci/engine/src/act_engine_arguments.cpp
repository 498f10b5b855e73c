// The argument list of an engine's `docker create` and the bounded runner of
// the engine code's Docker commands.
#include <fmt/format.h>

#include "vorn_service/ci/act_engine_cache.hpp"
#include "vorn_service/ci/act_engine_create.hpp"

namespace vorn_service::ci::act_engine::create {

namespace vr = vorn_registry;

namespace {

// Only the data root gets "exec", because programs of the inner containers run from it. Elsewhere
// the option is left out and Docker's own tmpfs default, noexec, applies.
std::string tmpfs_value(std::string_view path, std::uint64_t size) {
  return fmt::format("{}:rw{},nosuid,nodev,size={}", path, path == kDataRoot ? ",exec" : "", size);
}

}  // namespace

// Nothing is assembled until the limits pass their bounds and the intent's recorded profile equals
// one computed afresh from them. The caller must therefore pass the limits the intent was made
// with; an intent without a profile is refused.
Result<std::vector<std::string>> create_arguments(const vr::ActEngineIntent& intent, std::string_view registry_id,
                                                  const ActEngineLimits& limits, std::string_view registry_host) {
  if (!within_bounds(limits)) return std::unexpected(std::string(kInvalidLimits));
  std::optional<vr::ActEngineCacheVolume> cache;
  // The cache volume comes from the intent itself, so the comparison below cannot differ on it.
  // What it does test is the limits, the tmpfs sizes and the digest of the init command.
  if (intent.creation_profile) cache = intent.creation_profile->cache_volume;
  auto computed = cache::creation_profile_with_cache(limits, cache);
  if (!computed) return std::unexpected(computed.error());
  if (!intent.creation_profile || !(*intent.creation_profile == *computed))
    return std::unexpected(std::string(kCreationDiffers));
  auto labels = intent.required_labels(registry_id);
  if (!labels) return std::unexpected(labels.error().display());

  // Docker's `--memory-swap` is memory and swap together, so giving both options the same number
  // leaves the engine no swap.
  const std::string memory = std::to_string(limits.memory_bytes);
  // The empty entry point clears the image's own, so that the command after the image name runs
  // whole. With a read-only root, the mounts added below are what the engine can write to. The
  // quota divisor fits a period of 100000 microseconds: 2000000000 nano CPUs give 200000, which is
  // two full CPUs.
  std::vector<std::string> args = {"create",
                                   "--pull",
                                   "never",
                                   "--name",
                                   intent.engine_name(),
                                   "--privileged",
                                   "--read-only",
                                   "--entrypoint",
                                   "",
                                   "--cgroupns",
                                   "private",
                                   "--ipc",
                                   "private",
                                   "--network",
                                   "bridge",
                                   "--memory",
                                   memory,
                                   "--memory-swap",
                                   memory,
                                   "--cpu-period",
                                   std::to_string(kCpuPeriod),
                                   "--cpu-quota",
                                   std::to_string(limits.nano_cpus / 10000),
                                   "--pids-limit",
                                   std::to_string(limits.pids),
                                   "--env",
                                   "DOCKER_TLS_CERTDIR=",
                                   "--env",
                                   "DOCKER_CONTAINERD_ROOT=/var/lib/docker/containerd/daemon",
                                   "--no-healthcheck",
                                   "--log-driver",
                                   "local",
                                   "--log-opt",
                                   "max-size=1m",
                                   "--log-opt",
                                   "max-file=2"};
  // Paths in byte order: /run, /tmp, /var/lib/docker.
  for (const auto& v : {tmpfs_value(kRunTmpfsPath, kRunTmpfsBytes), tmpfs_value(kTmpTmpfsPath, kTmpTmpfsBytes)}) {
    args.emplace_back("--tmpfs");
    args.push_back(v);
  }
  // In memory the data root is a tmpfs capped at storage_bytes. On disk it is a volume without a
  // source, which Docker creates under a generated name, and no size option goes with it.
  if (limits.storage == EngineStorage::Memory) {
    args.emplace_back("--tmpfs");
    args.push_back(tmpfs_value(kDataRoot, limits.storage_bytes));
  } else {
    args.emplace_back("--mount");
    args.push_back(fmt::format("type=volume,target={}", kDataRoot));
  }
  // The named volume should exist before this runs: Docker creates a missing one without the
  // labels that verify_cache_volume requires.
  if (cache) {
    args.emplace_back("--mount");
    args.push_back(fmt::format("type=volume,source={},target={}", cache->name, cache->target));
  }
  for (const auto& [k, v] : *labels) {
    args.emplace_back("--label");
    args.push_back(k + "=" + v);
  }
  // The image ends Docker's options, and whatever follows is the container's command, so no option
  // may be added after this line.
  args.push_back(engine_image_reference(registry_host, intent.engine_image_digest));
  for (const auto& e : engine_init_command()) args.push_back(e);
  return args;
}

// Returns standard output unchanged. A run that yields no result gives that error's text; a
// non-zero exit status gives kControlRefused followed by standard error, made printable as UTF-8.
hosket_api::async_engine::Async<Result<std::string>> docker_control(vorn_engine::DockerEngine docker,
                                                                    std::vector<std::string> args) {
  // The handle and the pending run are named: GCC 12 mishandles temporaries
  // that live across a suspension.
  const vorn_engine::DockerEngine command = docker.with_args(args);
  auto op = command.capture_async(vorn_engine::CommandLimits{kControlMaxBytes, kControlDeadline});
  auto run = co_await std::move(op);
  if (!run) co_return std::unexpected(run.error().text());
  if (run->status != 0) co_return std::unexpected(std::string(kControlRefused) + lossy_utf8(run->stderr));
  co_return std::move(run->stdout);
}

}  // namespace vorn_service::ci::act_engine::create
