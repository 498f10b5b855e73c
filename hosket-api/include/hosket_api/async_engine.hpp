#pragma once
// The asynchronous runtime facade: the one place where the rest of vorn meets
// the event loop. Runtimes (multi-thread or current-thread), tasks that are
// aborted when their handle is dropped, task groups, the blocking pool,
// deadlines and time-outs, cancellation sources and tokens, and the interrupt
// signal. Channels, one-shot replies, broadcast, semaphores and the mutex are
// in async_engine/channel.hpp, included at the end of this header.
//
// Everything above this layer writes `Async<T>` coroutines and awaits the
// facade's operations. Cancellation of a coroutine (a dropped Task, an
// elapsed timeout, a fired token) unwinds it from its current wait with an
// internal exception; code must let unknown exceptions pass (no bare
// `catch (...)` that swallows) so that the unwinding reaches the facade.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "hosket_api/async_engine/wait_queue.hpp"
#include "vorn_base/io_error.hpp"

namespace hosket_api::async_engine {

using vorn_base::IoError;
using vorn_base::IoErrorKind;

// Largest worker count a multi-thread runtime accepts.
inline constexpr std::size_t kMaxWorkerThreads = 256;
// Threads of the blocking pool: started on demand up to this many; more work
// waits in the pool's queue.
inline constexpr std::size_t kMaxBlockingThreads = 64;
// How long dropping a runtime waits for its aborted tasks to unwind.
inline constexpr std::chrono::milliseconds kShutdownGrace{5000};

// No runtime is active on the calling thread.
struct NoRuntime {
  static constexpr const char* kText = "no hosket-api async runtime is active on this thread";
  // kText.
  std::string text() const { return kText; }
  // "NoRuntime".
  std::string debug() const { return "NoRuntime"; }
  bool operator==(const NoRuntime&) const = default;
};

// The error of `timeout` and `timeout_at`.
struct DeadlineElapsed {
  bool operator==(const DeadlineElapsed&) const = default;
};
// How often a caller blocked in block_on_until_stopped usually asks whether
// to give up: soon enough that Ctrl-C feels immediate.
inline constexpr std::chrono::milliseconds kStopCheckPeriod{100};

// The error of `cancellable` and of block_on_until_stopped.
struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};

// Why awaiting a Task gave no value: the task was aborted, or it ended with an
// exception (the analogue of a panic).
class [[nodiscard]] TaskError {
 public:
  enum class Kind { Cancelled, Panicked };
  // The end of task `id`; `message` is the exception's text, if it had one.
  TaskError(Kind kind, std::uint64_t id, std::optional<std::string> message = std::nullopt)
      : kind_(kind), id_(id), message_(std::move(message)) {}
  // Cancelled (aborted) or Panicked (ended with an exception).
  Kind kind() const { return kind_; }
  // Whether the task was aborted.
  bool is_cancelled() const { return kind_ == Kind::Cancelled; }
  // Whether the task ended with an exception.
  bool is_panic() const { return kind_ == Kind::Panicked; }
  // The id of the task that ended so.
  std::uint64_t task_id() const { return id_; }
  // "task N was cancelled", "task N panicked" or
  // "task N panicked with message \"...\"".
  std::string text() const;
  bool operator==(const TaskError&) const = default;

 private:
  Kind kind_;
  std::uint64_t id_;
  std::optional<std::string> message_;
};

// One instant of the runtime's monotonic clock; plain value.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Now plus `d`; saturates at the clock's far future instead of overflowing.
  template <class Rep, class Period>
  static Deadline after(std::chrono::duration<Rep, Period> d) {
    auto now = Clock::now();
    using Dur = Clock::duration;
    if (d <= std::chrono::duration<Rep, Period>::zero()) return Deadline(now);
    auto room = Clock::time_point::max() - now;
    if (std::chrono::duration_cast<std::chrono::duration<long double, Dur::period>>(d).count() >=
        static_cast<long double>(room.count()))
      return Deadline(Clock::time_point::max());
    return Deadline(now + std::chrono::ceil<Dur>(d));
  }
  // The deadline at a given clock instant.
  static Deadline at(Clock::time_point t) { return Deadline(t); }
  // Time left until the deadline; zero once it has passed. Reads the clock.
  Clock::duration remaining() const {
    auto now = Clock::now();
    return now >= at_ ? Clock::duration::zero() : at_ - now;
  }
  // True exactly when no time remains.
  bool is_elapsed() const { return Clock::now() >= at_; }
  // The clock instant; never reads the clock.
  Clock::time_point instant() const { return at_; }
  auto operator<=>(const Deadline&) const = default;

 private:
  explicit Deadline(Clock::time_point t) : at_(t) {}
  Clock::time_point at_;
};

