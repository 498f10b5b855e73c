// Every argument of an awaited call below is a named value: g++ 12 destroys
// temporaries of an awaited full-expression twice.

#include "vorn_service/manifest_recovery.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <set>

#include "vorn_service/docker_executors.hpp"
#include "vorn_service/registry_records.hpp"
#include "vorn_setup/docker_steps.hpp"
#include "vorn_setup/ensure.hpp"
#include "vorn_setup/prepare.hpp"

namespace vorn_service::manifest_recovery {

namespace ae = hosket_api::async_engine;
using executors::SetupReconcileObserved;
using registry_records::EventEntry;

// Builds the record that later lets a startup run bring this container back without a user. It
// takes the identity from the finished ensure and the manifest path from the request, and refuses
// with one fixed text as soon as a value fails a check. The prefix, path and image length checks
// match those of parse_manifest_recovery_contract, so the two have to change together.
Outcome<ManifestRecoveryContract> manifest_recovery_contract(const executors::ManifestEnsureJobRequest& request,
                                                            const executors::SetupEnsureExecution& e,
                                                            std::uint64_t job_id) {
  const auto refused = [] { return std::unexpected(std::string("manifest recovery contract cannot be derived")); };
  const auto& c = e.container;
  if (!vorn_manifest::safe_manifest_relative_path(request.manifest)) return refused();
  if (c.stack != request.stack) return refused();
  if (c.generation.size() < 7 || !c.generation.starts_with("sha256:")) return refused();
  // Guest or plain container is read from the id's prefix; an id with neither prefix is refused,
  // so the flag and the prefix cannot disagree.
  const bool guest = c.id.starts_with("manifest-guest:");
  if (!guest && !c.id.starts_with("manifest-container:")) return refused();
  if (e.image.generation.empty() || e.image.generation.size() > 1024) return refused();
  // The intent id is the job number behind a fixed prefix: job 42 gives "job-42", the form the
  // parser demands.
  return ManifestRecoveryContract{c.id,           c.name, c.workspace, c.stack, c.generation, request.manifest,
                                  e.image.generation, fmt::format("job-{}", job_id), guest, e.autostart};
}

// Reads a stored contract back with no defaults: a missing field, a wrong type or a value out of
// bounds gives nullopt, which the startup run records as a malformed contract and skips.
std::optional<ManifestRecoveryContract> parse_manifest_recovery_contract(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;
  auto v = j.find("v");
  // Version 2 must be a JSON integer; 2.0 or "2" is refused, and so is a contract of another
  // version.
  if (v == j.end() || !v->is_number_integer() || v->get<std::int64_t>() != 2) return std::nullopt;
  // The type is tested before the value is read because a mismatched get would throw, and these
  // reads stand outside the try block.
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto bool_of = [&](const char* key) -> std::optional<bool> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  auto resource_id = text_of("resource_id"), name = text_of("name"), workspace = text_of("workspace"),
       stack = text_of("stack"), generation = text_of("generation"), manifest = text_of("manifest"),
       image = text_of("image_identity"), intent = text_of("intent_id");
  auto guest = bool_of("guest"), autostart = bool_of("autostart");
  if (!resource_id || !name || !workspace || !stack || !generation || !manifest || !image || !intent || !guest ||
      !autostart)
    return std::nullopt;
  if (resource_id->size() > 512 || name->size() > 512 || workspace->size() > 4096 || stack->size() > 256 ||
      image->size() > 1024)
    return std::nullopt;
  // The length test comes first, so begin() + 4 stays inside the text when the digits after the
  // prefix are checked.
  if (intent->size() < 4 || intent->size() > 64 || !intent->starts_with("job-") ||
      !std::all_of(intent->begin() + 4, intent->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  if (!vorn_manifest::safe_manifest_relative_path(*manifest)) return std::nullopt;
  if (generation->size() < 7 || !generation->starts_with("sha256:")) return std::nullopt;
  // The flag has to agree with the id: guest set to true beside an id starting with
  // "manifest-container:" is refused.
  if (!resource_id->starts_with(*guest ? "manifest-guest:" : "manifest-container:")) return std::nullopt;
  return ManifestRecoveryContract{*resource_id, *name, *workspace, *stack, *generation, *manifest, *image, *intent,
                                  *guest, *autostart};
}

// Compares what the engine shows with the contract and answers "running" or "stopped" only when
// name, setup labels and image match; a single difference gives nullopt, so a foreign container
// under the same name is not started.
std::optional<std::string> classify_manifest_recovery_observation(const ManifestRecoveryContract& c,
                                                                   const SetupReconcileObserved& o) {
  if (!c.generation.starts_with("sha256:")) return std::nullopt;
  // Docker reports container names with a leading slash, so the contract name "web" has to appear
  // as "/web". The cut at 7 drops "sha256:" and leaves the bare digest to compare.
  if (o.name != "/" + c.name || o.setup_managed != "v1" || o.setup_content_sha256 != c.generation.substr(7) ||
      o.setup_container != c.name || o.image != c.image_identity)
    return std::nullopt;
  return std::string(o.running ? "running" : "stopped");
}

// ---- executor --------------------------------------------------------------------

executors::Async<Outcome<void>> verify_recovery_profile(const vorn_setup::SetupEnsureEngine& engine,
                                                        std::shared_ptr<const vorn_setup::SetupPlan> plan,
                                                        std::string image_identity, std::string container_name) {
  // No image is prepared here. The description of one is put together from the plan and the
  // recorded image id, so that the adoption proof can run on what is already there.
  const bool built = std::holds_alternative<vorn_setup::PlanInlineDockerfile>(plan->app_source);
  vorn_setup::PreparedImage image;
  image.kind = built ? vorn_setup::PreparedImageKind::Built : vorn_setup::PreparedImageKind::Pulled;
  image.reference = built ? "vorn-setup:" + plan->content_sha256 : std::get<vorn_setup::PlanPinnedImage>(plan->app_source).image;
  image.kind_reference = image.reference;
  image.content_sha256 = plan->content_sha256;
  image.image_id = std::move(image_identity);
  // The container name is derived again from plan and image and must equal the recorded one; a
  // mismatch ends the proof before the engine is asked anything.
  auto derived = vorn_setup::setup_container_name(*plan, plan->workspace, image);
  if (!derived) co_return std::unexpected(derived.error().message());
  if (*derived != container_name) co_return std::unexpected(std::string("manifest recovery creation identity mismatch"));
  // This source is not cancelled anywhere in the function; the proof is bounded by kProofDuration
  // and by the timeout its caller sets.
  ae::CancellationSource own;
  auto [tx, rx] = ae::channel<vorn_engine::EngineEvent>(kProofEventCapacity);
  // Reads the proof's events and drops them, so the sender has a reader while the proof runs. The
  // receiver is passed as a parameter and not captured, since the lambda object is gone before the
  // coroutine ends.
  auto drain = ae::spawn([](ae::Receiver<vorn_engine::EngineEvent> events) -> ae::Async<void> {
    while (co_await events.recv()) {
    }
  }(std::move(rx)));
  std::optional<vorn_engine::EventSender> sender(std::move(tx));
  std::expected<vorn_setup::SetupEnsureResult, vorn_setup::SetupEnsureError> proved = std::unexpected(
      vorn_setup::SetupEnsureError::protocol("proof did not run"));
  {
    // The inner scope ends the request, with whatever it holds of the sender, before the drain is
    // joined below.
    vorn_setup::SetupEnsureRequest proof{plan->workspace, kProofOutputBudget, kProofDuration, plan.get(), &image,
                                         own.token(),     *sender};
    proved = co_await vorn_setup::adopt_setup_app(engine, std::move(proof));
  }
  // The drain loop ends when the channel closes. Joining it while this sender still existed would
  // wait for an end that does not come.
  sender.reset();
  auto drained = co_await drain.join();
  if (!drained) co_return std::unexpected(std::string("manifest recovery observation drain failed"));
  if (!proved) co_return std::unexpected(proved.error().message());
  co_return Outcome<void>{};
}

executors::Async<Outcome<void>> DockerManifestRecoveryExecutor::verify_profile(
    std::shared_ptr<const vorn_setup::SetupPlan> plan, std::string image_identity, std::string container_name) {
  // The adapter lives in this coroutine's frame, and the inner call takes it by reference;
  // awaiting here keeps it alive until the proof is done.
  const vorn_setup::DockerSetupEngine docker(engine_);
  co_return co_await verify_recovery_profile(docker, std::move(plan), std::move(image_identity), std::move(container_name));
}

// Tells two cases apart for the caller: an error means the inspection failed, while a success
// holding an empty optional means there is no such container.
executors::Async<Outcome<std::optional<SetupReconcileObserved>>> DockerManifestRecoveryExecutor::inspect(std::string name) {
  auto inspection = co_await executors::inspect_setup_container(engine_, std::move(name));
  if (!inspection) co_return std::unexpected(std::string("manifest recovery inspect failed"));
  co_return std::move(*inspection);
}

// A command that could not run and one with a non-zero exit status give the same error. The "--"
// keeps the name from being read as an option.
executors::Async<Outcome<void>> DockerManifestRecoveryExecutor::start(std::string name) {
  auto command = engine_.with_args({"container", "start", "--", name});
  vorn_engine::CommandLimits limits{executors::kInspectOutputLimit, executors::kInspectDuration};
  vorn_engine::RunResult outcome = co_await command.capture_async(limits);
  if (!outcome || outcome->status != 0) co_return std::unexpected(std::string("manifest recovery start failed"));
  co_return Outcome<void>{};
}

// ---- the run ----------------------------------------------------------------------

executors::Async<std::expected<void, vorn_service::Error>> recover_manifest_startup(
    executors::ManifestPlanContext context, std::shared_ptr<executors::ManifestRecoveryExecutor> executor,
    registry_api::RegistryActor registry, std::chrono::nanoseconds budget) {
  // 1.
  auto texts = co_await registry.manifest_recovery_contracts();
  if (!texts) co_return std::unexpected(texts.error());
  // 2.
  std::set<std::string> seen;
  std::vector<EventEntry> events;
  // One deadline covers the whole run, so time spent on one contract is gone for those after it.
  const auto deadline = ae::Deadline::after(budget);
  auto add = [&](std::string kind, std::string detail) { events.push_back(EventEntry{std::move(kind), std::move(detail)}); };
  // 3.
  for (const auto& text : *texts) {
    auto contract = parse_manifest_recovery_contract(text);
    if (!contract) {
      add("manifest.recovery.refused_contract", "malformed");
      continue;
    }
    // The first contract for a resource wins. Its id is entered before autostart is looked at, so
    // a first contract with autostart off also hides later ones for the same resource.
    if (!seen.insert(contract->resource_id).second || !contract->autostart) continue;
    const std::string intent = registry_records::manifest_autostart_intent_detail(*contract);
    auto disabled = co_await registry.manifest_autostart_intent_disabled(intent);
    if (!disabled) co_return std::unexpected(disabled.error());
    if (*disabled) {
      add("manifest.autostart.already_disabled", intent);
      continue;
    }
    // Ends the run before new planning starts, since the remaining contracts share the same spent
    // deadline.
    if (deadline.remaining() == std::chrono::nanoseconds::zero()) {
      add("manifest.recovery.deadline", "bounded");
      break;
    }
    // The setup is planned anew from the workspace as it is now; the stored contract alone does
    // not justify a start.
    auto planning = executors::manifest_stack_setup_plan_at(context, contract->workspace, contract->manifest,
                                                            contract->stack, std::nullopt);
    auto planned = co_await ae::timeout_at(deadline, std::move(planning));
    if (!planned) {
      add("manifest.recovery.deadline", "source_proof");
      break;
    }
    // The outer layer was the timeout, this one is the planning result. A source that cannot be
    // planned gets a disabled event for its intent, whereas the timeout above does not.
    if (!*planned) {
      add("manifest.autostart.disabled", intent);
      add("manifest.recovery.refused_source", "unavailable_or_invalid");
      continue;
    }
    const auto& plan = **planned;
    // The source must still yield the recorded generation and container kind, and the stack must
    // still be a default one. When several differ, the default stack change is the one reported.
    if (!(plan.generation == contract->generation && plan.macos_guest_kind == contract->guest && plan.default_stack)) {
      add("manifest.autostart.disabled", intent);
      if (!plan.default_stack) add("manifest.recovery.refused_policy", "default_stack_changed");
      else add("manifest.recovery.refused_source", "generation_mismatch");
      continue;
    }
    // The registry is asked after the source has been proven and before the engine is touched.
    auto authorized = co_await registry.manifest_recovery_authorized(*contract);
    if (!authorized) co_return std::unexpected(authorized.error());
    if (!*authorized) {
      add("manifest.recovery.refused_registry", "inactive_session_or_volume_intent");
      continue;
    }
    // verify_recovery_profile hands a raw pointer to this plan onward, and the shared pointer in
    // its own frame keeps the plan alive for as long as that frame exists.
    auto shared_plan = std::make_shared<const vorn_setup::SetupPlan>(plan.setup);
    auto verifying = executor->verify_profile(shared_plan, contract->image_identity, contract->name);
    auto verified = co_await ae::timeout_at(deadline, std::move(verifying));
    // A timeout and a failed proof are recorded alike. If the deadline has passed, the next
    // contract to reach the check on remaining time ends the loop.
    if (!verified || !*verified) {
      add("manifest.recovery.refused_engine", "creation_profile_unproven");
      continue;
    }
    auto inspecting = executor->inspect(contract->name);
    auto inspected = co_await ae::timeout_at(deadline, std::move(inspecting));
    if (!inspected) {
      add("manifest.recovery.deadline", "inspect");
      break;
    }
    if (!*inspected) {
      add("manifest.recovery.inspect_error", "bounded");
      continue;
    }
    if (!**inspected) {
      add("manifest.recovery.missing", "exact_container_absent");
      continue;
    }
    // The three dereferences go through the timeout, the inspection outcome and the optional
    // container, which the three tests above have shown to be filled.
    auto state = classify_manifest_recovery_observation(*contract, ***inspected);
    if (!state) {
      add("manifest.recovery.refused_engine", "identity_mismatch");
      continue;
    }
    if (*state == "running") {
      add("manifest.recovery.already_running", "exact");
      continue;
    }
    // Only a container that matched and is stopped gets here.
    auto starting = executor->start(contract->name);
    auto started = co_await ae::timeout_at(deadline, std::move(starting));
    if (!started) {
      add("manifest.recovery.deadline", "start");
      continue;
    }
    if (!*started) {
      add("manifest.recovery.start_error", "bounded");
      continue;
    }
    // An exit status of zero from the start is not taken as proof; the container is inspected
    // again and must match the contract and be running before "started" is recorded.
    auto again = executor->inspect(contract->name);
    auto after = co_await ae::timeout_at(deadline, std::move(again));
    if (!after) add("manifest.recovery.deadline", "post_start_inspect");
    else if (!*after) add("manifest.recovery.start_unconfirmed", "post_start_inspect_error");
    else if (!**after || classify_manifest_recovery_observation(*contract, ***after) != "running")
      add("manifest.recovery.start_unconfirmed", "post_start_mismatch");
    else add("manifest.recovery.started", "exact");
  }
  // 4.
  if (events.empty()) co_return std::expected<void, vorn_service::Error>{};
  // The events go to the registry in one call, and this also happens when the loop was left early
  // on the deadline.
  co_return co_await registry.append_manifest_recovery_events(std::move(events));
}

}  // namespace vorn_service::manifest_recovery
