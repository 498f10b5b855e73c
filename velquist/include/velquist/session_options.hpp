#pragma once
// The options of an asynchronous process session and their checks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "velquist/types.hpp"

namespace velquist {

// The largest capacity a bounded queue of the runtime accepts.
inline constexpr std::uint64_t kMaxSessionQueueCapacity = (std::uint64_t{1} << 61) - 1;
// Chunks beyond the queue that one session may hold at once (a chunk waiting
// for room in each pump, and a read buffer per pump).
inline constexpr std::uint64_t kSessionExtraChunks = 4;

struct SessionOptions {
  // Total reading time each output pump may still spend after the child has
  // exited before it gives its stream up; absent: read until end of file.
  std::optional<std::chrono::nanoseconds> post_exit_read_timeout;
  // Capacity of the command, output event and standard-input channels, each.
  std::size_t max_queued_chunks = 64;
  // Read buffer of each output pump (largest chunk) and largest stdin write.
  std::size_t max_chunk_bytes = 8192;
  // Kill the child when the control half is released while it still runs.
  bool kill_on_release = false;
};

// Success, or Io with an invalid-input error saying which limit is wrong.
[[nodiscard]] std::expected<void, ProcessError> validate_session_options(const SessionOptions& options);

}  // namespace velquist
