#pragma once
// The asynchronous mutex: a shared handle of one value behind a one-permit
// semaphore, so waiters are served first come, first served and waiting
// suspends the task, never the thread.

#include <memory>
#include <optional>
#include <utility>

#include "vorn_base/sync/semaphore.hpp"
#include "vorn_base/sync/wait_queue.hpp"

namespace vorn_base::sync::mutex {

template <class T>
class OwnedMutexGuard;

// Copies share one lock and one value.
template <class T>
class Mutex {
 public:
  // A mutex around `value`.
  explicit Mutex(T value) : s_(std::make_shared<State>(std::move(value))) {}

  // Waits for the lock (first come, first served) and returns the guard.
  Async<OwnedMutexGuard<T>> lock() const {
    auto permit = co_await s_->sem.acquire();
    if (!permit) detail::fatal("mutex semaphore closed");
    co_return OwnedMutexGuard<T>(s_, std::move(*permit));
  }
  // The lock without waiting, or nothing when it is held.
  std::optional<OwnedMutexGuard<T>> try_lock_owned() const {
    auto permit = s_->sem.try_acquire();
    if (!permit) return std::nullopt;
    return OwnedMutexGuard<T>(s_, std::move(*permit));
  }

 private:
  friend class OwnedMutexGuard<T>;
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    Semaphore sem{1};
    T value;
  };
  std::shared_ptr<State> s_;
};

// Proof of holding the lock; keeps the mutex alive and releases it when
// dropped. May be held across suspension points and threads.
template <class T>
class OwnedMutexGuard {
 public:
  OwnedMutexGuard(OwnedMutexGuard&&) noexcept = default;
  OwnedMutexGuard& operator=(OwnedMutexGuard&&) noexcept = default;
  OwnedMutexGuard(const OwnedMutexGuard&) = delete;
  OwnedMutexGuard& operator=(const OwnedMutexGuard&) = delete;

  T& operator*() const { return s_->value; }
  T* operator->() const { return &s_->value; }

 private:
  friend class Mutex<T>;
  using State = typename Mutex<T>::State;
  OwnedMutexGuard(std::shared_ptr<State> s, SemaphorePermit p) : s_(std::move(s)), permit_(std::move(p)) {}
  std::shared_ptr<State> s_;
  SemaphorePermit permit_;
};

}  // namespace vorn_base::sync::mutex