namespace detail {

// void is stored as this.
struct Unit {
  bool operator==(const Unit&) const = default;
};
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

[[noreturn]] void fatal(const char* what);

class RuntimeCore;
std::shared_ptr<RuntimeCore> current_core();
asio::any_io_executor core_new_strand(RuntimeCore& core);
// The loop's own executor, for I/O objects whose user serializes them itself.
asio::any_io_executor core_executor(RuntimeCore& core);
// The runtime's event loop, kept alive by whoever holds it.
std::shared_ptr<void> core_loop(RuntimeCore& core);
bool core_closed(const RuntimeCore& core);
std::uint64_t next_task_id();

// What every task state shares: the completion flag and its waiters.
struct TaskStateBase : std::enable_shared_from_this<TaskStateBase> {
  virtual ~TaskStateBase() = default;
  // The event loop of a spawned task, first so that it goes last: the strand
  // and the handler in `signal` belong to it, and a handle may outlive the
  // runtime.
  std::shared_ptr<void> loop;
  std::uint64_t id = next_task_id();
  std::weak_ptr<RuntimeCore> core;
  asio::any_io_executor strand;  // empty for blocking work
  std::atomic<bool> abort_requested{false};

  std::mutex m;
  std::condition_variable cv;  // for a thread blocked in block_on
  WaitQueue waiters;
  bool finished = false;
  bool result_taken = false;
  std::exception_ptr error;
  bool abandoned = false;  // ended without running to completion
  std::function<void()> on_finish;

  // Strand-only: the signal that aborts the running coroutine.
  asio::cancellation_signal signal;
  bool done_on_strand = false;

  // Asks the task to stop: a running coroutine is cancelled at its current
  // wait; blocking work that has not started yet never starts.
  void request_abort();
  // Marks the task finished and wakes every awaiter.
  void finish_locked_and_notify(std::unique_lock<std::mutex>& lock);
  // The TaskError for a task that ended without a value.
  [[nodiscard]] TaskError error_for_locked() const;
};

void core_register(RuntimeCore& core, const std::shared_ptr<TaskStateBase>& st);
void core_unregister(RuntimeCore& core, std::uint64_t id);
void core_post_blocking(RuntimeCore& core, std::move_only_function<void(bool run)> job);
// Blocks the calling (non-runtime) thread until `st` has finished, driving
// the event loop on this thread when the runtime is current-thread.
void core_block_until(RuntimeCore& core, TaskStateBase& st);
// The same, but every `period` while `st` runs it leaves the runtime and
// calls `stop` on the calling thread; true once `st` has finished, false as
// soon as `stop` said yes (`st` may still run).
bool core_block_until_or(RuntimeCore& core, TaskStateBase& st, Deadline::Clock::duration period,
                         const std::function<bool()>& stop);

template <class T>
struct TaskState : TaskStateBase {
  std::optional<Stored<T>> value;

  void set_value(Stored<T> v) {
    std::unique_lock lock(m);
    if (finished) return;
    value.emplace(std::move(v));
    finish_locked_and_notify(lock);
  }
  void set_error(std::exception_ptr e) {
    std::unique_lock lock(m);
    if (finished) return;
    error = std::move(e);
    finish_locked_and_notify(lock);
  }
  void set_abandoned() {
    std::unique_lock lock(m);
    if (finished) return;
    abandoned = true;
    finish_locked_and_notify(lock);
  }
  // Takes the outcome out; the caller holds the lock and `finished` is true.
  [[nodiscard]] std::expected<Stored<T>, TaskError> take_locked() {
    if (value && !result_taken) {
      result_taken = true;
      return std::move(*value);
    }
    return std::unexpected(error_for_locked());
  }
};

// Ends a spawned task as abandoned if its completion never runs (the event
// loop was destroyed with the coroutine still suspended).
template <class T>
struct Finisher {
  std::shared_ptr<TaskState<T>> st;
  explicit Finisher(std::shared_ptr<TaskState<T>> s) : st(std::move(s)) {}
  Finisher(const Finisher&) = delete;
  Finisher& operator=(const Finisher&) = delete;
  ~Finisher() {
    if (st) st->set_abandoned();
  }
};

template <class T>
Async<void> run_into(std::shared_ptr<TaskState<T>> st, Async<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    st->set_value(Unit{});
  } else {
    st->set_value(co_await std::move(op));
  }
}

