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
#include <optional>
#include <string>
#include <vector>

#include "hosket_api/async_engine.hpp"
#include "vorn_engine/docker_engine.hpp"
#include "vorn_registry/act_records.hpp"
#include "vorn_service/ci/act_engine_create.hpp"
#include "vorn_service/ci/sizing.hpp"
#include "vorn_service/registry_api.hpp"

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
// What callers pass: the cache volume of every engine, and the budget of
// one retirement.
inline constexpr std::string_view kCacheVolumeName = "vorn-ci-cache-v1";
inline constexpr std::string_view kCacheMountTarget = "/vorn/cache";
inline constexpr std::chrono::seconds kRetireBudget{180};
// Engine-side paths.
inline constexpr std::string_view kEngineStorage = "/var/lib/docker";
inline constexpr std::string_view kRunRoot = "/var/lib/docker/vorn-ci";
inline constexpr std::string_view kMeasuredMount = "/cache";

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
  // The volume's size in bytes, nothing when it does not exist.
  virtual Async<Result<std::optional<std::uint64_t>>> cache_bytes(std::string volume) const = 0;
  virtual Async<Result<void>> remove_cache(std::string volume) const = 0;
};

class DockerActBackend final : public ActEngineBackend {
 public:
  explicit DockerActBackend(vorn_engine::DockerEngine docker) : docker_(std::move(docker)) {}

  Async<Result<void>> ensure_engine_image() const override;
  Async<Result<limits::HostResources>> host_resources() const override;
  Async<Result<void>> ensure_cache(CacheVolume volume) const override;
  Async<Result<vr::ActEngineObservation>> create(registry_api::RegistryActor actor, vr::ActEngineIntent intent,
                                                 std::string registry_id, double requested_at) const override;
  Async<Result<void>> retire(registry_api::RegistryActor actor, std::string registry_id, vr::ActEngineRecord record,
                             std::chrono::nanoseconds budget) const override;
  Async<Result<std::optional<std::uint64_t>>> cache_bytes(std::string volume) const override;
  Async<Result<void>> remove_cache(std::string volume) const override;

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
};

// The pinned engine image reference of this executable's pins, or the
// no-pins refusal.
[[nodiscard]] Result<std::string> pinned_engine_reference();

}  // namespace vorn_service::ci::engine
