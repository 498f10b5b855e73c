#pragma once
// The channel that carries one execution's engine events to its job log,
// and the task that drains it, for the setup and manifest executors alike.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "hosket_api/async_engine.hpp"
#include "job_steps.hpp"
#include "vorn_engine/docker_engine.hpp"
#include "vorn_service/job_api.hpp"

namespace vorn_service::executors {

// The event channel and its forwarder for one execution. The sender is
// dropped before the receiver's task ends.
struct Forwarding {
  std::optional<vorn_engine::EventSender> events;
  hosket_api::async_engine::Task<Outcome<void>> task;

  // A channel of `capacity` events, drained by the task `forward` makes of
  // its receiving end.
  template <class Forward>
  static Forwarding over(std::size_t capacity, Forward&& forward) {
    auto [tx, rx] = hosket_api::async_engine::channel<vorn_engine::EngineEvent>(capacity);
    Forwarding f;
    f.events.emplace(std::move(tx));
    f.task = hosket_api::async_engine::spawn(std::forward<Forward>(forward)(std::move(rx)));
    return f;
  }
  // Drops the channel and stops the forwarder without waiting for it.
  void abort() {
    events.reset();
    task.abort();
  }
};

// Closes the channel and waits for the forwarder; its failure, if any
// (`stopped_text` when it ended without one).
inline Async<std::optional<std::string>> finish_forwarding(Forwarding& f, std::string_view stopped_text) {
  f.events.reset();
  auto joined = co_await f.task.join();
  if (!joined) co_return std::string(stopped_text);
  if (!*joined) co_return std::move(joined->error());
  co_return std::nullopt;
}

// Sends `text` as one line of the job's log; once the log is closed, stops
// the forwarder as well and gives false.
inline Async<bool> send_line_or_stop(Forwarding& f, const LogSender& log, std::string_view text) {
  const bool sent = co_await send_line(log, text);
  if (!sent) f.abort();
  co_return sent;
}

}  // namespace vorn_service::executors
