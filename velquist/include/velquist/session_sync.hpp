#pragma once
// Small thread-safe building blocks that carry state between a session's
// tasks and its callers, which may run on different runtimes:
//
// - LatestSender/LatestReceiver: a latest-value cell. One value, replaced by
//   senders; receivers read the newest value and can wait for a change. When
//   every sender is gone a waiting receiver is told so.
// - ChannelSender/ChannelReceiver: a bounded multi-producer queue whose
//   senders wait while it is full. The receiver drains what is queued before
//   it sees the end (every sender gone or the queue closed); when the
//   receiver goes away, queued items are dropped and senders fail.
// - OneshotSender/OneshotReceiver: one value, or nothing when the sender is
//   dropped unsent.
// - Notify: a wake-up with one stored permit, for a task that polls several
//   sources and sleeps until one of them changes.
//
// Every wait is an awaitable that completes on the awaiting coroutine's own
// executor and can be cancelled (it then throws like any cancelled Asio
// operation).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace velquist::session_sync {

namespace detail {

// One suspended waiter, woken at most once from any thread.
class Wakeup {
 public:
  explicit Wakeup(const boost::asio::any_io_executor& ex) : ch_(ex, 1) {}
  void wake() { ch_.try_send(boost::system::error_code{}); }
  boost::asio::awaitable<void> wait() {
    auto [ec] = co_await ch_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

// The waiters of one condition; used under its owner's lock.
class WaiterSet {
 public:
  std::shared_ptr<Wakeup> add(const boost::asio::any_io_executor& ex) {
    auto w = std::make_shared<Wakeup>(ex);
    waiters_.push_back(w);
    return w;
  }
  void remove(const std::shared_ptr<Wakeup>& w) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (*it == w) {
        waiters_.erase(it);
        return;
      }
    }
  }
  // Completions are posted to each waiter's executor, never run inline, so
  // this is safe under the owner's lock.
  void wake_all() {
    for (auto& w : waiters_) w->wake();
    waiters_.clear();
  }

 private:
  std::vector<std::shared_ptr<Wakeup>> waiters_;
};

// Suspends until w is woken, then takes it off the set (also when the wait
// is cancelled).
template <class Mutex>
boost::asio::awaitable<void> wait_on(Mutex& m, WaiterSet& set, std::shared_ptr<Wakeup> w) {
  struct Remove {
    Mutex& m;
    WaiterSet& set;
    std::shared_ptr<Wakeup>& w;
    ~Remove() {
      std::lock_guard lock(m);
      set.remove(w);
    }
  } remove{m, set, w};
  co_await w->wait();
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Notify

class Notify {
 public:
  // Stores a permit (at most one) and wakes every waiter.
  void notify() {
    std::lock_guard lock(m_);
    permit_ = true;
    waiters_.wake_all();
  }
  // Completes at once when a permit is stored (consuming it), else at the
  // next notify().
  boost::asio::awaitable<void> wait() {
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<detail::Wakeup> w;
      {
        std::lock_guard lock(m_);
        if (permit_) {
          permit_ = false;
          co_return;
        }
        w = waiters_.add(ex);
      }
      co_await detail::wait_on(m_, waiters_, std::move(w));
    }
  }

 private:
  std::mutex m_;
  bool permit_ = false;
  detail::WaiterSet waiters_;
};

// ---------------------------------------------------------------------------
// Latest-value cell

namespace detail {
template <class T>
struct LatestState {
  explicit LatestState(T v) : value(std::move(v)) {}
  std::mutex m;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  WaiterSet waiters;
};
}  // namespace detail

template <class T>
class LatestReceiver;

template <class T>
class LatestSender {
 public:
  LatestSender() = default;
  explicit LatestSender(std::shared_ptr<detail::LatestState<T>> s) : s_(std::move(s)) {}
  LatestSender(const LatestSender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->m);
      ++s_->senders;
    }
  }
  LatestSender(LatestSender&& o) noexcept = default;
  LatestSender& operator=(LatestSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~LatestSender() { reset(); }

  // Replaces the value and wakes every waiting receiver.
  void send(T v) {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    s_->value = std::move(v);
    ++s_->version;
    s_->waiters.wake_all();
  }
  T borrow() const {
    std::lock_guard lock(s_->m);
    return s_->value;
  }
  // A receiver that has seen the current value.
  LatestReceiver<T> subscribe() const;
  // Gives this sender up now (the destructor does the same).
  void reset() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->m);
      if (--s_->senders == 0) s_->waiters.wake_all();
    }
    s_.reset();
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::LatestState<T>> s_;
};

template <class T>
class LatestReceiver {
 public:
  LatestReceiver() = default;
  LatestReceiver(std::shared_ptr<detail::LatestState<T>> s, std::uint64_t seen)
      : s_(std::move(s)), seen_(seen) {}

  // The newest value.
  T borrow() const {
    std::lock_guard lock(s_->m);
    return s_->value;
  }
  // The newest value, which then counts as seen.
  T borrow_and_update() {
    std::lock_guard lock(s_->m);
    seen_ = s_->version;
    return s_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(s_->m);
    return s_->version != seen_;
  }
  bool senders_gone() const {
    std::lock_guard lock(s_->m);
    return s_->senders == 0;
  }
  // Completes with true once a value newer than the last seen one is there
  // (it then counts as seen), or with false once every sender is gone first.
  boost::asio::awaitable<bool> changed() {
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<detail::Wakeup> w;
      {
        std::lock_guard lock(s_->m);
        if (s_->version != seen_) {
          seen_ = s_->version;
          co_return true;
        }
        if (s_->senders == 0) co_return false;
        w = s_->waiters.add(ex);
      }
      co_await detail::wait_on(s_->m, s_->waiters, std::move(w));
    }
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::LatestState<T>> s_;
  std::uint64_t seen_ = 0;
};

