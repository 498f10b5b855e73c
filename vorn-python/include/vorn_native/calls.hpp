#pragma once
// The daemon call bridge of the Python module: one synchronous function per
// daemon-backed Client method. Each builds a private runtime (one worker
// thread; current-thread for setup_done), makes a daemon client for the
// state directory, blocks the calling thread on exactly one client
// operation, drops the runtime and gives back the operation's value or its
// error unchanged. Nothing is retried, started, cached or kept; the calling
// thread must not be driving a runtime itself. Touches no Python object.
// Under an interrupt::Scope a call that waits asks its check about every
// 100 ms and, once it says yes, ends with the Io error "interrupted".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "vorn_service/client.hpp"
#include "vorn_service/executors.hpp"
#include "vorn_service/transport_error.hpp"
#include "vorn_service/wire.hpp"

namespace vorn_native::calls {

namespace client = vorn_service::client;
namespace wire = vorn_service::wire;
namespace executors = vorn_service::executors;
using vorn_service::Error;
using Path = std::filesystem::path;
template <class T>
using Result = std::expected<T, Error>;

Result<client::Status> status(const Path& state_dir);
// An unreachable daemon is the unavailable report, not an error.
Result<client::DoctorReport> doctor(const Path& state_dir);
// The jobs view written again as compact JSON with sorted keys.
Result<std::string> jobs_json(const Path& state_dir);
Result<client::JobStatus> job_status(const Path& state_dir, std::uint64_t job_id);
Result<void> cancel_job(const Path& state_dir, std::uint64_t job_id);
Result<client::JobLogPage> job_logs(const Path& state_dir, std::uint64_t job_id, std::uint64_t after,
                                    std::uint32_t limit);
Result<client::RegistryResourcePage> registry_resources(const Path& state_dir, std::uint64_t after,
                                                        std::uint32_t limit);
Result<wire::SetupEnsureEventPageReply> setup_ensure_events(const Path& state_dir, std::uint64_t after,
                                                            std::uint32_t limit);

Result<wire::SetupGcPreviewReply> setup_gc_preview(const Path& state_dir, Path workspace, std::uint64_t after,
                                                   std::uint32_t limit);
Result<wire::SetupReconcilePreviewReply> setup_reconcile_preview(const Path& state_dir, Path workspace,
                                                                 std::uint64_t after, std::uint32_t limit);
Result<wire::ManifestVolumePreviewReply> manifest_volume_gc_preview(const Path& state_dir, Path workspace,
                                                                    std::uint64_t after, std::uint32_t limit);
Result<wire::ManifestVolumePreviewReply> manifest_volume_release_preview(const Path& state_dir, Path workspace,
                                                                         std::uint64_t after, std::uint32_t limit);

// The applies and setup_done are sent confirmed: the caller checked it.
Result<wire::SetupGcApplyReply> setup_gc_apply(const Path& state_dir, Path workspace, std::string token);
Result<wire::SetupRetiredStopReply> setup_stop_retired(const Path& state_dir, Path workspace, std::string token);
Result<wire::SetupReconcileRepairReply> setup_reconcile_repair_missing(const Path& state_dir, Path workspace,
                                                                       std::string token);
Result<wire::ManifestVolumeApplyReply> manifest_volume_gc_apply(const Path& state_dir, Path workspace,
                                                                std::string token);
Result<wire::ManifestVolumeApplyReply> manifest_volume_release_apply(const Path& state_dir, Path workspace,
                                                                     std::string token);
Result<wire::SetupDoneReply> setup_done(const Path& state_dir, Path workspace);

Result<std::uint64_t> submit_setup_prepare(const Path& state_dir, executors::SetupPrepareRequest request);
Result<std::uint64_t> submit_setup_ensure(const Path& state_dir, executors::SetupPrepareRequest request);
Result<std::uint64_t> submit_setup_task(const Path& state_dir, executors::SetupTaskJobRequest request);
Result<std::uint64_t> submit_setup_app_task(const Path& state_dir, executors::SetupAppTaskJobRequest request);
// The daemon's adopted flag.
Result<bool> setup_adopt(const Path& state_dir, executors::SetupAdoptRequest request);
Result<std::uint64_t> submit_manifest_ensure(const Path& state_dir, executors::ManifestEnsureJobRequest request);
Result<std::uint64_t> submit_manifest_converge(const Path& state_dir, executors::ManifestConvergeJobRequest request);
// Sent without a follow lease.
Result<std::uint64_t> submit_manifest_app_task(const Path& state_dir, executors::ManifestAppTaskJobRequest request);

}  // namespace vorn_native::calls
