#pragma once
// The daemon: `Service` claims its state directory, opens or creates the
// registry, binds the owner-only socket, sweeps what a previous daemon's
// runner runs left behind, starts the registry and job actors and the
// maintenance task, then accepts connections (one task each, at most 32 at a
// time) until the shutdown source is cancelled, and stops in order.
//
//   auto service = Service::create(state_dir).with_release_version("0.1.11");
//   auto result = runtime.block_on(std::move(service).serve());
//
// Nothing here installs signal handlers: cancelling the shutdown source (the
// protocol's shutdown request does) is the only way to end `serve`.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hosket_api/async_engine.hpp"
#include "vorn_service/capacity.hpp"
#include "vorn_service/dispatch.hpp"
#include "vorn_service/state_dir.hpp"
#include "vorn_service/transport_error.hpp"

namespace vorn_service {

namespace runners {
class Runners;
}

template <class T>
using ServiceAsync = hosket_api::async_engine::Async<T>;

// Connection tasks served at once; a further connection waits in the listen
// backlog until one ends, looked at again every busy pause.
inline constexpr std::size_t kMaxConnectionTasks = 32;
inline constexpr std::chrono::milliseconds kBusyPause{10};
// Longest wait for one accept before the loop looks at the shutdown source.
inline constexpr std::chrono::milliseconds kAcceptWait{100};
// Pause after a failed accept.
inline constexpr std::chrono::milliseconds kAcceptFailureBackoff{20};
// Wait between two maintenance passes.
inline constexpr std::chrono::seconds kMaintenancePeriod{3600};
// Longest wait for closing the CI engines (runs in flight, spares) at shutdown.
inline constexpr std::chrono::seconds kEngineCloseLimit{20};
// Command channel of the job actor.
inline constexpr std::size_t kJobChannelCapacity = 64;
// The secure random source of the registry identifier.
inline constexpr std::chrono::seconds kRegistryIdRandomTimeout{3};
inline constexpr std::size_t kRegistryIdBytes = 16;

// One maintenance pass: blocking, run on the blocking pool; never fails.
using MaintenancePass = std::function<void(const std::filesystem::path& state_dir)>;
// The start-up sweep of orphaned and stray runner runs: blocking, run on the
// blocking pool once before the actors start; its lines are not used.
using RunnerSweep = std::function<void(runners::Runners& ledger)>;

class Service {
 public:
  // The service of `state_dir` with the default parts: the Docker engine
  // probe, the unmanaged collection, the census maintenance pass and the
  // runner sweep. No capacity, an empty release, a fresh shutdown source.
  static Service create(std::filesystem::path state_dir);

  // The release text reported to clients.
  Service with_release_version(std::string release) &&;
  // Fixes the runner capacity; without it `serve` loads it at start.
  Service with_capacity(RunnerCapacity capacity) &&;
  // Replaces one of the default parts.
  Service with_maintenance_pass(MaintenancePass pass) &&;
  Service with_runner_sweep(RunnerSweep sweep) &&;
  // The CI runtime, from the library above the core; without one, CI
  // requests are answered as unknown operations and no spares are closed.
  Service with_ci(std::shared_ptr<dispatch::CiPort> ci) &&;

  const std::filesystem::path& state_dir() const { return state_dir_; }
  const std::optional<RunnerCapacity>& capacity() const { return capacity_; }
  const std::string& release() const { return *release_; }
  // The source whose cancellation stops `serve` (shared with every
  // connection, so the shutdown request reaches it).
  const hosket_api::async_engine::CancellationSource& shutdown_source() const { return shutdown_; }

  // Runs the daemon inside the caller's runtime (its blocking pool is used)
  // until the shutdown source is cancelled: success after an orderly
  // shutdown, or the start-up failure (Io, Registry, Random,
  // EndpointOccupied, ActorClosed, Protocol "registry identity
  // unavailable").
  ServiceAsync<std::expected<void, Error>> serve() &&;

 private:
  explicit Service(std::filesystem::path state_dir);

  std::filesystem::path state_dir_;
  std::optional<RunnerCapacity> capacity_;
  std::shared_ptr<const std::string> release_;
  hosket_api::async_engine::CancellationSource shutdown_;
  std::shared_ptr<dispatch::DoctorPort> doctor_;
  std::shared_ptr<dispatch::UnmanagedCollector> unmanaged_;
  std::shared_ptr<dispatch::CiPort> ci_;
  MaintenancePass maintenance_;
  RunnerSweep sweep_;
};

}  // namespace vorn_service
