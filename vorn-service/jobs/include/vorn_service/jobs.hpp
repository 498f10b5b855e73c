#pragma once
// The daemon's table of jobs: which submissions are duplicates, which
// supersede earlier ones, in which order queued jobs start, how many run at
// once in each of two lanes, which runner slot a task job occupies, when a
// job whose client stopped following it is cancelled, and how long finished
// jobs stay visible. A plain single-threaded structure owned by the job
// actor; it does no input or output and starts nothing itself.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn_service/job_log.hpp"

namespace vorn_service::jobs {

using JobId = std::uint64_t;
using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// Finished jobs kept beyond the retention time before the oldest go.
inline constexpr std::size_t kRetainedFinished = 256;
// A finished job stays visible at least this long.
inline constexpr std::chrono::seconds kFinishedRetention{600};

inline constexpr std::string_view kSupersededError = "superseded";
inline constexpr std::string_view kCancelledError = "cancelled";
inline constexpr std::string_view kDaemonStoppingError = "daemon stopping";
inline constexpr std::string_view kLeaseLapsedBeforeStartLine =
    "[vorn] cancelling: the client following this job stopped polling before it started";

// The numeric value is the position.
enum class JobState : std::uint8_t { Queued, Running, Cancelling, Succeeded, Failed, Cancelled, Superseded };

// "Queued", "Running", ... (the job status reply).
std::string_view status_text(JobState state);
// "queued", "running", ... (the jobs view).
std::string_view view_text(JobState state);
// Succeeded, Failed, Cancelled or Superseded: the state is final.
inline bool is_terminal(JobState s) { return s >= JobState::Succeeded; }
// Queued, Running or Cancelling.
inline bool is_active(JobState s) { return !is_terminal(s); }

// The lane a job runs in.
enum class JobClass : std::uint8_t { Runner = 0, Control = 1 };
inline constexpr std::size_t kClassCount = 2;
// "runner" or "control".
std::string_view class_text(JobClass job_class);

struct Job {
  JobId id = 0;
  std::string workspace;  // lossy UTF-8 text of the request's workspace path
  std::string key;        // what the job does to the workspace
  std::string digest;     // the request digest
  // What a later submission of the same (workspace, key) replaces while this
  // job waits: the key itself for work where the newest state is what is
  // wanted, a task's name for tasks, which are separate work each.
  std::string lineage;
  JobClass job_class = JobClass::Control;
  JobState state = JobState::Queued;
  std::optional<std::size_t> slot;  // runner slot while Running or Cancelling
  JobLog log;
  std::optional<std::string> error;
  WallTime submitted{};
  std::optional<WallTime> started;
  std::optional<WallTime> finished;
  // Set at start and on every line appended while active.
  std::optional<Instant> last_activity;

  // The cursor of the oldest line the log still holds.
  std::uint64_t retained_from() const { return log.retained_from(); }
  // A copy with an empty log and every other field, retained_from too.
  Job summary() const;
};

enum class JobsError : std::uint8_t { NoSuchJob, Finished, Closed, LineTooLong };
// "no such job", "job already finished", "job table closed", "log line too long".
std::string_view error_text(JobsError error);

struct Submission {
  enum class Kind : std::uint8_t { Started, Queued, Existing };
  Kind kind = Kind::Queued;
  JobId id = 0;
  bool operator==(const Submission&) const = default;
};

// A client's promise to keep polling a job.
struct FollowLease {
  Duration ttl{0};
  Instant touched{};
  // The furthest cursor a page of this job was asked from: the lines
  // before it have been read.
  std::uint64_t read_to = 0;
};

// The job owning a (workspace, key) pair and those waiting behind it, in
// submission order. Of jobs that share a lineage at most one waits.
struct KeyEntry {
  std::optional<JobId> current;
  std::deque<JobId> pending;
};

struct LaneLoad {
  std::uint64_t queued = 0;
  std::uint64_t running = 0;
  bool operator==(const LaneLoad&) const = default;
};

// Where the table reads time; replaceable so that tests can move it.
struct Clocks {
  std::function<Instant()> monotonic = [] { return std::chrono::steady_clock::now(); };
  std::function<WallTime()> wall = [] { return std::chrono::system_clock::now(); };
};

class Jobs {
 public:
  // One slot in each lane.
  Jobs() : Jobs(1, 1) {}
  // A count of 0 is taken as 1.
  static Jobs with_policy(std::uint64_t runner_slots, std::uint64_t control_slots) {
    return Jobs(runner_slots, control_slots);
  }

  // The active job of the same (workspace, key) and digest, unless it is
  // being cancelled (Existing); else a new job that starts now if its lane has room
  // (Started) or waits (Queued) behind the jobs of that pair, superseding a
  // job of the same lineage (none given: the key) already waiting on that
  // pair. Refuses only when closed.
  [[nodiscard]] std::expected<Submission, JobsError> submit_class(std::string workspace, std::string key, std::string digest,
                                                    JobClass job_class,
                                                    std::optional<std::string> lineage = std::nullopt);
  // `submit_class` in the control lane.
  [[nodiscard]] std::expected<Submission, JobsError> submit(std::string workspace, std::string key, std::string digest) {
    return submit_class(std::move(workspace), std::move(key), std::move(digest), JobClass::Control);
  }

