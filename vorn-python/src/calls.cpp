/*
 * Turns each daemon operation into a blocking call: a function takes a state directory and its
 * arguments, waits for one reply, and returns the value or the error as a Result. The functions
 * all go through run, which makes a runtime and a client for that one call, asks the given lambda
 * for the operation and hands it to the interrupt-aware wait. Calls therefore share no state in
 * this namespace and need no set-up or order among themselves. The functions forward arguments as
 * they get them; limits and names are tested in the checks namespace or by the client.
 */
#include "vorn_native/calls.hpp"

#include <utility>

#include "hosket_api/async_engine.hpp"
#include "vorn_native/interrupt.hpp"

namespace vorn_native::calls {

namespace {

namespace ae = hosket_api::async_engine;

// OneWorker gives the runtime a thread of its own, while CurrentThread starts no worker and drives
// the operation on the thread that called. OneWorker is the default of run, and setup_done is the
// one caller here that picks the other.
enum class Scheduler { OneWorker, CurrentThread };

// Builds the call's own runtime, runs `op(client)` on it to completion (or
// until the thread's interrupt check ends it) and drops the runtime (its
// worker thread and blocking pool with it) before returning. The client
// lives in this frame, so it outlives the operation.
template <class T, class Op>
Result<T> run(const Path& state_dir, Op op, Scheduler scheduler = Scheduler::OneWorker) {
  // Both forms enable the drivers. The price of a runtime per call is that the default form starts
  // and ends a thread each time, which matters to a caller that polls.
  auto runtime = scheduler == Scheduler::OneWorker
                     ? ae::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build()
                     : ae::RuntimeBuilder::current_thread().enable_drivers().build();
  // Without a runtime the lambda is never invoked, so this error means that the operation was not
  // even created and the daemon was not asked.
  if (!runtime) return std::unexpected(Error::io(std::move(runtime.error())));
  // Declared after the runtime and so destroyed before it. Keep this order, so that the runtime is
  // still there while the client goes away.
  const client::Client daemon(state_dir);
  // The lambda is invoked exactly once per call. Several lambdas below move their arguments out,
  // so a retry loop around this line would pass on moved-from values the second time.
  return interrupt::wait_for(*runtime, op(daemon));
}

}  // namespace

Result<client::Status> status(const Path& state_dir) {
  return run<client::Status>(state_dir, [](const client::Client& c) { return c.status(); });
}

Result<client::DoctorReport> doctor(const Path& state_dir) {
  return run<client::DoctorReport>(state_dir, [](const client::Client& c) { return c.doctor(); });
}

// Fetches a parsed JSON value rather than the daemon's text, then writes it out again. A reply of
// { "b" : 1, "a" : 2 } thus leaves as {"a":2,"b":1}, whatever spacing and key order the daemon
// used.
Result<std::string> jobs_json(const Path& state_dir) {
  auto view = run<nlohmann::json>(state_dir, [](const client::Client& c) { return c.jobs(); });
  // The two Result types differ in their value, so the error has to be moved across by hand.
  if (!view) return std::unexpected(std::move(view.error()));
  // The JSON value keeps objects as sorted maps, so this is the compact
  // form with every object's keys in ascending byte order.
  return view->dump();
}

// The id is forwarded as it is; the refusal of zero sits in checks::job_id, not here.
Result<client::JobStatus> job_status(const Path& state_dir, std::uint64_t job_id) {
  return run<client::JobStatus>(state_dir, [=](const client::Client& c) { return c.job_status(job_id); });
}

// Success carries no value. A cancellation the daemon turns down comes back as an error, so a
// caller that races with the end of a job has to expect one.
Result<void> cancel_job(const Path& state_dir, std::uint64_t job_id) {
  return run<void>(state_dir, [=](const client::Client& c) { return c.cancel_job(job_id); });
}

// The range for this limit differs from the other pages: checks::job_log_limit admits 1 to 256,
// checks::page_limit only 1 to 64.
Result<client::JobLogPage> job_logs(const Path& state_dir, std::uint64_t job_id, std::uint64_t after,
                                    std::uint32_t limit) {
  return run<client::JobLogPage>(state_dir, [=](const client::Client& c) { return c.job_logs(job_id, after, limit); });
}

// A limit of 0 or 65 comes back as a protocol error without any connection being made.
Result<client::RegistryResourcePage> registry_resources(const Path& state_dir, std::uint64_t after,
                                                        std::uint32_t limit) {
  return run<client::RegistryResourcePage>(state_dir,
                                           [=](const client::Client& c) { return c.registry_resources(after, limit); });
}

Result<wire::SetupEnsureEventPageReply> setup_ensure_events(const Path& state_dir, std::uint64_t after,
                                                            std::uint32_t limit) {
  return run<wire::SetupEnsureEventPageReply>(
      state_dir, [=](const client::Client& c) { return c.setup_ensure_events(after, limit); });
}

Result<wire::SetupGcPreviewReply> setup_gc_preview(const Path& state_dir, Path workspace, std::uint64_t after,
                                                   std::uint32_t limit) {
  // The capture is by reference so that workspace can be moved out of this function's parameter.
  // That holds because run blocks until the operation has ended, and the parameter lives until
  // then.
  return run<wire::SetupGcPreviewReply>(state_dir, [&](const client::Client& c) {
    return c.setup_gc_preview(std::move(workspace), after, limit);
  });
}

Result<wire::SetupReconcilePreviewReply> setup_reconcile_preview(const Path& state_dir, Path workspace,
                                                                 std::uint64_t after, std::uint32_t limit) {
  return run<wire::SetupReconcilePreviewReply>(state_dir, [&](const client::Client& c) {
    return c.setup_reconcile_preview(std::move(workspace), after, limit);
  });
}

Result<wire::ManifestVolumePreviewReply> manifest_volume_gc_preview(const Path& state_dir, Path workspace,
                                                                    std::uint64_t after, std::uint32_t limit) {
  return run<wire::ManifestVolumePreviewReply>(state_dir, [&](const client::Client& c) {
    return c.manifest_volume_gc_preview(std::move(workspace), after, limit);
  });
}

Result<wire::ManifestVolumePreviewReply> manifest_volume_release_preview(const Path& state_dir, Path workspace,
                                                                         std::uint64_t after, std::uint32_t limit) {
  return run<wire::ManifestVolumePreviewReply>(state_dir, [&](const client::Client& c) {
    return c.manifest_volume_release_preview(std::move(workspace), after, limit);
  });
}

Result<wire::SetupGcApplyReply> setup_gc_apply(const Path& state_dir, Path workspace, std::string token) {
  return run<wire::SetupGcApplyReply>(state_dir, [&](const client::Client& c) {
    // The closing true is fixed and this function takes no flag of its own, so nothing here can
    // decline the step. A caller that wants a confirmation must ask for it before the call, as
    // checks::confirmed does.
    return c.setup_gc_apply(std::move(workspace), std::move(token), true);
  });
}

Result<wire::SetupRetiredStopReply> setup_stop_retired(const Path& state_dir, Path workspace, std::string token) {
  return run<wire::SetupRetiredStopReply>(state_dir, [&](const client::Client& c) {
    return c.setup_stop_retired(std::move(workspace), std::move(token), true);
  });
}

Result<wire::SetupReconcileRepairReply> setup_reconcile_repair_missing(const Path& state_dir, Path workspace,
                                                                       std::string token) {
  return run<wire::SetupReconcileRepairReply>(state_dir, [&](const client::Client& c) {
    return c.setup_reconcile_repair_missing(std::move(workspace), std::move(token), true);
  });
}

Result<wire::ManifestVolumeApplyReply> manifest_volume_gc_apply(const Path& state_dir, Path workspace,
                                                                std::string token) {
  return run<wire::ManifestVolumeApplyReply>(state_dir, [&](const client::Client& c) {
    return c.manifest_volume_gc_apply(std::move(workspace), std::move(token), true);
  });
}

Result<wire::ManifestVolumeApplyReply> manifest_volume_release_apply(const Path& state_dir, Path workspace,
                                                                     std::string token) {
  return run<wire::ManifestVolumeApplyReply>(state_dir, [&](const client::Client& c) {
    return c.manifest_volume_release_apply(std::move(workspace), std::move(token), true);
  });
}

Result<wire::SetupDoneReply> setup_done(const Path& state_dir, Path workspace) {
  // The client resolves the workspace to its canonical path before sending, so a missing directory
  // is an error here and a symbolic link reaches the daemon as its target.
  return run<wire::SetupDoneReply>(
      state_dir, [&](const client::Client& c) { return c.setup_done(std::move(workspace), true); },
      Scheduler::CurrentThread);
}

// The number returned is the id of the queued job, to be given to job_status, job_logs or
// cancel_job. It says nothing about how the job ends.
Result<std::uint64_t> submit_setup_prepare(const Path& state_dir, executors::SetupPrepareRequest r) {
  return run<std::uint64_t>(state_dir, [&](const client::Client& c) {
    // r is this call's own copy, so its larger fields can be moved out; it must not be read after
    // this point.
    return c.submit_setup_prepare(std::move(r.workspace), std::move(r.setup_config), r.policy, r.deadline,
                                  r.output_limit);
  });
}

Result<std::uint64_t> submit_setup_ensure(const Path& state_dir, executors::SetupPrepareRequest r) {
  return run<std::uint64_t>(state_dir, [&](const client::Client& c) {
    return c.submit_setup_ensure(std::move(r.workspace), std::move(r.setup_config), r.policy, r.deadline,
                                 r.output_limit);
  });
}

Result<std::uint64_t> submit_setup_task(const Path& state_dir, executors::SetupTaskJobRequest r) {
  return run<std::uint64_t>(state_dir, [&](const client::Client& c) {
    return c.submit_setup_task(std::move(r.workspace), std::move(r.setup_config), std::move(r.task), r.policy,
                               r.deadline, r.output_limit);
  });
}

Result<std::uint64_t> submit_setup_app_task(const Path& state_dir, executors::SetupAppTaskJobRequest r) {
  return run<std::uint64_t>(state_dir, [&](const client::Client& c) {
    return c.submit_setup_app_task(std::move(r.workspace), std::move(r.setup_config), std::move(r.task), r.policy,
                                   r.deadline, r.output_limit);
  });
}

// Unlike the submissions around it, this answers with a bool and not with a job id, so there is no
// job to follow afterwards.
Result<bool> setup_adopt(const Path& state_dir, executors::SetupAdoptRequest r) {
  return run<bool>(state_dir, [&](const client::Client& c) {
    return c.setup_adopt(std::move(r.workspace), std::move(r.setup_config), r.policy, r.deadline, r.output_limit,
                         true);
  });
}

Result<std::uint64_t> submit_manifest_ensure(const Path& state_dir, executors::ManifestEnsureJobRequest r) {
  return run<std::uint64_t>(state_dir, [&](const client::Client& c) {
    // Mind the order: the client takes the stack before the manifest, while the request is filled
    // with the manifest first.
    return c.submit_manifest_ensure(std::move(r.workspace), std::move(r.stack), std::move(r.manifest), r.deadline,
                                    r.output_limit);
  });
}

Result<std::uint64_t> submit_manifest_converge(const Path& state_dir, executors::ManifestConvergeJobRequest r) {
  return run<std::uint64_t>(state_dir, [&](const client::Client& c) {
    return c.submit_manifest_converge(std::move(r.workspace), std::move(r.manifest), r.deadline, r.output_limit);
  });
}

Result<std::uint64_t> submit_manifest_app_task(const Path& state_dir, executors::ManifestAppTaskJobRequest r) {
  return run<std::uint64_t>(state_dir, [&](const client::Client& c) {
    // This client method takes the whole request, so no fields are unpacked. The empty optional
    // means that jobs submitted from here carry no lease.
    return c.submit_manifest_app_task_with_lease(std::move(r), std::nullopt);
  });
}

}  // namespace vorn_native::calls
