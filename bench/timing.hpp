#pragma once
// The wall-clock timer the benchmarks share.

#include <chrono>

namespace vorn_bench {

// How long one call of `fn` takes, in seconds.
template <class Fn>
double seconds(Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace vorn_bench
