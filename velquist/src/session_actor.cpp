// The session actor: the one task that owns a session's child. It takes over
// the child its start spawned (or spawns it, when the spawn has an admission
// to pass), starts one output pump per piped output stream and the
// standard-input worker, answers commands, publishes the exit state, tells
// the pumps when the child has exited and lets the child go (or kills it)
// when the caller releases the session.
//
// The actor, the child-wait task and the standard-input worker share one
// strand, so they touch the child and the worker without locks; each pump
// runs on a strand of its own and reports back through a locked inbox. All
// of them live on the event loop of the one runtime worker the actor was
// started on.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "velquist/platform/platform_child.hpp"
#include "velquist/process_runtime.hpp"
#include "velquist/session_process.hpp"
#include "vorn_base/overloaded.hpp"

namespace velquist {

namespace asio = boost::asio;
using vorn_base::sync::channel;
using vorn_base::sync::latest_cell;
using vorn_base::sync::LatestReceiver;
using vorn_base::sync::LatestSender;
using vorn_base::sync::Notify;
using vorn_base::sync::oneshot_channel;
using vorn_base::sync::OneshotReceiver;
using vorn_base::sync::OneshotSender;
using vorn_base::sync::Receiver;
using vorn_base::sync::Sender;
using std::chrono::nanoseconds;

namespace {

// How long the child-wait task sleeps between checks when the kernel gives
// no exit descriptor.
constexpr std::chrono::milliseconds kChildPollInterval{10};

constexpr const char* kStdinTooLong = "session stdin write exceeds max_chunk_bytes";
constexpr const char* kNoPid = "spawned child has no numeric identifier";
constexpr const char* kPumpPanicked = "session output pump panicked";
constexpr const char* kPumpLost = "session output pump did not complete";

// What the pumps do with a read once the child has exited.
struct PostExitPipeReadPolicy {
  enum class Kind : std::uint8_t { WhileRunning, ReadToEof, AbandonAfter };
  Kind kind = Kind::WhileRunning;
  nanoseconds after{0};
};

struct SessionStarted {
  std::optional<Sender<SessionStdinRequest>> stdin;
  std::uint32_t pid = 0;
};
using Handshake = std::expected<SessionStarted, IoError>;

// Answers the start; when the start is no longer waiting the answer is
// dropped. Kept out of line: inlined into the actor, g++ 12 takes the
// hand-back of an error answer for a read of uninitialised started fields.
[[gnu::noinline]] void answer_start(OneshotSender<Handshake>& handshake, Handshake answer) {
  auto unheard = std::move(handshake).send(std::move(answer));
  (void)unheard;
}

IoError io_from_ec(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return IoError::from_errno(ec.value());
  return IoError::custom(IoErrorKind::Other, ec.message());
}

// ---------------------------------------------------------------------------
// Standard-input worker

struct StdinWorker {
  asio::posix::stream_descriptor pipe;
  Receiver<SessionStdinRequest> requests;
  bool aborted = false;
};

asio::awaitable<void> run_stdin_worker(std::shared_ptr<StdinWorker> w) {
  for (;;) {
    std::optional<SessionStdinRequest> request = co_await w->requests.recv();
    if (!request) break;
    std::expected<void, IoError> result;
    std::size_t done = 0;
    while (done < request->data.size()) {
      auto [ec, n] = co_await w->pipe.async_write_some(
          asio::buffer(request->data.data() + done, request->data.size() - done),
          asio::as_tuple(asio::use_awaitable));
      if (ec) {
        result = std::unexpected(io_from_ec(ec));
        break;
      }
      if (n == 0) {
        result = std::unexpected(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
        break;
      }
      done += n;
    }
    // An aborted worker drops the request with its reply: the writer learns
    // that the session's standard input is gone.
    if (w->aborted) co_return;
    (void)std::move(request->reply).send(std::move(result));
  }
  boost::system::error_code ignored;
  w->pipe.close(ignored);
}

// Stops the worker now: queued requests are dropped (their writers get
// NotRunning) and the pipe is closed, so the child sees end of file.
void close_session_stdin(std::shared_ptr<StdinWorker>& slot) {
  if (!slot) return;
  slot->aborted = true;
  slot->requests.close();
  boost::system::error_code ignored;
  slot->pipe.close(ignored);
  slot.reset();
}

// ---------------------------------------------------------------------------
// Output pumps

// Chunks one read may fill when the pipe holds that much: a pipe's default
// capacity in chunks of the usual 8 KiB. A child that writes fast then costs
// one read, and one wake-up of the reader, per pipeful rather than per chunk.
constexpr std::size_t kChunksPerRead = 8;

struct PumpArgs {
  asio::posix::stream_descriptor out;
  SessionStream stream;
  std::size_t buffer_size;
  Sender<AsyncProcessSessionEvent> events;
  SessionOutputShutdown shutdown;
  LatestReceiver<PostExitPipeReadPolicy> policy;
  // Reading time left after the child's exit, once the policy gave one.
  std::optional<nanoseconds> budget;
  // The descriptor is non-blocking, so a read can be tried before waiting.
  bool try_ready = false;
  // Stops the pump at its current wait once output shutdown is requested;
  // emitted on the pump's strand only.
  asio::cancellation_signal stop;
};

using EventPermits = vorn_base::sync::SendPermits<AsyncProcessSessionEvent>;

// The room of a pump's next read: slots reserved in the event channel, and a
// buffer of max_chunk_bytes for each. A read fills only reserved room, and no
// slot is held while the pump waits for its pipe, so both pumps together
// never hold more than the channel's capacity plus a buffer each.
struct ReadRoom {
  EventPermits permits;
  std::vector<std::string> buffers;
  std::vector<asio::mutable_buffer> iov;
  std::vector<AsyncProcessSessionEvent> batch;

  // Lets the slots go, keeping one buffer for the next read.
  void release() {
    permits.release();
    if (buffers.size() > 1) buffers.resize(1);
  }
};

// Buffers for `count` chunks, each max_chunk_bytes long. Their bytes are
// written by the read before anything looks at them, so a new buffer is not
// cleared first.
void fit_buffers(const PumpArgs& p, ReadRoom& room, std::size_t count) {
  room.buffers.resize(count);
  room.iov.clear();
  for (auto& b : room.buffers) {
    if (b.size() != p.buffer_size) {
      b.clear();
      b.resize_and_overwrite(p.buffer_size, [](char*, std::size_t n) { return n; });
    }
    room.iov.push_back(asio::buffer(b));
  }
}

// Reserves the room of the next read: every free slot up to kChunksPerRead,
// waiting for one when the channel is full. False once the output half is gone.
asio::awaitable<bool> take_room(PumpArgs& p, ReadRoom& room) {
  if (!room.permits.empty()) co_return true;
  room.permits = p.events.try_reserve_many(kChunksPerRead);
  if (!room.permits.empty()) co_return true;
  auto waiting = p.events.reserve_many(kChunksPerRead);
  std::optional<EventPermits> permits = co_await std::move(waiting);
  if (!permits) co_return false;
  room.permits = std::move(*permits);
  co_return true;
}

// Queues the batch, in order, through the reserved slots in one hand-over
// (waiting for room only for what they do not cover), then lets the unused
// slots go; false when the output half is gone.
asio::awaitable<bool> deliver_batch(PumpArgs& p, ReadRoom& room) {
  bool open = true;
  const std::size_t reserved = std::min(room.batch.size(), room.permits.size());
  if (reserved > 0) open = room.permits.send(std::span(room.batch.data(), reserved));
  for (std::size_t i = reserved; open && i < room.batch.size(); ++i) {
    auto sending = p.events.send(std::move(room.batch[i]));
    auto sent = co_await std::move(sending);
    open = sent.has_value();
  }
  room.batch.clear();
  room.permits.release();
  co_return open;
}

struct ChunkRead {
  std::size_t n = 0;  // bytes read into the room's buffers, in order
  std::optional<IoError> error;
  bool abandoned = false;
};

ChunkRead from_read(const boost::system::error_code& ec, std::size_t n) {
  if (ec == asio::error::eof) return ChunkRead{0, std::nullopt, false};
  if (ec) return ChunkRead{0, io_from_ec(ec), false};
  return ChunkRead{n, std::nullopt, false};
}

bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// One read of what the pipe holds, as the policy allows. Output already in
// the pipe is taken at once; only an empty pipe makes the pump wait, and a
// wait on the pipe is cancelled when the actor publishes a new policy, so a
// change is looked at at once. `open` turns false once the output half is
// gone; the pump then reads into its buffers without slots and discards.
asio::awaitable<ChunkRead> read_session_chunks(PumpArgs& p, ReadRoom& room, bool& open) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (p.try_ready) {
      if (open) {
        auto taking = take_room(p, room);
        open = co_await std::move(taking);
      }
      fit_buffers(p, room, open ? room.permits.size() : kChunksPerRead);
      boost::system::error_code ready_ec;
      const std::size_t ready = p.out.read_some(room.iov, ready_ec);
      if (!would_block(ready_ec)) co_return from_read(ready_ec, ready);
      room.release();
    }
    // Read in the same turn as the wait below is set up: a change published
    // after this finds that wait and cancels it.
    auto policy = p.policy.borrow_and_update();
    if (policy.kind == PostExitPipeReadPolicy::Kind::AbandonAfter) {
      if (!p.budget) p.budget = policy.after;
      asio::steady_timer timer(ex, *p.budget);
      auto started = std::chrono::steady_clock::now();
      auto [order, wait_ec, timer_ec] =
          co_await asio::experimental::make_parallel_group(
              p.out.async_wait(asio::posix::descriptor_base::wait_read, asio::deferred),
              timer.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)order;
      auto spent = std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now() - started);
      p.budget = std::max(nanoseconds{0}, *p.budget - spent);
      // The pipe is looked at first: a pipe that became readable is read
      // even when the budget ran out at the same time.
      if (wait_ec == asio::error::operation_aborted) {
        if (!timer_ec) co_return ChunkRead{0, std::nullopt, true};
        continue;  // a policy change cancelled the wait
      }
      if (wait_ec) co_return ChunkRead{0, io_from_ec(wait_ec), false};
    } else {
      // While the child runs, and after its exit without a budget: wait for
      // the pipe; a cancelled wait means the policy changed.
      auto [wait_ec] = co_await p.out.async_wait(asio::posix::descriptor_base::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
      if (wait_ec == asio::error::operation_aborted) continue;
      if (wait_ec) co_return ChunkRead{0, io_from_ec(wait_ec), false};
    }
    if (!p.try_ready) {
      // A descriptor that could not be made non-blocking is read one chunk
      // at a time once it is readable, its chunk then waiting for room.
      fit_buffers(p, room, 1);
      auto [ec, n] = co_await p.out.async_read_some(room.iov, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) continue;
      co_return from_read(ec, n);
    }
  }
}

asio::awaitable<void> pump_session_output(PumpArgs& p) {
  ReadRoom room;
  bool open = true;
  for (;;) {
    if (p.shutdown.is_requested()) co_return;
    auto reading = read_session_chunks(p, room, open);
    ChunkRead r = co_await std::move(reading);
    // Once output shutdown is requested nothing more is delivered: the
    // stream ends without a final event. An end met now may even be the
    // child's reaction to the shutdown itself, when the other pump's closed
    // pipe made it die of SIGPIPE and close this one.
    if (p.shutdown.is_requested()) co_return;
    if (r.abandoned) room.batch.push_back(AsyncProcessSessionEvent::abandoned(p.stream));
    else if (r.error) room.batch.push_back(AsyncProcessSessionEvent::error(p.stream, *r.error));
    else if (r.n == 0) room.batch.push_back(AsyncProcessSessionEvent::eof(p.stream));
    if (!room.batch.empty()) {
      if (open) {
        auto sending = deliver_batch(p, room);
        (void)co_await std::move(sending);
      }
      co_return;
    }
    // With the output half gone, go on reading and discard what comes, so
    // that the child never blocks on a full pipe.
    if (!open) continue;
    for (std::size_t i = 0, at = 0; at < r.n; ++i, at += p.buffer_size) {
      const std::size_t len = std::min(p.buffer_size, r.n - at);
      // A full buffer becomes the chunk; a partial one is copied to its
      // exact size and stays for the next read.
      std::string bytes = len == p.buffer_size ? std::move(room.buffers[i]) : std::string(room.buffers[i].data(), len);
      room.batch.push_back(AsyncProcessSessionEvent::chunk(p.stream, std::move(bytes)));
    }
    auto sending = deliver_batch(p, room);
    open = co_await std::move(sending);
  }
}

// An unexpected failure inside the loop becomes the pump's error; a
// cancellation (the shutdown request won) passes through.
asio::awaitable<std::optional<IoError>> guarded_pump(std::shared_ptr<PumpArgs> p) {
  std::exception_ptr failure;
  try {
    co_await pump_session_output(*p);
    co_return std::nullopt;
  } catch (...) {
    failure = std::current_exception();
  }
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
  co_return IoError::custom(IoErrorKind::Other, kPumpPanicked);
}

// Runs the pump unless output shutdown was requested before it began; a
// shutdown requested while it runs cancels it at its current wait (see
// stop_pumps_at_shutdown), which ends it without an error.
asio::awaitable<std::optional<IoError>> run_pump(std::shared_ptr<PumpArgs> p) {
  std::optional<IoError> result;
  if (!p->shutdown.is_requested()) {
    bool stopped = false;
    try {
      result = co_await guarded_pump(p);
    } catch (...) {
      // Only a cancellation passes guarded_pump: the shutdown stopped it.
      stopped = true;
    }
    if (stopped) result.reset();
  }
  boost::system::error_code ignored;
  p->out.close(ignored);
  p->events.reset();
  co_return result;
}

// Once output shutdown is requested (by the caller, or by the actor's guard
// as the session ends), stops every pump still running at its current wait.
// One such watch serves the whole session: a pump that ends on its own has
// nothing to call off.
asio::awaitable<void> stop_pumps_at_shutdown(SessionOutputShutdown shutdown, std::vector<std::weak_ptr<PumpArgs>> pumps) {
  co_await shutdown.requested();
  for (auto& weak : pumps) {
    auto args = weak.lock();
    if (!args) continue;
    auto ex = args->out.get_executor();
    asio::post(ex, [args = std::move(args)] { args->stop.emit(asio::cancellation_type::terminal); });
  }
}

// Where finished pumps report to the actor.
struct PumpInbox {
  explicit PumpInbox(std::shared_ptr<Notify> w) : wake(std::move(w)) {}
  std::mutex m;
  std::vector<std::pair<std::size_t, std::optional<IoError>>> done;
  std::shared_ptr<Notify> wake;

