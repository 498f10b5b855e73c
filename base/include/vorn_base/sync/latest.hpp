#pragma once
// The latest-value cell: one value, replaced by its senders; receivers read
// the newest value and can wait for a change. When every sender is gone a
// waiting receiver is told so. State that one owner publishes to many
// readers (a session's exit state, its shutdown flag, its output outcome)
// travels in these.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vorn_base/sync/wait_queue.hpp"

namespace vorn_base::sync {

namespace detail {
template <class T>
struct LatestState {
  explicit LatestState(T v) : value(std::move(v)) {}
  std::mutex m;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  WaitQueue waiters;  // resumed with 1 (look again)
};
}  // namespace detail

template <class T>
class LatestSender;
template <class T>
class LatestReceiver;
template <class T>
std::pair<LatestSender<T>, LatestReceiver<T>> latest_cell(T initial);

// The sending side; copies count as further senders of the same cell. A
// default-made sender belongs to no cell and sends nowhere.
template <class T>
class LatestSender {
 public:
  LatestSender() = default;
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
  void send(T v) const {
    if (!s_) return;
    std::lock_guard lock(s_->m);
    s_->value = std::move(v);
    ++s_->version;
    s_->waiters.resume_all(1);
  }
  // The current value.
  T borrow() const {
    std::lock_guard lock(s_->m);
    return s_->value;
  }
  // A receiver that has seen the current value.
  LatestReceiver<T> subscribe() const;
  // Gives this sender up now (the destructor does the same); the last one
  // wakes every waiting receiver.
  void reset() {
    // The last handle may free the state, so it is let go only after the
    // lock (which lives in the state) is released.
    auto s = std::move(s_);
    if (!s) return;
    std::lock_guard lock(s->m);
    if (--s->senders == 0) s->waiters.resume_all(1);
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  friend std::pair<LatestSender<T>, LatestReceiver<T>> latest_cell<T>(T initial);
  explicit LatestSender(std::shared_ptr<detail::LatestState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::LatestState<T>> s_;
};

// A reader of the cell with its own idea of which value it has seen; copies
// read on independently.
template <class T>
class LatestReceiver {
 public:
  LatestReceiver() = default;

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
  Async<bool> changed() {
    auto s = s_;
    auto ready = [&]() -> std::optional<int> {
      if (s->version != seen_) {
        seen_ = s->version;
        return 2;
      }
      if (s->senders == 0) return 0;
      return std::nullopt;
    };
    for (;;) {
      int r = co_await detail::wait_on(s, s->m, s->waiters, ready);
      if (r == 2) co_return true;
      if (r == 0) co_return false;
    }
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  friend class LatestSender<T>;
  friend std::pair<LatestSender<T>, LatestReceiver<T>> latest_cell<T>(T initial);
  LatestReceiver(std::shared_ptr<detail::LatestState<T>> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) {}
  std::shared_ptr<detail::LatestState<T>> s_;
  std::uint64_t seen_ = 0;
};

template <class T>
LatestReceiver<T> LatestSender<T>::subscribe() const {
  std::lock_guard lock(s_->m);
  return LatestReceiver<T>(s_, s_->version);
}

// A cell holding `initial`, with its first sender and a receiver that has
// seen the initial value.
template <class T>
std::pair<LatestSender<T>, LatestReceiver<T>> latest_cell(T initial) {
  auto s = std::make_shared<detail::LatestState<T>>(std::move(initial));
  return {LatestSender<T>(s), LatestReceiver<T>(s, 0)};
}

}  // namespace vorn_base::sync
