// The job system's registry records, written through the registry actor.

#include "vorn_service/job_api.hpp"
#include "vorn_service/registry_api.hpp"

namespace vorn_service::job_api {

namespace {

// Each operation hands back the registry actor's own operation, which holds
// its own sender and so outlives this object.
class ActorJobRegistry final : public JobRegistry {
 public:
  explicit ActorJobRegistry(registry_api::RegistryActor registry) : registry_(std::move(registry)) {}

  // Converts the job-side events to registry entries one for one, keeping their order. An empty
  // list is still sent as an empty append.
  Async<Reply> append_setup_ensure_events(std::vector<SetupEnsureEvent> events) override {
    std::vector<registry_api::EventEntry> entries;
    entries.reserve(events.size());
    for (auto& e : events) entries.push_back(registry_api::EventEntry{std::move(e.kind), std::move(e.detail)});
    return registry_.append_setup_ensure_events(std::move(entries));
  }
  Async<Reply> record_setup_ensure(JobId job_id, executors::SetupEnsureExecution execution) override {
    return registry_.record_setup_ensure(job_id, std::move(execution));
  }
  // The execution and its recovery contract travel in a single registry call, so there is no
  // separate step in which one could be recorded without the other.
  Async<Reply> record_manifest_ensure(JobId job_id, executors::SetupEnsureExecution execution,
                                      executors::ManifestRecoveryContract contract) override {
    return registry_.record_manifest_ensure(job_id, std::move(execution), std::move(contract));
  }
  // Session calls pass the actor's reply through unchanged; the session recorders are what replace
  // a failed reply with their own text.
  Async<Reply> begin_setup_app_task_session(JobId job_id, std::string container) override {
    return registry_.begin_setup_app_task_session(job_id, std::move(container));
  }
  Async<Reply> begin_manifest_app_task_session(JobId job_id, std::string container) override {
    return registry_.begin_manifest_app_task_session(job_id, std::move(container));
  }
  // The outcome is forwarded as plain text, with no check here of its content or of whether a
  // session was begun for this job.
  Async<Reply> finish_setup_app_task_session(JobId job_id, std::string outcome) override {
    return registry_.finish_setup_app_task_session(job_id, std::move(outcome));
  }
  Async<Reply> finish_manifest_app_task_session(JobId job_id, std::string outcome) override {
    return registry_.finish_manifest_app_task_session(job_id, std::move(outcome));
  }

 private:
  // Held by value and used by every method, so this object needs no outside registry object to
  // stay in place.
  registry_api::RegistryActor registry_;
};

}  // namespace

// Hands out the adapter as the abstract interface under shared ownership. The result is never
// null, so a recorder given it passes the missing-registry check.
std::shared_ptr<JobRegistry> actor_job_registry(registry_api::RegistryActor registry) {
  return std::make_shared<ActorJobRegistry>(std::move(registry));
}

}  // namespace vorn_service::job_api
