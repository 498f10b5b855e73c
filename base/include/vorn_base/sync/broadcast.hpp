#pragma once
// The broadcast channel: one sender, any number of subscribers, each of which
// sees every value sent after it subscribed as long as it keeps up. A
// subscriber that falls more than the capacity behind is told how many values
// it missed and goes on with the oldest value still held; it never blocks the
// sender.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "vorn_base/sync/wait_queue.hpp"

namespace vorn_base::sync::broadcast {

// The notice that a subscriber missed `missed` values.
struct Lagged {
  std::uint64_t missed = 0;
  bool operator==(const Lagged&) const = default;
};

namespace detail {
template <class T>
struct State {
  std::mutex m;
  std::size_t capacity = 0;
  std::deque<T> ring;          // values with sequence numbers [head, next)
  std::uint64_t head = 0;      // sequence number of ring.front()
  std::uint64_t next = 0;      // sequence number of the next value sent
  std::size_t sender_count = 0;
  std::size_t receiver_count = 0;
  sync::detail::WaitQueue waiters;
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

// The sending half; copies share the channel, which closes when the last
// copy is dropped.
template <class T>
class BroadcastSender {
 public:
  // A broadcast channel holding the last `capacity` values (at least 1; 0 is
  // a programming fault that stops the process), with no subscriber yet.
  explicit BroadcastSender(std::size_t capacity) : s_(std::make_shared<detail::State<T>>()) {
    if (capacity == 0) sync::detail::fatal("broadcast capacity must be at least 1");
    s_->capacity = capacity;
    s_->sender_count = 1;
  }
  BroadcastSender(const BroadcastSender& o) : s_(o.s_) {
    std::lock_guard lock(s_->m);
    ++s_->sender_count;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender& o) {
    BroadcastSender copy(o);
    std::swap(s_, copy.s_);
    return *this;
  }
  BroadcastSender& operator=(BroadcastSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~BroadcastSender() { drop(); }

  // Sends to every current subscriber without waiting; the number of
  // subscribers, or the value back when there is none.
  [[nodiscard]] std::expected<std::size_t, T> send(T value) const {
    std::lock_guard lock(s_->m);
    if (s_->receiver_count == 0) return std::unexpected(std::move(value));
    s_->ring.push_back(std::move(value));
    ++s_->next;
    if (s_->ring.size() > s_->capacity) {
      s_->ring.pop_front();
      ++s_->head;
    }
    s_->waiters.resume_all(1);
    return s_->receiver_count;
  }
  // A new subscriber that sees the values sent from now on.
  BroadcastReceiver<T> subscribe() const;
  std::size_t receiver_count() const {
    std::lock_guard lock(s_->m);
    return s_->receiver_count;
  }

 private:
  // The state is let go only after its lock is released: this may be the
  // last handle.
  void drop() {
    auto s = std::move(s_);
    if (!s) return;
    std::lock_guard lock(s->m);
    if (--s->sender_count == 0) s->waiters.resume_all(1);
  }
  std::shared_ptr<detail::State<T>> s_;
};

// One subscription.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), cursor_(o.cursor_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    --s_->receiver_count;
  }

  // The next value, or Lagged with the count of values missed (the
  // subscription then goes on with the oldest value held), or nothing once
  // the sender is gone and every held value was read.
  Async<std::optional<std::expected<T, Lagged>>> recv() {
    auto s = s_;
    std::optional<std::expected<T, Lagged>> out;
    auto ready = [&]() -> std::optional<int> {
      if (cursor_ < s->head) {
        out.emplace(std::unexpected(Lagged{s->head - cursor_}));
        cursor_ = s->head;
        return 2;
      }
      if (cursor_ < s->next) {
        out.emplace(s->ring[static_cast<std::size_t>(cursor_ - s->head)]);
        ++cursor_;
        return 2;
      }
      if (s->sender_count == 0) return 0;
      return std::nullopt;
    };
    for (;;) {
      int r = co_await sync::detail::wait_on(s, s->m, s->waiters, ready);
      if (r == 2) co_return out;
      if (r == 0) co_return std::nullopt;
    }
  }

 private:
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<detail::State<T>> s, std::uint64_t cursor) : s_(std::move(s)), cursor_(cursor) {}
  std::shared_ptr<detail::State<T>> s_;
  std::uint64_t cursor_;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  std::lock_guard lock(s_->m);
  ++s_->receiver_count;
  return BroadcastReceiver<T>(s_, s_->next);
}

// A subscription read through a mapping F from each value, or the lag
// notice, to an optional item; values that map to nothing are skipped.
template <class T, class F>
class BroadcastStream {
 public:
  using Item = typename std::invoke_result_t<F&, std::expected<T, Lagged>>::value_type;

  BroadcastStream(BroadcastReceiver<T> rx, F f) : rx_(std::move(rx)), f_(std::move(f)) {}

  // The next mapped item; nothing once the channel has ended.
  Async<std::optional<Item>> next() {
    for (;;) {
      auto ev = co_await rx_.recv();
      if (!ev) co_return std::nullopt;
      std::optional<Item> item = f_(std::move(*ev));
      if (item) co_return item;
    }
  }

 private:
  BroadcastReceiver<T> rx_;
  F f_;
};

template <class T, class F>
BroadcastStream(BroadcastReceiver<T>, F) -> BroadcastStream<T, F>;

}  // namespace vorn_base::sync::broadcast
