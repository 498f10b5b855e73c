#pragma once
// A wake-up with one stored permit, for a task that polls several sources
// (channels, one-shot replies, its own inboxes) and sleeps until one of them
// changes. Channels and one-shot receivers can be told to notify one on
// every arrival and at their end.

#include <memory>
#include <mutex>
#include <optional>

#include "vorn_base/sync/wait_queue.hpp"

namespace vorn_base::sync {

class Notify {
 public:
  Notify() : s_(std::make_shared<State>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Stores a permit (at most one) and wakes every waiter.
  void notify() const {
    std::lock_guard lock(s_->m);
    s_->permit = true;
    s_->q.resume_all(1);
  }
  // Completes at once when a permit is stored (consuming it), else at the
  // next notify() that no other waiter consumes first.
  Async<void> wait() const {
    auto s = s_;
    auto ready = [&]() -> std::optional<int> {
      if (!s->permit) return std::nullopt;
      s->permit = false;
      return 2;
    };
    for (;;) {
      int r = co_await detail::wait_on(s, s->m, s->q, ready);
      if (r == 2) co_return;
    }
  }

 private:
  struct State {
    std::mutex m;
    bool permit = false;
    detail::WaitQueue q;  // resumed with 1 (look again)
  };
  std::shared_ptr<State> s_;
};

}  // namespace vorn_base::sync