template <class T>
std::shared_ptr<TaskState<T>> spawn_state(const std::shared_ptr<RuntimeCore>& core, Async<T> op,
                                          std::function<void()> on_finish = {}) {
  auto st = std::make_shared<TaskState<T>>();
  st->core = core;
  st->loop = core_loop(*core);
  st->strand = core_new_strand(*core);
  st->on_finish = std::move(on_finish);
  core_register(*core, st);
  auto fin = std::make_shared<Finisher<T>>(st);
  asio::co_spawn(st->strand, run_into<T>(st, std::move(op)),
                 asio::bind_cancellation_slot(st->signal.slot(), [fin](std::exception_ptr e) {
                   auto& s = *fin->st;
                   s.done_on_strand = true;
                   if (auto c = s.core.lock()) core_unregister(*c, s.id);
                   if (e) s.set_error(std::move(e));
                   else s.set_abandoned();  // no-op when run_into stored the value
                 }));
  if (core_closed(*core)) st->request_abort();
  return st;
}

template <class F>
using BlockingResult = std::invoke_result_t<std::decay_t<F>&>;

template <class F>
std::shared_ptr<TaskState<BlockingResult<F>>> blocking_state(const std::shared_ptr<RuntimeCore>& core,
                                                              F&& f) {
  using R = BlockingResult<F>;
  auto st = std::make_shared<TaskState<R>>();
  st->core = core;
  core_post_blocking(*core, [st, fn = std::decay_t<F>(std::forward<F>(f))](bool run) mutable {
    if (!run || st->abort_requested.load()) {
      st->set_abandoned();
      return;
    }
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        st->set_value(Unit{});
      } else {
        st->set_value(fn());
      }
    } catch (...) {
      st->set_error(std::current_exception());
    }
  });
  return st;
}

}  // namespace detail

// The join handle of one spawned task. Awaiting `join()` yields the task's
// value or a TaskError. Dropping an unfinished Task aborts its task (blocking
// work that already runs is not stopped; its result is discarded), unless the
// handle was detached.
template <class T = void>
class [[nodiscard]] Task {
 public:
  using Output = std::conditional_t<std::is_void_v<T>, std::expected<void, TaskError>,
                                    std::expected<T, TaskError>>;

  Task() = default;
  // The handle of the task behind `st`; `spawn` makes these.
  explicit Task(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      abort();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { abort(); }

  // Waits for the task to end; its value, or TaskError when it was aborted or
  // ended with an exception. The value can be taken once.
  Async<Output> join() {
    if (!st_) co_return std::unexpected(TaskError(TaskError::Kind::Cancelled, 0));
    auto st = st_;
    co_await detail::wait_on(st, st->m, st->waiters,
                             [&]() -> std::optional<int> {
                               if (st->finished) return 1;
                               return std::nullopt;
                             });
    std::unique_lock lock(st->m);
    auto r = st->take_locked();
    if (!r) co_return std::unexpected(std::move(r.error()));
    if constexpr (std::is_void_v<T>) co_return Output{};
    else co_return std::move(*r);
  }
  // Aborts the task if it has not finished; idempotent.
  void abort() {
    if (st_) st_->request_abort();
  }
  // Lets the task run on after this handle is dropped.
  void detach() { st_.reset(); }
  // True once the task has ended (value, error or abort).
  bool is_finished() const {
    if (!st_) return true;
    std::lock_guard lock(st_->m);
    return st_->finished;
  }
  // The runtime's identifier of the task (0 for an empty handle).
  std::uint64_t id() const { return st_ ? st_->id : 0; }

 private:
  template <class>
  friend class TaskGroup;
  friend class Runtime;
  std::shared_ptr<detail::TaskState<T>> st_;
};

class InterruptSignal;

// A handle of a runtime; cloneable and usable from any thread.
class RuntimeHandle {
 public:
  // The runtime active on the calling thread (a worker, the thread inside
  // block_on, or a blocking-pool thread), or NoRuntime.
  [[nodiscard]] static std::expected<RuntimeHandle, NoRuntime> current();

