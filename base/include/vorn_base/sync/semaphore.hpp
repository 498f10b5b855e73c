#pragma once
// The counting semaphore: waiters are served in the order in which they
// asked, permits return when their holder drops them.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vorn_base/sync/wait_queue.hpp"

namespace vorn_base::sync {

class Semaphore;

// One or more permits of a Semaphore; returned when dropped.
class [[nodiscard]] SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& o) noexcept : s_(std::move(o.s_)), n_(std::exchange(o.n_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~SemaphorePermit() { release(); }
  // Keeps the permit taken for good (it is not returned).
  void forget() {
    s_.reset();
    n_ = 0;
  }
  bool held() const { return n_ > 0; }

 private:
  friend class Semaphore;
  struct State;
  SemaphorePermit(std::shared_ptr<State> s, std::size_t n) : s_(std::move(s)), n_(n) {}
  void release();
  std::shared_ptr<State> s_;
  std::size_t n_ = 0;
};

// A counting semaphore; waiters are served in the order in which they asked.
// Copies share one set of permits.
class Semaphore {
 public:
  // A semaphore with `permits` free permits.
  explicit Semaphore(std::size_t permits);
  // Waits for one permit; nothing once the semaphore is closed.
  Async<std::optional<SemaphorePermit>> acquire() const;
  // One permit without waiting; nothing when none is free (or others wait
  // before us) or the semaphore is closed.
  std::optional<SemaphorePermit> try_acquire() const;
  // Adds permits.
  void add_permits(std::size_t n) const;
  // Wakes every waiter with "closed"; later acquires fail at once.
  void close() const;
  std::size_t available_permits() const;

 private:
  friend class SemaphorePermit;
  std::shared_ptr<SemaphorePermit::State> s_;
};

struct SemaphorePermit::State {
  std::mutex m;
  std::size_t permits = 0;
  bool closed = false;
  detail::WaitQueue q;  // waiters are resumed with 1 (granted) or 0 (closed)

  // Gives `n` permits back: first to waiters, in order, then to the pool.
  void give_back_locked(std::size_t n) {
    while (n > 0) {
      auto node = q.pop();
      if (!node) break;
      detail::WaitQueue::resume(std::move(node), 1);
      --n;
    }
    permits += n;
  }
};

inline void SemaphorePermit::release() {
  if (s_ && n_ > 0) {
    std::lock_guard lock(s_->m);
    s_->give_back_locked(n_);
  }
  s_.reset();
  n_ = 0;
}

inline Semaphore::Semaphore(std::size_t permits) : s_(std::make_shared<SemaphorePermit::State>()) {
  s_->permits = permits;
}

inline Async<std::optional<SemaphorePermit>> Semaphore::acquire() const {
  auto s = s_;
  auto ready = [&]() -> std::optional<int> {
    if (s->closed) return 0;
    if (s->permits > 0 && s->q.empty()) {
      --s->permits;
      return 1;
    }
    return std::nullopt;
  };
  int r = co_await detail::wait_on(s, s->m, s->q, ready);
  if (r == 0) co_return std::nullopt;
  co_return SemaphorePermit(s, 1);
}

inline std::optional<SemaphorePermit> Semaphore::try_acquire() const {
  std::lock_guard lock(s_->m);
  if (s_->closed || s_->permits == 0 || !s_->q.empty()) return std::nullopt;
  --s_->permits;
  return SemaphorePermit(s_, 1);
}

inline void Semaphore::add_permits(std::size_t n) const {
  std::lock_guard lock(s_->m);
  s_->give_back_locked(n);
}

inline void Semaphore::close() const {
  std::lock_guard lock(s_->m);
  s_->closed = true;
  s_->q.resume_all(0);
}

inline std::size_t Semaphore::available_permits() const {
  std::lock_guard lock(s_->m);
  return s_->permits;
}

}  // namespace vorn_base::sync
