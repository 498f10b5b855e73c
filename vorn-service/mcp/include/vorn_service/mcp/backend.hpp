#pragma once
// What the MCP tools reach the system through: one blocking operation per
// daemon request a tool needs, in-process setup planning, and the backend of
// the CI tools. `DaemonBackend` is the one implementation: each operation is
// the matching daemon-client call run to completion on the server's runtime
// while the calling thread waits, so the tool logic never sees the runtime.
// Nothing is kept between operations: every daemon call opens and closes its
// own connection, with the client's own deadline and no retry.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "hosket_api/async_engine.hpp"
#include "vorn_service/ci/mcp/backend.hpp"
#include "vorn_service/client.hpp"
#include "vorn_service/executors.hpp"
#include "vorn_service/transport_error.hpp"
#include "vorn_service/wire.hpp"
#include "vorn_setup/plan.hpp"

namespace vorn_service::mcp::backend {

template <class T>
using Result = std::expected<T, vorn_service::Error>;

// The two flags of an apply, a retired stop or a repair, in the order the
// daemon client gives them (removed/reconciled_missing, stopped/
// already_stopped, repaired/already_repaired).
using Flags = std::pair<bool, bool>;

using SetupPolicy = wire::SetupPolicy;

// Every operation takes its arguments by value and gives the decoded reply
// or the client's error unchanged.
class Backend {
 public:
  virtual ~Backend() = default;

  virtual Result<client::Status> status() const = 0;
  virtual Result<nlohmann::json> jobs() const = 0;
  // With no daemon this succeeds with the daemon-unavailable report.
  virtual Result<client::DoctorReport> doctor() const = 0;
  virtual Result<client::RegistryResourcePage> registry_resources(std::uint64_t after, std::uint32_t limit) const = 0;
  virtual Result<wire::SetupEnsureEventPageReply> setup_ensure_events(std::uint64_t after,
                                                                      std::uint32_t limit) const = 0;
  virtual Result<wire::SetupGcPreviewReply> setup_gc_preview(std::filesystem::path workspace, std::uint64_t after,
                                                             std::uint32_t limit) const = 0;
  virtual Result<wire::ManifestVolumePreviewReply> manifest_volume_gc_preview(std::filesystem::path workspace,
                                                                              std::uint64_t after,
                                                                              std::uint32_t limit) const = 0;
  virtual Result<Flags> manifest_volume_gc_apply(std::filesystem::path workspace, std::string token) const = 0;
  virtual Result<wire::ManifestVolumePreviewReply> manifest_volume_release_preview(std::filesystem::path workspace,
                                                                                   std::uint64_t after,
                                                                                   std::uint32_t limit) const = 0;
  virtual Result<Flags> manifest_volume_release_apply(std::filesystem::path workspace, std::string token) const = 0;
  virtual Result<wire::SetupReconcilePreviewReply> setup_reconcile_preview(std::filesystem::path workspace,
                                                                           std::uint64_t after,
                                                                           std::uint32_t limit) const = 0;
  virtual Result<Flags> setup_reconcile_repair_missing(std::filesystem::path workspace, std::string token) const = 0;
  virtual Result<Flags> setup_gc_apply(std::filesystem::path workspace, std::string token) const = 0;
  virtual Result<Flags> setup_stop_retired(std::filesystem::path workspace, std::string token) const = 0;
  virtual Result<wire::SetupDoneReply> setup_done(std::filesystem::path workspace) const = 0;
  // The flag: adopted.
  virtual Result<bool> setup_adopt(executors::SetupAdoptRequest request) const = 0;
  virtual Result<client::JobStatus> job_status(std::uint64_t job_id) const = 0;
  virtual Result<client::JobLogPage> job_logs(std::uint64_t job_id, std::uint64_t after,
                                              std::uint32_t limit) const = 0;
  virtual Result<void> cancel_job(std::uint64_t job_id) const = 0;
  // In this process, without the daemon; any planning failure is
  // Protocol "setup plan failed", its reason dropped.
  virtual Result<vorn_setup::SetupPlan> setup_plan(std::string workspace, std::string locator,
                                                   SetupPolicy policy) const = 0;
  // The submissions give the new job's id.
  virtual Result<std::uint64_t> submit_setup_prepare(executors::SetupPrepareRequest request) const = 0;
  virtual Result<std::uint64_t> submit_setup_ensure(executors::SetupPrepareRequest request) const = 0;
  virtual Result<std::uint64_t> submit_manifest_ensure(executors::ManifestEnsureJobRequest request) const = 0;
  virtual Result<std::uint64_t> submit_manifest_converge(executors::ManifestConvergeJobRequest request) const = 0;
  virtual Result<std::uint64_t> submit_manifest_app_task(executors::ManifestAppTaskJobRequest request) const = 0;
  virtual Result<std::uint64_t> submit_setup_task(executors::SetupTaskJobRequest request) const = 0;
  virtual Result<std::uint64_t> submit_setup_app_task(executors::SetupAppTaskJobRequest request) const = 0;
  // A fresh backend for the CI tools, for one call; cannot fail.
  virtual std::unique_ptr<ci::mcp::CiBackend> ci() const = 0;
};

// Over the daemon client of one state directory and a borrowed runtime (a
// multi-thread runtime with drivers; it must outlive the backend). Every
// operation must be called from a thread that runs no task of that runtime.
// With `stop`, a daemon call asks it first and then about every
// kStopCheckPeriod while it waits, on the calling thread, and ends with the
// Io error "interrupted" once it says yes (the CI tools' backend too).
class DaemonBackend final : public Backend {
 public:
  DaemonBackend(std::filesystem::path state_dir, hosket_api::async_engine::Runtime& runtime,
                std::function<bool()> stop = {});

