// The runtime core behind the facade: one event loop (run by the worker
// threads of a multi-thread runtime, or by the thread inside block_on of a
// current-thread one), a strand per task, a registry of live tasks so that a
// dropped runtime can abort and unwind them, and an elastic blocking pool.

#include "hosket_api/async_engine.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <csignal>
#include <deque>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace hosket_api::async_engine {

namespace detail {

namespace {

// How long a blocking thread waits for work before it ends. A long-running
// process keeps no thread (its stack, its share of the heap) for a burst of
// work long gone; starting a thread again costs far less than the work.
constexpr std::chrono::seconds kBlockingThreadIdle{2};

// Gives the heap that ended threads held back to the system. Ends that come
// while a trim runs are served by one more trim, not one each.
void trim_after_thread_end() {
#if defined(__GLIBC__)
  static std::atomic<int> requests{0};
  if (requests.fetch_add(1) > 0) return;
  for (int served = 1;;) {
    ::malloc_trim(0);
    const int left = requests.fetch_sub(served) - served;
    if (left == 0) return;
    served = left;
  }
#endif
}

}  // namespace

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "hosket-api runtime: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// The event loop, which can drop every handler it holds (and with them the
// frames of unfinished coroutines) before it is itself destroyed.
class Loop : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void drop_handlers() { shutdown(); }
};

class RuntimeCore : public std::enable_shared_from_this<RuntimeCore> {
 public:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

  bool multi = false;
  // Shared with the tasks' states, whose strands and cancellation handlers
  // live in it: the loop goes with the last of them (at shutdown, unless a
  // task's handle outlives the runtime).
  std::shared_ptr<Loop> io;
  std::optional<Guard> guard;
  std::vector<std::thread> workers;
  std::atomic<bool> closing{false};
  std::atomic<bool> closed{false};

  std::mutex tm;
  std::condition_variable tcv;
  std::unordered_map<std::uint64_t, std::weak_ptr<TaskStateBase>> live;

  std::mutex bm;
  std::condition_variable bcv;
  std::deque<std::move_only_function<void(bool)>> bqueue;
  std::size_t bthreads = 0;
  std::size_t bidle = 0;
  bool bclosed = false;
  std::vector<std::thread> bpool;
  std::vector<std::thread> bended;  // ended on their own, to be joined

  void run_worker();
  void run_blocking();
  void shutdown();
  std::size_t live_count() {
    std::lock_guard lock(tm);
    return live.size();
  }
};

namespace {

thread_local RuntimeCore* tls_core = nullptr;

struct Enter {
  RuntimeCore* prev;
  explicit Enter(RuntimeCore* c) : prev(tls_core) { tls_core = c; }
  ~Enter() { tls_core = prev; }
  Enter(const Enter&) = delete;
  Enter& operator=(const Enter&) = delete;
};

std::atomic<std::uint64_t> g_task_ids{1};

// Runs one handler of the loop, or waits for one until `until`; a handler's
// escaping exception is reported and the loop goes on.
void run_one_reporting(asio::io_context& io, std::optional<Deadline::Clock::time_point> until) {
  try {
    if (io.stopped()) io.restart();
    if (until) io.run_one_until(*until);
    else io.run_one();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hosket-api runtime: handler failed: %s\n", e.what());
  }
}

}  // namespace

std::shared_ptr<RuntimeCore> current_core() {
  if (!tls_core) return nullptr;
  return tls_core->shared_from_this();
}

asio::any_io_executor core_new_strand(RuntimeCore& core) { return asio::make_strand(*core.io); }

asio::any_io_executor core_executor(RuntimeCore& core) { return core.io->get_executor(); }

std::shared_ptr<void> core_loop(RuntimeCore& core) { return core.io; }

bool core_closed(const RuntimeCore& core) { return core.closing.load(); }

std::uint64_t next_task_id() { return g_task_ids.fetch_add(1); }

void core_register(RuntimeCore& core, const std::shared_ptr<TaskStateBase>& st) {
  std::lock_guard lock(core.tm);
  core.live.emplace(st->id, st);
}

void core_unregister(RuntimeCore& core, std::uint64_t id) {
  std::lock_guard lock(core.tm);
  core.live.erase(id);
  if (core.live.empty()) core.tcv.notify_all();
}

void core_post_blocking(RuntimeCore& core, std::move_only_function<void(bool run)> job) {
  std::unique_lock lock(core.bm);
  if (core.bclosed) {
    lock.unlock();
    job(false);
    return;
  }
  core.bqueue.push_back(std::move(job));
  // An idle thread that was woken for an earlier job still counts as idle
  // until it takes that job: only as many queued jobs as there are idle
  // threads can be left to them, or a job would wait behind a long one.
  if (core.bidle >= core.bqueue.size() || core.bthreads >= kMaxBlockingThreads) {
    core.bcv.notify_one();
    return;
  }
  try {
    // Threads that ended on their own are gone, or nearly: joining is quick.
    for (auto& t : core.bended) t.join();
    core.bended.clear();
    core.bpool.emplace_back([c = &core] { c->run_blocking(); });
    ++core.bthreads;
  } catch (const std::system_error&) {
    if (core.bthreads == 0) {
      auto j = std::move(core.bqueue.back());
      core.bqueue.pop_back();
      lock.unlock();
      j(false);
    }
  }
}

