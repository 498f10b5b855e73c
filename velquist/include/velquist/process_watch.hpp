#pragma once
// Process watch: subscriptions with selectors over what happens below a
// child (descendants appearing, executing, exiting), matched records handed
// to the watch's reader over a bounded channel, and a capped log of records.
// No delivery is lost silently: the first that does not fit is held as an
// overflow record counting the ones after it, and with no reader at all it
// becomes a loss record in the log.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorn_base/sync/channel.hpp"

namespace velquist::platform {
// The stop handle of the operating-system part's descendant monitor. Held
// here only through a shared pointer; the runner's own sources create and
// use it.
class DescendantMonitorStop;
}  // namespace velquist::platform

namespace velquist {

// Records the log keeps; older ones are dropped and counted.
inline constexpr std::size_t kProcessWatchLogCapacity = 256;

inline constexpr const char* kDeliveryOverflowReason = "process-watch delivery queue overflow";
inline constexpr const char* kOwnerCaptureUnavailable = "owner all-thread capture is unavailable from this backend";
inline constexpr const char* kOriginCaptureNeedsExact = "origin capture requires an exact trace backend";

struct WatchSelector {
  enum class Kind : std::uint8_t { Spawn = 0, Exec = 1, Exit = 2 };
  Kind kind = Kind::Spawn;
  std::optional<std::string> file_name;  // Exec, Exit: last path component
  std::optional<std::string> full_path;  // Exec
  std::optional<std::int32_t> exit_code;  // Exit; -1 means "255 or -1"
  std::optional<std::int32_t> signal;     // Exit
  bool failures_only = false;             // Exit
};

struct DumpRequest {
  enum class Capture : std::uint8_t { Origin, OwnerAllThreads };
  std::optional<std::string> output_path;
  std::uint8_t flags = 0;
  Capture capture = Capture::Origin;
};

struct ProcessWatch {
  std::optional<std::uint64_t> max_matches;
  std::string label;
  std::optional<DumpRequest> dump;
  std::chrono::nanoseconds min_interval{0};  // zero imposes nothing
  WatchSelector selector;
};

struct WatchRuntime {
  ProcessWatch watch;
  std::uint64_t matches = 0;
  std::optional<std::chrono::steady_clock::time_point> last_match;
};

struct ProcessEvent {
  enum class Kind : std::uint8_t { Spawn = 0, Exec = 1, Exit = 2, Lost = 3 };
  Kind kind = Kind::Spawn;
  pid_t pid = 0;
  std::optional<pid_t> parent_pid;
  std::uint64_t time_ms = 0;  // since the Unix epoch; 0 when the clock reads earlier
  std::optional<std::string> path;
  std::optional<std::vector<std::string>> argv;
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> signal;
  std::uint8_t trace_mode = 1;
};

// Absent when no dump was asked for; else the dump or why there is none.
using DumpResult = std::optional<std::expected<std::string, std::string>>;

struct ProcessWatchRecord {
  enum class Kind : std::uint8_t { Match, Loss };
  Kind kind = Kind::Match;
  ProcessWatch watch;                // Match
  ProcessEvent event;
  DumpResult dump;                   // Match
  std::vector<std::string> reasons;  // Loss
  std::uint64_t sequence = 0;
};

struct PendingMatch {
  ProcessWatch watch;
  ProcessEvent event;
  DumpResult dump;
};
struct PendingLoss {
  ProcessEvent event;
  std::string reason;
};
struct PendingDelivery {
  std::variant<std::unique_ptr<PendingMatch>, PendingLoss> item;
  // The record this delivery becomes when it cannot be delivered.
  ProcessWatchRecord into_overflow() const;
};

// An event of an exact tracer (none exists on this platform).
struct ExactTraceEvent {
  ProcessEvent event;
  std::string text;  // the reason of a Lost event
};

// Whether the event is of the selector's kind and meets each of its fields:
// a full path compared component by component, a file name against the
// path's last component, and for Exit the code, the signal, or any failure.
bool selector_matches(const WatchSelector& selector, const ProcessEvent& event);

class ProcessWatchEmitter {
 public:
  struct Overflow {
    ProcessWatchRecord record;
    std::uint64_t lost_after = 0;  // saturating
    std::vector<std::string> loss_reasons;
  };

  // trace_mode 0 asks for exact tracing; any other value keeps inferred events.
  ProcessWatchEmitter(vorn_base::sync::Sender<PendingDelivery> deliveries, std::vector<ProcessWatch> watches,
                      std::string label, std::uint8_t trace_mode);

  // A descendant seen by the monitor: Spawn and then Exec when it appeared,
  // Exit when it went, with its argv when it can still be read.
  void emit_inferred(pid_t pid, bool appeared);
  // Queues a match for each watch whose selector the event meets, within
  // the watch's match count and minimum interval.
  void emit_inferred_event(const ProcessEvent& event);
  // An exact tracer's event: Lost becomes a loss delivery, any other is
  // matched as above. A call that overlaps another is dropped.
  void emit_exact(const ExactTraceEvent& event);
  // Offers the delivery without waiting: when it does not fit it becomes the
  // overflow record (later ones are counted on it); with no reader left it
  // goes to the log as a loss.
  void queue_delivery(PendingDelivery delivery);
  // Appends the record to the log as a match (numbered; nothing once closed).
  void push_match(ProcessWatchRecord record);
  // Appends the record to the log as a loss (numbered; nothing once closed).
  void push_loss(ProcessWatchRecord record);

  // Reading side. Every call may come from any thread.
  // A copy of the log, oldest first.
  std::vector<ProcessWatchRecord> log() const;
  // Records dropped from the front of the full log.
  std::uint64_t dropped() const;
  // The overflow record held since a delivery did not fit, if any.
  std::optional<Overflow> pending_overflow() const;
  // Empties the log for good: later records are not kept.
  void close_log();
  // Marks the watch finished and wakes every waiter.
  void mark_finished();
  // Whether the watch is finished.
  bool finished() const;
  // Waits at most `limit` for the watch to finish; whether it has.
  bool wait_finished(std::chrono::nanoseconds limit);

  // The label it was made with.
  const std::string& label() const { return label_; }
  // 0 for an exact trace, else inferred events.
  std::uint8_t trace_mode() const { return trace_mode_; }
  // The stop handle of the descendant monitor that feeds it; never null.
  const std::shared_ptr<platform::DescendantMonitorStop>& monitor_stop() const { return stop_; }

 private:
  void trim_log_locked();
  void append_locked(ProcessWatchRecord record);

  vorn_base::sync::Sender<PendingDelivery> deliveries_;
  mutable std::mutex watch_m_;
  std::vector<WatchRuntime> watches_;
  mutable std::mutex log_m_;
  std::condition_variable log_cv_;
  std::deque<ProcessWatchRecord> log_;
  std::uint64_t dropped_ = 0;
  std::uint64_t next_sequence_ = 0;
  bool closed_ = false;
  std::optional<Overflow> overflow_;
  bool pending_work_ = false;
  std::string label_;
  std::uint8_t trace_mode_;
  std::shared_ptr<platform::DescendantMonitorStop> stop_;  // never empty
  mutable std::mutex finished_m_;
  std::condition_variable finished_cv_;
  bool finished_ = false;
  std::atomic<bool> busy_{false};
};

}  // namespace velquist
