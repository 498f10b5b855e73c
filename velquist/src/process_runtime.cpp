#include "velquist/process_runtime.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>

namespace velquist::process_runtime {
namespace {

namespace asio = boost::asio;

// Set on the runtime's own workers: a shutdown begun on one of them (a
// handler that ends the program) can neither wait for the runtime to fall
// idle nor join the thread it runs on.
thread_local bool t_on_worker = false;

// One worker: a loop of its own, run by its one thread. A session's actor,
// its pumps, its child wait and its standard-input worker all live on one
// worker's loop, so a handler one of them queues for another runs on the
// same thread, in the same turn of the loop, instead of waking a second
// thread for it.
struct Worker {
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
  std::thread thread;
  std::atomic<std::size_t> tasks{0};  // tasks started here that have not ended
};

struct Runtime {
  // Never empty: a runtime built without threads still has a loop to answer
  // runtime() with.
  std::vector<std::unique_ptr<Worker>> loops;
  // The process whose threads the workers are: a child forked from it has
  // the object but not the threads.
  const pid_t owner = ::getpid();
  std::size_t started = 0;  // worker threads that were started
  std::atomic<std::size_t> next{0};
  std::mutex m;
  std::condition_variable idle;
  std::size_t running = 0;  // workers still inside io.run(), under m

  // Built without workers once the runtime has been shut down: such a
  // runtime only answers runtime(), nothing posted to it runs.
  Runtime(std::size_t n, bool start) {
    loops.reserve(n);
    for (std::size_t i = 0; i < n; ++i) loops.push_back(std::make_unique<Worker>());
    if (!start) return;
    for (auto& loop : loops) {
      {
        std::lock_guard lock(m);
        ++running;
      }
      try {
        loop->thread = std::thread([this, w = loop.get()] { work_loop(*w); });
        ++started;
      } catch (const std::system_error&) {
        std::lock_guard lock(m);
        --running;
        // Run with the workers that started; with none, the first session
        // learns why.
        if (started == 0) throw;
        break;
      }
    }
    // Only loops that have a thread take tasks.
    loops.resize(std::max<std::size_t>(started, 1));
  }

  void work_loop(Worker& w) {
    t_on_worker = true;
    ::pthread_setname_np(::pthread_self(), kWorkerThreadName);
    // A write to a pipe whose reader has gone must fail with EPIPE here,
    // not end the whole process.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    for (;;) {
      try {
        w.io.run();
        break;
      } catch (...) {
        // A handler that throws must not take a worker down with it; the
        // task that threw has already recorded its own failure.
      }
    }
    {
      std::lock_guard lock(m);
      --running;
    }
    idle.notify_all();
  }

  // The loop a new task goes to: the one with the fewest tasks, the next in
  // turn among equals, so that sessions spread over the workers.
  Worker& least_busy() {
    const std::size_t n = loops.size();
    const std::size_t first = next.fetch_add(1, std::memory_order_relaxed) % n;
    Worker* best = loops[first].get();
    for (std::size_t k = 1; k < n; ++k) {
      Worker* w = loops[(first + k) % n].get();
      if (w->tasks.load(std::memory_order_relaxed) < best->tasks.load(std::memory_order_relaxed)) best = w;
    }
    return *best;
  }

  // Lets the work on the runtime finish within the grace, stops the rest and
  // joins every worker. Handlers left unrun stay queued: the runtime object
  // is never destroyed, so a late post from another thread stays harmless.
  void stop_and_join() {
    if (owner != ::getpid()) return;
    for (auto& loop : loops) loop->work.reset();
    if (!t_on_worker) {
      std::unique_lock lock(m);
      idle.wait_for(lock, kShutdownGrace, [this] { return running == 0; });
    }
    for (auto& loop : loops) loop->io.stop();
    // The handlers on this runtime never block (every wait is asynchronous
    // and a spawn returns at once), so each worker leaves io.run() promptly.
    // A worker that is itself running the shutdown is not joined: it is the
    // thread on its way out of the program.
    for (auto& loop : loops)
      if (loop->thread.joinable() && loop->thread.get_id() != std::this_thread::get_id()) loop->thread.join();
  }
};

std::mutex g_mutex;
// Never destroyed: built on first use and reachable for the whole run, so
// nothing that still refers to it at exit points into freed memory.
std::atomic<Runtime*> g_runtime{nullptr};
std::atomic<bool> g_shut_down{false};  // written under g_mutex

void shutdown_at_exit() { shutdown(); }

Runtime& built_locked() {
  Runtime* rt = g_runtime.load(std::memory_order_acquire);
  if (rt) return *rt;
  const bool start = !g_shut_down.load(std::memory_order_relaxed);
  rt = new Runtime(start ? worker_threads_for(usable_processors()) : 1, start);
  g_runtime.store(rt, std::memory_order_release);
  // Exit handlers run in the reverse order of their registration, and
  // before the destructors of statics built earlier than this one: from here
  // on nothing at exit runs while the workers still do.
  if (start) std::atexit(shutdown_at_exit);
  return *rt;
}

Runtime& instance() {
  if (Runtime* rt = g_runtime.load(std::memory_order_acquire)) return *rt;
  std::lock_guard lock(g_mutex);
  return built_locked();
}

}  // namespace

std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

std::size_t worker_threads_for(std::size_t available_parallelism) {
  if (available_parallelism == 0) return kMinWorkerThreads;
  return std::clamp(available_parallelism, kMinWorkerThreads, kMaxWorkerThreads);
}

boost::asio::io_context& runtime() { return instance().loops.front()->io; }

std::size_t worker_threads() { return instance().started; }

bool start_task(boost::asio::awaitable<void> task) {
  std::lock_guard lock(g_mutex);
  if (g_shut_down.load(std::memory_order_relaxed)) return false;
  // Posted under the lock: a shutdown that follows sees the task on the
  // runtime and gives it its grace.
  Worker& w = built_locked().least_busy();
  w.tasks.fetch_add(1, std::memory_order_relaxed);
  asio::co_spawn(asio::make_strand(w.io), std::move(task),
                 [&w](std::exception_ptr) { w.tasks.fetch_sub(1, std::memory_order_relaxed); });
  return true;
}

void shutdown() {
  Runtime* rt = nullptr;
  {
    std::lock_guard lock(g_mutex);
    if (g_shut_down.exchange(true, std::memory_order_relaxed)) return;
    rt = g_runtime.load(std::memory_order_acquire);
  }
  if (rt) rt->stop_and_join();
}

}  // namespace velquist::process_runtime
