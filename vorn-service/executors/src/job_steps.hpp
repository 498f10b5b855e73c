#pragma once
// Two steps the setup, manifest and guest executors take alike while a job
// runs: reading the time its deadline leaves, and sending its log one line.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "hosket_api/async_engine.hpp"
#include "vorn_service/job_api.hpp"

namespace vorn_service::executors {

// The time `deadline` leaves, as the engine's command limits take it.
inline std::chrono::nanoseconds left_of(const hosket_api::async_engine::Deadline& deadline) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.remaining());
}

// Sends `text` as one line of the job's log; false once the log is closed.
inline Async<bool> send_line(const LogSender& log, std::string_view text) {
  std::string line(text);
  auto sent = co_await log.send(std::move(line));
  co_return sent.has_value();
}

}  // namespace vorn_service::executors
