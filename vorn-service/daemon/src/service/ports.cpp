/*
 * Adapts the actor handles and the Docker engine probe to the port interfaces that the dispatcher
 * calls. Each port keeps its own handle or engine by value; a call builds the actor's request,
 * suspends until the answer comes and reshapes it into dispatch types where the two differ. The
 * actors' errors travel back to the caller unchanged, while the engine probe has no error channel
 * and reports trouble through its report. The port classes stay in the unnamed namespace, so the
 * three factories at the end are the way to get one.
 */
#include "service/ports.hpp"

#include <string>
#include <utility>

#include "vorn_engine/doctor.hpp"
#include "vorn_service/jobs.hpp"

namespace vorn_service::service_ports {

namespace ae = hosket_api::async_engine;
template <class T>
using Async = ae::Async<T>;

namespace {

class ActorRegistryPort final : public dispatch::RegistryPort {
 public:
  explicit ActorRegistryPort(registry_api::RegistryActor actor) : actor_(std::move(actor)) {}

  Async<std::expected<dispatch::RegistryStatus, Error>> status() override { co_return co_await actor_.status(); }

  Async<std::expected<dispatch::RegistryResourcePage, Error>> resources(std::uint64_t after,
                                                                        std::uint32_t limit) override {
    co_return co_await actor_.resources(after, limit);
  }

  // The actor answers with a bare word and no error branch, so the value returned here is always
  // present; a failed check has to be read from the word itself.
  Async<std::expected<std::string, Error>> doctor_integrity() override {
    auto word = co_await actor_.doctor_integrity();
    co_return std::string(word);
  }

 private:
  registry_api::RegistryActor actor_;
};

class ActorJobPort final : public dispatch::JobPort {
 public:
  explicit ActorJobPort(job_api::JobActor actor) : actor_(std::move(actor)) {}

  Async<std::expected<std::uint64_t, Error>> submit(std::string workspace, std::string stack,
                                                    std::string digest) override {
    // The strings are moved into the operation, so the parameters must not be read after this
    // line.
    auto op = actor_.submit(std::move(workspace), std::move(stack), std::move(digest));
    co_return co_await std::move(op);
  }

  // Turns the actor's job record into the wire-facing summary: the state enum becomes its text,
  // and the error is moved out because the record is a local that ends here.
  Async<std::expected<dispatch::JobSummary, Error>> status(std::uint64_t job_id) override {
    auto op = actor_.status(job_id);
    auto job = co_await std::move(op);
    if (!job) co_return std::unexpected(std::move(job.error()));
    dispatch::JobSummary summary;
    summary.id = job->id;
    summary.state = std::string(jobs::status_text(job->state));
    summary.error = std::move(job->error);
    co_return summary;
  }

  Async<std::expected<void, Error>> cancel(std::uint64_t job_id) override {
    auto op = actor_.cancel(job_id);
    co_return co_await std::move(op);
  }

  Async<std::expected<dispatch::JobLogPage, Error>> logs(std::uint64_t job_id, std::uint64_t after,
                                                         std::uint32_t limit) override {
    auto op = actor_.logs(job_id, after, limit);
    auto page = co_await std::move(op);
    if (!page) co_return std::unexpected(std::move(page.error()));
    dispatch::JobLogPage out;
    out.lines.reserve(page->records.size());
    // Each record keeps its cursor beside its line, and the order of the page is preserved. The
    // paging values below are copied as the actor gave them, so this port never works out a
    // position itself.
    for (auto& record : page->records) out.lines.push_back(wire::LogLine{record.cursor, std::move(record.line)});
    out.retained_from = page->retained_from;
    out.next_cursor = page->next;
    out.gap = page->gap;
    co_return out;
  }

  Async<std::expected<std::string, Error>> list() override {
    auto op = actor_.list();
    co_return co_await std::move(op);
  }