  // Starts `op` as a task of this runtime.
  template <class T>
  Task<T> spawn(Async<T> op) const {
    return Task<T>(detail::spawn_state<T>(core_, std::move(op)));
  }
  // Runs `f` on this runtime's blocking pool; the Task yields its result.
  template <class F>
  Task<detail::BlockingResult<F>> launch_blocking(F&& f) const {
    return Task<detail::BlockingResult<F>>(detail::blocking_state(core_, std::forward<F>(f)));
  }
  bool operator==(const RuntimeHandle& o) const { return core_ == o.core_; }

 private:
  friend class Runtime;
  template <class>
  friend class TaskGroup;
  explicit RuntimeHandle(std::shared_ptr<detail::RuntimeCore> c) : core_(std::move(c)) {}
  std::shared_ptr<detail::RuntimeCore> core_;
};

class Runtime;

// Builds a Runtime: the scheduler kind, the worker count and whether the I/O
// and timer drivers are enabled.
class RuntimeBuilder {
 public:
  // A builder for a multi-thread scheduler (one worker unless set), drivers off.
  static RuntimeBuilder multi_thread() { return RuntimeBuilder(true); }
  // A builder for a scheduler that runs every task on the thread in block_on.
  static RuntimeBuilder current_thread() { return RuntimeBuilder(false); }
  // Sets the worker count of a multi-thread builder; must be 1..kMaxWorkerThreads.
  RuntimeBuilder& worker_threads(std::size_t n) {
    workers_ = n;
    return *this;
  }
  // Switches the I/O and timer drivers on.
  RuntimeBuilder& enable_drivers() {
    drivers_ = true;
    return *this;
  }
  // The runtime, or the operating-system error of starting it (invalid-input
  // for a worker count outside 1..kMaxWorkerThreads).
  [[nodiscard]] std::expected<Runtime, IoError> build() const;

 private:
  explicit RuntimeBuilder(bool multi) : multi_(multi) {}
  bool multi_;
  bool drivers_ = false;
  std::size_t workers_ = 1;
};

// A running runtime, owned by the code that built it; dropping it aborts its
// tasks, waits for them to unwind (at most kShutdownGrace) and for running
// blocking work, then stops its threads. Every I/O object made on it must be
// dropped before it.
class Runtime {
 public:
  // Takes over the runtime; assigning over a runtime shuts the old one down
  // as dropping it does.
  Runtime(Runtime&&) noexcept;
  Runtime& operator=(Runtime&&) noexcept;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // Runs `op` to completion on this runtime and returns its value, blocking the
  // calling thread; the thread counts as inside the runtime meanwhile. Must not
  // be called from a thread that is already inside a runtime. An exception
  // that escapes `op` is rethrown here.
  template <class T>
  T block_on(Async<T> op) {
    auto st = detail::spawn_state<T>(core_, std::move(op));
    detail::core_block_until(*core_, *st);
    std::unique_lock lock(st->m);
    if (st->error) std::rethrow_exception(st->error);
    if (!st->value) detail::fatal("block_on: the runtime was shut down before the operation ended");
    if constexpr (std::is_void_v<T>) return;
    else return std::move(*st->value);
  }
  // block_on for a caller that must be able to give up (kStopCheckPeriod is
  // the usual period): while `op` runs,
  // `stop` is called on the calling thread about every `period`, outside
  // the runtime (it may block on a runtime of its own). Once it says yes,
  // `op` is aborted at its current wait and this returns Cancelled when it
  // has ended. An `op` that ends first gives its value as block_on does.
  template <class T>
  std::expected<T, Cancelled> block_on_until_stopped(Async<T> op, Deadline::Clock::duration period,
                                                     const std::function<bool()>& stop) {
    auto st = detail::spawn_state<T>(core_, std::move(op));
    if (!detail::core_block_until_or(*core_, *st, period, stop)) {
      st->request_abort();
      detail::core_block_until(*core_, *st);
      return std::unexpected(Cancelled{});
    }
    std::unique_lock lock(st->m);
    if (st->error) std::rethrow_exception(st->error);
    if (!st->value) detail::fatal("block_on: the runtime was shut down before the operation ended");
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*st->value);
  }
  // Starts `op` as a task of this runtime.
  template <class T>
  Task<T> spawn(Async<T> op) {
    return handle().spawn(std::move(op));
  }
  // Runs `f` on the blocking pool.
  template <class F>
  Task<detail::BlockingResult<F>> launch_blocking(F&& f) {
    return handle().launch_blocking(std::forward<F>(f));
  }
  // A listener for SIGINT; while it exists an interrupt no longer ends the
  // process. Without enabled drivers: unsupported, "interrupt notifications
  // require enabled runtime drivers", and nothing is registered.
  [[nodiscard]] std::expected<InterruptSignal, IoError> interrupt_signal();
  // A handle of this runtime.
  RuntimeHandle handle() const { return RuntimeHandle(core_); }

