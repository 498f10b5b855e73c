// Secure random bytes: a permit taken without waiting, a blocking worker that
// fills the buffer with getentropy, and a stop flag that makes the worker
// discard its bytes once the awaiting caller has gone.

#include "hosket_api/random.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "hosket_api/platform/fs/stop_on_drop.hpp"

namespace hosket_api::random {

namespace ae = hosket_api::async_engine;
namespace aio = hosket_api::platform::fs::async_io;

std::string_view random_error_text(RandomError e) {
  switch (e) {
    case RandomError::InvalidLimits: return "invalid secure entropy limits";
    case RandomError::ByteLimitExceeded: return "secure entropy request exceeds byte limit";
    case RandomError::CapacityExhausted: return "secure entropy capacity exhausted";
    case RandomError::RuntimeMissing: return "secure entropy requires an active async runtime";
    case RandomError::EntropyUnavailable: return "operating-system secure entropy unavailable";
    case RandomError::DeadlineExpired: return "secure entropy deadline expired";
    case RandomError::RequestCancelled: return "secure entropy request cancelled";
    case RandomError::WorkerFailed: return "secure entropy worker failed";
  }
  return "secure entropy worker failed";
}

int os_entropy_fill(std::uint8_t* buf, std::size_t len) {
  if (::getentropy(buf, len) != 0) return errno != 0 ? errno : EIO;
  return 0;
}

struct SecureRandom::Permits {
  std::atomic<std::size_t> free;
};

namespace {

// One permit, returned when the worker that holds it ends (or never runs).
class Permit {
 public:
  explicit Permit(std::shared_ptr<std::atomic<std::size_t>> p) : p_(std::move(p)) {}
  Permit(Permit&& o) noexcept : p_(std::move(o.p_)) {}
  Permit& operator=(Permit&&) = delete;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() {
    if (p_) p_->fetch_add(1);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> p_;
};

bool try_take(std::atomic<std::size_t>& free) {
  std::size_t n = free.load();
  while (n > 0)
    if (free.compare_exchange_weak(n, n - 1)) return true;
  return false;
}

using Result = std::expected<std::vector<std::uint8_t>, RandomError>;

Result generate_with(const aio::StopFlag& stop, std::size_t n, const EntropyFill& fill) {
  if (aio::stop_requested(stop)) return std::unexpected(RandomError::RequestCancelled);
  std::vector<std::uint8_t> out(n);
  for (std::size_t at = 0; at < n; at += kEntropyChunk) {
    std::size_t len = std::min(kEntropyChunk, n - at);
    if (fill(out.data() + at, len) != 0) return std::unexpected(RandomError::EntropyUnavailable);
  }
  if (aio::stop_requested(stop)) return std::unexpected(RandomError::RequestCancelled);
  return out;
}

}  // namespace

SecureRandom::SecureRandom(std::size_t c, std::chrono::nanoseconds t)
    : permits_(std::make_shared<Permits>()), concurrency_(c), timeout_(t) {
  permits_->free = c;
}

std::expected<SecureRandom, RandomError> SecureRandom::create(std::size_t concurrency,
                                                             std::chrono::nanoseconds timeout) {
  if (concurrency == 0 || concurrency > kMaxConcurrency || timeout <= std::chrono::nanoseconds::zero() ||
      timeout > kMaxTimeout)
    return std::unexpected(RandomError::InvalidLimits);
  return SecureRandom(concurrency, timeout);
}

ae::Async<Result> SecureRandom::bytes(std::size_t n) const { return bytes_with(n, os_entropy_fill); }

ae::Async<Result> SecureRandom::bytes_with(std::size_t n, EntropyFill fill) const {
  if (n > kMaxRandomBytes) co_return std::unexpected(RandomError::ByteLimitExceeded);
  if (n == 0) co_return std::vector<std::uint8_t>{};
  auto rt = ae::RuntimeHandle::current();
  if (!rt) co_return std::unexpected(RandomError::RuntimeMissing);
  // The permit counter is shared through an aliasing pointer so the worker
  // keeps only the counter alive.
  std::shared_ptr<std::atomic<std::size_t>> counter(permits_, &permits_->free);
  if (!try_take(*counter)) co_return std::unexpected(RandomError::CapacityExhausted);

  auto flag = aio::make_stop_flag();
  aio::StopOnDrop guard(flag);
  // The worker gives its permit back as it returns, before its result can
  // reach the caller: a caller that asks again the moment it has its bytes
  // must find the permit free. A worker that never runs returns it when
  // it is dropped.
  auto worker = rt->launch_blocking(
      [permit = std::optional<Permit>(std::in_place, counter), flag, n, fill = std::move(fill)]() mutable {
        Result out = generate_with(flag, n, fill);
        permit.reset();
        return out;
      });
  auto joined = co_await ae::timeout(std::chrono::duration_cast<ae::Deadline::Clock::duration>(timeout_),
                                     worker.join());
  if (!joined) co_return std::unexpected(RandomError::DeadlineExpired);
  if (!*joined) co_return std::unexpected(RandomError::WorkerFailed);
  co_return std::move(**joined);
}

}  // namespace hosket_api::random