  // Picks the job type from the operation code. Prepare and ensure share one request type and
  // differ only in the actor call; whatever is neither of them nor the app task falls through to
  // the plain setup task, so a new code needs its own branch above that.
  Async<std::expected<std::uint64_t, Error>> submit_setup(std::uint32_t operation,
                                                          dispatch::SetupJobRequest request) override {
    std::filesystem::path workspace = request.workspace;
    // The executors' jobs take nanoseconds: a deadline of 2 s becomes 2,000,000,000.
    const auto deadline = std::chrono::duration_cast<std::chrono::nanoseconds>(request.deadline);
    if (operation == wire::op::kSetupPrepare || operation == wire::op::kSetupEnsure) {
      executors::SetupPrepareRequest job{workspace, request.setup_config, request.policy, deadline,
                                         request.output_limit};
      // Only the chosen branch is evaluated, so the job is moved from once.
      auto op = operation == wire::op::kSetupPrepare ? actor_.submit_setup_prepare(std::move(job))
                                                     : actor_.submit_setup_ensure(std::move(job));
      co_return co_await std::move(op);
    }
    const std::string task = request.task_name.value_or("");
    if (operation == wire::op::kSetupAppTask) {
      executors::SetupAppTaskJobRequest job{workspace, request.setup_config, request.policy, task, deadline,
                                            request.output_limit};
      auto op = actor_.submit_setup_app_task(std::move(job));
      co_return co_await std::move(op);
    }
    executors::SetupTaskJobRequest job{workspace, request.setup_config, request.policy, task, deadline,
                                       request.output_limit};
    auto op = actor_.submit_setup_task(std::move(job));
    co_return co_await std::move(op);
  }

  // Ensure and converge return early and everything else becomes an app task. The jobs are filled
  // by position, so the argument order has to match each request type; converge is given no stack,
  // and only the app task uses the task and the lease.
  Async<std::expected<std::uint64_t, Error>> submit_manifest(std::uint32_t operation,
                                                             dispatch::ManifestJobRequest request) override {
    std::filesystem::path workspace = request.workspace;
    const auto deadline = std::chrono::duration_cast<std::chrono::nanoseconds>(request.deadline);
    if (operation == wire::op::kManifestEnsure) {
      executors::ManifestEnsureJobRequest job{workspace, request.manifest, request.stack, deadline, request.output_limit};
      auto op = actor_.submit_manifest_ensure(std::move(job));
      co_return co_await std::move(op);
    }
    if (operation == wire::op::kManifestConverge) {
      executors::ManifestConvergeJobRequest job{workspace, request.manifest, deadline, request.output_limit};
      auto op = actor_.submit_manifest_converge(std::move(job));
      co_return co_await std::move(op);
    }
    executors::ManifestAppTaskJobRequest job{workspace, request.manifest, request.stack, request.task, deadline,
                                             request.output_limit};
    // An absent lease stays empty rather than turning into a zero duration, so the actor can tell
    // the two apart.
    std::optional<jobs::Duration> lease;
    if (request.follow_lease) lease = std::chrono::duration_cast<jobs::Duration>(*request.follow_lease);
    auto op = actor_.submit_manifest_app_task(lease, std::move(job));
    co_return co_await std::move(op);
  }

 private:
  job_api::JobActor actor_;
};

class DockerDoctor final : public dispatch::DoctorPort {
 public:
  explicit DockerDoctor(vorn_engine::DockerEngine engine) : engine_(std::move(engine)) {}

  Async<dispatch::DockerDoctorReport> doctor() override {
    // The probe blocks, so it runs off the async threads. The lambda owns a copy of the engine
    // instead of using `this`, so the work does not depend on the port staying alive.
    auto probe = ae::launch_blocking([engine = engine_] { return vorn_engine::doctor_probe(engine); });
    auto joined = co_await probe.join();
    dispatch::DockerDoctorReport report;
    if (!joined) co_return report;  // "unavailable"
    report.status = std::string(vorn_engine::engine_status_word(joined->status));
    report.client_version = joined->client_version;
    report.server_version = joined->server_version;
    co_return report;
  }

 private:
  vorn_engine::DockerEngine engine_;
};

}  // namespace

std::shared_ptr<dispatch::RegistryPort> registry_port(registry_api::RegistryActor actor) {
  return std::make_shared<ActorRegistryPort>(std::move(actor));
}

std::shared_ptr<dispatch::JobPort> job_port(job_api::JobActor actor) {
  return std::make_shared<ActorJobPort>(std::move(actor));
}

std::shared_ptr<dispatch::DoctorPort> docker_doctor(vorn_engine::DockerEngine engine) {
  return std::make_shared<DockerDoctor>(std::move(engine));
}

}  // namespace vorn_service::service_ports
