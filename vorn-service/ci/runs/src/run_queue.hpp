#pragma once
// The run queue: the runtime lock and the state it guards (the scheduler,
// the run table and its order, the clearing and closing flags), the wake of
// the dispatch loop, and the staging identifiers of the submissions being
// admitted. The runtime lock is never held across a wait; the admission
// list has a lock of its own, never taken together with it.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorn_service/ci/runtime.hpp"

namespace vorn_service::ci::runtime {

// One wake of the dispatch loop.
struct Wake {};

// A run that a dispatch pass made running, for the runtime to save and start.
struct StartedRun {
  store::Save save;
  ae::CancellationSource cancel;
  std::shared_ptr<std::atomic<bool>> interrupted;
};

class RunQueue {
 public:
  explicit RunQueue(ae::Sender<Wake> wake) : wake_(std::move(wake)) {}

  // The runtime lock.
  [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(lock_); }
  // The state; only under `lock`.
  CiState& state() { return state_; }
  // Asks the dispatch loop for one pass; never waits.
  void kick() { (void)wake_.try_send(Wake{}); }
  // Takes the runtime lock: the runs the scheduler admits now (none while the
  // cache is cleared or the daemon closes) become running, each with a fresh
  // cancellation and interruption flag, and are published with `announce`.
  std::vector<StartedRun> start_admitted(const std::function<store::Save(RunSlot&)>& announce);
  // Takes the runtime lock: whether the runner is idle, so that a run could
  // start at once and none waits.
  bool idle();
  // Notes a submission's staging identifier as being admitted; gives every
  // identifier being admitted, its own among them. The sweep of abandoned
  // staging directories leaves these to their admission.
  std::vector<std::string> begin_admitting(std::string staging);
  void end_admitting(const std::string& staging);

  // The dispatch loop: one pass of `runtime` per wake, for the daemon's
  // lifetime.
  static Async<void> loop(CiRuntime runtime, ae::Receiver<Wake> wakes);

 private:
  std::mutex lock_;
  CiState state_;
  ae::Sender<Wake> wake_;
  std::mutex admitting_lock_;
  std::vector<std::string> admitting_;
};

}  // namespace vorn_service::ci::runtime
