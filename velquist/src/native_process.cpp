/*
 * Runs one child process from spawn to exit and captures its output. A successful start leaves the
 * child in a slot guarded by the slot lock, one reader thread for each pipe when capture is on,
 * and an exit waiter that reaps the child. Readers, waiter and callers meet in the shared state,
 * whose lock guards the queues and whose condition variable announces output, exit and completion.
 * The exit may be noticed by the waiter, poll or kill, and is reported once whichever comes first.
 * Where both locks are held, the slot lock is taken before the shared one.
 */
#include "velquist/native_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "velquist/debug_scope.hpp"
#include "velquist/env_vars.hpp"
#include "velquist/pid_log.hpp"
#include "velquist/platform/capture_reader.hpp"
#include "velquist/platform/exact_trace.hpp"
#include "velquist/platform/spawn.hpp"

namespace velquist {

namespace {

// Read buffer of each capture reader.
constexpr size_t kReadBufferBytes = 65536;
// How often the exit waiter looks again when it cannot wait on the exit itself.
constexpr auto kExitWaiterInterval = std::chrono::milliseconds(10);
// How often kill polls for the exit after its signal.
constexpr auto kKillPollInterval = std::chrono::nanoseconds(10'000'000);

// The raw accessors read raw[0] for stdout and raw[1] for stderr, so the enum must keep these two
// values.
int index_of(Stream s) { return static_cast<int>(s); }

// Waits up to interval for the child's exit: on its pidfd when there is one,
// else by sleeping.
void wait_for_exit_event(int pidfd, std::chrono::milliseconds interval) {
  // With no pidfd, the caller's next try_wait after the sleep is what notices the exit.
  if (pidfd < 0) {
    std::this_thread::sleep_for(interval);
    return;
  }
  // The result is ignored because the caller checks the child again after a wakeup, a timeout or
  // an error alike. The bound also lets it notice an exit code recorded by another thread.
  struct pollfd p = {pidfd, POLLIN, 0};
  (void)::poll(&p, 1, static_cast<int>(interval.count()));
}

// Kills a child whose start failed after the spawn and reaps it. The child
// has been sent SIGKILL, so the wait is short.
void cleanup_child_after_start_error(SpawnedChild spawned) {
  (void)spawned.child.kill();
  (void)spawned.child.wait();
}

// Drains one pipe until end of file or a read error, storing raw bytes first and then whole lines.
// The pipe index selects the completion flags, while record_as selects the buffer, and the two
// differ when stderr is merged into stdout.
void reader_main(std::shared_ptr<SharedState> state, std::shared_ptr<platform::CaptureWakers> wakers,
                 platform::CancelableCaptureReader reader, int pipe_index, Stream record_as) {
  ::pthread_setname_np(::pthread_self(), pipe_index == 1 ? kStderrReaderThreadName : kStdoutReaderThreadName);
  std::string buf(kReadBufferBytes, '\0');
  std::string pending;
  bool eof = false;
  while (true) {
    auto n = reader.read(buf.data(), buf.size());
    if (!n || *n == 0) {
      // A read of zero bytes is a true end of file; an error also ends the loop but leaves eof
      // false.
      eof = n.has_value();
      break;
    }
    std::string_view chunk(buf.data(), *n);
    // Past the output limit the loop goes on reading and discarding, so the child does not block
    // on a full pipe. The partial line is dropped because its remainder was not stored.
    if (!append_raw(*state, record_as, chunk)) {
      pending.clear();
      continue;
    }
    if (!state->record_lines) continue;
    std::vector<std::string> lines = split_lines(pending, chunk);
    emit_lines(*state, record_as, std::move(lines));
  }
  // Output that ends without a newline still yields its last line, unless the limit was hit.
  if (state->record_lines && !pending.empty() && !state->overflow.load()) {
    std::vector<std::string> last;
    last.push_back(std::move(pending));
    emit_lines(*state, record_as, std::move(last));
  }
  platform::capture_reader_done(*wakers, pipe_index == 1);
  reader.close();
  {
    // The flags change only after the last line is queued, and under the lock, so a waiter cannot
    // check them and then miss the notification.
    std::lock_guard guard(state->lock);
    state->queue.stream_done[pipe_index] = true;
    if (eof) state->queue.stream_eof[pipe_index] = true;
    state->active_readers.fetch_sub(1);
  }
  state->changed.notify_all();
}

// Reaps the child and records its exit code, then gives the readers a limited time to finish. It
// shares ownership of the state, slot and wakers, so they live as long as this thread needs them.
void exit_waiter_main(std::shared_ptr<SharedState> state, std::shared_ptr<ChildSlot> slot,
                      std::shared_ptr<platform::CaptureWakers> wakers, bool capture, platform::UniqueFd pidfd) {
  ::pthread_setname_np(::pthread_self(), kExitWaiterThreadName);
  // Poll or kill may have recorded the code already; the loop then ends and the capture is still
  // completed below.
  while (!state->exit_code()) {
    std::unique_lock guard(slot->lock);
    // An empty slot means there is no child left to wait for.
    if (!slot->state) return;
    auto r = slot->state->child.try_wait();
    if (!r) {
      if (r.error().os_code == EINTR) {
        guard.unlock();
        std::this_thread::sleep_for(kExitWaiterInterval);
        continue;
      }
      return;
    }
    if (!*r) {
      // The slot must be free during the wait, or poll, kill and pid would block for as long as
      // the child runs.
      guard.unlock();
      wait_for_exit_event(pidfd.get(), kExitWaiterInterval);
      continue;
    }
    state->record_exit(slot->state->child.pid(), platform::exit_code_from_status(**r));
    break;
  }
  // A descendant can hold the pipes open after the child has exited. When the drain time runs out,
  // the readers are cancelled instead of being left waiting for end of file.
  if (capture && !finalize_capture_completion(*state, deadline_after(env_vars::kill_drain_timeout())))
    platform::cancel_capture_reader(*wakers);
}

}  // namespace

// Turns a span into a deadline without overflow: zero or negative spans give the present moment,
// and spans too long for the clock give the latest time it can express.
Deadline deadline_after(Clock::duration span) {
  Deadline now = Clock::now();
  if (span <= Clock::duration::zero()) return now;
  if (span >= Deadline::max() - now) return Deadline::max();
  return now + span;
}

// Empty until record_exit has stored a code; the marker is compared before the value is narrowed
// to 32 bits.
std::optional<std::int32_t> SharedState::exit_code() const {
  std::int64_t v = exit_code_.load();
  if (v == kNoExitCode) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

void SharedState::wake_all() {
  // Taking the lock orders the wake after any waiter's check of its condition.
  { std::lock_guard guard(lock); }
  changed.notify_all();
}

// The waiter, poll and kill can all observe the same exit. The atomic exchange lets one of them
// through to the hook.
void SharedState::report_exit_once(pid_t pid, std::int32_t code) {
  bool expected = false;
  if (exited_event.compare_exchange_strong(expected, true) && hooks) hooks->exited(pid, code);
}

// The code is stored before the wake and the hook, so a woken waiter or the hook already finds it
// in exit_code.
void SharedState::record_exit(pid_t pid, std::int32_t code) {
  exit_code_.store(code);
  wake_all();
  report_exit_once(pid, code);
}

// Stores a chunk up to the output limit and returns whether all of it fitted. A false result tells
// the reader not to build lines from the chunk.
bool append_raw(SharedState& state, Stream stream, std::string_view chunk) {
  if (chunk.empty()) return true;
  std::unique_lock guard(state.lock);
  QueueState& q = state.queue;
  size_t store = chunk.size();
  if (state.output_limit) {
    // The limit covers both streams together. With a limit of 10 and 8 bytes stored, a chunk of 5
    // has room for 2: those 2 are kept, overflow is set and the result is false.
    std::uint64_t used = q.raw[0].size() + q.raw[1].size();
    if (used >= *state.output_limit) {
      state.overflow.store(true);
      guard.unlock();
      state.changed.notify_all();
      return false;
    }
    std::uint64_t room = *state.output_limit - used;
    if (room < store) store = static_cast<size_t>(room);
  }
  q.raw[index_of(stream)].append(chunk.data(), store);
  bool whole = store == chunk.size();
  if (!whole) state.overflow.store(true);
  guard.unlock();
  state.changed.notify_all();
  return whole;
}

// Queues each line for its own stream and for the combined view, both as unread and as history.
// The byte counts grow along with the queues under the same lock.
void emit_lines(SharedState& state, Stream stream, std::vector<std::string> lines) {
  if (lines.empty() || state.overflow.load()) return;
  {
    std::lock_guard guard(state.lock);
    // The other reader may have hit the limit between the first check and taking the lock.
    if (state.overflow.load()) return;
    QueueState& q = state.queue;
    for (std::string& line : lines) {
      const std::uint64_t len = line.size();
      if (stream == Stream::Stdout) {
        q.stdout_line_bytes += len;
        q.stdout_unread.push_back(line);
        q.stdout_history.push_back(line);
      } else {
        q.stderr_line_bytes += len;
        q.stderr_unread.push_back(line);
        q.stderr_history.push_back(line);
      }
      q.combined_line_bytes += len;
      q.combined_history.push_back(TaggedLine{stream, line});
      // The line is moved only here, after the last copy has been made from it.
      q.combined_unread.push_back(TaggedLine{stream, std::move(line)});
    }
  }
  state.changed.notify_all();
}

// Returns the lines a chunk completes and keeps the unfinished tail in pending for the next call.
// With pending "ab" and the chunk "c\r\nd\n\ne" it returns "abc" and "d", drops the empty line and
// leaves "e".
std::vector<std::string> split_lines(std::string& pending, std::string_view chunk) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t lf = chunk.find('\n', start);
    if (lf == std::string_view::npos) break;
    pending.append(chunk.data() + start, lf - start);
    // The check looks at pending and not at the chunk, so a CRLF pair split between two reads is
    // still recognised.
    if (!pending.empty() && pending.back() == '\r') pending.pop_back();
    if (!pending.empty()) lines.push_back(std::move(pending));
    pending.clear();
    start = lf + 1;
  }
  pending.append(chunk.data() + start, chunk.size() - start);
  return lines;
}

