/*
 * Links those who ask a session's output to stop with the producer that reports how it ended. A
 * flag carries the request one way and an outcome cell carries the result back.
 */
#include "velquist/process_output_shutdown.hpp"

namespace velquist {

std::pair<SessionOutputShutdown, SessionOutputProducer> SessionOutputShutdown::make(EventSender events) {
  auto [flag_tx, flag_rx] = vorn_base::sync::latest_cell<bool>(false);
  (void)flag_rx;  // readers subscribe on demand
  auto [outcome_tx, outcome_rx] = vorn_base::sync::latest_cell<SessionOutputOutcome>(std::nullopt);
  SessionOutputShutdown signal(std::make_shared<vorn_base::sync::LatestSender<bool>>(std::move(flag_tx)),
                               std::move(outcome_rx));
  SessionOutputProducer producer{std::move(events), signal, std::move(outcome_tx)};
  return {std::move(signal), std::move(producer)};
}

ShutdownOnDrop SessionOutputShutdown::guard() const { return ShutdownOnDrop(*this); }

// Completes when the flag is set, or when its sender is gone.
boost::asio::awaitable<void> SessionOutputShutdown::requested() const {
  auto rx = flag_->subscribe();
  while (!rx.borrow_and_update()) {
    bool changed = co_await rx.changed();
    if (!changed) co_return;
  }
}

boost::asio::awaitable<std::expected<void, ProcessError>> SessionOutputShutdown::wait() const {
  // Each waiter copies the receiver, so an outcome published earlier is still seen. A producer
  // that vanishes without one yields not_running.
  auto rx = outcome_;
  for (;;) {
    auto outcome = rx.borrow_and_update();
    if (outcome) {
      if (*outcome) co_return std::expected<void, ProcessError>{};
      co_return std::unexpected(ProcessError::io_error(outcome->error().into_io()));
    }
    bool changed = co_await rx.changed();
    if (!changed) co_return std::unexpected(ProcessError::not_running());
  }
}

}  // namespace velquist
