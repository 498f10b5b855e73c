#pragma once
// The engine backend: everything the CI run service does to the Docker host
// and to its engine containers goes through ActEngineBackend. The one
// implementation, DockerActBackend, drives the host only through the docker
// program (DockerEngine) and reaches inside an engine only with docker exec.
// Every failure is one text. The backend is immutable and keeps no state
// beyond its DockerEngine handle, so one instance is shared by every task.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <variant>

#include "hosket_api/async_engine.hpp"
#include "vorn_engine/docker_engine.hpp"
#include "vorn_registry/act_records.hpp"
#include "vorn_service/ci/act_command.hpp"
#include "vorn_service/ci/act_engine_create.hpp"
#include "vorn_service/ci/engine_lines.hpp"
#include "vorn_service/ci/sizing.hpp"
#include "vorn_service/ci/storage.hpp"
#include "vorn_service/registry_api.hpp"

namespace vorn_service::ci::act_runtime {
class UnlandedWatch;
}  // namespace vorn_service::ci::act_runtime

namespace vorn_service::ci::engine {

template <class T>
using Async = hosket_api::async_engine::Async<T>;
using act_engine::Result;
namespace vr = vorn_registry;

// Bound of the captured output of every backend command.
inline constexpr std::uint64_t kOutputLimit = 1048576;
inline constexpr std::chrono::seconds kInspectDeadline{60};
inline constexpr std::chrono::seconds kPullDeadline{1800};
inline constexpr std::chrono::seconds kCacheSizeDeadline{1800};
inline constexpr std::chrono::seconds kStreamDeadline{1800};
inline constexpr std::chrono::seconds kArchiveDeadline{1800};
inline constexpr std::chrono::seconds kStorageDeadline{10};
// What callers pass: the cache volume of every engine, and the budget of
// one retirement.
inline constexpr std::string_view kCacheVolumeName = "vorn-ci-cache-v1";
inline constexpr std::string_view kCacheMountTarget = "/vorn/cache";
inline constexpr std::chrono::seconds kRetireBudget{180};
// Engine-side paths.
inline constexpr std::string_view kEngineStorage = "/var/lib/docker";
inline constexpr std::string_view kRunRoot = "/var/lib/docker/vorn-ci";
inline constexpr std::string_view kMeasuredMount = "/cache";

// The act release an engine gets: where its archive is downloaded from and
// the SHA-256 (64 lower-case hex digits) of the archive and of the program.
struct ActRelease {
  std::string url;
  std::string archive_sha256;
  std::string program_sha256;
  bool operator==(const ActRelease&) const = default;
};
inline constexpr std::string_view kActVersion = "0.2.89-quor.2";
inline constexpr std::string_view kActReleasePath =
    "brannoc/quor/releases/download/v0.2.89-quor.2/act_Linux_x86_64.tar.gz";
// The one release this build can install, from its pins; none without them.
[[nodiscard]] std::optional<ActRelease> builtin_act_release();

// How an execution of act ended when it did not fail.
struct Exited {
  std::int32_t status = 0;
  bool operator==(const Exited&) const = default;
};
struct TimedOut {
  bool operator==(const TimedOut&) const = default;
};
struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};
using ExecEnd = std::variant<Exited, TimedOut, Cancelled>;

// Bounds of act's run: output of both streams together, and the chunks
// waiting between the docker child and the line pump.
inline constexpr std::uint64_t kActOutputLimit = 1073741824;
inline constexpr std::size_t kChunkChannel = 256;

// The machine-wide CI cache volume.
struct CacheVolume {
  std::string name;
  std::map<std::string, std::string> labels;
  // "vorn-ci-cache-v1" with its ownership labels; "cache volume labels" when
  // they cannot be built.
  [[nodiscard]] static Result<CacheVolume> machine(std::string_view registry_id, double created);
  // The mount engine creation records: the name at "/vorn/cache".
  vr::ActEngineCacheVolume mount() const;
};

