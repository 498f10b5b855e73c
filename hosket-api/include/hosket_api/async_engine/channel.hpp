#pragma once
// Message passing of the runtime facade: the bounded multi-producer channel
// whose senders wait when it is full (served first come, first served), the
// one-shot reply channel, the broadcast channel with its lag notice, the
// counting semaphore and the FIFO asynchronous mutex. A closed channel is
// always reported as closed, never as a wait without end.
// Included by hosket_api/async_engine.hpp; include that header.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "hosket_api/async_engine.hpp"
#include "hosket_api/async_engine/wait_queue.hpp"

namespace hosket_api::async_engine {

// ---------------------------------------------------------------- semaphore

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
  int r = co_await detail::wait_on(s, s->m, s->q, [&]() -> std::optional<int> {
    if (s->closed) return 0;
    if (s->permits > 0 && s->q.empty()) {
      --s->permits;
      return 1;
    }
    return std::nullopt;
  });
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

// ---------------------------------------------------------- bounded channel

// The value that `send` could not deliver because the receiver is gone.
template <class T>
struct [[nodiscard]] SendError {
  T value;
};

enum class TryRecvError { Empty, Disconnected };

// Why `try_send` handed the value back.
template <class T>
struct [[nodiscard]] TrySendError {
  enum class Kind { Full, Closed };
  Kind kind;
  T value;
};

// Why `send_until` handed the value back.
template <class T>
struct [[nodiscard]] SendTimeoutError {
  enum class Kind { Closed, Elapsed };
  Kind kind;
  T value;
};

namespace detail {

template <class T>
struct ChannelState {
  std::mutex m;
  std::deque<T> queue;
  std::size_t free_slots = 0;  // capacity not reserved by a queued value or a granted sender
  WaitQueue senders;           // resumed with 1 (slot granted) or 0 (closed)
  WaitQueue receiver;          // resumed with 1 (look again)
  std::size_t sender_count = 0;
  bool receiver_alive = true;

