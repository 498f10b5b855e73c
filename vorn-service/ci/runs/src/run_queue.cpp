// The run queue's own steps, each under the lock it names.
#include "run_queue.hpp"

#include <algorithm>

namespace vorn_service::ci::runtime {

// The lock is held for the entire pass, so `announce` runs under it and must not take it again: a
// std::mutex is not recursive.
std::vector<StartedRun> RunQueue::start_admitted(const std::function<store::Save(RunSlot&)>& announce) {
  std::vector<StartedRun> started;
  auto guard = lock();
  CiState& s = state_;
  if (!s.clearing && !s.closing) {
    for (auto& id : s.scheduler.admit()) {
      auto slot = s.runs.find(id);
      if (slot == s.runs.end()) continue;
      ae::CancellationSource cancel;
      slot->second.cancel = cancel;
      slot->second.interrupted = std::make_shared<std::atomic<bool>>(false);
      slot->second.record.state = wire::RunState::Running;
      slot->second.record.started_at = wire::now_secs();
      // The slot is announced only once its state and start time are set, so the save can carry
      // both. The slot and the returned entry point at the same interruption flag.
      started.push_back(StartedRun{announce(slot->second), cancel, slot->second.interrupted});
    }
  }
  return started;
}

// A runner with work in hand still counts as idle below its limit: with a limit of 2, one run
// leaves it idle and two do not.
bool RunQueue::idle() {
  auto guard = lock();
  const CiState& s = state_;
  return !(s.clearing || s.closing || s.scheduler.drained() || s.scheduler.queued() > 0 ||
           s.scheduler.running() >= s.scheduler.limit());
}

std::vector<std::string> RunQueue::begin_admitting(std::string staging) {
  std::lock_guard guard(admitting_lock_);
  admitting_.push_back(std::move(staging));
  return admitting_;
}

void RunQueue::end_admitting(const std::string& staging) {
  std::lock_guard guard(admitting_lock_);
  // At most one entry is erased, so each call undoes a single `begin_admitting`; an unknown
  // identifier changes nothing.
  if (auto at = std::find(admitting_.begin(), admitting_.end(), staging); at != admitting_.end()) admitting_.erase(at);
}

Async<void> RunQueue::loop(CiRuntime runtime, ae::Receiver<Wake> wakes) {
  for (;;) {
    std::optional<Wake> wake = co_await wakes.recv();
    if (!wake) co_return;
    runtime.dispatch();
  }
}

}  // namespace vorn_service::ci::runtime
