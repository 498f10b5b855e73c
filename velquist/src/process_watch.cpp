/*
 * Matches process events against a list of watches and passes the results on. An event, inferred
 * or exactly traced, is tested against each watch, and every match goes to a bounded delivery
 * channel. If the channel is full, an overflow record is kept and later deliveries are only
 * counted; if it is closed, a loss goes straight into the log. The log has a fixed capacity and
 * numbers its records. Watch counters, log and finished flag have separate locks, with the watch
 * lock taken before the log lock.
 */
#include "velquist/process_watch.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "velquist/descendant_monitor.hpp"
#include "velquist/platform/descendant_monitor.hpp"
#include "velquist/platform/process_table.hpp"

// g++ 12 at -O2 reports false out-of-bounds copies when long literals become
// std::string values in this file (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif

namespace velquist {

namespace {

// Gives "sh" for "/bin/sh". A missing path stays empty and so never equals a selector's file name.
std::optional<std::string> last_component(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  auto name = std::filesystem::path(*path).filename().string();
  return name;
}

bool same_path(const std::string& a, const std::string& b) {
  // Component by component: "/bin//sh" and "/bin/sh" name the same path.
  auto pa = std::filesystem::path(a), pb = std::filesystem::path(b);
  // The comparison is purely textual: symbolic links and ".." are not resolved.
  return std::equal(pa.begin(), pa.end(), pb.begin(), pb.end(),
                    [](const auto& x, const auto& y) { return x.string() == y.string() || (x.empty() && y.empty()); });
}

// Empty when the watch asks for no dump; otherwise an error text that says why the requested
// capture is unavailable.
DumpResult dump_for(const ProcessWatch& watch) {
  if (!watch.dump) return std::nullopt;
  if (watch.dump->capture == DumpRequest::Capture::OwnerAllThreads)
    return std::expected<std::string, std::string>(std::unexpect, kOwnerCaptureUnavailable);
  return std::expected<std::string, std::string>(std::unexpect, kOriginCaptureNeedsExact);
}

}  // namespace

// Decides whether an event satisfies a selector. For an exec the full path takes precedence over
// the file name; for an exit the conditions are combined.
bool selector_matches(const WatchSelector& s, const ProcessEvent& e) {
  switch (s.kind) {
    case WatchSelector::Kind::Spawn:
      return e.kind == ProcessEvent::Kind::Spawn;
    case WatchSelector::Kind::Exec:
      if (e.kind != ProcessEvent::Kind::Exec) return false;
      if (s.full_path) return e.path && same_path(*e.path, *s.full_path);
      if (s.file_name) return last_component(e.path) == s.file_name;
      return true;
    case WatchSelector::Kind::Exit:
      if (e.kind != ProcessEvent::Kind::Exit) return false;
      if (s.file_name && last_component(e.path) != s.file_name) return false;
      if (s.exit_code) {
        // An exit status keeps only the low 8 bits, so a child that exits with -1 is seen as 255.
        // The selector value -1 accepts both forms.
        if (*s.exit_code == -1) {
          if (!(e.exit_code && (*e.exit_code == 255 || *e.exit_code == -1))) return false;
        } else if (e.exit_code != s.exit_code) {
          return false;
        }
      }
      // A given signal settles the match, and failures_only is not consulted after it.
      if (s.signal) return e.signal == s.signal;
      if (s.failures_only) return e.signal.has_value() || (e.exit_code && *e.exit_code != 0);
      return true;
  }
  return false;
}

// Turns an undelivered item into a loss record that keeps its event. A loss that could not be
// delivered keeps its own reason after the overflow reason.
ProcessWatchRecord PendingDelivery::into_overflow() const {
  ProcessWatchRecord r;
  r.kind = ProcessWatchRecord::Kind::Loss;
  std::string overflow_reason(kDeliveryOverflowReason);
  r.reasons.push_back(std::move(overflow_reason));
  if (auto* m = std::get_if<std::unique_ptr<PendingMatch>>(&item)) {
    if (*m) {
      r.watch = (*m)->watch;
      r.event = (*m)->event;
    }
  } else {
    const auto& loss = std::get<PendingLoss>(item);
    r.event = loss.event;
    r.reasons.push_back(loss.reason);
  }
  return r;
}

ProcessWatchEmitter::ProcessWatchEmitter(vorn_base::sync::Sender<PendingDelivery> deliveries,
                                         std::vector<ProcessWatch> watches, std::string label,
                                         std::uint8_t trace_mode)
    : deliveries_(std::move(deliveries)),
      label_(std::move(label)),
      trace_mode_(trace_mode),
      stop_(std::make_shared<platform::DescendantMonitorStop>()) {
  for (auto& w : watches) watches_.push_back(WatchRuntime{std::move(w), 0, std::nullopt});
}

void ProcessWatchEmitter::emit_inferred(pid_t pid, bool appeared) {
  ProcessEvent e;
  e.kind = appeared ? ProcessEvent::Kind::Spawn : ProcessEvent::Kind::Exit;
  e.pid = pid;
  e.time_ms = unix_time_ms();
  e.trace_mode = trace_mode_;
  // The arguments are read now, so for a process already gone the event may carry no path, and
  // selectors that need one will not match.
  if (auto argv = platform::read_process_argv(pid); argv) {
    if (!argv->empty()) e.path = argv->front();
    e.argv = std::move(*argv);
  }
  emit_inferred_event(e);
  // A process that appears is reported as a spawn and again as an exec, so watches of either kind
  // can match it.
  if (appeared) {
    e.kind = ProcessEvent::Kind::Exec;
    emit_inferred_event(e);
  }
}

void ProcessWatchEmitter::emit_inferred_event(const ProcessEvent& event) {
  std::lock_guard lock(watch_m_);
  auto now = std::chrono::steady_clock::now();
  for (auto& rt : watches_) {
    if (rt.watch.max_matches && rt.matches >= *rt.watch.max_matches) continue;
    if (!selector_matches(rt.watch.selector, event)) continue;
    // A skipped event does not move last_match. With a 100 ms interval and a match at 0, an event
    // at 60 is skipped and one at 110 matches.
    if (rt.last_match && now - *rt.last_match < rt.watch.min_interval) continue;
    ++rt.matches;
    rt.last_match = now;
    auto match = std::make_unique<PendingMatch>(PendingMatch{rt.watch, event, dump_for(rt.watch)});
    queue_delivery(PendingDelivery{std::move(match)});
  }
}

void ProcessWatchEmitter::emit_exact(const ExactTraceEvent& exact) {
  bool expected = false;
  if (!busy_.compare_exchange_strong(expected, true)) {
    std::lock_guard lock(log_m_);
    pending_work_ = false;
    return;
  }
  // A lost event bypasses the selectors, so it is passed on whatever the watches ask for.
  if (exact.event.kind == ProcessEvent::Kind::Lost) {
    queue_delivery(PendingDelivery{PendingLoss{exact.event, exact.text}});
  } else {
    emit_inferred_event(exact.event);
  }
  busy_.store(false);
}

// Sends without blocking. If A finds the channel full and B and C follow, the overflow record
// describes A and lost_after is 2.
void ProcessWatchEmitter::queue_delivery(PendingDelivery delivery) {
  std::lock_guard lock(log_m_);
  pending_work_ = false;
  if (overflow_) {
    // The counter stops at its maximum instead of wrapping to zero.
    if (overflow_->lost_after != std::numeric_limits<std::uint64_t>::max()) ++overflow_->lost_after;
    if (auto* loss = std::get_if<PendingLoss>(&delivery.item)) {
      auto& reasons = overflow_->loss_reasons;
      if (std::find(reasons.begin(), reasons.end(), loss->reason) == reasons.end()) reasons.push_back(loss->reason);
    }
    return;
  }
  auto offered = deliveries_.try_send(std::move(delivery));
  if (offered) return;
  // The channel hands a refused item back in the error, so it can still be described in a record.
  delivery = std::move(offered.error().value);
  if (offered.error().kind == vorn_base::sync::TrySendError<PendingDelivery>::Kind::Closed) {
    append_locked(delivery.into_overflow());
  } else {
    overflow_ = Overflow{delivery.into_overflow(), 0, {}};
  }
}

// Must be called with log_m_ held. Numbers are given out here, so they follow log order, and a
// closed log uses none up.
void ProcessWatchEmitter::append_locked(ProcessWatchRecord record) {
  if (closed_) return;
  record.sequence = next_sequence_++;
  log_.push_back(std::move(record));
  trim_log_locked();
  log_cv_.notify_all();
}

// Drops the oldest records first, so readers can tell from the first sequence number that some are
// gone.
void ProcessWatchEmitter::trim_log_locked() {
  while (log_.size() > kProcessWatchLogCapacity) {
    log_.pop_front();
    ++dropped_;
  }
}

void ProcessWatchEmitter::push_match(ProcessWatchRecord record) {
  std::lock_guard lock(log_m_);
  record.kind = ProcessWatchRecord::Kind::Match;
  append_locked(std::move(record));
}

void ProcessWatchEmitter::push_loss(ProcessWatchRecord record) {
  std::lock_guard lock(log_m_);
  record.kind = ProcessWatchRecord::Kind::Loss;
  append_locked(std::move(record));
}

std::vector<ProcessWatchRecord> ProcessWatchEmitter::log() const {
  std::lock_guard lock(log_m_);
  return {log_.begin(), log_.end()};
}

// Counts records trimmed from the log, not deliveries lost to overflow.
std::uint64_t ProcessWatchEmitter::dropped() const {
  std::lock_guard lock(log_m_);
  return dropped_;
}

std::optional<ProcessWatchEmitter::Overflow> ProcessWatchEmitter::pending_overflow() const {
  std::lock_guard lock(log_m_);
  return overflow_;
}

// Discards the records and refuses later ones; the notification wakes threads waiting on the log.
void ProcessWatchEmitter::close_log() {
  std::lock_guard lock(log_m_);
  closed_ = true;
  log_.clear();
  log_cv_.notify_all();
}

void ProcessWatchEmitter::mark_finished() {
  std::lock_guard lock(finished_m_);
  finished_ = true;
  finished_cv_.notify_all();
}

bool ProcessWatchEmitter::finished() const {
  std::lock_guard lock(finished_m_);
  return finished_;
}

// Returns false if the limit passes first. The predicate also covers a finish that came before the
// call.
bool ProcessWatchEmitter::wait_finished(std::chrono::nanoseconds limit) {
  std::unique_lock lock(finished_m_);
  return finished_cv_.wait_for(lock, limit, [&] { return finished_; });
}

}  // namespace velquist

#pragma GCC diagnostic pop