  void push(std::size_t id, std::optional<IoError> r) {
    {
      std::lock_guard lock(m);
      done.emplace_back(id, std::move(r));
    }
    wake->notify();
  }
  std::optional<std::pair<std::size_t, std::optional<IoError>>> pop() {
    std::lock_guard lock(m);
    if (done.empty()) return std::nullopt;
    auto first = std::move(done.front());
    done.erase(done.begin());
    return first;
  }
};

// ---------------------------------------------------------------------------
// Child wait

struct ChildCore {
  explicit ChildCore(platform::PlatformChild c, std::shared_ptr<Notify> w)
      : child(std::move(c)), wake(std::move(w)) {}
  platform::PlatformChild child;
  std::shared_ptr<Notify> wake;
  std::optional<std::expected<int, IoError>> wait_result;  // set once by the wait task
};

// Reaps the child (only its own pid) and reports to the actor.
asio::awaitable<void> wait_child(std::shared_ptr<ChildCore> core) {
  auto ex = co_await asio::this_coro::executor;
  auto& child = core->child.child();
  auto check = [&]() -> bool {
    auto r = child.try_wait();
    if (!r) {
      core->wait_result = std::unexpected(r.error());
      return true;
    }
    if (*r) {
      core->wait_result = **r;
      return true;
    }
    return false;
  };
  bool polled = false;
  if (child.pidfd() >= 0) {
    int fd = ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) {
      asio::posix::stream_descriptor exit_fd(ex, fd);
      polled = true;
      while (!check()) {
        auto [ec] = co_await exit_fd.async_wait(asio::posix::descriptor_base::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
        if (ec) {
          polled = false;
          break;
        }
      }
    }
  }
  if (!polled) {
    asio::steady_timer timer(ex);
    while (!check()) {
      timer.expires_after(kChildPollInterval);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  core->wake->notify();
}

// Kills the child alone. The out-of-band signal is never available here, so
// this falls back to SIGKILL of the child's pid.
std::expected<void, IoError> start_session_kill(platform::PlatformChild& child) {
  auto r = child.emergency_signal().kill();
  if (r) return r;
  if (r.error().kind == IoErrorKind::BrokenPipe || r.error().kind == IoErrorKind::Unsupported)
    return platform::PlatformLifecycle::start_kill(child);
  return r;
}

// ---------------------------------------------------------------------------
// The actor

// Spawns the session's child and checks that it has a pid. On failure the
// start is answered with the error here and nothing is returned; the child
// handle, if any, is dropped without a signal.
std::shared_ptr<ChildCore> spawn_session(const Command& spec, std::shared_ptr<Notify> wake,
                                         OneshotSender<Handshake>& handshake) {
  auto spawned = platform::spawn_session_child(spec);
  if (!spawned) {
    answer_start(handshake, std::unexpected(std::move(spawned.error())));
    return nullptr;
  }
  auto core = std::make_shared<ChildCore>(platform::PlatformChild(std::move(*spawned), spec.child.create_process_group),
                                          std::move(wake));
  if (!core->child.id()) {
    answer_start(handshake, std::unexpected(IoError::custom(IoErrorKind::Other, kNoPid)));
    return nullptr;
  }
  return core;
}

// Starts the standard-input worker on the actor's strand over the pipe's
// write end and the receiver of its requests.
std::shared_ptr<StdinWorker> launch_stdin_worker(platform::UniqueFd fd, Receiver<SessionStdinRequest> requests,
                                                 const asio::any_io_executor& strand) {
  auto worker = std::make_shared<StdinWorker>(
      StdinWorker{asio::posix::stream_descriptor(strand, fd.release()), std::move(requests), false});
  asio::co_spawn(strand, run_stdin_worker(worker), asio::detached);
  return worker;
}

// Starts the standard-input worker on the actor's strand when the child's
// standard input is piped; `stdin_tx` gets the sender of its requests.
std::shared_ptr<StdinWorker> start_stdin_worker(ChildCore& core, const asio::any_io_executor& strand,
                                                std::size_t max_queued_chunks,
                                                std::optional<Sender<SessionStdinRequest>>& stdin_tx) {
  auto fd = core.child.take_stdin();
  if (!fd) return nullptr;
  auto requests = channel<SessionStdinRequest>(max_queued_chunks);
  stdin_tx = std::move(requests.first);
  return launch_stdin_worker(std::move(fd), std::move(requests.second), strand);
}

// A seed for a session's choice of where its look at the sources starts.
// The random device is asked once per worker thread: asking it checks the
// processor for its random instructions, which a virtual machine answers
// slowly, and every session used to ask on its way to serving its child.
std::uint32_t session_seed() {
  thread_local std::minstd_rand seeds{static_cast<std::uint32_t>(std::random_device{}())};
  return static_cast<std::uint32_t>(seeds());
}

// What the actor serves once the child runs: the caller's commands and
// release, the child's exit and the ends of the output pumps. The actor's
// coroutine owns it and the values it refers to.
class SessionServer {
 public:
  SessionServer(std::shared_ptr<ChildCore> core, std::shared_ptr<Notify> wake, std::shared_ptr<StdinWorker>& stdin_worker,
                const SessionOptions& options, Receiver<SessionCommand>& commands,
                OneshotReceiver<SessionRelease>& release, LatestSender<SessionExitState>& exit_tx,
                SessionOutputProducer& producer, asio::io_context& loop)
      : core_(std::move(core)),
        stdin_worker_(stdin_worker),
        options_(options),
        commands_(commands),
        release_(release),
        exit_tx_(exit_tx),
        producer_(producer),
        loop_(loop),
        guard_(producer.shutdown.guard()),
        policy_(latest_cell<PostExitPipeReadPolicy>(PostExitPipeReadPolicy{})),
        inbox_(std::make_shared<PumpInbox>(wake)) {
    commands_.set_notify(wake);
    release_.set_notify(wake);
  }

  // One pump per piped output stream; with none the output is over at once.
  void start_output_pumps(const asio::any_io_executor& strand) {
    if (auto fd = core_->child.take_stdout()) start_pump(std::move(fd), SessionStream::Stdout);
    if (auto fd = core_->child.take_stderr()) start_pump(std::move(fd), SessionStream::Stderr);
    if (pumps_.empty()) {
      producer_.events.reset();
      producer_.outcome.send(std::expected<void, SessionExitError>{});
      return;
    }
    asio::co_spawn(strand, stop_pumps_at_shutdown(producer_.shutdown, pump_args_), asio::detached);
  }

  // Looks once at each source, starting at a random one so that none starves
  // the others; true when any of them had something.
  bool serve_ready_sources() {
    bool progressed = false;
    const unsigned first = rng_() % 4;
    for (unsigned k = 0; k < 4; ++k) {
      switch ((first + k) % 4) {
        case 0:
          if (!reaped_ && core_->wait_result) {
            on_wait(std::move(*core_->wait_result));
            progressed = true;
          }
          break;
        case 1:
          if (!released_) {
            if (auto command = commands_.try_recv()) {
              on_command(*command);
              progressed = true;
            } else if (commands_.is_finished()) {
              on_release();
              progressed = true;
            }
          }
          break;
        case 2:
          if (!released_ && (release_.try_recv() || release_.is_finished())) {
            on_release();
            progressed = true;
          }
          break;
        case 3:
          if (auto done = inbox_->pop()) {
            on_pump_done(done->first, std::move(done->second));
            progressed = true;
          }
          break;
      }
    }
    return progressed;
  }

  // The session is over once it is released, the child reaped and every pump done.
  bool over() const { return released_ && reaped_ && pumps_.empty(); }

 private:
  void start_pump(platform::UniqueFd fd, SessionStream stream) {
    auto pump_strand = asio::make_strand(loop_);
    auto args = std::make_shared<PumpArgs>(asio::posix::stream_descriptor(pump_strand, fd.release()), stream,
                                           options_.max_chunk_bytes, producer_.events, producer_.shutdown,
                                           policy_.second, std::nullopt, false);
    // A read tried before waiting must not block the pump's strand: an
    // empty pipe answers would_block and the pump waits asynchronously.
    boost::system::error_code nb_ec;
    args->out.non_blocking(true, nb_ec);
    args->try_ready = !nb_ec;
    std::size_t id = static_cast<std::size_t>(stream);
    pump_args_.push_back(args);
    // The completion keeps the pump's arguments, and with them the signal
    // its cancellation slot belongs to, until the pump has ended.
    auto slot = args->stop.slot();
    asio::co_spawn(pump_strand, run_pump(args),
                   asio::bind_cancellation_slot(
                       slot, [inbox = inbox_, id, args](std::exception_ptr e, std::optional<IoError> r) {
                         if (e) r = IoError::custom(IoErrorKind::Other, kPumpLost);
                         inbox->push(id, std::move(r));
                       }));
    pumps_.push_back(id);
  }

  void on_release() {
    released_ = true;
    commands_.close();
    close_session_stdin(stdin_worker_);
    if (options_.kill_on_release && !exited_) (void)start_session_kill(core_->child);
  }

  void on_command(SessionCommand& command) {
    std::visit(vorn_base::Overloaded{
                   [&](SessionKill& c) {
                     if (exited_)
                       (void)std::move(c.reply).send({});
                     else
                       (void)std::move(c.reply).send(start_session_kill(core_->child));
                   },
                   [&](SessionTerminateGroupSoft& c) {
                     if (exited_) {
                       (void)std::move(c.reply).send(false);
                       return;
                     }
                     auto r = core_->child.emergency_signal().terminate_group_soft();
                     if (r)
                       (void)std::move(c.reply).send(true);
                     else
                       (void)std::move(c.reply).send(std::unexpected(r.error()));
                   },
                   [&](SessionCloseStdin& c) {
                     close_session_stdin(stdin_worker_);
                     (void)std::move(c.reply).send({});
                   },
                   [&](SessionCpuTime& c) { (void)std::move(c.reply).send(core_->child.emergency_signal().cpu_time()); },
               },
               command);
  }

  void on_wait(std::expected<int, IoError> result) {
    reaped_ = true;
    if (result) {
      exited_ = true;
      exit_tx_.send(SessionExitState::exited(*result));
      if (options_.post_exit_read_timeout)
        policy_.first.send(PostExitPipeReadPolicy{PostExitPipeReadPolicy::Kind::AbandonAfter,
                                                  *options_.post_exit_read_timeout});
      else
        policy_.first.send(PostExitPipeReadPolicy{PostExitPipeReadPolicy::Kind::ReadToEof, nanoseconds{0}});
      nudge_pumps();
      if (pumps_.empty()) producer_.events.reset();
    } else {
      exit_tx_.send(SessionExitState::failed(SessionExitError::from_io(result.error())));
      producer_.shutdown.request();
    }
  }

  // Cancels the wait of each pump still waiting for its pipe, so that it
  // reads the new policy at once. The cancel runs on the pump's own strand,
  // after whatever the pump is doing there; a pump that is not waiting on its
  // pipe reads the policy before its next wait anyway.
  void nudge_pumps() {
    for (auto& weak : pump_args_) {
      auto args = weak.lock();
      if (!args) continue;
      auto ex = args->out.get_executor();
      asio::post(ex, [args = std::move(args)] {
        boost::system::error_code ignored;
        args->out.cancel(ignored);
      });
    }
  }

  void on_pump_done(std::size_t id, std::optional<IoError> error) {
    if (auto it = std::find(pumps_.begin(), pumps_.end(), id); it != pumps_.end()) {
      *it = pumps_.back();
      pumps_.pop_back();
    }
    if (error) {
      if (!output_error_) output_error_ = SessionExitError::from_io(*error);
      producer_.shutdown.request();
    }
    if (pumps_.empty()) {
      producer_.events.reset();
      if (output_error_)
        producer_.outcome.send(std::unexpected(*output_error_));
      else
        producer_.outcome.send(std::expected<void, SessionExitError>{});
      output_error_.reset();
    }
  }

  std::shared_ptr<ChildCore> core_;
  std::shared_ptr<StdinWorker>& stdin_worker_;
  const SessionOptions& options_;
  Receiver<SessionCommand>& commands_;
  OneshotReceiver<SessionRelease>& release_;
  LatestSender<SessionExitState>& exit_tx_;
  SessionOutputProducer& producer_;
  asio::io_context& loop_;  // the worker's loop the actor runs on
  // Declared in the order the actor used to make them, so that they go in
  // the reverse one: the pumps' policy cell before the guard, whose end
  // requests output shutdown.
  ShutdownOnDrop guard_;
  std::pair<LatestSender<PostExitPipeReadPolicy>, LatestReceiver<PostExitPipeReadPolicy>> policy_;
  std::shared_ptr<PumpInbox> inbox_;
  std::vector<std::size_t> pumps_;
  std::vector<std::weak_ptr<PumpArgs>> pump_args_;
  bool reaped_ = false, exited_ = false, released_ = false;
  std::optional<SessionExitError> output_error_;
  std::minstd_rand rng_{session_seed()};
};

// Serves a running child until the session is over (see SessionServer).
asio::awaitable<void> serve_session(std::shared_ptr<ChildCore> core, std::shared_ptr<Notify> wake,
                                    std::shared_ptr<StdinWorker> stdin_worker, SessionOptions options,
                                    Receiver<SessionCommand> commands, OneshotReceiver<SessionRelease> release,
                                    LatestSender<SessionExitState> exit_tx, SessionOutputProducer producer) {
  auto strand = co_await asio::this_coro::executor;
  // The actor's strand runs on one worker's loop; its pumps go there too.
  auto& loop = static_cast<asio::io_context&>(asio::query(strand, asio::execution::context));
  SessionServer server(core, wake, stdin_worker, options, commands, release, exit_tx, producer, loop);
  server.start_output_pumps(strand);
  asio::co_spawn(strand, wait_child(core), asio::detached);
  for (;;) {
    const bool progressed = server.serve_ready_sources();
    if (server.over()) break;
    if (!progressed) co_await wake->wait();
  }
  // The guard requests output shutdown; the cells' senders go with the frame,
  // and the child handle is dropped without a signal.
}

asio::awaitable<void> run_session_actor(Command spec, SessionOptions options,
                                        Receiver<SessionCommand> commands,
                                        OneshotReceiver<SessionRelease> release,
                                        LatestSender<SessionExitState> exit_tx,
                                        OneshotSender<Handshake> handshake, SessionOutputProducer producer) {
  auto strand = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Notify>();

  std::shared_ptr<ChildCore> core = spawn_session(spec, wake, handshake);
  if (!core) co_return;
  std::optional<Sender<SessionStdinRequest>> stdin_tx;
  std::shared_ptr<StdinWorker> stdin_worker = start_stdin_worker(*core, strand, options.max_queued_chunks, stdin_tx);
  // When the start is no longer waiting the value is dropped; its release
  // signal is gone as well, so the session counts as released below.
  SessionStarted started;
  started.stdin = std::move(stdin_tx);
  started.pid = static_cast<std::uint32_t>(*core->child.id());
  answer_start(handshake, std::move(started));

  co_await serve_session(std::move(core), std::move(wake), std::move(stdin_worker), std::move(options),
                         std::move(commands), std::move(release), std::move(exit_tx), std::move(producer));
}

}  // namespace

// ---------------------------------------------------------------------------
// The handle

asio::awaitable<std::expected<std::pair<SessionProcess, AsyncProcessSessionOutput>, ProcessError>>
SessionProcess::start(Command spec, SessionOptions options) {
  // Named halves rather than structured bindings: the compiler's coroutine
  // support mishandles bindings that own resources.
  auto commands = channel<SessionCommand>(options.max_queued_chunks);
  auto release = oneshot_channel<SessionRelease>();
  auto exit_cell = latest_cell<SessionExitState>(SessionExitState::running());
  auto handshake = oneshot_channel<Handshake>();
  auto events = channel<AsyncProcessSessionEvent>(options.max_queued_chunks);
  Receiver<AsyncProcessSessionEvent> event_rx = std::move(events.second);
  auto signal = SessionOutputShutdown::make(std::move(events.first));
  SessionOutputShutdown shutdown = signal.first;
  OneshotReceiver<Handshake> handshake_rx = std::move(handshake.second);

  // The actor's task is never awaited or aborted: it ends when the session is over.
  asio::awaitable<void> actor =
      run_session_actor(std::move(spec), options, std::move(commands.second), std::move(release.second),
                        std::move(exit_cell.first), std::move(handshake.first), std::move(signal.second));
  const bool running = process_runtime::start_task(std::move(actor));
  if (!running)
    co_return std::unexpected(ProcessError::spawn(IoError::custom(IoErrorKind::Other, process_runtime::kShutDownText)));

  auto answer = co_await handshake_rx.recv();
  if (!answer) co_return std::unexpected(ProcessError::not_running());
  if (!*answer) co_return std::unexpected(ProcessError::spawn(std::move(answer->error())));
  SessionStarted started = std::move(**answer);
  SessionProcess process(std::move(release.first), std::move(commands.first), std::move(exit_cell.second), shutdown,
                         std::move(started.stdin), options.max_chunk_bytes, started.pid);
  AsyncProcessSessionOutput output(std::move(event_rx), shutdown);
  co_return std::pair<SessionProcess, AsyncProcessSessionOutput>(std::move(process), std::move(output));
}

SessionProcess::~SessionProcess() {
  if (release_) (void)std::move(release_).send(SessionRelease{});
}

asio::awaitable<std::expected<void, ProcessError>> SessionProcess::send(SessionCommand command) const {
  auto sent = co_await commands_.send(std::move(command));
  if (!sent) co_return std::unexpected(ProcessError::not_running());
  co_return std::expected<void, ProcessError>{};
}

template <class T, class Command>
asio::awaitable<std::expected<T, ProcessError>> SessionProcess::request() const {
  auto reply_pair = oneshot_channel<std::expected<T, IoError>>();
  OneshotReceiver<std::expected<T, IoError>> reply_rx = std::move(reply_pair.second);
  SessionCommand command(Command{std::move(reply_pair.first)});
  auto sent = co_await commands_.send(std::move(command));
  if (!sent) co_return std::unexpected(ProcessError::not_running());
  auto reply = co_await reply_rx.recv();
  if (!reply) co_return std::unexpected(ProcessError::not_running());
  if (!*reply) co_return std::unexpected(ProcessError::io_error(std::move(reply->error())));
  if constexpr (std::is_void_v<T>)
    co_return std::expected<void, ProcessError>{};
  else
    co_return std::move(**reply);
}

asio::awaitable<std::expected<void, ProcessError>> SessionProcess::kill() const {
  return request<void, SessionKill>();
}

asio::awaitable<std::expected<void, ProcessError>> SessionProcess::close_stdin() const {
  return request<void, SessionCloseStdin>();
}

asio::awaitable<std::expected<bool, ProcessError>> SessionProcess::terminate_group_soft() const {
  return request<bool, SessionTerminateGroupSoft>();
}

asio::awaitable<std::expected<std::optional<nanoseconds>, ProcessError>> SessionProcess::cpu_time() const {
  return request<std::optional<nanoseconds>, SessionCpuTime>();
}

asio::awaitable<std::expected<void, ProcessError>> SessionProcess::write_stdin(std::string bytes) const {
  if (bytes.size() > max_chunk_bytes_)
    co_return std::unexpected(ProcessError::io_error(IoError::custom(IoErrorKind::InvalidInput, kStdinTooLong)));
  if (!stdin_) co_return std::unexpected(ProcessError::not_running());
  auto reply_pair = oneshot_channel<std::expected<void, IoError>>();
  OneshotReceiver<std::expected<void, IoError>> reply_rx = std::move(reply_pair.second);
  SessionStdinRequest request;
  request.data = std::move(bytes);
  request.reply = std::move(reply_pair.first);
  auto sent = co_await stdin_->send(std::move(request));
  if (!sent) co_return std::unexpected(ProcessError::not_running());
  auto reply = co_await reply_rx.recv();
  if (!reply) co_return std::unexpected(ProcessError::not_running());
  if (!*reply) co_return std::unexpected(ProcessError::io_error(std::move(reply->error())));
  co_return std::expected<void, ProcessError>{};
}

asio::awaitable<std::expected<int, ProcessError>> SessionProcess::wait() const {
  auto rx = exit_;
  for (;;) {
    auto state = rx.borrow_and_update();
    if (state.kind == SessionExitState::Kind::Exited) co_return state.raw_status;
    if (state.kind == SessionExitState::Kind::Failed)
      co_return std::unexpected(ProcessError::io_error(state.error.into_io()));
    bool changed = co_await rx.changed();
    if (!changed) co_return std::unexpected(ProcessError::not_running());
  }
}

}  // namespace velquist
