/*
 * Keeps a table of jobs in memory and decides when they may run, in two lanes with separate
 * limits. A submission joins an equal job, waits behind the current job of its workspace and key,
 * or enters its lane's queue, from which pump starts jobs while taking turns between workspaces.
 * finish moves jobs to a terminal state, frees what they held, promotes the next waiting job of
 * the key and calls pump again. take_started hands out the ids that were started, and
 * settle_with_error takes in their outcome. Follow leases can delay a queued job or cancel it
 * before it starts.
 */
#include "vorn_service/jobs.hpp"

#include <algorithm>

namespace vorn_service::jobs {

std::string_view status_text(JobState state) {
  switch (state) {
    case JobState::Queued: return "Queued";
    case JobState::Running: return "Running";
    case JobState::Cancelling: return "Cancelling";
    case JobState::Succeeded: return "Succeeded";
    case JobState::Failed: return "Failed";
    case JobState::Cancelled: return "Cancelled";
    case JobState::Superseded: return "Superseded";
  }
  // Reached only by a value outside the enum, as the cases above all return.
  return "Queued";
}

std::string_view view_text(JobState state) {
  switch (state) {
    case JobState::Queued: return "queued";
    case JobState::Running: return "running";
    case JobState::Cancelling: return "cancelling";
    case JobState::Succeeded: return "succeeded";
    case JobState::Failed: return "failed";
    case JobState::Cancelled: return "cancelled";
    case JobState::Superseded: return "superseded";
  }
  return "queued";
}

std::string_view class_text(JobClass job_class) {
  return job_class == JobClass::Runner ? "runner" : "control";
}

std::string_view error_text(JobsError error) {
  switch (error) {
    case JobsError::NoSuchJob: return "no such job";
    case JobsError::Finished: return "job already finished";
    case JobsError::Closed: return "job table closed";
    case JobsError::LineTooLong: return "log line too long";
  }
  return "no such job";
}

// Copies field by field so that the log lines stay behind. A field added to Job stays at its
// default in job() and snapshot() until it is copied here too.
Job Job::summary() const {
  Job copy;
  copy.id = id;
  copy.workspace = workspace;
  copy.key = key;
  copy.digest = digest;
  copy.lineage = lineage;
  copy.job_class = job_class;
  copy.state = state;
  copy.slot = slot;
  copy.log = log.without_lines();
  copy.error = error;
  copy.submitted = submitted;
  copy.started = started;
  copy.finished = finished;
  copy.last_activity = last_activity;
  return copy;
}

// A limit of 0 is raised to 1. slots_ is sized from the corrected member, which needs
// runner_slots_ to be declared before it.
Jobs::Jobs(std::uint64_t runner_slots, std::uint64_t control_slots)
    : runner_slots_(std::max<std::uint64_t>(runner_slots, 1)),
      control_slots_(std::max<std::uint64_t>(control_slots, 1)),
      slots_(runner_slots_) {}

std::expected<Submission, JobsError> Jobs::submit_class(std::string workspace, std::string key, std::string digest,
                                                        JobClass job_class, std::optional<std::string> lineage) {
  if (closed_) return std::unexpected(JobsError::Closed);
  auto key_pair = std::make_pair(workspace, key);
  // Creates an empty entry when the key is new.
  KeyEntry& entry = keys_[key_pair];
  // Without a lineage the key stands in for it, so plain submissions of one key replace each other
  // while waiting: with A running and B waiting, submitting C supersedes B and C takes up the
  // wait.
  std::string own_lineage = lineage ? std::move(*lineage) : key;

  if (entry.current) {
    auto it = jobs_.find(*entry.current);
    // A job in Cancelling is no match even with an equal digest, as the caller would be joined to
    // a job that is about to end.
    if (it != jobs_.end() && it->second.digest == digest && it->second.state != JobState::Cancelling)
      return Submission{Submission::Kind::Existing, *entry.current};
  }
  for (const JobId pending : entry.pending) {
    auto it = jobs_.find(pending);
    if (it != jobs_.end() && it->second.digest == digest) return Submission{Submission::Kind::Existing, pending};
  }
  // The latest submission replaces a waiting one of its lineage; the others
  // keep their place.
  std::vector<JobId> replaced;
  for (const JobId pending : entry.pending) {
    auto it = jobs_.find(pending);
    if (it != jobs_.end() && it->second.lineage == own_lineage) replaced.push_back(pending);
  }
  // The ids were gathered first because finish erases them from entry.pending, which would break a
  // loop over it.
  for (const JobId pending : replaced) finish(pending, JobState::Superseded, std::string(kSupersededError));

  const JobId id = next_id_++;
  Job job;
  job.id = id;
  job.workspace = std::move(workspace);
  job.key = std::move(key);
  job.digest = std::move(digest);
  job.lineage = std::move(own_lineage);
  job.job_class = job_class;
  job.submitted = clocks_.wall();
  jobs_.emplace(id, std::move(job));

  // Finishing the superseded job may have changed the entry; look it up again.
  KeyEntry& now_entry = keys_[key_pair];
  if (now_entry.current) {
    // A job waiting behind its key is in no lane queue yet; finish enqueues it once it becomes
    // current.
    now_entry.pending.push_back(id);
    return Submission{Submission::Kind::Queued, id};
  }
  now_entry.current = id;
  enqueue(id);
  pump();
  auto it = jobs_.find(id);
  // pump may have left the job queued for want of room, so the reply is read from the state.
  const bool started = it != jobs_.end() && it->second.state == JobState::Running;
  return Submission{started ? Submission::Kind::Started : Submission::Kind::Queued, id};
}

std::expected<Job, JobsError> Jobs::job(JobId id) const {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::unexpected(JobsError::NoSuchJob);
  return it->second.summary();
}

// Gives the stored job with its log lines, unlike job(). The pointer leads into jobs_, so it must
// not be kept across a call that can finish jobs and drop old ones.
const Job* Jobs::find(JobId id) const {
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : &it->second;
}

std::optional<FollowLease> Jobs::lease_of(JobId id) const {
  auto it = leases_.find(id);
  if (it == leases_.end()) return std::nullopt;
  return it->second;
}

std::expected<void, JobsError> Jobs::cancel(JobId id) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::unexpected(JobsError::NoSuchJob);
  Job& job = it->second;
  if (is_terminal(job.state)) return std::unexpected(JobsError::Finished);
  // The first cancel of a running job leaves its slot and running count in place until the job
  // settles. A second cancel finds it in Cancelling and falls through to finish, which frees them
  // at once.
  if (job.state == JobState::Running) {
    job.state = JobState::Cancelling;
    return {};
  }
  finish(id, JobState::Cancelled, std::string(kCancelledError));
  return {};
}

