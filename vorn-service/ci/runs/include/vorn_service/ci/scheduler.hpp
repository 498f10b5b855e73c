#pragma once
// Which CI runs may execute now: a first-in, first-out queue of run ids, the
// set of runs executing, a concurrency limit, a drained flag that holds back
// every admission, and the coalescing table through which a submission equal
// to a queued or executing run is joined to it instead of queued again.
// Plain data under the runtime's lock: no I/O, never blocks, never fails.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vorn_service/ci/wire.hpp"

namespace vorn_service::ci::scheduler {

using wire::RunKey;

// Most runs one daemon lets execute at once, whatever it is asked.
inline constexpr std::uint64_t kMaxLimit = 256;

// A quarter of the processors, at least 1.
[[nodiscard]] std::uint64_t default_limit(std::uint64_t processors);

// What a submission became: queued under its own id, or joined to the run
// (queued or executing) that holds an equal key.
struct Submitted {
  bool coalesced = false;
  std::string run;
};

class Scheduler {
 public:
  explicit Scheduler(std::uint64_t limit = 1, bool drained = false) : limit_(limit == 0 ? 1 : limit), drained_(drained) {}

  // 0 is taken as 1. A limit below the running count stops nothing; it only
  // holds back further admissions.
  void set_limit(std::uint64_t n) { limit_ = n == 0 ? 1 : n; }
  void set_drained(bool drained) { drained_ = drained; }

  [[nodiscard]] Submitted submit(const RunKey& key, const std::string& run);
  // Moves runs from the front of the queue into the running set while fewer
  // than the limit run and the scheduler is not drained; in queue order.
  [[nodiscard]] std::vector<std::string> admit();
  // Forgets the run wherever it is: running set, queue, and its key.
  void finish(const std::string& run);
  // Finishes a run that still waits; an executing one is left alone (false).
  [[nodiscard]] bool cancel_queued(const std::string& run);
  // The run's place in the queue counted from 0; none when it does not wait.
  [[nodiscard]] std::optional<std::uint64_t> queue_position(const std::string& run) const;

  std::uint64_t limit() const { return limit_; }
  bool drained() const { return drained_; }
  std::uint64_t queued() const { return queue_.size(); }
  std::uint64_t running() const { return running_.size(); }
  bool is_running(const std::string& run) const { return running_.contains(run); }

 private:
  std::deque<std::string> queue_;
  std::uint64_t limit_ = 1;
  std::set<std::string> running_;
  std::map<RunKey, std::string> by_key_;
  std::map<std::string, RunKey> key_of_;
  bool drained_ = false;
};

}  // namespace vorn_service::ci::scheduler
