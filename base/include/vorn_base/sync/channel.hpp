#pragma once
// The bounded multi-producer channel, the one channel type of the system:
// senders wait when it is full and are served first come, first served; the
// single receiver takes the values in the order sent and drains what is
// queued before it sees the end (every sender gone). Dropping or closing the
// receiver discards what is queued and makes every waiting and later send
// fail with the value handed back.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "vorn_base/sync/notify.hpp"
#include "vorn_base/sync/wait_queue.hpp"

namespace vorn_base::sync {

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
  std::shared_ptr<Notify> on_ready;  // told about every arrival and the end

  // A value arrived, or the last sender left.
  void ready_locked() {
    if (auto n = receiver.pop()) WaitQueue::resume(std::move(n), 1);
    if (on_ready) on_ready->notify();
  }
  void push_locked(T value) {
    queue.push_back(std::move(value));
    ready_locked();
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
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

// One reserved slot of a channel: queuing a value into it cannot wait. An
// unused permit gives its slot back when dropped.
template <class T>
class [[nodiscard]] SendPermit {
 public:
  SendPermit(SendPermit&&) noexcept = default;
  SendPermit& operator=(SendPermit&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  SendPermit(const SendPermit&) = delete;
  SendPermit& operator=(const SendPermit&) = delete;
  ~SendPermit() { release(); }

  // Queues the value into the slot and wakes the receiver; SendError with
  // the value when the receiver is gone.
  [[nodiscard]] std::expected<void, SendError<T>> send(T value) && {
    auto s = std::move(s_);
    std::lock_guard lock(s->m);
    if (!s->receiver_alive) return std::unexpected(SendError<T>{std::move(value)});
    s->push_locked(std::move(value));
    return {};
  }

 private:
  friend class Sender<T>;
  explicit SendPermit(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  void release() {
    auto s = std::move(s_);
    if (!s) return;
    std::lock_guard lock(s->m);
    s->slot_freed_locked();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// Several reserved slots of one channel, for a producer that makes its values
// in batches: it learns how much room it may fill, fills it, and queues the
// batch under one lock with one wake-up of the receiver. Slots left unused
// are given back when it is dropped.
template <class T>
class [[nodiscard]] SendPermits {
 public:
  SendPermits() = default;
  SendPermits(SendPermits&& o) noexcept : s_(std::move(o.s_)), n_(std::exchange(o.n_, 0)) {}
  SendPermits& operator=(SendPermits&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  SendPermits(const SendPermits&) = delete;
  SendPermits& operator=(const SendPermits&) = delete;
  ~SendPermits() { release(); }

  // The slots still held.
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }

  // Queues the values in order, one slot each (there must be no more of
  // them than slots), and wakes the receiver once. False when the receiver
  // is gone; the slots are then used up and the values dropped.
  [[nodiscard]] bool send(std::span<T> values) {
    if (values.size() > n_) detail::fatal("more values than reserved slots");
    if (values.empty()) return true;
    n_ -= values.size();
    std::lock_guard lock(s_->m);
    if (!s_->receiver_alive) return false;
    for (auto& v : values) s_->queue.push_back(std::move(v));
    s_->ready_locked();
    return true;
  }
  // Gives every slot still held back now (the destructor does the same).
  void release() {
    if (!s_) return;
    auto s = std::move(s_);
    const std::size_t n = std::exchange(n_, 0);
    if (n == 0) return;
    std::lock_guard lock(s->m);
    for (std::size_t i = 0; i < n; ++i) s->slot_freed_locked();
  }

 private:
  friend class Sender<T>;
  SendPermits(std::shared_ptr<detail::ChannelState<T>> s, std::size_t n) : s_(std::move(s)), n_(n) {}
  std::shared_ptr<detail::ChannelState<T>> s_;
  std::size_t n_ = 0;
};

// The sending half of a bounded channel; copies feed the same receiver. A
// default-made sender belongs to no channel: every send fails as closed.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : s_(o.s_) {
    if (!s_) return;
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
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  // Waits for room (senders are served in order), then queues the value and
  // wakes the receiver. SendError with the value when the receiver is gone,
  // before or while waiting. Cancelling a waiting send gives up its place
  // and queues nothing.
  Async<std::expected<void, SendError<T>>> send(T value) const {
    // The fast path runs without a suspension, while this sender lives: it
    // takes no share of the state, whose count the receiver's side touches
    // too (one more cache line moving between them for every value).
    detail::ChannelState<T>* const now = s_.get();
    if (!now) co_return std::unexpected(SendError<T>{std::move(value)});
    {
      // Fast path without a suspension when there is room now.
      std::lock_guard lock(now->m);
      if (!now->receiver_alive) co_return std::unexpected(SendError<T>{std::move(value)});
      if (now->free_slots > 0 && now->senders.empty()) {
        --now->free_slots;
        now->push_locked(std::move(value));
        co_return std::expected<void, SendError<T>>{};
      }
    }
    // A waiting send holds the state: the sender may go while it waits.
    auto s = s_;
    auto ready = [&]() -> std::optional<int> {
      if (!s->receiver_alive) return 0;
      if (s->free_slots > 0 && s->senders.empty()) {
        --s->free_slots;
        s->push_locked(std::move(value));
        return 2;
      }
      return std::nullopt;
    };
    int r = co_await detail::wait_on(s, s->m, s->senders, ready);
    if (r == 2) co_return std::expected<void, SendError<T>>{};
    if (r == 0) co_return std::unexpected(SendError<T>{std::move(value)});
    // Granted a slot by a receive.
    SendPermit<T> permit(std::move(s));
    co_return std::move(permit).send(std::move(value));
  }

  // Waits for a slot without a value yet (in order with the other senders);
  // nothing when the receiver is gone. Lets a caller bound the wait (by a
  // deadline, say) without losing the value it holds.
  Async<std::optional<SendPermit<T>>> reserve() const {
    auto s = s_;
    if (!s) co_return std::nullopt;
    auto ready = [&]() -> std::optional<int> {
      if (!s->receiver_alive) return 0;
      if (s->free_slots > 0 && s->senders.empty()) {
        --s->free_slots;
        return 1;
      }
      return std::nullopt;
    };
    int r = co_await detail::wait_on(s, s->m, s->senders, ready);
    if (r == 0) co_return std::nullopt;
    co_return SendPermit<T>(std::move(s));
  }

  // Up to `most` slots that are free now, none when no sender may take one
  // before those that wait (or the receiver is gone); never waits.
  SendPermits<T> try_reserve_many(std::size_t most) const {
    if (!s_) return {};
    std::lock_guard lock(s_->m);
    return take_free_locked(s_, most, 0);
  }
  // Waits for a slot (in order with the other senders), then takes up to
  // `most` in all of those free; nothing when the receiver is gone.
  Async<std::optional<SendPermits<T>>> reserve_many(std::size_t most) const {
    auto first = reserve();
    std::optional<SendPermit<T>> permit = co_await std::move(first);
    if (!permit) co_return std::nullopt;
    auto s = std::move(permit->s_);
    std::lock_guard lock(s->m);
    co_return take_free_locked(s, most, 1);
  }

  // Queues the value when there is room now; otherwise hands it back as Full,
  // or as Closed when the receiver is gone.
  [[nodiscard]] std::expected<void, TrySendError<T>> try_send(T value) const {
    if (!s_) return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(value)});
    std::lock_guard lock(s_->m);
    if (!s_->receiver_alive)
      return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(value)});
    if (s_->free_slots == 0 || !s_->senders.empty())
      return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(value)});
    --s_->free_slots;
    s_->push_locked(std::move(value));
    return {};
  }

  // True once the receiver is gone (always for a sender of no channel).
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->m);
    return !s_->receiver_alive;
  }
  // Gives this sender up now (the destructor does the same); the last one
  // ends the stream for the receiver once it has drained the queue.
  void reset() {
    // The last handle may free the state, so it is let go only after the
    // lock (which lives in the state) is released.
    auto s = std::move(s_);
    if (!s) return;
    std::lock_guard lock(s->m);
    if (--s->sender_count == 0) s->ready_locked();
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  // `held` slots already granted plus free ones up to `most` in all; with
  // the lock held.
  static SendPermits<T> take_free_locked(const std::shared_ptr<detail::ChannelState<T>>& s, std::size_t most,
                                         std::size_t held) {
    std::size_t n = held;
    if (s->receiver_alive && s->senders.empty()) {
      const std::size_t extra = std::min(s->free_slots, most > n ? most - n : 0);
      s->free_slots -= extra;
      n += extra;
    }
    return SendPermits<T>(s, n);
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// The single receiving half of a bounded channel. Dropping it (or `close`)
// discards the queued values and makes every waiting and later send fail.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value, in the order sent; nothing once every sender is gone and
  // the queue is empty, or once the receiver is closed.
  Async<std::optional<T>> recv() {
    // As in `send`: the fast path takes no share of the state.
    detail::ChannelState<T>* const now = s_.get();
    if (!now) co_return std::nullopt;
    {
      // Fast path without a suspension when a value is queued.
      std::lock_guard lock(now->m);
      if (!now->queue.empty()) {
        std::optional<T> out(std::move(now->queue.front()));
        now->queue.pop_front();
        now->slot_freed_locked();
        co_return out;
      }
    }
    auto s = s_;
    std::optional<T> out;
    auto ready = [&]() -> std::optional<int> {
      if (!s->queue.empty()) {
        out.emplace(std::move(s->queue.front()));
        s->queue.pop_front();
        s->slot_freed_locked();
        return 2;
      }
      if (s->sender_count == 0 || !s->receiver_alive) return 0;
      return std::nullopt;
    };
    for (;;) {
      int r = co_await detail::wait_on(s, s->m, s->receiver, ready);
      if (r == 2) co_return out;
      if (r == 0) co_return std::nullopt;
    }
  }
  // A queued value without waiting; Empty when none is queued and a sender
  // remains, Disconnected when none is queued and every sender is gone (or
  // the receiver is closed).
  [[nodiscard]] std::expected<T, TryRecvError> try_recv() {
    if (!s_) return std::unexpected(TryRecvError::Disconnected);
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
  // True once nothing is queued and nothing more can come.
  bool is_finished() const {
    if (!s_) return true;
    std::lock_guard lock(s_->m);
    return s_->queue.empty() && s_->sender_count == 0;
  }
  // Tells `n` about every arrival and about the end of the stream (at once
  // when a value is queued or the stream has ended already).
  void set_notify(std::shared_ptr<Notify> n) {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    s_->on_ready = std::move(n);
    if (s_->on_ready && (!s_->queue.empty() || s_->sender_count == 0)) s_->on_ready->notify();
  }
  // Refuses further sends, discards what is queued and wakes every waiter;
  // the receiver then reads as ended.
  void close() {
    if (!s_) return;
    std::deque<T> discarded;
    {
      std::lock_guard lock(s_->m);
      s_->receiver_alive = false;
      discarded.swap(s_->queue);
      s_->senders.resume_all(0);
      s_->receiver.resume_all(1);
      s_->on_ready.reset();
    }
    s_.reset();
    // The values (and the reply senders inside them) die outside the lock.
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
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

}  // namespace vorn_base::sync
