#pragma once
// The server's diagnostic counters: ten saturating atomic counts shared by
// the accept loop and every connection.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace hosket_api::http_server::diagnostics {

enum class Counter : std::size_t {
  accepted = 0,
  completed = 1,
  failed = 2,
  expired = 3,
  aborted = 4,
  body_rejected = 5,
  body_timed_out = 6,
  handler_timed_out = 7,
  response_rejected = 8,
  // closed while waiting for its peer, to free a slot for a new connection
  evicted = 9,
};

inline constexpr std::size_t kCounterCount = 10;

using Counters = std::array<std::atomic<std::uint64_t>, kCounterCount>;

// Adds one to a counter; a counter at its maximum stays there.
void increment(Counters& counters, Counter which);

// The current value of one counter.
std::uint64_t read(const Counters& counters, Counter which);

}  // namespace hosket_api::http_server::diagnostics
