/*
 * Queues runs first come, first served up to a limit of running ones, and folds a submission whose
 * key is already held into the run holding it. A run passes from submit through admit to finish,
 * which frees its key and its place. No lock is taken here, so callers must serialize their calls.
 */
#include "vorn_service/ci/scheduler.hpp"

#include <algorithm>

namespace vorn_service::ci::scheduler {

// A quarter of the processors, rounded down but at least one: 16 gives 4, 3 gives 1.
std::uint64_t default_limit(std::uint64_t processors) { return std::max<std::uint64_t>(processors / 4, 1); }

Submitted Scheduler::submit(const RunKey& key, const std::string& run) {
  if (auto held = by_key_.find(key); held != by_key_.end()) return {true, held->second};
  by_key_.emplace(key, run);
  key_of_.insert_or_assign(run, key);
  queue_.push_back(run);
  return {false, run};
}

std::vector<std::string> Scheduler::admit() {
  std::vector<std::string> admitted;
  while (!drained_ && running_.size() < limit_ && !queue_.empty()) {
    std::string run = std::move(queue_.front());
    queue_.pop_front();
    running_.insert(run);
    admitted.push_back(std::move(run));
  }
  return admitted;
}

void Scheduler::finish(const std::string& run) {
  running_.erase(run);
  std::erase(queue_, run);
  if (auto key = key_of_.find(run); key != key_of_.end()) {
    // Only the holder's own entry goes: an equal key may since belong to
    // another run only if this one no longer held it.
    if (auto held = by_key_.find(key->second); held != by_key_.end() && held->second == run) by_key_.erase(held);
    key_of_.erase(key);
  }
}

// A running or unknown run is left alone, and false is returned.
bool Scheduler::cancel_queued(const std::string& run) {
  if (std::find(queue_.begin(), queue_.end(), run) == queue_.end()) return false;
  finish(run);
  return true;
}

// Zero means next to be admitted.
std::optional<std::uint64_t> Scheduler::queue_position(const std::string& run) const {
  auto at = std::find(queue_.begin(), queue_.end(), run);
  if (at == queue_.end()) return std::nullopt;
  return static_cast<std::uint64_t>(at - queue_.begin());
}

}  // namespace vorn_service::ci::scheduler
