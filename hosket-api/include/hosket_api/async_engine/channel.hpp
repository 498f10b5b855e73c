#pragma once
// Message passing of the runtime facade: the names of the one async toolkit
// (vorn_base/sync.hpp), so code above the platform meets the same bounded
// channel, one-shot reply, broadcast, semaphore and mutex as the process
// runner below it. Only the deadline-bounded send, which needs the facade's
// timer, is added here.
// Included by hosket_api/async_engine.hpp; include that header.

#include <expected>
#include <utility>

#include "hosket_api/async_engine.hpp"
#include "vorn_base/sync.hpp"

namespace hosket_api::async_engine {

using vorn_base::sync::channel;
using vorn_base::sync::OneshotClosed;
using vorn_base::sync::oneshot_channel;
using vorn_base::sync::OneshotReceiver;
using vorn_base::sync::OneshotSender;
using vorn_base::sync::Receiver;
using vorn_base::sync::Semaphore;
using vorn_base::sync::SemaphorePermit;
using vorn_base::sync::Sender;
using vorn_base::sync::SendError;
using vorn_base::sync::SendPermit;
using vorn_base::sync::TryRecvError;
using vorn_base::sync::TrySendError;
namespace broadcast = vorn_base::sync::broadcast;
namespace mutex = vorn_base::sync::mutex;

// Why `send_until` handed the value back.
template <class T>
struct [[nodiscard]] SendTimeoutError {
  enum class Kind { Closed, Elapsed };
  Kind kind;
  T value;
};

// `tx.send(value)` bounded by a deadline; the value comes back with Elapsed
// when the deadline passes before there is room, with Closed when the
// receiver is gone. A send that gives up leaves its place to the next sender.
template <class T>
Async<std::expected<void, SendTimeoutError<T>>> send_until(const Sender<T>& tx, T value, Deadline deadline) {
  using E = SendTimeoutError<T>;
  auto r = co_await timeout_at(deadline, tx.reserve());
  if (!r) co_return std::unexpected(E{E::Kind::Elapsed, std::move(value)});
  if (!*r) co_return std::unexpected(E{E::Kind::Closed, std::move(value)});
  auto put = std::move(**r).send(std::move(value));
  if (!put) co_return std::unexpected(E{E::Kind::Closed, std::move(put.error().value)});
  co_return std::expected<void, E>{};
}

}  // namespace hosket_api::async_engine