class ActEngineBackend {
 public:
  virtual ~ActEngineBackend() = default;
  // The pinned engine image is on the host (pulled by digest when not).
  virtual Async<Result<void>> ensure_engine_image() const = 0;
  virtual Async<Result<limits::HostResources>> host_resources() const = 0;
  // The volume exists (created with its labels when not).
  virtual Async<Result<void>> ensure_cache(CacheVolume volume) const = 0;
  // A running engine proven to be the intent's, recorded in the ledger.
  virtual Async<Result<vr::ActEngineObservation>> create(registry_api::RegistryActor actor, vr::ActEngineIntent intent,
                                                         std::string registry_id, double requested_at) const = 0;
  virtual Async<Result<void>> retire(registry_api::RegistryActor actor, std::string registry_id,
                                     vr::ActEngineRecord record, std::chrono::nanoseconds budget) const = 0;
  // The engine `engine_id`, inspected afresh, is still exactly what
  // `intent` creates (its image proven again): the observation, or its
  // refusal. A run holds its engine to its intent before every phase.
  virtual Async<Result<vr::ActEngineObservation>> reinspect(vr::ActEngineIntent intent, std::string registry_id,
                                                            std::string engine_id) const = 0;
  // The volume's size in bytes, nothing when it does not exist.
  virtual Async<Result<std::optional<std::uint64_t>>> cache_bytes(std::string volume) const = 0;
  virtual Async<Result<void>> remove_cache(std::string volume) const = 0;
  // The containers of this Docker host, in any state and of any daemon,
  // that mount the volume: while there are any it cannot be removed. By
  // default none.
  virtual Async<Result<std::vector<std::string>>> cache_users(std::string volume) const;
  // Once per engine: the inner daemon answers, the run root exists, the
  // pinned act release is installed and the pinned runner image loaded and
  // proven. `act` must be the built-in release.
  virtual Async<Result<void>> prepare_engine(std::string container, std::optional<ActRelease> act) const = 0;
  // Once per run: the tool cache seeded, the runner tools installed, the
  // snapshot, its sibling "overlay" (when it is a directory) and the event
  // copied in.
  virtual Async<Result<void>> prepare_run(std::string container, std::filesystem::path snapshot,
                                          std::filesystem::path event) const = 0;
  // Act's job list of the workflow.
  virtual Async<Result<std::string>> list(std::string container, std::string workflow) const = 0;
  // Act run with its output sent as lines, none of it kept here; stopped on
  // the time limit or the token. A docker exec that could not run act at
  // all is an error, not an exit status.
  virtual Async<Result<ExecEnd>> execute(std::string container, ActInvocation invocation,
                                         std::chrono::nanoseconds limit,
                                         hosket_api::async_engine::CancellationToken cancel,
                                         hosket_api::async_engine::Sender<EngineLine> lines) const = 0;
  // `df` of the engine's storage (its inner daemon's data root), given up
  // after 10 s so a hung engine cannot stall the run's sampler.
  virtual Async<Result<storage::StorageUsage>> storage_usage(std::string container) const = 0;
  // Newly completed tool-cache entries copied back to the cache volume.
  virtual Async<Result<void>> save_toolcache(std::string container) const = 0;
};

class DockerActBackend final : public ActEngineBackend {
 public:
  // `watch`, when given, is nudged by a retirement that leaves an engine
  // whose create may still land.
  explicit DockerActBackend(vorn_engine::DockerEngine docker,
                            std::shared_ptr<act_runtime::UnlandedWatch> watch = nullptr)
      : docker_(std::move(docker)), watch_(std::move(watch)) {}

