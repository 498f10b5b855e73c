#pragma once
// The descendant monitor: a thread that repeatedly reads the process table,
// keeps the set of processes below a root process and reports each one that
// appears or disappears. Descendants are inferred from snapshots, so one that
// starts and ends between two passes is not seen.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "velquist/platform/io_error.hpp"

namespace velquist::platform {

// Longest pause between two passes when nothing wakes the monitor earlier.
inline constexpr std::chrono::milliseconds kDescendantPassInterval{50};
// Thread names (Linux allows 15 bytes).
inline constexpr const char* kDescendantPumpThreadName = "vq-descpump";
inline constexpr const char* kDescendantStopThreadName = "vq-desc-stop";

// What the monitor reports.
struct DescendantEvent {
  enum class Kind : std::uint8_t {
    Spawned = 0,   // a descendant appeared (not emitted by this monitor)
    Appeared = 1,  // a descendant appeared, with its parent
    Vanished = 2,  // a descendant disappeared
    Ended = 3,     // monitoring ended
  };
  Kind kind = Kind::Ended;
  pid_t parent_pid = 0;  // Appeared only
  pid_t pid = 0;         // Appeared and Vanished
};

using DescendantCallback = std::function<void(const DescendantEvent&)>;

class DescendantMonitorStop;

// Starts the monitor thread for root, owned by `stop` (see above). When root
// cannot be inspected, the callback gets Ended at once and no thread starts
// (success). Fails only when the thread cannot be created: "spawn descendant
// monitor: {cause}".
[[nodiscard]] std::expected<void, IoError> start_descendant_monitor(pid_t root,
                                                      std::shared_ptr<DescendantMonitorStop> stop,
                                                      DescendantCallback callback);

// Stop handle shared by the monitor thread, its waker thread and whoever
// stops it. The handle owns the monitor thread started on it: stopping it,
// or dropping its last reference, ends that thread and joins it, so no
// monitor outlives the handle that its callback was given with.
class DescendantMonitorStop {
 public:
  DescendantMonitorStop() = default;
  ~DescendantMonitorStop();
  DescendantMonitorStop(const DescendantMonitorStop&) = delete;
  DescendantMonitorStop& operator=(const DescendantMonitorStop&) = delete;

  // Idempotent; wakes every waiter the first time, then waits until the
  // monitor thread has ended (its last callback has returned). From the
  // monitor's own thread (its callback) it only stops.
  void stop();
  // Whether `stop` has been called; never waits.
  bool is_stopped() const { return stopped_.load(std::memory_order_acquire); }
  // True at once when stopped; else waits once for at most the duration and
  // returns whether it is stopped now.
  bool wait_timeout(std::chrono::nanoseconds duration);

 private:
  friend std::expected<void, IoError> start_descendant_monitor(pid_t, std::shared_ptr<DescendantMonitorStop>,
                                                               DescendantCallback);
  void signal();
  void join_pumps();

  std::mutex m_;
  std::condition_variable cv_;
  std::atomic<bool> stopped_{false};
  std::mutex join_m_;  // held while the pumps are started and while they are joined
  std::vector<std::thread> pumps_;
};

}  // namespace velquist::platform