void core_block_until(RuntimeCore& core, TaskStateBase& st) {
  if (tls_core) fatal("block_on called on a thread that is already inside a runtime");
  Enter enter(&core);
  if (core.multi) {
    std::unique_lock lock(st.m);
    st.cv.wait(lock, [&] { return st.finished; });
    return;
  }
  for (;;) {
    {
      std::lock_guard lock(st.m);
      if (st.finished) return;
    }
    run_one_reporting(*core.io, std::nullopt);
  }
}

bool core_block_until_or(RuntimeCore& core, TaskStateBase& st, Deadline::Clock::duration period,
                         const std::function<bool()>& stop) {
  if (tls_core) fatal("block_on called on a thread that is already inside a runtime");
  for (;;) {
    {
      Enter enter(&core);
      const auto until = Deadline::Clock::now() + period;
      if (core.multi) {
        std::unique_lock lock(st.m);
        if (st.cv.wait_until(lock, until, [&] { return st.finished; })) return true;
      } else {
        for (;;) {
          {
            std::lock_guard lock(st.m);
            if (st.finished) return true;
          }
          if (Deadline::Clock::now() >= until) break;
          run_one_reporting(*core.io, until);
        }
      }
    }
    // Outside the runtime: the check may run code that blocks on another.
    if (stop && stop()) return false;
  }
}

void RuntimeCore::run_worker() {
  Enter enter(this);
  for (;;) {
    try {
      io->run();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "hosket-api runtime: handler failed: %s\n", e.what());
    }
  }
}

void RuntimeCore::run_blocking() {
  Enter enter(this);
  std::unique_lock lock(bm);
  for (;;) {
    ++bidle;
    const bool woken = bcv.wait_for(lock, kBlockingThreadIdle, [&] { return !bqueue.empty() || bclosed; });
    --bidle;
    if (!woken) {
      // Idle long enough: the thread ends; a later job starts another.
      const auto self = std::find_if(bpool.begin(), bpool.end(),
                                     [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
      if (self != bpool.end()) {
        bended.push_back(std::move(*self));
        bpool.erase(self);
      }
      --bthreads;
      lock.unlock();
      trim_after_thread_end();
      return;
    }
    if (bqueue.empty()) return;  // closed and drained
    auto job = std::move(bqueue.front());
    bqueue.pop_front();
    lock.unlock();
    job(true);
    job = nullptr;
    lock.lock();
  }
}

void RuntimeCore::shutdown() {
  closing = true;
  std::vector<std::shared_ptr<TaskStateBase>> tasks;
  {
    std::lock_guard lock(tm);
    for (auto& [id, w] : live)
      if (auto s = w.lock()) tasks.push_back(std::move(s));
  }
  for (auto& s : tasks) s->request_abort();
  tasks.clear();

  auto until = Deadline::Clock::now() + kShutdownGrace;
  if (multi) {
    std::unique_lock lock(tm);
    tcv.wait_until(lock, until, [&] { return live.empty(); });
  } else {
    Enter enter(this);
    while (live_count() > 0 && Deadline::Clock::now() < until) run_one_reporting(*io, until);
  }

  // Blocking work that has not started never will; running work ends first.
  std::deque<std::move_only_function<void(bool)>> unstarted;
  {
    std::lock_guard lock(bm);
    bclosed = true;
    unstarted.swap(bqueue);
  }
  bcv.notify_all();
  for (auto& j : unstarted) j(false);
  unstarted.clear();
  // No thread moves between the lists once the pool is closed.
  for (auto& t : bpool) t.join();
  bpool.clear();
  for (auto& t : bended) t.join();
  bended.clear();

  guard.reset();
  io->stop();
  for (auto& t : workers) t.join();
  workers.clear();
  closed = true;
  {
    Enter enter(this);
    // The loop itself may outlive this (a task's handle kept after the
    // runtime holds it), but what it still holds goes now, as the runtime
    // does.
    io->drop_handlers();
    io.reset();
  }
}

void TaskStateBase::request_abort() {
  abort_requested = true;
  {
    std::lock_guard lock(m);
    if (finished) return;
  }
  if (!strand) return;
  auto c = core.lock();
  if (!c || c->closed.load()) return;
  asio::post(strand, [self = shared_from_this()] {
    if (!self->done_on_strand) self->signal.emit(asio::cancellation_type::terminal);
  });
}

void TaskStateBase::finish_locked_and_notify(std::unique_lock<std::mutex>& lock) {
  finished = true;
  waiters.resume_all(1);
  cv.notify_all();
  auto cb = std::move(on_finish);
  on_finish = nullptr;
  lock.unlock();
  if (cb) cb();
}

TaskError TaskStateBase::error_for_locked() const {
  if (!error) return TaskError(TaskError::Kind::Cancelled, id);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted && abort_requested.load())
      return TaskError(TaskError::Kind::Cancelled, id);
    return TaskError(TaskError::Kind::Panicked, id, std::string(e.what()));
  } catch (const std::exception& e) {
    return TaskError(TaskError::Kind::Panicked, id, std::string(e.what()));
  } catch (...) {
    return TaskError(TaskError::Kind::Panicked, id);
  }
}

}  // namespace detail