// Waits until both streams are done. At the deadline it marks them done itself and returns false,
// so other waiters stop too; the reader threads may still be running then.
bool finalize_capture_completion(SharedState& state, Deadline deadline) {
  std::unique_lock guard(state.lock);
  while (true) {
    if (state.queue.stream_done[0] && state.queue.stream_done[1]) return true;
    // The loop tests the flags again after each wakeup, since the same condition variable also
    // announces output and exits.
    if (Clock::now() < deadline) {
      state.changed.wait_until(guard, deadline);
      continue;
    }
    state.queue.stream_done[0] = state.queue.stream_done[1] = true;
    guard.unlock();
    state.changed.notify_all();
    return false;
  }
}

// Tries to reap the child until the deadline and returns an empty value if it is still running.
// The exit is not recorded here; that is left to the caller. The child is checked at least once,
// even with a deadline already past.
std::expected<std::optional<std::int32_t>, IoError> poll_mutex_until(ChildSlot& slot, Deadline deadline,
                                                                     std::chrono::nanoseconds interval) {
  while (true) {
    {
      std::lock_guard guard(slot.lock);
      if (slot.state) {
        auto r = slot.state->child.try_wait();
        if (!r) return std::unexpected(r.error());
        if (*r) return platform::exit_code_from_status(**r);
      }
    }
    Deadline now = Clock::now();
    if (now >= deadline) return std::optional<std::int32_t>{};
    auto left = deadline - now;
    // The last sleep is cut to the time left: with 4 ms to go and an interval of 10 ms it sleeps 4
    // ms. The slot lock is not held meanwhile.
    std::this_thread::sleep_for(left < interval ? left : Clock::duration(interval));
  }
}