template <class T>
LatestReceiver<T> LatestSender<T>::subscribe() const {
  std::lock_guard lock(s_->m);
  return LatestReceiver<T>(s_, s_->version);
}

template <class T>
std::pair<LatestSender<T>, LatestReceiver<T>> make_latest(T initial) {
  auto s = std::make_shared<detail::LatestState<T>>(std::move(initial));
  return {LatestSender<T>(s), LatestReceiver<T>(s, 0)};
}

// ---------------------------------------------------------------------------
// Bounded channel

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t c) : capacity(c) {}
  std::mutex m;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool closed = false;           // no further sends (closed by a sender, or every sender gone)
  bool receiver_alive = true;
  WaiterSet receivers;
  WaiterSet senders_waiting;
  std::shared_ptr<Notify> on_ready;  // told about every arrival and the end
  void ready_locked() {
    receivers.wake_all();
    if (on_ready) on_ready->notify();
  }
};
}  // namespace detail

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  ChannelSender(const ChannelSender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->m);
      ++s_->senders;
    }
  }
  ChannelSender(ChannelSender&& o) noexcept = default;
  ChannelSender& operator=(ChannelSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~ChannelSender() { reset(); }

  // Waits for room and queues v; false (v dropped) when the receiver is gone
  // or the channel was closed.
  boost::asio::awaitable<bool> send(T v) const {
    if (!s_) co_return false;
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<detail::Wakeup> w;
      {
        std::unique_lock lock(s_->m);
        if (!s_->receiver_alive || s_->closed) {
          lock.unlock();
          co_return false;  // v is dropped here, outside the lock
        }
        if (s_->queue.size() < s_->capacity) {
          s_->queue.push_back(std::move(v));
          s_->ready_locked();
          co_return true;
        }
        w = s_->senders_waiting.add(ex);
      }
      co_await detail::wait_on(s_->m, s_->senders_waiting, std::move(w));
    }
  }
  // Queues v when there is room now; on failure v is left untouched.
  bool try_send(T& v) const {
    if (!s_) return false;
    std::lock_guard lock(s_->m);
    if (!s_->receiver_alive || s_->closed || s_->queue.size() >= s_->capacity) return false;
    s_->queue.push_back(std::move(v));
    s_->ready_locked();
    return true;
  }
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->m);
    return !s_->receiver_alive || s_->closed;
  }
  // Gives this sender up; the last one ends the stream for the receiver.
  void reset() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->m);
      if (--s_->senders == 0) {
        s_->closed = true;
        s_->ready_locked();
        s_->senders_waiting.wake_all();
      }
    }
    s_.reset();
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { close(); }

  // The next item, or nothing once the queue is empty and no more can come.
  boost::asio::awaitable<std::optional<T>> recv() {
    if (!s_) co_return std::nullopt;
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<detail::Wakeup> w;
      {
        std::lock_guard lock(s_->m);
        if (!s_->queue.empty()) {
          std::optional<T> item(std::move(s_->queue.front()));
          s_->queue.pop_front();
          s_->senders_waiting.wake_all();
          co_return item;
        }
        if (s_->closed || !s_->receiver_alive) co_return std::nullopt;
        w = s_->receivers.add(ex);
      }
      co_await detail::wait_on(s_->m, s_->receivers, std::move(w));
    }
  }
  // The next item when one is queued now.
  std::optional<T> try_recv() {
    if (!s_) return std::nullopt;
    std::lock_guard lock(s_->m);
    if (s_->queue.empty()) return std::nullopt;
    std::optional<T> item(std::move(s_->queue.front()));
    s_->queue.pop_front();
    s_->senders_waiting.wake_all();
    return item;
  }
  // True once nothing is queued and no more can come.
  bool is_finished() const {
    if (!s_) return true;
    std::lock_guard lock(s_->m);
    return s_->queue.empty() && (s_->closed || !s_->receiver_alive);
  }
  // Tells n about every arrival and about the end of the stream.
  void set_notify(std::shared_ptr<Notify> n) {
    std::lock_guard lock(s_->m);
    s_->on_ready = std::move(n);
    if (!s_->queue.empty() || s_->closed) s_->on_ready->notify();
  }
  // Refuses further sends, drops what is queued and wakes every waiter.
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->m);
      s_->receiver_alive = false;
      dropped.swap(s_->queue);
      s_->receivers.wake_all();
      s_->senders_waiting.wake_all();
      s_->on_ready.reset();
    }
    // Items (and the reply senders inside them) die outside the lock.
    dropped.clear();
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// A bounded channel with room for capacity items (at least 1).
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {ChannelSender<T>(s), ChannelReceiver<T>(s)};
}

// ---------------------------------------------------------------------------
// One-shot

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(ChannelSender<T> tx) : tx_(std::move(tx)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;

  // Sends the value; false when the receiver is gone (the value is dropped).
  bool send(T v) {
    bool sent = tx_.try_send(v);
    tx_.reset();
    return sent;
  }
  explicit operator bool() const { return static_cast<bool>(tx_); }

 private:
  ChannelSender<T> tx_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(ChannelReceiver<T> rx) : rx_(std::move(rx)) {}
  // The value, or nothing when the sender was dropped unsent.
  boost::asio::awaitable<std::optional<T>> recv() { return rx_.recv(); }
  std::optional<T> try_recv() { return rx_.try_recv(); }
  // True once the value was taken or the sender dropped unsent.
  bool is_finished() const { return rx_.is_finished(); }
  void set_notify(std::shared_ptr<Notify> n) { rx_.set_notify(std::move(n)); }

 private:
  ChannelReceiver<T> rx_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto [tx, rx] = make_channel<T>(1);
  return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

}  // namespace velquist::session_sync