std::string TaskError::text() const {
  if (kind_ == Kind::Cancelled) return fmt::format("task {} was cancelled", id_);
  if (message_) return fmt::format("task {} panicked with message \"{}\"", id_, *message_);
  return fmt::format("task {} panicked", id_);
}

std::expected<RuntimeHandle, NoRuntime> RuntimeHandle::current() {
  auto core = detail::current_core();
  if (!core) return std::unexpected(NoRuntime{});
  return RuntimeHandle(std::move(core));
}

std::expected<Runtime, IoError> RuntimeBuilder::build() const {
  if (multi_ && (workers_ == 0 || workers_ > kMaxWorkerThreads))
    return std::unexpected(IoError::custom(
        IoErrorKind::InvalidInput,
        fmt::format("runtime worker threads must be between 1 and {}", kMaxWorkerThreads)));
  auto core = std::make_shared<detail::RuntimeCore>();
  core->multi = multi_;
  try {
    core->io = std::make_shared<detail::Loop>(multi_ ? static_cast<int>(workers_) : 1);
    core->guard.emplace(core->io->get_executor());
    if (multi_) {
      for (std::size_t i = 0; i < workers_; ++i)
        core->workers.emplace_back([c = core.get()] { c->run_worker(); });
    }
  } catch (const std::system_error& e) {
    core->guard.reset();
    if (core->io) core->io->stop();
    for (auto& t : core->workers) t.join();
    core->workers.clear();
    return std::unexpected(IoError::from_errno(e.code().value()));
  }
  return Runtime(std::move(core), drivers_);
}

Runtime::Runtime(Runtime&&) noexcept = default;

Runtime& Runtime::operator=(Runtime&& o) noexcept {
  if (this != &o) {
    if (core_) core_->shutdown();
    core_ = std::move(o.core_);
    drivers_ = o.drivers_;
  }
  return *this;
}

Runtime::~Runtime() {
  if (core_) core_->shutdown();
}

struct InterruptSignal::Impl {
  std::shared_ptr<detail::RuntimeCore> core;
  boost::asio::signal_set set;
  Impl(std::shared_ptr<detail::RuntimeCore> c) : core(std::move(c)), set(*core->io) {}
};

InterruptSignal::InterruptSignal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InterruptSignal::InterruptSignal(InterruptSignal&&) noexcept = default;
InterruptSignal& InterruptSignal::operator=(InterruptSignal&&) noexcept = default;
InterruptSignal::~InterruptSignal() = default;

std::expected<InterruptSignal, IoError> Runtime::interrupt_signal() {
  if (!drivers_)
    return std::unexpected(
        IoError::custom(IoErrorKind::Unsupported, "interrupt notifications require enabled runtime drivers"));
  std::unique_ptr<InterruptSignal::Impl> impl;
  try {
    impl = std::make_unique<InterruptSignal::Impl>(core_);
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::from_errno(e.code().value()));
  }
  boost::system::error_code ec;
  impl->set.add(SIGINT, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return InterruptSignal(std::move(impl));
}

Async<std::expected<void, IoError>> InterruptSignal::wait() {
  auto [ec, signo] = co_await impl_->set.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)signo;
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return std::unexpected(IoError::from_errno(ec.value()));
  co_return std::expected<void, IoError>{};
}

Async<void> sleep(Deadline::Clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Async<void> sleep_until(Deadline d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d.instant());
  co_await timer.async_wait(boost::asio::use_awaitable);
}

CancellationToken CancellationSource::token() const { return CancellationToken(s_); }

void CancellationSource::cancel() const {
  if (s_->flag.exchange(true)) return;
  std::list<std::function<void()>> callbacks;
  {
    std::lock_guard lock(s_->m);
    s_->q.resume_all(1);
    callbacks = s_->callbacks;
  }
  for (auto& cb : callbacks) cb();
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> fn) const {
  std::unique_lock lock(s_->m);
  if (s_->flag.load()) {
    lock.unlock();
    fn();
    return Registration();
  }
  Registration r;
  r.it_ = s_->callbacks.insert(s_->callbacks.end(), std::move(fn));
  r.s_ = s_;
  return r;
}

}  // namespace hosket_api::async_engine