// The initialiser of shared_ reads config_.record_lines, so config_ must stay declared before
// shared_ in the class.
NativeProcess::NativeProcess(ProcessConfig config, std::shared_ptr<ProcessHooks> hooks,
                             std::optional<std::uint64_t> output_limit,
                             std::optional<Command> command_override)
    : config_(std::move(config)),
      child_slot_(std::make_shared<ChildSlot>()),
      shared_(std::make_shared<SharedState>(output_limit, std::move(hooks), config_.record_lines)),
      wakers_(std::make_shared<platform::CaptureWakers>()),
      command_override_(std::move(command_override)) {
  // Without capture the streams count as complete from the start.
  shared_->queue.stream_done[0] = shared_->queue.stream_done[1] = !config_.capture;
}

// Kills a child whose exit is not yet known, then wakes the readers before joining. Without the
// cancel, a join could wait on a pipe that a descendant keeps open.
NativeProcess::~NativeProcess() {
  if (holds_child() && !shared_->exit_code()) (void)kill();
  cancel_capture_io();
  join_threads();
}

// Start calls this with the slot lock held, which the exit waiter also takes. That cannot
// deadlock, because start gets this far only with an empty slot, and a running waiter implies a
// filled one.
void NativeProcess::join_threads() {
  for (auto& reader : readers_)
    if (reader.joinable()) reader.join();
  if (exit_waiter_.joinable()) exit_waiter_.join();
}

