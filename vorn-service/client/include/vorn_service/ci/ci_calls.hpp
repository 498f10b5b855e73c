#pragma once
// The daemon client's CI operations: one generic exchange, `ci_call`, that
// carries a CI request as JSON inside operation 36 with a reply deadline
// chosen from the request, one thin typed call per request, and `ci_submit`,
// which stages a snapshot of the workspace under the state directory before
// it submits the run. A CI error of the daemon arrives as the `Ci` error
// with its code and message.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "hosket_api/async_engine.hpp"
#include "vorn_service/ci/client.hpp"
#include "vorn_service/ci/reply.hpp"
#include "vorn_service/ci/request.hpp"
#include "vorn_service/client.hpp"
#include "vorn_service/transport_error.hpp"

namespace vorn_service::ci::client {

template <class T>
using Async = hosket_api::async_engine::Async<T>;
template <class T>
using Result = std::expected<T, vorn_service::Error>;
template <class T>
using Reader = json::Read<T> (*)(const json::Value&, json::Source);

// Reply deadlines: the slow requests (retry, report, the cache actions of
// runners) and every other one.
inline constexpr std::chrono::seconds kSlowCiDeadline{600};
inline constexpr std::chrono::seconds kCiDeadline{30};

[[nodiscard]] std::chrono::seconds ci_deadline(const wire::CiRequest& request);

// The reply's text read with `reader`; the errors "ci request encode", "ci
// reply decode", "ci error decode", "unexpected ci response", the `Ci` error,
// or the exchange's own.
template <class T>
Async<Result<T>> ci_call(const vorn_service::client::Client& client, const wire::CiRequest& request,
                         Reader<T> reader);

Async<Result<reply::ListReply>> ci_list(const vorn_service::client::Client& client,
                                        std::optional<std::string> workspace, std::optional<wire::RunState> state,
                                        std::optional<std::uint64_t> limit);
Async<Result<reply::RunView>> ci_show(const vorn_service::client::Client& client, std::string run, bool tree);
Async<Result<reply::LogsReply>> ci_logs(const vorn_service::client::Client& client, std::string run,
                                        std::optional<std::string> job, std::optional<std::string> section,
                                        std::uint64_t since_seq, std::optional<std::uint64_t> limit,
                                        std::optional<std::uint64_t> max_bytes);
Async<Result<reply::CancelReply>> ci_cancel(const vorn_service::client::Client& client, std::string run);
Async<Result<reply::RunReport>> ci_report(const vorn_service::client::Client& client, std::string run,
                                          std::optional<std::uint64_t> tail);
Async<Result<reply::SubmitReply>> ci_retry(const vorn_service::client::Client& client, std::string run,
                                           std::optional<std::string> job);
// One of the four widget requests, built by the caller.
Async<Result<reply::WidgetReply>> ci_widget(const vorn_service::client::Client& client, wire::CiRequest request);
Async<Result<reply::UiGrantReply>> ci_ui_grant(const vorn_service::client::Client& client,
                                               std::optional<std::string> path);
Async<Result<reply::RunnersReply>> ci_runners(const vorn_service::client::Client& client, wire::RunnerAction action);

// Resolves the options, stages a snapshot of the workspace under
// `<state>/ci/staging/<new id>/source` and gives the submission naming it. A
// failed snapshot removes the staging directory ("refused", "snapshot
// failed: ..."); a lost snapshot task leaves it (ActorClosed).
Async<Result<wire::SubmitRequest>> stage_submission(std::filesystem::path state_dir, SubmitOptions options);

// `stage_submission`, then "submit". A CI error of the daemon removes the
// staging directory; any other failure leaves it, since the daemon may have
// taken the submission over.
Async<Result<reply::SubmitReply>> ci_submit(const vorn_service::client::Client& client, SubmitOptions options);

}  // namespace vorn_service::ci::client
