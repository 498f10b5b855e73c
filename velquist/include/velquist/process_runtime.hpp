#pragma once
// The process runner's own asynchronous runtime: every session actor, output
// pump and standard-input worker runs here, whatever runtime the caller uses,
// so a session keeps making progress while its caller is busy or blocked.
//
// Each worker thread runs an event loop of its own. A task goes to one
// worker (the one with the fewest tasks) and stays there with everything it
// starts: a session's actor, its pumps, its child wait and its
// standard-input worker hand work to one another on one thread, without
// waking another worker for it.
//
// It is built on first use and lives for the whole run of the program; it is
// shut down once, in order, at the end: `shutdown()` from `main`, else the
// same at exit. Shutting down lets the work already on the runtime finish
// for at most kShutdownGrace (a released session kills and reaps its child),
// then stops the runtime and joins every worker. It is never restarted: a
// session started afterwards fails.

#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace velquist::process_runtime {

// Worker threads are the machine's parallelism clamped to this range.
inline constexpr std::size_t kMinWorkerThreads = 2;
inline constexpr std::size_t kMaxWorkerThreads = 4;
// Name of every worker thread (fits Linux's 15-byte thread names).
inline constexpr const char* kWorkerThreadName = "velquist-actor";
// The longest a shutdown waits for the runtime's work to finish before it
// stops the runtime: a session whose child lives on (or whose pipes another
// process holds open) must not hold up the exit of the program.
inline constexpr std::chrono::milliseconds kShutdownGrace{500};
// Why a session cannot start once the runtime has been shut down.
inline constexpr const char* kShutDownText = "the process runner's runtime has been shut down";

// The worker count for a reported parallelism (0 when it is unknown).
std::size_t worker_threads_for(std::size_t available_parallelism);

// The processors this process may run on (its CPU affinity), else the
// machine's hardware threads, 0 when neither is known: the parallelism the
// runtime is built for.
std::size_t usable_processors();

// The first worker's event loop, built on first use. After a shutdown it is
// still a valid object, but nothing posted to it runs any more.
boost::asio::io_context& runtime();

// The number of worker threads the runtime was built with.
std::size_t worker_threads();

// Starts `task` on a strand of its own on the loop of the worker with the
// fewest tasks. False, with the task dropped before it ran, once the runtime
// has been shut down; a task started before a shutdown gets its grace.
[[nodiscard]] bool start_task(boost::asio::awaitable<void> task);

// Ends the runtime in order (see above); idempotent, and safe when the
// runtime was never built. Called from `main` before it returns; programs
// that never call it (test executables, the C entry points, the Python
// module) get the same from an exit handler.
void shutdown();

}  // namespace velquist::process_runtime
