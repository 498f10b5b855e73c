#pragma once
// The one-shot reply channel: exactly one value, or the news that the sender
// was dropped without sending. Every actor reply travels in one.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vorn_base/sync/channel.hpp"
#include "vorn_base/sync/notify.hpp"
#include "vorn_base/sync/wait_queue.hpp"

namespace vorn_base::sync {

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
  std::shared_ptr<Notify> on_ready;  // told about the value and about the sender's end

  // The sender sent or left.
  void done_locked() {
    sender_alive = false;
    q.resume_all(1);
    if (on_ready) on_ready->notify();
  }
};
}  // namespace detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel();

// The sending half of a one-shot channel. A default-made sender belongs to
// no channel: sending hands the value back.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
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
    if (!s->receiver_alive) {
      s->sender_alive = false;
      return std::unexpected(std::move(value));
    }
    s->value.emplace(std::move(value));
    s->done_locked();
    return {};
  }
  // True once the receiver is gone.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->m);
    return !s_->receiver_alive;
  }
  // False once sent (or for a sender of no channel).
  explicit operator bool() const { return s_ != nullptr; }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  // As for the channel's sender: the state is let go after its lock.
  void drop() {
    auto s = std::move(s_);
    if (!s) return;
    std::lock_guard lock(s->m);
    s->done_locked();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

// The receiving half of a one-shot channel.
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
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
    auto ready = [&]() -> std::optional<int> {
      if (s->value || !s->sender_alive) return 1;
      return std::nullopt;
    };
    int r = co_await detail::wait_on(s, s->m, s->q, ready);
    (void)r;
    std::lock_guard lock(s->m);
    if (!s->value) co_return std::unexpected(OneshotClosed{});
    T v = std::move(*s->value);
    s->value.reset();
    co_return v;
  }
  // The value when it is there now; Empty while the sender may still send,
  // Disconnected once it cannot (dropped unsent, or the value was taken).
  [[nodiscard]] std::expected<T, TryRecvError> try_recv() {
    if (!s_) return std::unexpected(TryRecvError::Disconnected);
    std::lock_guard lock(s_->m);
    if (s_->value) {
      T v = std::move(*s_->value);
      s_->value.reset();
      return v;
    }
    if (!s_->sender_alive) return std::unexpected(TryRecvError::Disconnected);
    return std::unexpected(TryRecvError::Empty);
  }
  // True once the value was taken or the sender dropped unsent.
  bool is_finished() const {
    if (!s_) return true;
    std::lock_guard lock(s_->m);
    return !s_->value && !s_->sender_alive;
  }
  // Tells `n` when the value arrives or the sender goes (at once when either
  // happened already).
  void set_notify(std::shared_ptr<Notify> n) {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    s_->on_ready = std::move(n);
    if (s_->on_ready && (s_->value || !s_->sender_alive)) s_->on_ready->notify();
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  void drop() {
    if (!s_) return;
    std::optional<T> discarded;
    {
      std::lock_guard lock(s_->m);
      s_->receiver_alive = false;
      discarded.swap(s_->value);
      s_->on_ready.reset();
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

}  // namespace vorn_base::sync