 private:
  friend class RuntimeBuilder;
  Runtime(std::shared_ptr<detail::RuntimeCore> core, bool drivers) : core_(std::move(core)), drivers_(drivers) {}
  std::shared_ptr<detail::RuntimeCore> core_;
  bool drivers_;
};

// A registered SIGINT listener.
class InterruptSignal {
 public:
  // Takes over the registration; dropping it ends the registration.
  InterruptSignal(InterruptSignal&&) noexcept;
  InterruptSignal& operator=(InterruptSignal&&) noexcept;
  ~InterruptSignal();
  // Completes when the next SIGINT arrives after registration.
  Async<std::expected<void, IoError>> wait();

 private:
  friend class Runtime;
  struct Impl;
  explicit InterruptSignal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts `op` as a task of the runtime active on this thread. Calling it
// outside a runtime is a programming fault that stops the process.
template <class T>
Task<T> spawn(Async<T> op) {
  auto core = detail::current_core();
  if (!core) detail::fatal("spawn called outside a hosket-api runtime");
  return Task<T>(detail::spawn_state<T>(core, std::move(op)));
}

// Runs `f` on the blocking pool of the runtime active on this thread and
// gives a Task for its result. Dropping the Task before `f` starts means `f`
// never runs; once it runs it runs to its end. Outside a runtime: a
// programming fault that stops the process.
template <class F>
Task<detail::BlockingResult<F>> launch_blocking(F&& f) {
  auto core = detail::current_core();
  if (!core) detail::fatal("launch_blocking called outside a hosket-api runtime");
  return Task<detail::BlockingResult<F>>(detail::blocking_state(core, std::forward<F>(f)));
}

// A set of tasks with outputs of one type. Dropping the group aborts every
// task still in it.
template <class T = void>
class TaskGroup {
 public:
  using Output = typename Task<T>::Output;

  // An empty group.
  TaskGroup() : g_(std::make_shared<Group>()) {}
  TaskGroup(TaskGroup&&) noexcept = default;
  TaskGroup& operator=(TaskGroup&&) noexcept = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { abort_all(); }

