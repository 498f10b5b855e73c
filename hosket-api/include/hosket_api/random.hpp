#pragma once
// Secure random bytes from the operating system, fetched on the runtime's
// blocking pool under a concurrency limit and a time limit, for identifiers
// and tokens.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "hosket_api/async_engine.hpp"

namespace hosket_api::random {

// Most bytes one request may ask for.
inline constexpr std::size_t kMaxRandomBytes = 65536;
// Most bytes one call of the operating system's entropy function returns.
inline constexpr std::size_t kEntropyChunk = 256;
// Bounds of a SecureRandom's concurrency and time limit.
inline constexpr std::size_t kMaxConcurrency = 64;
inline constexpr std::chrono::nanoseconds kMaxTimeout = std::chrono::seconds(86400);

enum class [[nodiscard]] RandomError {
  InvalidLimits,
  ByteLimitExceeded,
  CapacityExhausted,
  RuntimeMissing,
  EntropyUnavailable,
  DeadlineExpired,
  RequestCancelled,
  WorkerFailed,
};

// The fixed text of an error ("secure entropy ...").
std::string_view random_error_text(RandomError e);

// Fills a buffer with entropy; 0 on success, else an errno value. The
// operating system's getentropy is the one every caller uses.
using EntropyFill = std::function<int(std::uint8_t* buf, std::size_t len)>;

// getentropy(3) through EntropyFill's signature.
int os_entropy_fill(std::uint8_t* buf, std::size_t len);

// A source of secure random bytes. Copies share one set of permits.
class SecureRandom {
 public:
  // A source serving at most `concurrency` requests at once (1..64), each
  // bounded by `timeout` (above zero, at most one day); else InvalidLimits.
  [[nodiscard]] static std::expected<SecureRandom, RandomError> create(std::size_t concurrency,
                                                         std::chrono::nanoseconds timeout);

  // n bytes from the operating system, in this order: n above 65,536 gives
  // ByteLimitExceeded; n = 0 gives an empty result at once; no runtime on the
  // calling thread gives RuntimeMissing; no free permit at once gives
  // CapacityExhausted; then the bytes are fetched on the blocking pool within
  // the timeout (DeadlineExpired), and EntropyUnavailable, RequestCancelled
  // or WorkerFailed report the worker's failures. Never partial bytes.
  async_engine::Async<std::expected<std::vector<std::uint8_t>, RandomError>> bytes(std::size_t n) const;

  // `bytes` with a given entropy function (the worker calls it with at most
  // 256 bytes at a time, front to back).
  async_engine::Async<std::expected<std::vector<std::uint8_t>, RandomError>> bytes_with(std::size_t n,
                                                                                         EntropyFill fill) const;

  // The checked bound on requests at once.
  std::size_t concurrency() const { return concurrency_; }
  // The checked bound on one request's time.
  std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  SecureRandom(std::size_t c, std::chrono::nanoseconds t);
  struct Permits;
  std::shared_ptr<Permits> permits_;
  std::size_t concurrency_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace hosket_api::random
