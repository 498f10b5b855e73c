#include "velquist/process_runtime.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

namespace velquist::process_runtime {
namespace {

struct Runtime {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::size_t threads;

  explicit Runtime(std::size_t n)
      : io(static_cast<int>(n)), work(boost::asio::make_work_guard(io)), threads(n) {
    for (std::size_t i = 0; i < n; ++i) {
      std::thread worker([this] {
        ::pthread_setname_np(::pthread_self(), kWorkerThreadName);
        // A write to a pipe whose reader has gone must fail with EPIPE here,
        // not end the whole process.
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
        for (;;) {
          try {
            io.run();
            return;
          } catch (...) {
            // A handler that throws must not take a worker down with it; the
            // task that threw has already recorded its own failure.
          }
        }
      });
      worker.detach();
    }
  }
};

Runtime& instance() {
  // Deliberately leaked: worker threads may still run handlers while static
  // destructors run at exit, so the runtime must outlive them.
  static Runtime* rt = new Runtime(worker_threads_for(usable_processors()));
  return *rt;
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

boost::asio::io_context& runtime() { return instance().io; }

std::size_t worker_threads() { return instance().threads; }

}  // namespace velquist::process_runtime
