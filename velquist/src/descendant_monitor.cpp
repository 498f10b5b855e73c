/*
 * Reports a child's start, exit and descendants to an optional observer and an optional watch.
 * `ProcessAttachments` holds both and forwards lifecycle calls, while `descendant_monitor::start`
 * hooks them to one platform monitor through a shared callback. A stop handle ties the two ends
 * together: the monitor is started with it, and `stop_descendant_monitor` later looks it up again
 * to end the monitor.
 */
#include "velquist/descendant_monitor.hpp"

#include <algorithm>
#include <chrono>

#include "velquist/platform/descendant_monitor.hpp"

namespace velquist {

std::uint64_t unix_time_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 reports 0; the unsigned cast would otherwise turn it into a huge time.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

ObserverEmitter::ObserverEmitter(vorn_base::sync::Sender<ObserverEvent> tx, std::vector<std::uint8_t> categories)
    : tx_(std::move(tx)),
      categories_(std::move(categories)),
      stop_(std::make_shared<platform::DescendantMonitorStop>()) {}

bool ObserverEmitter::subscribed(std::uint8_t category) const {
  return std::find(categories_.begin(), categories_.end(), category) != categories_.end();
}

// The send result is discarded, so an event that cannot be queued is lost without the caller
// knowing.
void ObserverEmitter::emit(ObserverEvent event) const { (void)tx_.try_send(event); }

void ObserverEmitter::emit_started(pid_t pid) const {
  if (!subscribed(kObserverCategoryLife)) return;
  ObserverEvent e;
  e.kind = ObserverEvent::Kind::Started;
  e.time_ms = unix_time_ms();
  e.pid = pid;
  emit(e);
}

void ObserverEmitter::emit_exited(pid_t pid, std::int32_t exit_code) const {
  if (!subscribed(kObserverCategoryLife)) return;
  ObserverEvent e;
  e.kind = ObserverEvent::Kind::Exited;
  e.time_ms = unix_time_ms();
  e.pid = pid;
  e.exit_code = exit_code;
  emit(e);
}

namespace descendant_monitor {

void start(pid_t child, const std::optional<ObserverEmitter>& observer,
           const std::shared_ptr<ProcessWatchEmitter>& watch) {
  std::optional<ObserverEmitter> used;
  // An observer that did not subscribe to descendants is left out here; with no watch either, no
  // monitor is started.
  if (observer && observer->subscribed(kObserverCategoryDescendants)) used = observer;
  if (!used && !watch) return;
  // The watch's handle wins when both are present. `ProcessAttachments::monitor_stop` must choose
  // in the same order, or stopping would miss the running monitor.
  auto stop = watch ? watch->monitor_stop() : used->stop();

  // Captures by value, so the emitter copy and the watch stay alive as long as the monitor keeps
  // the callback.
  auto callback = [used, watch](const platform::DescendantEvent& e) {
    using Kind = platform::DescendantEvent::Kind;
    if (e.kind == Kind::Ended) {
      // The end of monitoring concerns the watch alone; the observer gets no event for it.
      if (watch) watch->mark_finished();
      return;
    }
    // Of the kinds left after Ended, these two count as a start and the others as an exit. The
    // observer still gets the exact kind in `descendant_event`.
    const bool appeared = e.kind == Kind::Spawned || e.kind == Kind::Appeared;
    // With a watch attached the monitor runs on the watch's handle, so the observer's own flag has
    // to be tested separately.
    if (used && !used->stop()->is_stopped()) {
      ObserverEvent o;
      o.kind = appeared ? ObserverEvent::Kind::DescendantStarted : ObserverEvent::Kind::DescendantExited;
      o.time_ms = unix_time_ms();
      o.category = kObserverCategoryDescendants;
      o.pid = e.pid;
      if (appeared) o.parent_pid = e.parent_pid;
      o.descendant_event = static_cast<std::uint8_t>(e.kind);
      used->emit(o);
    }
    if (watch) watch->emit_inferred(e.pid, appeared);
  };
  if (!platform::start_descendant_monitor(child, stop, std::move(callback))) {
    // The child's start does not depend on its monitor.
    if (watch) {
      // No monitor means no Ended event, so the watch is finished here instead.
      watch->monitor_stop()->stop();
      watch->mark_finished();
    }
  }
}

}  // namespace descendant_monitor

ProcessAttachments::ProcessAttachments(std::optional<ObserverEmitter> observer,
                                       std::shared_ptr<ProcessWatchEmitter> watch)
    : observer_(std::move(observer)), watch_(std::move(watch)) {}

bool ProcessAttachments::wants_exact_trace() const { return watch_ && watch_->trace_mode() == 0; }

// Ends the watch the same way as a monitor that failed to start; without a watch there is nothing
// to do.
void ProcessAttachments::exact_trace_failed() {
  if (!watch_) return;
  watch_->monitor_stop()->stop();
  watch_->mark_finished();
}

void ProcessAttachments::started(pid_t pid) {
  if (observer_) observer_->emit_started(pid);
}

void ProcessAttachments::start_descendant_monitor(pid_t pid) { descendant_monitor::start(pid, observer_, watch_); }

// Returns null when neither an observer nor a watch is attached, which callers must check.
std::shared_ptr<platform::DescendantMonitorStop> ProcessAttachments::monitor_stop() const {
  if (watch_) return watch_->monitor_stop();
  if (observer_) return observer_->stop();
  return nullptr;
}

void ProcessAttachments::stop_descendant_monitor() {
  // The handle is idempotent: a second stop finds the flag set and the
  // monitor thread already joined.
  if (auto stop = monitor_stop()) stop->stop();
}

void ProcessAttachments::exited(pid_t pid, std::int32_t code) {
  if (observer_) observer_->emit_exited(pid, code);
}

}  // namespace velquist