  Async<Result<void>> ensure_engine_image() const override;
  Async<Result<limits::HostResources>> host_resources() const override;
  Async<Result<void>> ensure_cache(CacheVolume volume) const override;
  Async<Result<vr::ActEngineObservation>> create(registry_api::RegistryActor actor, vr::ActEngineIntent intent,
                                                 std::string registry_id, double requested_at) const override;
  Async<Result<void>> retire(registry_api::RegistryActor actor, std::string registry_id, vr::ActEngineRecord record,
                             std::chrono::nanoseconds budget) const override;
  Async<Result<vr::ActEngineObservation>> reinspect(vr::ActEngineIntent intent, std::string registry_id,
                                                    std::string engine_id) const override;
  Async<Result<std::optional<std::uint64_t>>> cache_bytes(std::string volume) const override;
  Async<Result<void>> remove_cache(std::string volume) const override;
  Async<Result<std::vector<std::string>>> cache_users(std::string volume) const override;
  // The volume's size as the Docker engine counts it in its own disk-usage
  // report: how the cache is measured by a build that carries no engine
  // image to run du from. Nothing when the volume does not exist or the
  // engine cannot tell.
  Async<Result<std::optional<std::uint64_t>>> engine_counted_bytes(std::string volume) const;
  Async<Result<void>> prepare_engine(std::string container, std::optional<ActRelease> act) const override;
  Async<Result<void>> prepare_run(std::string container, std::filesystem::path snapshot,
                                  std::filesystem::path event) const override;
  Async<Result<std::string>> list(std::string container, std::string workflow) const override;
  Async<Result<ExecEnd>> execute(std::string container, ActInvocation invocation, std::chrono::nanoseconds limit,
                                 hosket_api::async_engine::CancellationToken cancel,
                                 hosket_api::async_engine::Sender<EngineLine> lines) const override;
  Async<Result<storage::StorageUsage>> storage_usage(std::string container) const override;
  Async<Result<void>> save_toolcache(std::string container) const override;

  // The command layer. `run`: one bounded docker run whatever its exit
  // status (1 MiB of output, the given deadline); the access error's text
  // when it did not complete.
  Async<Result<vorn_engine::CommandResult>> run(std::vector<std::string> args, std::chrono::nanoseconds timeout) const;
  // `run` with a non-zero status as "<label> failed: <stderr>"; the trimmed
  // standard output on success.
  Async<Result<std::string>> checked(std::string label, std::vector<std::string> args,
                                     std::chrono::nanoseconds timeout) const;
  Async<Result<bool>> volume_exists(std::string name) const;
  // The host file fed as standard input to `sh -ec <script>` in the engine.
  Async<Result<void>> stream_in(std::string container, std::string label, std::filesystem::path file,
                                std::string script) const;
  // The host directory packed by the host's tar and unpacked under the run
  // root's directory `name` in the engine.
  Async<Result<void>> copy_tree(std::string container, std::string name, std::filesystem::path dir) const;

  // Where copy_tree keeps its archive: the directory's extension replaced
  // by "engine.tar".
  static std::filesystem::path archive_path(const std::filesystem::path& dir);

  const vorn_engine::DockerEngine& docker() const { return docker_; }

 private:
  vorn_engine::DockerEngine docker_;
  std::shared_ptr<act_runtime::UnlandedWatch> watch_;
};

// The scripts run inside an engine (sh -ec). The runner image is loaded
// from its archive on the cache volume, or pulled by its pinned reference
// and saved there (under a temporary name, then renamed); the reload
// deletes both first. `act_install_script` keeps the archive on the cache
// volume too and replaces it only by a download that matched its pin.
[[nodiscard]] std::string runner_tar(std::string_view runner_tag);
[[nodiscard]] std::string load_runner_script(std::string_view runner_reference, std::string_view runner_tag);
[[nodiscard]] std::string reload_runner_script(std::string_view runner_reference, std::string_view runner_tag);
[[nodiscard]] std::string act_install_script(const ActRelease& act);
[[nodiscard]] std::string save_toolcache_script();

// The pinned engine image reference of this executable's pins, or the
// no-pins refusal.
[[nodiscard]] Result<std::string> pinned_engine_reference();

}  // namespace vorn_service::ci::engine
