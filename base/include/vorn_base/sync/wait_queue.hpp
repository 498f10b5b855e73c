#pragma once
// The one suspension primitive under every waiting type of the system: the
// channels, one-shot replies, latest-value cells, wake-ups, semaphores and the
// mutex of this folder, and the task joins and cancellations of the runtime
// facade above. A waiter is queued under its owner's mutex, woken by whoever
// changes the owner's state, and removed again when its coroutine is
// cancelled, so every wait is abortable and first come, first served. A woken
// waiter always resumes on its own coroutine's executor, so owners may be
// shared between threads and runtimes.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vorn_base::sync {

// The coroutine type of the whole system: an asynchronous operation that
// yields a T when awaited.
template <class T = void>
using Async = boost::asio::awaitable<T>;

namespace detail {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

// A programming fault (a capacity of 0, say): stops the process.
[[noreturn]] inline void fatal(const char* what) {
  std::fprintf(stderr, "vorn sync: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

struct WaitNode {
  // Built in place: the erased handler's assignment is not usable here.
  template <class H>
  WaitNode(H&& h, asio::any_io_executor ex) : handler(std::forward<H>(h)), executor(std::move(ex)) {}

  asio::any_completion_handler<void(ErrorCode, int)> handler;
  asio::any_io_executor executor;
  bool queued = false;
  std::list<std::shared_ptr<WaitNode>>::iterator pos;
};

// A FIFO of suspended waiters. Every member must be called with the owner's
// mutex held, except resume, which may be called with or without it.
class WaitQueue {
 public:
  bool empty() const { return nodes_.empty(); }
  std::size_t size() const { return nodes_.size(); }

  void push(const std::shared_ptr<WaitNode>& node) {
    node->pos = nodes_.insert(nodes_.end(), node);
    node->queued = true;
  }
  // Takes the longest-waiting node out of the queue, or null.
  std::shared_ptr<WaitNode> pop() {
    if (nodes_.empty()) return nullptr;
    auto node = std::move(nodes_.front());
    nodes_.pop_front();
    node->queued = false;
    return node;
  }
  // Removes a node that is still queued; false when it was already taken.
  bool remove(const std::shared_ptr<WaitNode>& node) {
    if (!node->queued) return false;
    nodes_.erase(node->pos);
    node->queued = false;
    return true;
  }
  // Resumes every queued waiter with `value`.
  void resume_all(int value) {
    while (auto node = pop()) resume(std::move(node), value);
  }

  // Resumes a taken node's coroutine on its own executor with `value`, or
  // with an error (which the coroutine sees as an exception).
  static void resume(std::shared_ptr<WaitNode> node, int value, ErrorCode ec = {}) {
    // The type-erased handler travels behind a pointer: the erased handler
    // must never be copied, and the posted function object may be.
    auto ex = node->executor;
    auto h = std::make_unique<asio::any_completion_handler<void(ErrorCode, int)>>(std::move(node->handler));
    asio::post(ex, [h = std::move(h), ec, value]() mutable { std::move(*h)(ec, value); });
  }

 private:
  std::list<std::shared_ptr<WaitNode>> nodes_;
};

// Suspends the calling coroutine until it is resumed through `queue`.
// `ready` runs under `mutex` first: when it returns a value the wait ends at
// once with it and nothing is queued. Otherwise the coroutine is queued and
// resumed with the value its waker passes. When `cancellable`, a cancellation
// of the coroutine removes it from the queue and ends the wait with
// operation_aborted (thrown inside the coroutine). `keep` holds the owner of
// `mutex` and `queue` alive as long as a cancellation may still arrive.
template <class Ready>
Async<int> wait_on(std::shared_ptr<void> keep, std::mutex& mutex, WaitQueue& queue, Ready ready,
                   bool cancellable = true) {
  auto init = [&mutex, &queue, &ready, keep = std::move(keep), cancellable](auto handler) mutable {
    auto ex = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(mutex);
    std::optional<int> now = ready();
    if (now) {
      lock.unlock();
      asio::post(ex, [h = std::move(handler), v = *now]() mutable { std::move(h)(ErrorCode{}, v); });
      return;
    }
    auto node = std::make_shared<WaitNode>(std::move(handler), ex);
    queue.push(node);
    if (cancellable && slot.is_connected()) {
      slot.assign([keep, &mutex, &queue, weak = std::weak_ptr<WaitNode>(node)](asio::cancellation_type) {
        auto n = weak.lock();
        if (!n) return;
        std::unique_lock inner(mutex);
        if (!queue.remove(n)) return;
        inner.unlock();
        WaitQueue::resume(std::move(n), 0, asio::error::operation_aborted);
      });
    }
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(ErrorCode, int)>(
      std::move(init), asio::use_awaitable);
}

}  // namespace detail
}  // namespace vorn_base::sync