// Skips the Cancelling step, so a running job gives up its slot without waiting for a report.
std::expected<void, JobsError> Jobs::cancel_now(JobId id) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::unexpected(JobsError::NoSuchJob);
  if (is_terminal(it->second.state)) return std::unexpected(JobsError::Finished);
  finish(id, JobState::Cancelled, std::string(kCancelledError));
  return {};
}

std::expected<void, JobsError> Jobs::settle_with_error(JobId id, bool succeeded, std::string message) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::unexpected(JobsError::NoSuchJob);
  const JobState state = it->second.state;
  if (is_terminal(state)) return std::unexpected(JobsError::Finished);
  // A requested cancel outranks the reported result: a job that succeeded after it still ends as
  // Cancelled, with no error text.
  if (state == JobState::Cancelling) finish(id, JobState::Cancelled, std::nullopt);
  else if (succeeded) finish(id, JobState::Succeeded, std::nullopt);
  else finish(id, JobState::Failed, std::move(message));
  return {};
}

// Can erase entries from jobs_ and keys_, and through pump can start or finish other jobs, so
// callers must look up again whatever they held before the call.
void Jobs::finish(JobId id, JobState state, std::optional<std::string> error) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  Job& job = it->second;
  const JobState was = job.state;
  const auto now = clocks_.wall();
  job.state = state;
  job.error = std::move(error);
  job.finished = now;
  if (job.slot) {
    // The slot is cleared only while it still names this job, so another holder is not evicted.
    if (*job.slot < slots_.size() && slots_[*job.slot] == id) slots_[*job.slot].reset();
    job.slot.reset();
  }
  leases_.erase(id);
  // A queued job was never counted as running, so only these two states give back a place.
  if (was == JobState::Running || was == JobState::Cancelling) {
    auto& count = running_[lane(job.job_class)];
    if (count > 0) --count;
  }

  auto key_it = keys_.find(std::make_pair(job.workspace, job.key));
  if (key_it != keys_.end()) {
    KeyEntry& entry = key_it->second;
    if (entry.current == id) {
      entry.current.reset();
      if (!entry.pending.empty()) {
        entry.current = entry.pending.front();
        entry.pending.pop_front();
      }
      // The promoted job joins the back of its workspace queue, so it gets no head start over jobs
      // already there. With nothing waiting, the entry is erased to keep keys_ from growing.
      if (entry.current) enqueue(*entry.current);
      else keys_.erase(key_it);
    } else if (auto waiting = std::find(entry.pending.begin(), entry.pending.end(), id);
               waiting != entry.pending.end()) {
      entry.pending.erase(waiting);
      if (!entry.current && entry.pending.empty()) keys_.erase(key_it);
    }
  }

  finished_ids_.push_back(id);
  // A finished job is dropped when there are more than kRetainedFinished of them and it has also
  // reached kFinishedRetention. The list is in finish order, so the first one too young to drop
  // ends the loop.
  while (finished_ids_.size() > kRetainedFinished) {
    const JobId oldest = finished_ids_.front();
    auto old = jobs_.find(oldest);
    if (old != jobs_.end() && old->second.finished) {
      const auto at = *old->second.finished;
      // A finish time after now means the clock moved back: it cannot be
      // compared, and the job goes.
      if (at <= now && now - at < kFinishedRetention) break;
    }
    finished_ids_.pop_front();
    if (old != jobs_.end()) jobs_.erase(old);
  }

  pump();
}