std::unique_ptr<NativeProcess> NativeProcess::new_with_options(ProcessConfig config,
                                                               std::shared_ptr<ProcessHooks> hooks,
                                                               std::optional<std::uint64_t> output_limit,
                                                               std::optional<Command> command_override) {
  return std::unique_ptr<NativeProcess>(
      new NativeProcess(std::move(config), std::move(hooks), output_limit, std::move(command_override)));
}

// Uses the override if there is one, otherwise builds the command from the configuration. The
// override is returned as it is, without the configured directory or environment.
std::expected<Command, ProcessError> NativeProcess::build_command() {
  std::optional<Command> override;
  {
    std::lock_guard guard(override_lock_);
    // The swap empties the member, so the override serves one attempt; a start repeated after a
    // failure builds from the configuration.
    override.swap(command_override_);
  }
  if (override) return std::move(*override);
  Command command;
  if (const auto* line = std::get_if<ShellLine>(&config_.command)) {
    command = platform::shell_command(line->text);
  } else {
    const auto& argv = std::get<std::vector<std::string>>(config_.command);
    if (argv.empty())
      return std::unexpected(ProcessError::spawn(
          IoError::custom(IoErrorKind::InvalidInput, "the argument vector holds no program")));
    command = Command(argv.front());
    command.args.assign(argv.begin() + 1, argv.end());
  }
  command.current_dir = config_.cwd;
  // A configured environment replaces the inherited one entirely, even when it holds no entries.
  if (config_.env) {
    command.env_clear = true;
    command.env = *config_.env;
  }
  return command;
}

std::expected<void, ProcessError> NativeProcess::start() {
  VELQUIST_DEBUG_SCOPE("velquist::NativeProcess::start");
  std::unique_lock child_lock(child_slot_->lock);
  return start_locked(child_lock);
}