  // Adds `op` as a task of the runtime active on this thread.
  void spawn(Async<T> op) {
    auto core = detail::current_core();
    if (!core) detail::fatal("TaskGroup::spawn called outside a hosket-api runtime");
    spawn_on(RuntimeHandle::current().value(), std::move(op));
  }
  // Adds `op` as a task of the given runtime.
  void spawn_on(const RuntimeHandle& rt, Async<T> op) {
    std::weak_ptr<Group> weak = g_;
    auto st = detail::spawn_state<T>(rt_core(rt), std::move(op), [weak] {
      auto g = weak.lock();
      if (!g) return;
      std::lock_guard lock(g->m);
      for (auto it = g->running.begin(); it != g->running.end();) {
        bool fin;
        {
          std::lock_guard slock((*it)->m);
          fin = (*it)->finished;
        }
        if (fin) {
          g->done.push_back(*it);
          it = g->running.erase(it);
          if (auto n = g->waiters.pop()) detail::WaitQueue::resume(std::move(n), 1);
        } else {
          ++it;
        }
      }
    });
    std::lock_guard lock(g_->m);
    bool fin;
    {
      std::lock_guard slock(st->m);
      fin = st->finished;
    }
    if (fin) {
      g_->done.push_back(st);
      if (auto n = g_->waiters.pop()) detail::WaitQueue::resume(std::move(n), 1);
    } else {
      g_->running.push_back(st);
    }
  }
  // Waits for the next task to end, in order of completion; nothing when the
  // group is empty.
  Async<std::optional<Output>> join_next() {
    auto g = g_;
    for (;;) {
      int r = co_await detail::wait_on(g, g->m, g->waiters, [&]() -> std::optional<int> {
        if (!g->done.empty()) return 1;
        if (g->running.empty()) return 0;
        return std::nullopt;
      });
      if (r == 0) co_return std::nullopt;
      std::shared_ptr<detail::TaskState<T>> s;
      {
        std::lock_guard lock(g->m);
        if (g->done.empty()) {
          if (g->running.empty()) co_return std::nullopt;
          continue;
        }
        s = g->done.front();
        g->done.pop_front();
      }
      co_return take(*s);
    }
  }
  // The output of a task that has already ended, in order of completion,
  // without waiting; nothing when none has.
  std::optional<Output> try_join_next() {
    std::shared_ptr<detail::TaskState<T>> s;
    {
      std::lock_guard lock(g_->m);
      if (g_->done.empty()) return std::nullopt;
      s = g_->done.front();
      g_->done.pop_front();
    }
    return take(*s);
  }
  // Tasks spawned and not yet returned by join_next.
  std::size_t size() const {
    std::lock_guard lock(g_->m);
    return g_->running.size() + g_->done.size();
  }
  // Whether `size` is 0.
  bool empty() const { return size() == 0; }
  // Aborts every unfinished task of the group (they stay in it until joined).
  void abort_all() {
    if (!g_) return;
    std::list<std::shared_ptr<detail::TaskState<T>>> running;
    {
      std::lock_guard lock(g_->m);
      running = g_->running;
    }
    for (auto& s : running) s->request_abort();
  }

 private:
  static Output take(detail::TaskState<T>& s) {
    std::unique_lock slock(s.m);
    auto out = s.take_locked();
    if (!out) return Output(std::unexpected(std::move(out.error())));
    if constexpr (std::is_void_v<T>) return Output{};
    else return Output(std::move(*out));
  }

  struct Group {
    std::mutex m;
    detail::WaitQueue waiters;
    std::list<std::shared_ptr<detail::TaskState<T>>> running;
    std::list<std::shared_ptr<detail::TaskState<T>>> done;
  };
  static std::shared_ptr<detail::RuntimeCore> rt_core(const RuntimeHandle& rt);
  std::shared_ptr<Group> g_;
};

// Sleeps for `d` on the runtime clock.
Async<void> sleep(Deadline::Clock::duration d);
// Sleeps until `d`.
Async<void> sleep_until(Deadline d);

namespace detail {

// Wakes a racing parent; shared by the parent and its children, which all run
// on one strand.
struct Waker {
  std::mutex m;
  WaitQueue q;
  int pending = 0;
  void wake() {
    std::lock_guard lock(m);
    ++pending;
    if (auto n = q.pop()) {
      pending = 0;
      WaitQueue::resume(std::move(n), 1);
    }
  }
  // Waits for a wake-up; consumes pending ones.
  static Async<void> wait(std::shared_ptr<Waker> w, bool cancellable) {
    co_await wait_on(w, w->m, w->q, [&]() -> std::optional<int> {
      if (w->pending > 0) {
        w->pending = 0;
        return 1;
      }
      return std::nullopt;
    }, cancellable);
  }
};

// An operation run as a child coroutine of the current task (same strand).
template <class T>
struct Child {
  asio::cancellation_signal signal;
  bool done = false;
  bool cancel_requested = false;
  std::optional<Stored<T>> value;
  std::exception_ptr error;
  std::shared_ptr<Waker> waker;