void Jobs::enqueue(JobId id) {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  queues_[lane(it->second.job_class)][it->second.workspace].push_back(id);
}

// Runner jobs take the lowest free slot and control jobs have none. started uses the wall clock,
// while last_activity takes the monotonic time passed in.
void Jobs::start(Job& job, Instant now) {
  if (job.job_class == JobClass::Runner) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i]) {
        slots_[i] = job.id;
        job.slot = i;
        break;
      }
    }
  }
  job.state = JobState::Running;
  job.started = clocks_.wall();
  job.last_activity = now;
  ++running_[lane(job.job_class)];
  started_ids_.push_back(job.id);
}

// Fills the lanes up to their limits. Each turn of the inner loop removes one id from a queue, so
// the loop ends even if nothing can start.
void Jobs::pump() {
  if (closed_) return;
  const Instant now = clocks_.monotonic();
  std::vector<JobId> expired;
  for (JobClass job_class : {JobClass::Control, JobClass::Runner}) {
    const std::size_t l = lane(job_class);
    auto& queues = queues_[l];
    std::vector<std::pair<std::string, JobId>> deferred;
    while (running_[l] < cap(job_class) && !queues.empty()) {
      auto chosen = queues.begin();
      if (cursors_[l]) {
        // Takes the next workspace after the last one served and wraps to the first: with queues
        // a, b and c and the cursor at b, the order is c, a, b.
        auto after = queues.upper_bound(*cursors_[l]);
        if (after != queues.end()) chosen = after;
      }
      const std::string workspace = chosen->first;
      const JobId id = chosen->second.front();
      chosen->second.pop_front();
      if (chosen->second.empty()) queues.erase(chosen);

      auto it = jobs_.find(id);
      // finish does not remove ids from the lane queues, so entries of jobs that ended while
      // queued are thrown away here.
      if (it == jobs_.end() || it->second.state != JobState::Queued) continue;
      cursors_[l] = workspace;

      if (auto lease = leases_.find(id); lease != leases_.end()) {
        const Duration since = now > lease->second.touched ? now - lease->second.touched : Duration::zero();
        if (since > lease->second.ttl) {
          expired.push_back(id);
          continue;
        }
        // A lease more than half used up holds the job back until the client polls again. With a
        // ttl of 10s, a job last touched 5s ago starts, one at 6s is deferred and one at 11s is
        // cancelled.
        if (since > lease->second.ttl / 2) {
          deferred.emplace_back(workspace, id);
          continue;
        }
      }
      start(it->second, now);
    }
    // Deferred jobs go back to the front of their queues, in their order.
    for (auto d = deferred.rbegin(); d != deferred.rend(); ++d) queues[d->first].push_front(d->second);
  }

  // Done after both lanes because finish calls pump again, which would change the queues under the
  // loop above. The state is checked once more for the same reason.
  for (JobId id : expired) {
    auto it = jobs_.find(id);
    if (it == jobs_.end() || it->second.state != JobState::Queued) continue;
    it->second.log.append(std::string(kLeaseLapsedBeforeStartLine));
    finish(id, JobState::Cancelled, std::string(kCancelledError));
  }
}

// Several followers share one lease, and the shortest ttl wins: 30s and then 10s gives 10s.
// Unknown or finished jobs get no lease.
void Jobs::lease(JobId id, Duration ttl, Instant now) {
  auto it = jobs_.find(id);
  if (it == jobs_.end() || is_terminal(it->second.state)) return;
  auto [lease, created] = leases_.try_emplace(id, FollowLease{ttl, now});
  if (!created) {
    lease->second.ttl = std::min(lease->second.ttl, ttl);
    lease->second.touched = now;
  }
}