// Expects the slot lock to be held, which keeps two starts from spawning at once. Failures before
// the slot is filled return with it still held; later paths return with it released.
std::expected<void, ProcessError> NativeProcess::start_locked(std::unique_lock<std::mutex>& child_lock) {
  if (child_slot_->state) return std::unexpected(ProcessError::already_started());
  // Readers of an earlier start that failed end once their wakers are gone,
  // which that failure saw to.
  join_threads();

  auto built = build_command();
  if (!built) return std::unexpected(built.error());
  Command command = std::move(*built);

  if (bounded_owner_death_)
    platform::configure_process_command_for_bounded_owner_death(command, config_.priority,
                                                                config_.create_process_group);
  else
    platform::configure_process_command(command, config_.priority, config_.create_process_group);

  const std::shared_ptr<ProcessHooks>& hooks = shared_->hooks;
  const bool exact = hooks && hooks->wants_exact_trace();

  command.stdin = config_.stdin_mode;
  const StdioMode out_mode = config_.capture ? StdioMode::Piped : StdioMode::Inherit;
  command.stdout = out_mode;
  command.stderr = out_mode;

  SpawnedChild spawned;
  bool traced = false;
  // An exact trace has to begin with the spawn itself, so the traced path replaces the plain
  // spawn.
  if (exact) {
    auto t = platform::start_exact_trace(command, nullptr, nullptr);
    if (!t) {
      hooks->exact_trace_failed();
      return std::unexpected(ProcessError::spawn(t.error()));
    }
    spawned = std::move(t->spawned);
    traced = true;
  } else {
    auto s = platform::spawn(command);
    if (!s) return std::unexpected(ProcessError::spawn(s.error()));
    spawned = std::move(*s);
  }
  const pid_t pid = spawned.child.pid();

  // The pid is logged before any hook hears of the child, so a failed log kills a child that was
  // never announced as started.
  if (auto logged = log_spawned_child_pid(static_cast<std::uint32_t>(pid)); !logged) {
    cleanup_child_after_start_error(std::move(spawned));
    return std::unexpected(ProcessError::spawn(logged.error()));
  }

  if (hooks) {
    hooks->started(pid);
    // The descendant monitor is started only for a child that is not under an exact trace.
    if (!exact) hooks->start_descendant_monitor(pid);
  }

  // Both pipes are prepared before the first thread starts, so a failure in this loop has no
  // reader to stop.
  if (config_.capture) {
    std::optional<platform::CancelableCaptureReader> readers[2];
    platform::UniqueFd* pipes[2] = {&spawned.stdout_fd, &spawned.stderr_fd};
    for (int i = 0; i < 2; ++i) {
      platform::UniqueFd pipe = std::move(*pipes[i]);
      auto fail = [&](const IoError& e) -> std::expected<void, ProcessError> {
        // When the second pipe fails, the waker already installed for the first has no thread to
        // retire it, so that is done here.
        if (i == 1) platform::capture_reader_done(*wakers_, false);
        cleanup_child_after_start_error(std::move(spawned));
        return std::unexpected(ProcessError::spawn(e));
      };
      if (auto nb = platform::set_nonblocking(pipe.get()); !nb) return fail(nb.error());
      auto pair = platform::cancellation_pair();
      if (!pair) return fail(pair.error());
      // The wakers take over the descriptor, and the reader gets the other half of the pair.
      wakers_->replace(i == 1, pair->second.release());
      readers[i].emplace(std::move(pipe), std::move(pair->first));
    }
    const Stream record_as[2] = {Stream::Stdout, config_.separate_stderr ? Stream::Stderr : Stream::Stdout};
    for (int i = 0; i < 2; ++i) {
      // The count and the flag are set before the thread exists. A fast reader could otherwise
      // finish first, and its done flag would then be overwritten with false.
      shared_->active_readers.fetch_add(1);
      {
        std::lock_guard guard(shared_->lock);
        shared_->queue.stream_done[i] = false;
      }
      try {
        readers_[i] = std::thread(reader_main, shared_, wakers_, std::move(*readers[i]), i, record_as[i]);
      } catch (const std::system_error& e) {
        // No thread will undo these two marks, so they are reverted here; otherwise waiters would
        // wait for a reader that does not exist.
        shared_->active_readers.fetch_sub(1);
        {
          std::lock_guard guard(shared_->lock);
          shared_->queue.stream_done[i] = true;
        }
        // The first reader, when it runs, ends once the killed child's pipe closes.
        if (i == 0) platform::capture_reader_done(*wakers_, false);
        platform::capture_reader_done(*wakers_, true);
        cleanup_child_after_start_error(std::move(spawned));
        return std::unexpected(ProcessError::spawn(IoError::from_errno(e.code().value())));
      }
    }
  }

  {
    std::lock_guard guard(stdin_lock_);
    stdin_ = std::move(spawned.stdin_fd);
  }
  platform::UniqueFd waiter_pidfd;
  // The waiter gets its own duplicate, so it can poll without the slot lock. The argument 3 keeps
  // the new descriptor clear of the standard ones. If duplication fails, the waiter falls back to
  // sleeping.
  if (spawned.child.pidfd() >= 0) waiter_pidfd.reset(::fcntl(spawned.child.pidfd(), F_DUPFD_CLOEXEC, 3));
  // The slot is filled before the waiter starts, because the waiter gives up when it finds it
  // empty.
  child_slot_->state = ChildState{std::move(spawned.child), traced};
  child_lock.unlock();

  try {
    exit_waiter_ =
        std::thread(exit_waiter_main, shared_, child_slot_, wakers_, config_.capture, std::move(waiter_pidfd));
  } catch (const std::system_error& e) {
    // Without its waiter the child would only be reaped by poll or kill;
    // stop it now and leave the slot empty, as after any failed start.
    SpawnedChild leftover;
    child_lock.lock();
    if (child_slot_->state) leftover.child = std::move(child_slot_->state->child);
    child_slot_->state.reset();
    child_lock.unlock();
    // The readers are already running at this point; cancelling them lets the next start or the
    // destructor join them.
    platform::cancel_capture_reader(*wakers_);
    cleanup_child_after_start_error(std::move(leftover));
    return std::unexpected(ProcessError::spawn(IoError::from_errno(e.code().value())));
  }
  return {};
}