  void cancel() {
    if (!done && !cancel_requested) {
      cancel_requested = true;
      signal.emit(asio::cancellation_type::terminal);
    }
  }
};

template <class T>
Async<void> child_body(std::shared_ptr<Child<T>> c, Async<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    c->value.emplace();
  } else {
    c->value.emplace(co_await std::move(op));
  }
}

// Starts `op` at once on `ex` (the caller's strand): it runs until its first
// suspension before this returns.
template <class T>
std::shared_ptr<Child<T>> start_child(const asio::any_io_executor& ex, std::shared_ptr<Waker> w, Async<T> op) {
  auto c = std::make_shared<Child<T>>();
  c->waker = std::move(w);
  asio::co_spawn(ex, child_body<T>(c, std::move(op)),
                 asio::bind_cancellation_slot(c->signal.slot(), [c](std::exception_ptr e) {
                   c->error = std::move(e);
                   c->done = true;
                   c->waker->wake();
                 }));
  return c;
}

// Waits until `c` has ended, without being cancellable: the child may refer
// to the caller's frame and must be gone before the caller resumes.
// The caller turns throwing on cancellation off around the co_await of this:
// in a task that is being cancelled, co_awaiting any coroutine throws before
// that coroutine runs, and the child would outlive the frame it refers to.
template <class T>
Async<void> settle(std::shared_ptr<Child<T>> c) {
  if (c->done) co_return;
  c->cancel();
  while (!c->done) co_await Waker::wait(c->waker, false);
}

// Waits for a wake-up of `w`; when the calling task is cancelled meanwhile,
// cancels and settles the children first, then rethrows.
template <class... Cs>
Async<void> wait_children(std::shared_ptr<Waker> w, std::shared_ptr<Cs>... cs) {
  std::exception_ptr cancelled;
  try {
    co_await Waker::wait(w, true);
  } catch (...) {
    cancelled = std::current_exception();
  }
  if (cancelled) {
    (cs->cancel(), ...);
    const bool restore = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    (co_await settle(cs), ...);
    co_await asio::this_coro::throw_if_cancelled(restore);
    std::rethrow_exception(cancelled);
  }
}

template <class T>
[[nodiscard]] std::expected<T, DeadlineElapsed> deliver(Child<T>& c) {
  if (c.error) std::rethrow_exception(c.error);
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*c.value);
}

}  // namespace detail

// The operation's result, or DeadlineElapsed when `d` comes first (the
// operation is then cancelled and has ended before this returns). An
// operation that has finished wins even when the deadline has also passed.
template <class T>
Async<std::expected<T, DeadlineElapsed>> timeout_at(Deadline d, Async<T> op) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto w = std::make_shared<detail::Waker>();
  auto c = detail::start_child<T>(ex, w, std::move(op));
  if (c->done) co_return detail::deliver(*c);
  // A deadline that has already passed has no timer to arm and cancel; it
  // goes straight to the settling below.
  if (d.instant() > Deadline::Clock::now()) {
    auto fired = std::make_shared<bool>(false);
    boost::asio::steady_timer timer(ex, d.instant());
    timer.async_wait([w, fired](detail::ErrorCode ec) {
      if (!ec) {
        *fired = true;
        w->wake();
      }
    });
    while (!c->done && !*fired) co_await detail::wait_children(w, c);
    timer.cancel();
    if (c->done) co_return detail::deliver(*c);
  }
  // The masking stays inline: co_awaiting a helper coroutine from a task that
  // is being cancelled would throw before the helper could turn it off.
  const bool restore = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_await detail::settle(c);
  co_await boost::asio::this_coro::throw_if_cancelled(restore);
  if (c->value) co_return detail::deliver(*c);
  co_return std::unexpected(DeadlineElapsed{});
}

// timeout_at with the deadline `d` from when the operation first runs.
template <class T>
Async<std::expected<T, DeadlineElapsed>> timeout(Deadline::Clock::duration d, Async<T> op) {
  return timeout_at(Deadline::after(d), std::move(op));
}

namespace detail {

struct CancelState {
  std::atomic<bool> flag{false};
  std::mutex m;
  WaitQueue q;
  std::list<std::function<void()>> callbacks;
};

}  // namespace detail

class CancellationToken;

// The owner's side of a cancellation: a flag that goes from false to true
// once, and a wake-all notifier. Copies share one state.
class CancellationSource {
 public:
  // A fresh, not cancelled source.
  CancellationSource() : s_(std::make_shared<detail::CancelState>()) {}
  // A token sharing this source's state.
  CancellationToken token() const;
  // Sets the flag; only the call that changes it wakes the waiters.
  void cancel() const;
  // Whether `cancel` has been called on this source or a copy; never waits.
  bool is_cancelled() const { return s_->flag.load(); }

