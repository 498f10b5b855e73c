#pragma once
// Pieces shared by the streamed run and the capture with a file on stdin.

#include <cstdint>
#include <expected>

#include "hosket_api/process_adapter.hpp"
#include "vorn_base/io_error.hpp"
#include "vorn_engine/docker_engine.hpp"

namespace vorn_engine::detail {

// True when `chunk` more bytes on top of `held` pass `max_bytes` (no overflow).
bool over_limit(std::uint64_t held, std::uint64_t chunk, std::uint64_t max_bytes);

// True for an output item that only says one of the two streams ended; the
// run reads on until the child exits.
bool stream_ended(const hosket_api::process_adapter::ProcessOutput& output);

// The status of an exited child: its exit code, else the negated signal
// number; an exit with neither is an error rather than a success.
[[nodiscard]] std::expected<std::int32_t, vorn_base::IoError> exit_status(const hosket_api::process_adapter::ProcessExitStatus& status);

// Starts the child as a session that is killed if released while it runs,
// within the run's deadline; the channel and chunk bounds are the caller's.
Async<std::expected<hosket_api::process_adapter::ProcessSession, CommandError>> start_session(
    hosket_api::process_adapter::SpawnSpec spec, hosket_api::async_engine::Deadline deadline,
    std::size_t max_queued_chunks, std::size_t max_chunk_bytes);

// Waits for a child whose output has ended to exit, for at most one turn:
// the exit is awaited rather than slept for, so a run ends as soon as its
// child does. An exit that cannot be awaited costs the whole turn, so the
// caller's loop never spins.
Async<void> await_exit_for(const hosket_api::process_adapter::ProcessSession& session,
                           hosket_api::async_engine::Deadline::Clock::duration turn);

}  // namespace vorn_engine::detail
