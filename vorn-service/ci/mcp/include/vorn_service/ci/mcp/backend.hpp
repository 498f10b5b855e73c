#pragma once
// The eight CI operations behind the CI tools (`CiBackend`), and `ClientCi`,
// the one implementation: each operation is the matching daemon-client call,
// run on a borrowed runtime while the calling thread blocks. The tool layer
// applies its defaults and caps before it calls; the backend passes
// arguments, replies and errors through unchanged, and keeps nothing from
// one operation to the next.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "hosket_api/async_engine.hpp"
#include "vorn_service/ci/client.hpp"
#include "vorn_service/ci/reply.hpp"
#include "vorn_service/ci/request.hpp"
#include "vorn_service/ci/wire.hpp"
#include "vorn_service/client.hpp"
#include "vorn_service/transport_error.hpp"

namespace vorn_service::ci::mcp {

template <class T>
using Result = std::expected<T, vorn_service::Error>;

// One page request of a run's log.
struct LogsRequest {
  std::string run;
  std::optional<std::string> job;
  std::optional<std::string> section;
  std::uint64_t since_seq = 0;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> max_bytes;
  bool operator==(const LogsRequest&) const = default;
};

// An error reply of the daemon arrives as the `Ci` variant; every other
// variant means the daemon did not answer or its answer was unusable.
class CiBackend {
 public:
  virtual ~CiBackend() = default;
  virtual Result<reply::SubmitReply> ci_submit(client::SubmitOptions options) const = 0;
  virtual Result<reply::ListReply> ci_list(std::optional<std::string> workspace, std::optional<wire::RunState> state,
                                           std::optional<std::uint64_t> limit) const = 0;
  virtual Result<reply::RunView> ci_show(std::string run, bool tree) const = 0;
  virtual Result<reply::LogsReply> ci_logs(LogsRequest request) const = 0;
  virtual Result<reply::CancelReply> ci_cancel(std::string run) const = 0;
  virtual Result<reply::SubmitReply> ci_retry(std::string run, std::optional<std::string> job) const = 0;
  virtual Result<reply::RunReport> ci_report(std::string run, std::optional<std::uint64_t> tail) const = 0;
  virtual Result<reply::RunnersReply> ci_runners(wire::RunnerAction action) const = 0;
};

// Borrows a runtime and a daemon client, both of which must outlive it.
// Every operation must be called from a thread that is not running a task
// of `runtime`; it opens and closes its own connection inside the client.
// With `stop`, an operation asks it first and then about every
// kStopCheckPeriod while it waits, on the calling thread; once it says yes
// the operation ends at once with the Io error "interrupted". No locks: two
// threads may share one ClientCi as far as the runtime, the client and
// `stop` allow (a multi-thread runtime and the client do).
class ClientCi final : public CiBackend {
 public:
  ClientCi(hosket_api::async_engine::Runtime& runtime, const vorn_service::client::Client& client,
           std::function<bool()> stop = {})
      : runtime_(runtime), client_(client), stop_(std::move(stop)) {}

  Result<reply::SubmitReply> ci_submit(client::SubmitOptions options) const override;
  Result<reply::ListReply> ci_list(std::optional<std::string> workspace, std::optional<wire::RunState> state,
                                   std::optional<std::uint64_t> limit) const override;
  Result<reply::RunView> ci_show(std::string run, bool tree) const override;
  Result<reply::LogsReply> ci_logs(LogsRequest request) const override;
  Result<reply::CancelReply> ci_cancel(std::string run) const override;
  Result<reply::SubmitReply> ci_retry(std::string run, std::optional<std::string> job) const override;
  Result<reply::RunReport> ci_report(std::string run, std::optional<std::uint64_t> tail) const override;
  Result<reply::RunnersReply> ci_runners(wire::RunnerAction action) const override;

 private:
  template <class R>
  R wait_for(hosket_api::async_engine::Async<R> op) const;

  hosket_api::async_engine::Runtime& runtime_;
  const vorn_service::client::Client& client_;
  std::function<bool()> stop_;
};

// The error of an operation its caller stopped.
[[nodiscard]] vorn_service::Error interrupted();

}  // namespace vorn_service::ci::mcp