  // The job's summary (no log lines), or NoSuchJob.
  [[nodiscard]] std::expected<Job, JobsError> job(JobId id) const;
  // The job itself, for the actor's reads; null when not held.
  const Job* find(JobId id) const;

  // NoSuchJob, Finished; a Running job becomes Cancelling; a Queued or
  // Cancelling job is finished as Cancelled with "cancelled".
  [[nodiscard]] std::expected<void, JobsError> cancel(JobId id);
  // NoSuchJob, Finished; any active job is finished as Cancelled with
  // "cancelled" at once, for a job that has no task left to end it.
  [[nodiscard]] std::expected<void, JobsError> cancel_now(JobId id);
  // How a launched job's execution ended. A Cancelling job becomes Cancelled
  // whatever the outcome.
  [[nodiscard]] std::expected<void, JobsError> settle_with_error(JobId id, bool succeeded, std::string message);
  // The caller guarantees that the job exists and is active.
  void finish(JobId id, JobState state, std::optional<std::string> error);

  // Gives an active job a follow lease of `ttl` from `now`; a second lease
  // keeps the shorter ttl. Does nothing for an unknown or finished job.
  void lease(JobId id, Duration ttl, Instant now);
  // Renews the job's lease, if it holds one, and lets a queued job start.
  void touch(JobId id, Instant now);
  // The queued and running jobs whose lease has not been touched for longer
  // than its ttl; the caller cancels them.
  std::vector<JobId> expired_leases(Instant now) const;
  // Notes that a page of the job's log was asked from `after`, so a holder
  // of its lease has read every line before it.
  void note_read(JobId id, std::uint64_t after);
  // For a running job whose lease is live at `now`: how many lines can be
  // appended before the ring would drop one its follower has not read yet
  // (0 when the follower is a whole ring behind). Nothing when no follower
  // holds the output back: the ring's bound applies.
  std::optional<std::size_t> unread_room(JobId id, Instant now) const;

  // Refuses every later submission and finishes each queued job as
  // Cancelled with "daemon stopping"; running jobs are left to end.
  void close();
  // Whether `close` was called.
  bool is_closed() const { return closed_; }

  // Queued and running counts of each class that has a job.
  std::map<JobClass, LaneLoad> load() const;
  // Active jobs in ascending id order, then the `limit` most recently
  // finished, most recent first; all as summaries.
  std::vector<Job> snapshot(std::size_t limit) const;

  // LineTooLong (checked first), NoSuchJob, or the line's cursor.
  [[nodiscard]] std::expected<std::uint64_t, JobsError> log(JobId id, std::string line);
  // One page of the job's log from cursor `after` on (see JobLog::page), or
  // NoSuchJob.
  [[nodiscard]] std::expected<LogPage, JobsError> log_page(JobId id, std::uint64_t after, std::uint64_t limit) const;

  // The ids moved to Running since the last call, oldest first.
  std::vector<JobId> take_started();

  // Jobs the runner lane runs at once, at least 1.
  std::uint64_t runner_slots() const { return runner_slots_; }
  // Jobs the control lane runs at once, at least 1.
  std::uint64_t control_slots() const { return control_slots_; }
  // Lines a job's log holds before the oldest go.
  std::size_t log_capacity() const { return kLogCapacity; }
  // The job's follow lease, if it holds one.
  std::optional<FollowLease> lease_of(JobId id) const;
  // Entries of the runner slot table.
  const std::vector<std::optional<JobId>>& slots() const { return slots_; }

  // Where the table reads time from now on.
  void set_clocks(Clocks clocks) { clocks_ = std::move(clocks); }
  // Where the table reads time.
  const Clocks& clocks() const { return clocks_; }

 private:
  Jobs(std::uint64_t runner_slots, std::uint64_t control_slots);

  static std::size_t lane(JobClass c) { return static_cast<std::size_t>(c); }
  std::uint64_t cap(JobClass c) const { return c == JobClass::Runner ? runner_slots_ : control_slots_; }
  void enqueue(JobId id);
  void pump();
  void start(Job& job, Instant now);

  std::uint64_t runner_slots_;
  std::uint64_t control_slots_;
  std::vector<std::optional<JobId>> slots_;
  JobId next_id_ = 1;
  std::map<JobId, Job> jobs_;
  std::map<std::pair<std::string, std::string>, KeyEntry> keys_;
  std::array<std::map<std::string, std::deque<JobId>>, kClassCount> queues_;
  std::array<std::optional<std::string>, kClassCount> cursors_;
  std::array<std::uint64_t, kClassCount> running_{};
  std::map<JobId, FollowLease> leases_;
  std::deque<JobId> started_ids_;
  std::deque<JobId> finished_ids_;
  bool closed_ = false;
  Clocks clocks_;
};

}  // namespace vorn_service::jobs
