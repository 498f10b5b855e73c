/*
 * Turns a builder's spec and options into a session, starts its process, and hands the running
 * session over as separate control and output halves, both of which exist only after a successful
 * start.
 */
#include "velquist/async_process.hpp"

namespace velquist {

AsyncProcessSession AsyncProcessBuilder::session(SessionOptions options) && {
  return AsyncProcessSession(std::move(spec_), std::move(options));
}

boost::asio::awaitable<std::expected<void, ProcessError>> AsyncProcessSession::start() {
  if (control_) co_return std::unexpected(ProcessError::already_started());
  // Works on copies, so a failed validation or start leaves spec_ and options_ intact and start()
  // can be called again.
  Command spec = spec_;
  SessionOptions options = options_;
  if (auto valid = validate_session_options(options); !valid) co_return std::unexpected(valid.error());
  auto started = co_await SessionProcess::start(std::move(spec), options);
  if (!started) co_return std::unexpected(std::move(started.error()));
  control_.emplace(std::move(started->first));
  output_.emplace(std::move(started->second));
  co_return std::expected<void, ProcessError>{};
}

std::expected<std::pair<AsyncProcessSessionControl, AsyncProcessSessionOutput>, ProcessError>
AsyncProcessSession::into_parts() && {
  if (!control_ || !output_) return std::unexpected(ProcessError::not_running());
  auto parts = std::pair<AsyncProcessSessionControl, AsyncProcessSessionOutput>(std::move(*control_),
                                                                                std::move(*output_));
  // A moved-from optional still holds a value, so without these resets a second call would pass
  // the check above and return emptied halves instead of not_running.
  control_.reset();
  output_.reset();
  return parts;
}

}  // namespace velquist
