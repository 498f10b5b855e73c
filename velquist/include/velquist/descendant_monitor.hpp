#pragma once
// What a native child reports about itself and its descendants: observer
// events on a channel (its own start and exit, descendants coming and going)
// and, through a process watch, matched records. Descendants are found by
// the platform's descendant monitor, whose stop handle process_watch.hpp
// declares.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "velquist/process_hooks.hpp"
#include "velquist/process_watch.hpp"
#include "vorn_base/sync/channel.hpp"

namespace velquist {

inline constexpr std::uint8_t kObserverCategoryLife = 0;
inline constexpr std::uint8_t kObserverCategoryDescendants = 3;

struct ObserverEvent {
  enum class Kind : std::uint8_t { Started = 0, Exited = 1, DescendantStarted = 2, DescendantExited = 3 };
  Kind kind = Kind::Started;
  std::uint64_t time_ms = 0;  // since the Unix epoch; 0 when the clock reads earlier
  std::uint8_t category = kObserverCategoryLife;
  pid_t pid = 0;
  std::optional<pid_t> parent_pid;             // descendant events only
  std::optional<std::uint8_t> descendant_event;  // the monitor's event number
  std::optional<std::int32_t> exit_code;       // Exited
};

// Milliseconds since the Unix epoch, 0 before it.
std::uint64_t unix_time_ms();

class ObserverEmitter {
 public:
  // Events are offered without waiting: one that finds the channel full or
  // its receiver gone is dropped, so the child's threads never block on a
  // slow observer.
  ObserverEmitter(vorn_base::sync::Sender<ObserverEvent> tx, std::vector<std::uint8_t> categories);

  // Whether the observer asked for events of `category`.
  bool subscribed(std::uint8_t category) const;
  // The child's Started event, stamped now, when life events are subscribed.
  void emit_started(pid_t pid) const;
  // The child's Exited event with its code, when life events are subscribed.
  void emit_exited(pid_t pid, std::int32_t exit_code) const;
  // Offers the event as it is, whatever its category.
  void emit(ObserverEvent event) const;

  // The stop handle of the monitor started for this observer; never null.
  const std::shared_ptr<platform::DescendantMonitorStop>& stop() const { return stop_; }

 private:
  vorn_base::sync::Sender<ObserverEvent> tx_;
  std::vector<std::uint8_t> categories_;
  std::shared_ptr<platform::DescendantMonitorStop> stop_;  // never empty
};

namespace descendant_monitor {

// Starts monitoring the child's descendants when there is someone to tell:
// an observer subscribed to descendant events, or a watch. A monitor that
// cannot start stops and finishes the watch; the child is not affected.
void start(pid_t child, const std::optional<ObserverEmitter>& observer,
           const std::shared_ptr<ProcessWatchEmitter>& watch);

}  // namespace descendant_monitor

// The optional attachments of a NativeProcess, an observer and a process
// watch (either or both), as the hooks it reports to: the observer hears of
// the child's life, and both hear of its descendants through one monitor,
// which lives until the process stops it or the child is gone.
class ProcessAttachments final : public ProcessHooks {
 public:
  // Either may be absent (a null watch).
  ProcessAttachments(std::optional<ObserverEmitter> observer, std::shared_ptr<ProcessWatchEmitter> watch);

  // True when there is a watch in exact-trace mode.
  bool wants_exact_trace() const override;
  // Stops the watch's monitor and finishes the watch; nothing without one.
  void exact_trace_failed() override;
  // Tells the observer, if any.
  void started(pid_t pid) override;
  // `descendant_monitor::start` for the child.
  void start_descendant_monitor(pid_t pid) override;
  // Stops the monitor (see `monitor_stop`); idempotent.
  void stop_descendant_monitor() override;
  // Tells the observer, if any.
  void exited(pid_t pid, std::int32_t code) override;

 private:
  // The handle of the monitor: the watch's when there is a watch, else the
  // observer's (as the monitor's start chooses it); null with neither.
  std::shared_ptr<platform::DescendantMonitorStop> monitor_stop() const;

  std::optional<ObserverEmitter> observer_;
  std::shared_ptr<ProcessWatchEmitter> watch_;
};

}  // namespace velquist
