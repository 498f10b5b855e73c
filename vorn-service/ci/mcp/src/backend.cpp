/*
 * Carries out CI operations by handing each one to the matching asynchronous client function and
 * blocking the calling thread until it finishes. The public methods only move their arguments into
 * an operation; wait_for then drives it on the shared runtime, so the rule for stopping early
 * lives in one place.
 */
#include "vorn_service/ci/mcp/backend.hpp"

#include <utility>

#include "vorn_service/ci/ci_calls.hpp"

namespace vorn_service::ci::mcp {

// Stopping is reported as an ordinary I/O error, so callers get it through the same Result as a
// failed request.
vorn_service::Error interrupted() {
  return vorn_service::Error::io(vorn_base::IoError::custom(vorn_base::IoErrorKind::Interrupted, "interrupted"));
}

template <class R>
R ClientCi::wait_for(hosket_api::async_engine::Async<R> op) const {
  // Without a stop check the wait has no end but the operation's own.
  if (!stop_) return runtime_.block_on(std::move(op));
  // Asked once before the operation is driven, so a caller that has already stopped does not begin
  // a request.
  if (stop_()) return R(std::unexpected(interrupted()));
  auto done = runtime_.block_on_until_stopped(std::move(op), hosket_api::async_engine::kStopCheckPeriod, stop_);
  // An empty result means the stop check ended the wait before the operation gave a value.
  if (!done) return R(std::unexpected(interrupted()));
  return std::move(*done);
}

Result<reply::SubmitReply> ClientCi::ci_submit(client::SubmitOptions options) const {
  return wait_for(client::ci_submit(client_, std::move(options)));
}

Result<reply::ListReply> ClientCi::ci_list(std::optional<std::string> workspace, std::optional<wire::RunState> state,
                                           std::optional<std::uint64_t> limit) const {
  return wait_for(client::ci_list(client_, std::move(workspace), state, limit));
}

Result<reply::RunView> ClientCi::ci_show(std::string run, bool tree) const {
  return wait_for(client::ci_show(client_, std::move(run), tree));
}

Result<reply::LogsReply> ClientCi::ci_logs(LogsRequest request) const {
  return wait_for(client::ci_logs(client_, std::move(request.run), std::move(request.job),
                                           std::move(request.section), request.since_seq, request.limit,
                                           request.max_bytes));
}

Result<reply::CancelReply> ClientCi::ci_cancel(std::string run) const {
  return wait_for(client::ci_cancel(client_, std::move(run)));
}

Result<reply::SubmitReply> ClientCi::ci_retry(std::string run, std::optional<std::string> job) const {
  return wait_for(client::ci_retry(client_, std::move(run), std::move(job)));
}

Result<reply::RunReport> ClientCi::ci_report(std::string run, std::optional<std::uint64_t> tail) const {
  return wait_for(client::ci_report(client_, std::move(run), tail));
}

Result<reply::RunnersReply> ClientCi::ci_runners(wire::RunnerAction action) const {
  return wait_for(client::ci_runners(client_, std::move(action)));
}

}  // namespace vorn_service::ci::mcp