 private:
  std::shared_ptr<detail::CancelState> s_;
};

// The worker's side of a cancellation.
class CancellationToken {
 public:
  // A token of a fresh source that nobody can cancel.
  CancellationToken() : s_(std::make_shared<detail::CancelState>()) {}
  // Whether the source has been cancelled; never waits.
  bool is_cancelled() const { return s_->flag.load(); }
  // Completes once the source is cancelled; at once when it already is.
  Async<void> cancelled() const {
    if (s_->flag.load()) co_return;
    auto s = s_;
    co_await detail::wait_on(s, s->m, s->q, [&]() -> std::optional<int> {
      if (s->flag.load()) return 1;
      return std::nullopt;
    });
  }

  // Registers `fn` to run (on the cancelling thread) when the source is
  // cancelled, at once if it already is; the registration ends with the
  // returned handle.
  class Registration {
   public:
    Registration() = default;
    // Takes over the registration; the moved-from handle ends nothing.
    Registration(Registration&& o) noexcept : s_(std::move(o.s_)), it_(o.it_) {}
    Registration& operator=(Registration&&) = delete;
    ~Registration() {
      if (s_) {
        std::lock_guard lock(s_->m);
        s_->callbacks.erase(it_);
      }
    }

   private:
    friend class CancellationToken;
    std::shared_ptr<detail::CancelState> s_;
    std::list<std::function<void()>>::iterator it_;
  };
  // As said above Registration; already cancelled, `fn` runs here, on the
  // caller's thread, and the handle holds nothing.
  Registration on_cancel(std::function<void()> fn) const;

 private:
  friend class CancellationSource;
  explicit CancellationToken(std::shared_ptr<detail::CancelState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::CancelState> s_;
};

// The operation's result, or Cancelled when `token` fires first. The token is
// looked at first on every wake-up, so an already cancelled token gives
// Cancelled without running the operation, and a token that fires together
// with the operation's end wins. The operation has ended before this returns.
template <class T>
Async<std::expected<T, Cancelled>> cancellable(CancellationToken token, Async<T> op) {
  if (token.is_cancelled()) co_return std::unexpected(Cancelled{});
  auto ex = co_await boost::asio::this_coro::executor;
  auto w = std::make_shared<detail::Waker>();
  auto reg = token.on_cancel([w] { w->wake(); });
  auto c = detail::start_child<T>(ex, w, std::move(op));
  while (!c->done && !token.is_cancelled()) co_await detail::wait_children(w, c);
  if (token.is_cancelled()) {
    const bool restore = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    co_await detail::settle(c);
    co_await boost::asio::this_coro::throw_if_cancelled(restore);
    co_return std::unexpected(Cancelled{});
  }
  if (c->error) std::rethrow_exception(c->error);
  if constexpr (std::is_void_v<T>) co_return std::expected<void, Cancelled>{};
  else co_return std::move(*c->value);
}

// Runs `a` and `b` concurrently on the current task and gives both results.
// When one throws, the other is cancelled, both end, and the first error is
// rethrown.
template <class A, class B>
Async<std::pair<detail::Stored<A>, detail::Stored<B>>> join(Async<A> a, Async<B> b) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto w = std::make_shared<detail::Waker>();
  auto ca = detail::start_child<A>(ex, w, std::move(a));
  auto cb = detail::start_child<B>(ex, w, std::move(b));
  while (!(ca->done && cb->done)) {
    if ((ca->done && ca->error) || (cb->done && cb->error)) break;
    co_await detail::wait_children(w, ca, cb);
  }
  const bool restore = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_await detail::settle(ca);
  co_await detail::settle(cb);
  co_await boost::asio::this_coro::throw_if_cancelled(restore);
  if (ca->error) std::rethrow_exception(ca->error);
  if (cb->error) std::rethrow_exception(cb->error);
  co_return std::pair<detail::Stored<A>, detail::Stored<B>>(std::move(*ca->value), std::move(*cb->value));
}

template <class T>
std::shared_ptr<detail::RuntimeCore> TaskGroup<T>::rt_core(const RuntimeHandle& rt) {
  return rt.core_;
}

}  // namespace hosket_api::async_engine

#include "hosket_api/async_engine/channel.hpp"
