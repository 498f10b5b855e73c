/*
 * Counts events in a table of atomics indexed by enum value. Relaxed ordering keeps each count
 * exact but orders no other memory.
 */
#include "hosket_api/http_server/diagnostics.hpp"

#include <limits>

namespace hosket_api::http_server::diagnostics {

void increment(Counters& counters, Counter which) {
  auto& c = counters[static_cast<std::size_t>(which)];
  auto current = c.load(std::memory_order_relaxed);
  // Stops at the maximum, so a full counter stays there instead of wrapping to zero.
  while (current != std::numeric_limits<std::uint64_t>::max()) {
    if (c.compare_exchange_weak(current, current + 1, std::memory_order_relaxed)) return;
  }
}

std::uint64_t read(const Counters& counters, Counter which) {
  return counters[static_cast<std::size_t>(which)].load(std::memory_order_relaxed);
}

}  // namespace hosket_api::http_server::diagnostics