  Result<client::Status> status() const override;
  Result<nlohmann::json> jobs() const override;
  Result<client::DoctorReport> doctor() const override;
  Result<client::RegistryResourcePage> registry_resources(std::uint64_t after, std::uint32_t limit) const override;
  Result<wire::SetupEnsureEventPageReply> setup_ensure_events(std::uint64_t after, std::uint32_t limit) const override;
  Result<wire::SetupGcPreviewReply> setup_gc_preview(std::filesystem::path workspace, std::uint64_t after,
                                                     std::uint32_t limit) const override;
  Result<wire::ManifestVolumePreviewReply> manifest_volume_gc_preview(std::filesystem::path workspace,
                                                                      std::uint64_t after,
                                                                      std::uint32_t limit) const override;
  Result<Flags> manifest_volume_gc_apply(std::filesystem::path workspace, std::string token) const override;
  Result<wire::ManifestVolumePreviewReply> manifest_volume_release_preview(std::filesystem::path workspace,
                                                                           std::uint64_t after,
                                                                           std::uint32_t limit) const override;
  Result<Flags> manifest_volume_release_apply(std::filesystem::path workspace, std::string token) const override;
  Result<wire::SetupReconcilePreviewReply> setup_reconcile_preview(std::filesystem::path workspace,
                                                                   std::uint64_t after,
                                                                   std::uint32_t limit) const override;
  Result<Flags> setup_reconcile_repair_missing(std::filesystem::path workspace, std::string token) const override;
  Result<Flags> setup_gc_apply(std::filesystem::path workspace, std::string token) const override;
  Result<Flags> setup_stop_retired(std::filesystem::path workspace, std::string token) const override;
  Result<wire::SetupDoneReply> setup_done(std::filesystem::path workspace) const override;
  Result<bool> setup_adopt(executors::SetupAdoptRequest request) const override;
  Result<client::JobStatus> job_status(std::uint64_t job_id) const override;
  Result<client::JobLogPage> job_logs(std::uint64_t job_id, std::uint64_t after, std::uint32_t limit) const override;
  Result<void> cancel_job(std::uint64_t job_id) const override;
  Result<vorn_setup::SetupPlan> setup_plan(std::string workspace, std::string locator,
                                           SetupPolicy policy) const override;
  Result<std::uint64_t> submit_setup_prepare(executors::SetupPrepareRequest request) const override;
  Result<std::uint64_t> submit_setup_ensure(executors::SetupPrepareRequest request) const override;
  Result<std::uint64_t> submit_manifest_ensure(executors::ManifestEnsureJobRequest request) const override;
  Result<std::uint64_t> submit_manifest_converge(executors::ManifestConvergeJobRequest request) const override;
  Result<std::uint64_t> submit_manifest_app_task(executors::ManifestAppTaskJobRequest request) const override;
  Result<std::uint64_t> submit_setup_task(executors::SetupTaskJobRequest request) const override;
  Result<std::uint64_t> submit_setup_app_task(executors::SetupAppTaskJobRequest request) const override;
  std::unique_ptr<ci::mcp::CiBackend> ci() const override;

 private:
  template <class T>
  T run(hosket_api::async_engine::Async<T> op) const {
    // Only a daemon call can be given up; planning runs to its end.
    if constexpr (std::is_constructible_v<T, std::unexpected<vorn_service::Error>>) {
      if (stop_) {
        if (stop_()) return T(std::unexpected(ci::mcp::interrupted()));
        auto done = runtime_.block_on_until_stopped(std::move(op), hosket_api::async_engine::kStopCheckPeriod, stop_);
        if (!done) return T(std::unexpected(ci::mcp::interrupted()));
        return std::move(*done);
      }
    }
    return runtime_.block_on(std::move(op));
  }

  client::Client client_;
  std::filesystem::path state_dir_;
  hosket_api::async_engine::Runtime& runtime_;
  std::function<bool()> stop_;
};

}  // namespace vorn_service::mcp::backend