  void wake_receiver_locked() {
    if (auto n = receiver.pop()) WaitQueue::resume(std::move(n), 1);
  }
  // A value left the queue: its slot goes to the longest-waiting sender, or
  // back to the free count.
  void slot_freed_locked() {
    if (auto n = senders.pop()) WaitQueue::resume(std::move(n), 1);
    else ++free_slots;
  }
};

}  // namespace detail

template <class T>
class Receiver;

// The sending half of a bounded channel; copies feed the same receiver.
template <class T>
class Sender {
 public:
  Sender(const Sender& o) : s_(o.s_) {
    std::lock_guard lock(s_->m);
    ++s_->sender_count;
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender& o) {
    Sender copy(o);
    std::swap(s_, copy.s_);
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Waits for room (senders are served in order), then queues the value and
  // wakes the receiver. SendError with the value when the receiver is gone,
  // before or while waiting. Cancelling a waiting send gives up its place
  // and queues nothing.
  Async<std::expected<void, SendError<T>>> send(T value) const {
    auto s = s_;
    {
      // Fast path without a suspension when there is room now.
      std::lock_guard lock(s->m);
      if (!s->receiver_alive) co_return std::unexpected(SendError<T>{std::move(value)});
      if (s->free_slots > 0 && s->senders.empty()) {
        --s->free_slots;
        s->queue.push_back(std::move(value));
        s->wake_receiver_locked();
        co_return std::expected<void, SendError<T>>{};
      }
    }
    int r = co_await detail::wait_on(s, s->m, s->senders, [&]() -> std::optional<int> {
      if (!s->receiver_alive) return 0;
      if (s->free_slots > 0 && s->senders.empty()) {
        --s->free_slots;
        s->queue.push_back(std::move(value));
        s->wake_receiver_locked();
        return 2;
      }
      return std::nullopt;
    });
    if (r == 2) co_return std::expected<void, SendError<T>>{};
    if (r == 0) co_return std::unexpected(SendError<T>{std::move(value)});
    co_return put_granted(std::move(value));
  }

  // Queues the value when there is room now; otherwise hands it back as Full,
  // or as Closed when the receiver is gone.
  [[nodiscard]] std::expected<void, TrySendError<T>> try_send(T value) const {
    std::lock_guard lock(s_->m);
    if (!s_->receiver_alive)
      return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(value)});
    if (s_->free_slots == 0 || !s_->senders.empty())
      return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(value)});
    --s_->free_slots;
    s_->queue.push_back(std::move(value));
    s_->wake_receiver_locked();
    return {};
  }

  // `send` bounded by a deadline; the value comes back with Elapsed when the
  // deadline passes before there is room, with Closed when the receiver is gone.
  Async<std::expected<void, SendTimeoutError<T>>> send_until(T value, Deadline deadline) const;

  // True once the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(s_->m);
    return !s_->receiver_alive;
  }

 private:
  friend class Receiver<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

  // Waits for a slot: 1 granted, 0 closed (no slot taken).
  Async<int> reserve() const {
    auto s = s_;
    co_return co_await detail::wait_on(s, s->m, s->senders, [&]() -> std::optional<int> {
      if (!s->receiver_alive) return 0;
      if (s->free_slots > 0 && s->senders.empty()) {
        --s->free_slots;
        return 1;
      }
      return std::nullopt;
    });
  }
  // Queues a value into a granted slot.
  [[nodiscard]] std::expected<void, SendError<T>> put_granted(T value) const {
    std::lock_guard lock(s_->m);
    if (!s_->receiver_alive) return std::unexpected(SendError<T>{std::move(value)});
    s_->queue.push_back(std::move(value));
    s_->wake_receiver_locked();
    return {};
  }
  void drop() {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    if (--s_->sender_count == 0) s_->wake_receiver_locked();
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// The single receiving half of a bounded channel. Dropping it discards the
// queued values and makes every waiting and later send fail.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // The next value, in the order sent; nothing once every sender is gone and
  // the queue is empty.
  Async<std::optional<T>> recv() {
    auto s = s_;
    {
      // Fast path without a suspension when a value is queued.
      std::lock_guard lock(s->m);
      if (!s->queue.empty()) {
        std::optional<T> out(std::move(s->queue.front()));
        s->queue.pop_front();
        s->slot_freed_locked();
        co_return out;
      }
    }
    for (;;) {
      std::optional<T> out;
      int r = co_await detail::wait_on(s, s->m, s->receiver, [&]() -> std::optional<int> {
        if (!s->queue.empty()) {
          out.emplace(std::move(s->queue.front()));
          s->queue.pop_front();
          s->slot_freed_locked();
          return 2;
        }
        if (s->sender_count == 0) return 0;
        return std::nullopt;
      });
      if (r == 2) co_return out;
      if (r == 0) co_return std::nullopt;
    }
  }
  // A queued value without waiting; Empty when none is queued and a sender
  // remains, Disconnected when none is queued and every sender is gone.
  [[nodiscard]] std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(s_->m);
    if (!s_->queue.empty()) {
      T v = std::move(s_->queue.front());
      s_->queue.pop_front();
      s_->slot_freed_locked();
      return v;
    }
    if (s_->sender_count == 0) return std::unexpected(TryRecvError::Disconnected);
    return std::unexpected(TryRecvError::Empty);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  void drop() {
    if (!s_) return;
    std::deque<T> discarded;
    {
      std::lock_guard lock(s_->m);
      s_->receiver_alive = false;
      discarded.swap(s_->queue);
      s_->senders.resume_all(0);
    }
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// A bounded channel holding at most `capacity` queued values. A capacity of 0
// is a programming fault that stops the process.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) detail::fatal("channel capacity must be at least 1");
  auto s = std::make_shared<detail::ChannelState<T>>();
  s->free_slots = capacity;
  s->sender_count = 1;
  return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
Async<std::expected<void, SendTimeoutError<T>>> Sender<T>::send_until(T value, Deadline deadline) const {
  using E = SendTimeoutError<T>;
  auto r = co_await timeout_at(deadline, reserve());
  if (!r) co_return std::unexpected(E{E::Kind::Elapsed, std::move(value)});
  if (*r == 0) co_return std::unexpected(E{E::Kind::Closed, std::move(value)});
  auto put = put_granted(std::move(value));
  if (!put) co_return std::unexpected(E{E::Kind::Closed, std::move(put.error().value)});
  co_return std::expected<void, E>{};
}

// ---------------------------------------------------------------- one-shot

// Awaiting a one-shot receiver whose sender was dropped without sending.
struct OneshotClosed {
  bool operator==(const OneshotClosed&) const = default;
};

namespace detail {
template <class T>
struct OneshotState {
  std::mutex m;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitQueue q;
};
}  // namespace detail

template <class T>
class OneshotReceiver;

// The sending half of a one-shot channel.
template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { drop(); }

  // Delivers the value (consuming the sender), or hands it back when the
  // receiver is gone.
  [[nodiscard]] std::expected<void, T> send(T value) && {
    auto s = std::move(s_);
    if (!s) return std::unexpected(std::move(value));
    std::lock_guard lock(s->m);
    s->sender_alive = false;
    if (!s->receiver_alive) return std::unexpected(std::move(value));
    s->value.emplace(std::move(value));
    s->q.resume_all(1);
    return {};
  }
  // True once the receiver is gone.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->m);
    return !s_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot_channel();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  void drop() {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    s_->sender_alive = false;
    s_->q.resume_all(1);
    s_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

// The receiving half of a one-shot channel.
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { drop(); }

  // The value, or OneshotClosed when the sender was dropped without sending
  // (or the value was already taken).
  Async<std::expected<T, OneshotClosed>> recv() {
    auto s = s_;
    if (!s) co_return std::unexpected(OneshotClosed{});
    co_await detail::wait_on(s, s->m, s->q, [&]() -> std::optional<int> {
      if (s->value || !s->sender_alive) return 1;
      return std::nullopt;
    });
    std::lock_guard lock(s->m);
    if (!s->value) co_return std::unexpected(OneshotClosed{});
    T v = std::move(*s->value);
    s->value.reset();
    co_return v;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot_channel();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  void drop() {
    if (!s_) return;
    std::optional<T> discarded;
    {
      std::lock_guard lock(s_->m);
      s_->receiver_alive = false;
      discarded.swap(s_->value);
    }
    s_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

// A fresh one-shot channel.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace hosket_api::async_engine

#include "hosket_api/async_engine/broadcast.hpp"
#include "hosket_api/async_engine/mutex.hpp"