void Jobs::touch(JobId id, Instant now) {
  auto lease = leases_.find(id);
  if (lease == leases_.end()) return;
  lease->second.touched = now;
  auto it = jobs_.find(id);
  // A queued job may have been deferred for a stale lease, so the renewed one is tried right away.
  if (it != jobs_.end() && it->second.state == JobState::Queued) pump();
}

void Jobs::note_read(JobId id, std::uint64_t after) {
  auto lease = leases_.find(id);
  if (lease == leases_.end()) return;
  lease->second.read_to = std::max(lease->second.read_to, after);
}

// Tells how many more lines fit before the follower loses unread ones. No value means there is no
// live follower of a running job to wait for.
std::optional<std::size_t> Jobs::unread_room(JobId id, Instant now) const {
  auto lease = leases_.find(id);
  if (lease == leases_.end()) return std::nullopt;
  auto it = jobs_.find(id);
  if (it == jobs_.end() || it->second.state != JobState::Running) return std::nullopt;
  const Duration since = now > lease->second.touched ? now - lease->second.touched : Duration::zero();
  if (since > lease->second.ttl) return std::nullopt;
  const JobLog& log = it->second.log;
  const std::uint64_t held_end = log.retained_from() + log.size();
  // Lines already dropped from the log do not count as unread. With 5000 lines held from cursor
  // 1001, held_end is 6001, and a reader at 5999 has 2 unread.
  const std::uint64_t read = std::min(std::max(lease->second.read_to, log.retained_from()), held_end);
  const std::uint64_t unread = held_end - read;
  return unread >= kLogCapacity ? 0 : static_cast<std::size_t>(kLogCapacity - unread);
}

// Reports lapsed leases without cancelling anything. Jobs in Cancelling are left out, as their
// cancel is already under way.
std::vector<JobId> Jobs::expired_leases(Instant now) const {
  std::vector<JobId> out;
  for (const auto& [id, lease] : leases_) {
    const Duration since = now > lease.touched ? now - lease.touched : Duration::zero();
    if (since <= lease.ttl) continue;
    auto it = jobs_.find(id);
    if (it == jobs_.end()) continue;
    if (it->second.state == JobState::Queued || it->second.state == JobState::Running) out.push_back(id);
  }
  return out;
}

void Jobs::close() {
  // Set before the loop so that the pump inside finish starts nothing more. Running jobs are left
  // for their tasks to settle.
  closed_ = true;
  std::vector<JobId> queued;
  for (const auto& [id, job] : jobs_)
    if (job.state == JobState::Queued) queued.push_back(id);
  for (JobId id : queued) {
    auto it = jobs_.find(id);
    if (it != jobs_.end() && it->second.state == JobState::Queued)
      finish(id, JobState::Cancelled, std::string(kDaemonStoppingError));
  }
}

std::map<JobClass, LaneLoad> Jobs::load() const {
  std::map<JobClass, LaneLoad> out;
  for (const auto& [id, job] : jobs_) {
    // A lane whose jobs are all finished still appears, with zero counts; a lane without jobs is
    // absent.
    LaneLoad& lane_load = out[job.job_class];
    if (job.state == JobState::Queued) ++lane_load.queued;
    else if (job.state == JobState::Running || job.state == JobState::Cancelling) ++lane_load.running;
  }
  return out;
}

// The limit applies to finished jobs alone, newest first; active ones are listed whatever their
// number.
std::vector<Job> Jobs::snapshot(std::size_t limit) const {
  std::vector<Job> out;
  for (const auto& [id, job] : jobs_)
    if (is_active(job.state)) out.push_back(job.summary());
  std::size_t taken = 0;
  for (auto it = finished_ids_.rbegin(); it != finished_ids_.rend() && taken < limit; ++it) {
    auto job = jobs_.find(*it);
    if (job == jobs_.end()) continue;
    out.push_back(job->second.summary());
    ++taken;
  }
  return out;
}

std::expected<std::uint64_t, JobsError> Jobs::log(JobId id, std::string line) {
  if (line.size() > kMaxLogLineBytes) return std::unexpected(JobsError::LineTooLong);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::unexpected(JobsError::NoSuchJob);
  Job& job = it->second;
  // A finished job still accepts lines, but they no longer count as activity.
  if (is_active(job.state)) job.last_activity = clocks_.monotonic();
  return job.log.append(std::move(line));
}

std::expected<LogPage, JobsError> Jobs::log_page(JobId id, std::uint64_t after, std::uint64_t limit) const {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::unexpected(JobsError::NoSuchJob);
  return it->second.log.page(after, limit);
}

// Empties the list, so a started id is handed out once, in start order.
std::vector<JobId> Jobs::take_started() {
  std::vector<JobId> out(started_ids_.begin(), started_ids_.end());
  started_ids_.clear();
  return out;
}

}  // namespace vorn_service::jobs