// Checks for the exit without blocking. An empty value means that the child is still running or
// was never started.
std::expected<std::optional<std::int32_t>, ProcessError> NativeProcess::poll() {
  if (auto code = shared_->exit_code()) return code;
  std::unique_lock guard(child_slot_->lock);
  if (!child_slot_->state) return shared_->exit_code();
  auto r = child_slot_->state->child.try_wait();
  if (!r) return std::unexpected(ProcessError::io_error(r.error()));
  if (!*r) return std::optional<std::int32_t>{};
  const std::int32_t code = platform::exit_code_from_status(**r);
  const pid_t pid = child_slot_->state->child.pid();
  // Released first, so that the exit hook called from record_exit runs without the slot lock on
  // this path.
  guard.unlock();
  shared_->record_exit(pid, code);
  return code;
}

// Kills the child, or its whole group if it leads one, then waits for exit and capture. One
// deadline covers both waits. A timeout is not an error: the call still succeeds with the exit
// possibly unrecorded.
std::expected<void, ProcessError> NativeProcess::kill() {
  VELQUIST_DEBUG_SCOPE("velquist::NativeProcess::kill");
  const Deadline deadline = deadline_after(env_vars::kill_drain_timeout());
  std::optional<std::int32_t> code;
  pid_t pid = 0;
  {
    std::lock_guard guard(child_slot_->lock);
    if (!child_slot_->state) return std::unexpected(ProcessError::not_running());
    ChildProcess& child = child_slot_->state->child;
    pid = child.pid();
    auto r = child.try_wait();
    if (!r) return std::unexpected(ProcessError::io_error(r.error()));
    // The child had already exited, so no signal is sent and its real exit code is kept.
    if (*r) {
      code = platform::exit_code_from_status(**r);
    } else {
      // The child is not reaped and we hold the slot, so its pid (and the
      // group it leads) cannot have been reused.
      bool group_done = config_.create_process_group && child.signal_group(SIGKILL).has_value();
      // The single process is signalled when there is no group or when signalling the group
      // failed.
      if (!group_done) {
        if (auto k = child.kill(); !k) return std::unexpected(ProcessError::io_error(k.error()));
      }
    }
  }
  cancel_capture_io();
  if (!code && !shared_->exit_code()) {
    // The slot lock was released above because this call takes it again on each try.
    auto polled = poll_mutex_until(*child_slot_, deadline, kKillPollInterval);
    if (polled && *polled) code = *polled;
  }
  // The waiter may have recorded the exit in the meantime. The second branch then only makes sure
  // that the hook has been told.
  if (code && !shared_->exit_code()) shared_->record_exit(pid, *code);
  else if (code) shared_->report_exit_once(pid, *code);
  (void)wait_for_capture_completion_with_deadline(deadline);
  return {};
}

