#pragma once
// The process runner's own asynchronous runtime: every session actor, output
// pump and standard-input worker runs here, whatever runtime the caller uses,
// so a session keeps making progress while its caller is busy or blocked.

#include <cstddef>

#include <boost/asio/io_context.hpp>

namespace velquist::process_runtime {

// Worker threads are the machine's parallelism clamped to this range.
inline constexpr std::size_t kMinWorkerThreads = 2;
inline constexpr std::size_t kMaxWorkerThreads = 4;
// Name of every worker thread (fits Linux's 15-byte thread names).
inline constexpr const char* kWorkerThreadName = "velquist-actor";

// The worker count for a reported parallelism (0 when it is unknown).
std::size_t worker_threads_for(std::size_t available_parallelism);

// The processors this process may run on (its CPU affinity), else the
// machine's hardware threads, 0 when neither is known: the parallelism the
// runtime is built for.
std::size_t usable_processors();

// The process-wide runtime, built on first use and never shut down.
boost::asio::io_context& runtime();

// The number of worker threads the runtime was built with.
std::size_t worker_threads();

}  // namespace velquist::process_runtime
