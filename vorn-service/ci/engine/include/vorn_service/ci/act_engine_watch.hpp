#pragma once
// The watch over engines whose `docker create` may still land.
//
// A record marked for clean-up that never learnt its engine id stands for a
// create that was issued and never answered: its daemon died, or the create
// ran past its own bound. Docker finishes a create it has received, and a
// `docker` client that is held up may send it long after; so such a record
// keeps the engine's name in the ledger and is watched: the daemon looks for
// a container of that name every few seconds and retires it the moment it
// appears. The record is closed only once the container has stayed absent
// for the whole watch (kCreationWatch after its clean-up was asked for);
// whatever lands after that is left to the maintenance pass's search by the
// engine labels, and `vorn doctor` names it meanwhile.
//
// The watch runs only while there is something to watch: the daemon's start
// begins it when its recovery left such records, and a retirement that
// leaves one nudges it.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hosket_api/async_engine.hpp"
#include "vorn_engine/docker_engine.hpp"
#include "vorn_service/ci/act_engine_startup.hpp"
#include "vorn_service/registry_api.hpp"

namespace vorn_service::ci::act_runtime {

// How often a watched record's engine is looked for: often while its
// clean-up request is recent, then less often for the rest of the watch.
inline constexpr std::chrono::seconds kWatchEvery{3};
inline constexpr std::chrono::seconds kWatchRecent{900};
inline constexpr std::chrono::seconds kWatchLater{60};
// Most watched records one pass looks at.
inline constexpr std::uint32_t kWatchMaxRecords = 1000;

// What one watch pass found still to watch.
struct WatchPass {
  std::uint64_t watched = 0;  // records whose engine may still appear
  bool recent = false;        // one of them was asked to go less than kWatchRecent ago
};

// One pass: every record marked for clean-up without an engine id gets a
// retirement (which retires a container that appeared, closes a record
// whose watch is over, and leaves the rest). A failed ledger read counts as
// something still to watch.
Async<WatchPass> watch_pass(act_registry::Ledger ledger, vorn_engine::DockerEngine docker, std::string registry_id,
                            Manifests manifests, CancellationToken token);

class UnlandedWatch : public std::enable_shared_from_this<UnlandedWatch> {
 public:
  // Gives the watch what its retirements need; nudges before it only mark
  // the watch as wanted.
  void arm(registry_api::RegistryActor registry, vorn_engine::DockerEngine docker, std::string registry_id,
           Manifests manifests, CancellationToken shutdown);
  // Makes sure a pass runs within kWatchEvery: starts the watch task unless
  // it runs. Never waits; safe from any thread.
  void nudge();

 private:
  struct Armed {
    registry_api::RegistryActor registry;
    vorn_engine::DockerEngine docker;
    std::string registry_id;
    Manifests manifests;
    CancellationToken shutdown;
  };
  static Async<void> run(std::shared_ptr<UnlandedWatch> self, Armed armed);
  // Under the lock: whether the task ends now (nothing was asked for since
  // its last pass began).
  bool finish_if_idle();

  std::mutex lock_;
  std::optional<Armed> armed_;
  bool running_ = false;
  bool wanted_ = false;
};

}  // namespace vorn_service::ci::act_runtime