std::string NativeProcess::captured_stdout_raw() const {
  std::lock_guard guard(shared_->lock);
  return shared_->queue.raw[0];
}

// Stays empty unless stderr is captured separately, since merged stderr is stored with stdout in
// arrival order.
std::string NativeProcess::captured_stderr_raw() const {
  std::lock_guard guard(shared_->lock);
  return shared_->queue.raw[1];
}

// Hands the stored bytes over by moving them, where the two accessors above copy.
std::string NativeProcess::take_captured_raw(Stream stream) {
  std::lock_guard guard(shared_->lock);
  return std::move(shared_->queue.raw[index_of(stream)]);
}

// Waits for the reader threads themselves to finish, not for the done flags, which a timeout can
// force. Reaching the deadline changes nothing.
bool NativeProcess::wait_for_capture_readers_with_deadline(Deadline deadline) {
  std::unique_lock guard(shared_->lock);
  while (true) {
    if (shared_->active_readers.load() == 0) return true;
    if (Clock::now() >= deadline) return false;
    shared_->changed.wait_until(guard, deadline);
  }
}

bool NativeProcess::wait_for_capture_completion_with_deadline(Deadline deadline) {
  VELQUIST_DEBUG_SCOPE("velquist::NativeProcess::wait_for_capture_completion_with_deadline");
  return wait_for_capture_completion_with_deadline_impl(deadline);
}

bool NativeProcess::wait_for_capture_completion_with_deadline_impl(Deadline deadline) {
  if (!config_.capture) return true;
  return finalize_capture_completion(*shared_, deadline);
}

void NativeProcess::cancel_capture_io() {
  VELQUIST_DEBUG_SCOPE("velquist::NativeProcess::cancel_capture_io");
  platform::cancel_capture_reader(*wakers_);
}

// End of file on both pipes means that no process holds a write end any more, so nothing is left
// to kill. The child's pid serves as the group id, hence the need for a group of its own.
void NativeProcess::kill_group_unless_capture_reached_eof() {
  if (!config_.capture || !config_.create_process_group) return;
  {
    std::lock_guard guard(shared_->lock);
    if (shared_->queue.stream_eof[0] && shared_->queue.stream_eof[1]) return;
  }
  std::lock_guard guard(child_slot_->lock);
  if (!child_slot_->state) return;
  // The leader is gone; the group id stays reserved while any member lives,
  // and a member is what may still hold the pipe.
  (void)platform::unix_signal_process_group(child_slot_->state->child.pid(), platform::GroupSignal::Kill);
}

// Stays true after the child has exited, because an exit does not empty the slot; the destructor
// therefore checks the exit code as well.
bool NativeProcess::holds_child() const {
  std::lock_guard guard(child_slot_->lock);
  return child_slot_->state.has_value();
}

std::optional<pid_t> NativeProcess::pid() const {
  std::lock_guard guard(child_slot_->lock);
  if (!child_slot_->state) return std::nullopt;
  return child_slot_->state->child.pid();
}

// Passes ownership to the caller, who by closing the descriptor lets the child see the end of its
// input.
platform::UniqueFd NativeProcess::take_stdin() {
  std::lock_guard guard(stdin_lock_);
  return std::move(stdin_);
}

}  // namespace velquist
