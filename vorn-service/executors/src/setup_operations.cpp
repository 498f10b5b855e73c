// Every argument of an awaited call below is a named value: g++ 12 destroys
// temporaries of an awaited full-expression twice.

#include "vorn_service/setup_operations.hpp"

#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_engine/reinspect.hpp"
#include "vorn_service/diagnostics.hpp"
#include "vorn_service/diagnostics_validate.hpp"
#include "vorn_service/docker_executors.hpp"
#include "vorn_service/manifest_volume_operations.hpp"

namespace vorn_service::setup_operations {

namespace ae = hosket_api::async_engine;
using vorn_engine::GcContainerState;
using wire::ReplyWire;
template <class T>
using Async = ae::Async<T>;

namespace {

ReplyWire failed() { return wire::reply_with_code(wire::code::kFailed); }

constexpr std::string_view kSetupImagePrefix = "setup-image:";
constexpr std::string_view kManifestImagePrefix = "manifest-image:";
// The tag an image built for a setup or stack carries.
constexpr std::string_view kBuiltImageTag = "vorn-setup:";
// Deleting an image's layers may take longer than removing a container.
constexpr std::chrono::seconds kImageRemoveLimit{60};

bool is_image_candidate(const registry_api::ManagedObject& object) {
  return object.id.starts_with(kSetupImagePrefix) || object.id.starts_with(kManifestImagePrefix);
}

template <class Page>
void set_next(ReplyWire& r, const Page& page) {
  r.set_diagnostic_has_next(page.next.has_value());
  r.set_diagnostic_next(page.next.value_or(0));
}

// The token's candidate within the request's workspace.
std::optional<registry_api::ManagedObject> gc_object(const wire::Request& req) {
  auto fields = diagnostics::parse_setup_gc_token(req.gc_candidate_token());
  if (!fields) return std::nullopt;
  return registry_api::ManagedObject{fields->id, fields->name, fields->generation, req.workspace()};
}

Async<void> discard(ae::Receiver<std::string> lines) {
  for (;;) {
    auto line = co_await lines.recv();
    if (!line) co_return;
  }
}

// A log channel whose lines are dropped, with the task that drops them. Made
// outside any coroutine: g++ 12 miscompiles structured bindings in one.
struct Discarding {
  std::optional<executors::LogSender> log;
  ae::Task<void> task;

  static Discarding start() {
    auto [tx, rx] = ae::channel<std::string>(kAdoptLogCapacity);
    Discarding d;
    d.log.emplace(std::move(tx));
    d.task = ae::spawn(discard(std::move(rx)));
    return d;
  }
};

class Port final : public dispatch::SetupPort {
 public:
  explicit Port(Parts parts) : p_(std::move(parts)) {}

  Async<ReplyWire> answer(const wire::Request& req) override {
    if (manifest_volume_operations::handles(req.operation()))
      co_return co_await manifest_volume_operations::answer(p_.registry, p_.engine, req);
    switch (req.operation()) {
      case wire::op::kSetupEnsureEvents: co_return co_await events(req);
      case wire::op::kSetupGcPreview: co_return co_await gc_preview(req);
      case wire::op::kSetupGcApply: co_return co_await gc_apply(req);
      case wire::op::kSetupDone: co_return co_await done(req);
      case wire::op::kSetupAdopt: co_return co_await adopt(req);
      case wire::op::kSetupRetiredStop: co_return co_await retired_stop(req);
      case wire::op::kSetupReconcilePreview: co_return co_await reconcile_preview(req);
      case wire::op::kSetupReconcileRepair: co_return co_await reconcile_repair(req);
      default: co_return failed();
    }
  }

 private:
  Async<ReplyWire> events(const wire::Request& req) {
    if (!diagnostics_validate::validate_registry_diagnostics_request_wire(req) || !req.workspace().empty())
      co_return failed();
    auto op = p_.registry.setup_ensure_events(req.diagnostic_after(), req.diagnostic_limit());
    auto page = co_await std::move(op);
    if (!page) co_return failed();
    ReplyWire r = wire::reply_with_code(wire::code::kSetupEnsureEventPage);
    for (const auto& e : page->events) {
      auto* w = r.add_setup_ensure_events();
      w->set_cursor(e.cursor);
      w->set_at(wire::time_on_wire(e.at));
      w->set_kind(e.kind);
      w->set_detail(e.detail);
    }
    set_next(r, *page);
    co_return r;
  }

  Async<ReplyWire> gc_preview(const wire::Request& req) {
    if (!diagnostics_validate::validate_setup_gc_preview_request_wire(req)) co_return failed();
    auto op = p_.registry.setup_gc_preview(req.workspace(), req.diagnostic_after(), req.diagnostic_limit());
    auto page = co_await std::move(op);
    if (!page) co_return failed();
    ReplyWire r = wire::reply_with_code(wire::code::kSetupGcPreview);
    for (const auto& c : page->page.candidates) {
      auto* w = r.add_setup_gc_candidates();
      w->set_id(c.id);
      w->set_name(c.name);
      w->set_generation(c.generation);
      w->set_reason(c.reason);
      w->set_token(c.token);
    }
    r.set_gc_protected_not_retired(page->page.protected_not_retired);
    r.set_gc_protected_ambiguous_use(page->page.protected_ambiguous_use);
    r.set_gc_protected_lease(page->page.protected_lease);
    r.set_gc_protected_session(page->page.protected_session);
    r.set_gc_excluded_unmanaged(page->page.excluded_unmanaged);
    set_next(r, *page);
    co_return r;
  }

  // The candidate's container as the engine shows it now: its state and the
  // full id of the container whose name and labels were proven.
  Async<std::optional<vorn_engine::GcContainer>> inspect_gc(const registry_api::ManagedObject& object) {
    const vorn_engine::GcCandidate candidate{object.id, object.name, object.generation};
    auto op = vorn_engine::inspect_setup_gc_container_object(p_.engine, candidate);
    auto seen = co_await std::move(op);
    if (!seen) co_return std::nullopt;
    co_return *seen;
  }

  // Whether the engine command ran and exited 0.
  Async<bool> run_engine(std::vector<std::string> args, std::uint64_t max_bytes, std::chrono::seconds limit) {
    auto engine = p_.engine.with_args(args);
    auto op = engine.capture_async(vorn_engine::CommandLimits{
        max_bytes, std::chrono::duration_cast<std::chrono::nanoseconds>(limit)});
    auto ran = co_await std::move(op);
    co_return ran && ran->status == 0;
  }

  // The tags of the image of this identity; none when the engine has no
  // such image; nothing when it could not say.
  Async<std::optional<std::optional<std::vector<std::string>>>> image_tags(std::string identity) {
    std::vector<std::string> args{"image", "inspect", "--format", "{{json .RepoTags}}", "--", std::move(identity)};
    auto engine = p_.engine.with_args(args);
    auto op = engine.capture_async(vorn_engine::CommandLimits{
        kRemoveMaxBytes, std::chrono::duration_cast<std::chrono::nanoseconds>(kRemoveLimit)});
    auto ran = co_await std::move(op);
    using Tags = std::optional<std::vector<std::string>>;
    if (!ran) co_return std::nullopt;
    if (ran->status != 0) {
      std::string err = ran->stderr;
      for (auto& c : err) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (err.find("no such image") != std::string::npos) co_return Tags{};
      co_return std::nullopt;
    }
    const auto doc = nlohmann::json::parse(ran->stdout, nullptr, false);
    std::vector<std::string> tags;
    if (doc.is_array()) {
      for (const auto& t : doc) {
        if (!t.is_string()) co_return std::nullopt;
        tags.push_back(t.get<std::string>());
      }
    } else if (!doc.is_null()) {
      co_return std::nullopt;
    }
    co_return Tags{std::move(tags)};
  }

  // The identity the engine gives `reference` now; nothing when it could
  // not say or has no such image.
  Async<std::optional<std::string>> image_id_of(std::string reference) {
    std::vector<std::string> args{"image", "inspect", "--format", "{{.Id}}", "--", std::move(reference)};
    auto engine = p_.engine.with_args(args);
    auto op = engine.capture_async(vorn_engine::CommandLimits{
        kRemoveMaxBytes, std::chrono::duration_cast<std::chrono::nanoseconds>(kRemoveLimit)});
    auto ran = co_await std::move(op);
    if (!ran || ran->status != 0) co_return std::nullopt;
    std::string id = ran->stdout;
    while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
    co_return id;
  }

  // Removes the tag, once it is seen still to name the image `identity`:
  // a tag is looked up again by every command, so what was proven is
  // checked again just before the removal.
  Async<bool> untag(const std::string& tag, const std::string& identity) {
    auto naming = image_id_of(tag);
    auto named = co_await std::move(naming);
    if (!named || *named != identity) co_return false;
    // "--" keeps the tag from being read as an option.
    std::vector<std::string> remove{"image", "rm", "--", tag};
    co_return co_await run_engine(std::move(remove), kRemoveMaxBytes, kImageRemoveLimit);
  }

  // An image of a finished workspace. The content tag ("vorn-setup:" and
  // the document's digest) is shared by every state directory that builds
  // the same document, so the image is proven this registry's by the tag
  // only this registry's builds give it (the content tag, "." and the
  // registry's identifier), read from the recorded identity. This
  // registry's tag is removed; the content tag goes too only when no other
  // registry's tag is on the image, and with the last tag Docker deletes it
  // (and refuses while a container still uses it). An image without this
  // registry's tag (a pinned image it pulled, or one another state
  // directory built) is not this registry's to delete: it stays, and only
  // its record goes.
  Async<ReplyWire> gc_apply_image(const registry_api::ManagedObject& object) {
    const std::string_view prefix =
        object.id.starts_with(kSetupImagePrefix) ? kSetupImagePrefix : kManifestImagePrefix;
    if (object.name != object.id || std::string_view(object.id).substr(prefix.size()) != object.generation)
      co_return failed();
    auto asking = p_.registry.status();
    auto status = co_await std::move(asking);
    if (!status || status->registry_id.empty()) co_return failed();
    const std::string own_suffix = "." + status->registry_id;
    auto seen = co_await image_tags(object.generation);
    if (!seen) co_return failed();
    // The content tags, this registry's tags and other registries' tags.
    std::vector<std::string> content, own;
    bool others = false;
    if (*seen) {
      for (const auto& tag : **seen) {
        if (!tag.starts_with(kBuiltImageTag)) continue;
        const std::string_view rest = std::string_view(tag).substr(kBuiltImageTag.size());
        if (rest.size() == 64) content.push_back(tag);
        else if (rest.size() == 64 + own_suffix.size() && rest.ends_with(own_suffix)) own.push_back(tag);
        else others = true;
      }
    }
    bool removed = false;
    if (!own.empty()) {
      if (!others) {
        // This registry's is the last claim on the image, which goes with
        // its last tag. One a container still uses is refused before any
        // tag goes, as Docker refuses to delete it: untagging alone would
        // leave it without the tag that proves it this registry's.
        std::vector<std::string> users{"container", "ls", "--all", "--quiet", "--filter",
                                       "ancestor=" + object.generation};
        auto engine = p_.engine.with_args(users);
        auto listing = engine.capture_async(vorn_engine::CommandLimits{
            kRemoveMaxBytes, std::chrono::duration_cast<std::chrono::nanoseconds>(kRemoveLimit)});
        auto listed = co_await std::move(listing);
        if (!listed || listed->status != 0 || listed->stdout.find_first_not_of(" \n") != std::string::npos)
          co_return failed();
        // The shared tag first, this registry's own last: a removal that
        // fails half-way leaves the proof in place for the next try.
        for (const auto& tag : content) {
          if (!co_await untag(tag, object.generation)) co_return failed();
        }
      }
      // Another registry's tag keeps the image (and the shared tag) for it.
      for (const auto& tag : own) {
        if (!co_await untag(tag, object.generation)) co_return failed();
      }
      removed = true;
    }
    auto finishing = finish_gc(object, !removed);
    co_return co_await std::move(finishing);
  }

  // Closes the candidate's record, as gone already (`missing`, nothing was
  // removed) or as removed, and replies which.
  Async<ReplyWire> finish_gc(const registry_api::ManagedObject& object, bool missing) {
    auto finalize_op = p_.registry.finalize_setup_gc(object, missing);
    auto finalized = co_await std::move(finalize_op);
    if (!finalized || !*finalized) co_return failed();
    ReplyWire r = wire::reply_with_code(wire::code::kSetupGcApply);
    if (missing) r.set_gc_reconciled_missing(true);
    else r.set_gc_removed(true);
    co_return r;
  }

  Async<ReplyWire> gc_apply(const wire::Request& req) {
    if (!diagnostics_validate::validate_setup_gc_apply_request_wire(req)) co_return failed();
    auto object = gc_object(req);
    if (!object) co_return failed();
    auto still_op = p_.registry.setup_gc_candidate(*object);
    auto still = co_await std::move(still_op);
    if (!still || !*still) co_return failed();  // stale or protected
    if (is_image_candidate(*object)) co_return co_await gc_apply_image(*object);

    bool missing = false;
    std::string proven;
    auto first = co_await inspect_gc(*object);
    if (!first || first->state == GcContainerState::Running) co_return failed();
    if (first->state == GcContainerState::Absent) {
      missing = true;
    } else {
      // Look once more immediately before removing; a container that is not
      // the one the first look proved has changed under us.
      auto again = co_await inspect_gc(*object);
      if (!again || again->state == GcContainerState::Running) co_return failed();
      if (again->state != GcContainerState::Absent && again->id != first->id) co_return failed();
      missing = again->state == GcContainerState::Absent;
      proven = again->id;
    }
    if (!missing) {
      // The removal names the proven container by its full id, never by the
      // name the engine would look up again; "--" keeps it from being read
      // as an option.
      std::vector<std::string> remove{"container", "rm", "--", proven};
      const bool removed = co_await run_engine(std::move(remove), kRemoveMaxBytes, kRemoveLimit);
      if (!removed) co_return failed();
    }
    auto finishing = finish_gc(*object, missing);
    co_return co_await std::move(finishing);
  }

  Async<ReplyWire> done(const wire::Request& req) {
    if (!diagnostics_validate::validate_setup_done_request_wire(req)) co_return failed();
    auto work = [w = req.workspace()] { return diagnostics_validate::canonical_setup_done_workspace(w); };
    auto task = ae::launch_blocking(std::move(work));
    auto canonical = co_await task.join();
    if (!canonical || !*canonical) co_return failed();
    auto op = p_.registry.complete_setup_workspace(std::move(**canonical));
    auto result = co_await std::move(op);
    if (!result) co_return failed();
    ReplyWire r = wire::reply_with_code(wire::code::kSetupDone);
    r.set_setup_done_uses(result->uses_completed);
    r.set_setup_done_resources(result->resources_completed);
    co_return r;
  }


  Async<ReplyWire> adopt(const wire::Request& req) {
    auto request = dispatch::setup_adopt_request(req);
    if (!request || !p_.adopt) co_return failed();
    executors::SetupAdoptRequest job{request->workspace,
                                     request->setup_config,
                                     request->policy,
                                     std::chrono::duration_cast<std::chrono::nanoseconds>(request->deadline),
                                     request->output_limit,
                                     true};
    // Adoption runs inside the connection; its log lines go nowhere.
    Discarding lines = Discarding::start();
    ae::CancellationSource never;
    auto token = never.token();
    auto op = p_.adopt->execute(std::move(job), token, *lines.log);
    auto adopted = co_await std::move(op);
    lines.log.reset();
    (void)co_await lines.task.join();
    if (!adopted) co_return failed();
    auto record_op = p_.registry.record_setup_adoption(std::move(*adopted));
    auto recorded = co_await std::move(record_op);
    if (!recorded) co_return failed();
    ReplyWire r = wire::reply_with_code(wire::code::kSetupAdopt);
    r.set_setup_adopted(true);
    co_return r;
  }

  Async<ReplyWire> retired_stop(const wire::Request& req) {
    if (!diagnostics_validate::validate_setup_retired_stop_request_wire(req)) co_return failed();
    auto object = gc_object(req);
    if (!object || is_image_candidate(*object)) co_return failed();  // an image has nothing to stop
    auto still_op = p_.registry.setup_gc_candidate(*object);
    auto still = co_await std::move(still_op);
    if (!still || !*still) co_return failed();  // stale or protected

    auto first = co_await inspect_gc(*object);
    if (!first || first->state == GcContainerState::Absent) co_return failed();
    ReplyWire r = wire::reply_with_code(wire::code::kSetupRetiredStop);
    if (first->state == GcContainerState::Stopped) {
      r.set_setup_retired_already_stopped(true);  // the registry is not written
      co_return r;
    }
    auto again = co_await inspect_gc(*object);
    // Still running, and still the container the first look proved.
    if (!again || again->state != GcContainerState::Running || again->id != first->id) co_return failed();

    const bool guest = object->id.starts_with(kManifestGuestPrefix);
    const std::string grace = guest ? "120" : "1";
    const std::chrono::seconds limit{guest ? 150 : 5};
    // The stop names the proven container by its full id.
    std::vector<std::string> stop{"container", "stop", "--time", grace, "--", again->id};
    const bool stopped = co_await run_engine(std::move(stop), kStopMaxBytes, limit);
    if (!stopped) co_return failed();
    // Stopped, and still the container that was stopped: a name that now
    // leads elsewhere proves nothing of the one the stop reached.
    auto after = co_await inspect_gc(*object);
    if (!after || after->state != GcContainerState::Stopped || after->id != again->id) co_return failed();
    auto confirm_op = p_.registry.confirm_setup_retired_stopped(*object);
    auto confirmed = co_await std::move(confirm_op);
    if (!confirmed || !*confirmed) co_return failed();
    r.set_setup_retired_stopped(true);
    co_return r;
  }

  Async<diagnostics::SetupReconcileObservation> observe(std::string name) {
    if (!p_.reconcile) co_return diagnostics::ReconcileInspectError{std::string(executors::kInspectError)};
    auto op = p_.reconcile->inspect(std::move(name));
    auto seen = co_await std::move(op);
    if (!seen) co_return diagnostics::ReconcileInspectError{seen.error()};
    if (!*seen) co_return diagnostics::ReconcileMissing{};
    const auto& o = **seen;
    co_return diagnostics::ReconcileFound{o.name,          o.image, o.setup_managed, o.setup_content_sha256,
                                          o.setup_container, o.running};
  }

  Async<ReplyWire> reconcile_preview(const wire::Request& req) {
    if (!diagnostics_validate::validate_setup_reconcile_preview_request_wire(req)) co_return failed();
    auto op = p_.registry.setup_reconcile_preview(req.workspace(), req.diagnostic_after(), req.diagnostic_limit());
    auto page = co_await std::move(op);
    if (!page) co_return failed();
    ReplyWire r = wire::reply_with_code(wire::code::kSetupReconcilePreview);
    for (const auto& c : page->candidates) {
      const auto seen = co_await observe(c.name);
      const std::string_view drift = diagnostics::classify_setup_reconcile(c, seen);
      auto* w = r.add_setup_reconcile_records();
      w->set_id(c.id);
      w->set_name(c.name);
      w->set_generation(c.generation);
      w->set_drift(std::string(drift));
      if (drift == "missing" && c.repair) w->set_repair_token(diagnostics::setup_reconcile_missing_token(c));
    }
    set_next(r, *page);
    co_return r;
  }

  Async<ReplyWire> reconcile_repair(const wire::Request& req) {
    if (!diagnostics_validate::validate_setup_reconcile_repair_missing_request_wire(req)) co_return failed();
    auto fields = diagnostics::parse_setup_reconcile_missing_token(req.gc_candidate_token());
    if (!fields) co_return failed();
    registry_api::ManagedObject object{fields->id, fields->name, fields->generation, req.workspace()};
    auto candidate_op = p_.registry.setup_missing_repair_candidate(object);
    auto candidate = co_await std::move(candidate_op);
    if (!candidate) co_return failed();
    if (*candidate) {
      const auto seen = co_await observe(object.name);
      if (!std::holds_alternative<diagnostics::ReconcileMissing>(seen)) co_return failed();
    }
    auto repair_op = p_.registry.repair_missing_setup_container(object);
    auto repaired = co_await std::move(repair_op);
    if (!repaired || !*repaired) co_return failed();
    ReplyWire r = wire::reply_with_code(wire::code::kSetupReconcileRepair);
    if (**repaired == vorn_registry::SetupMissingRepairOutcome::Repaired) {
      if (!*candidate) co_return failed();  // only a live candidate is repaired
      r.set_setup_reconcile_repaired(true);
    } else {
      r.set_setup_reconcile_already_repaired(true);
    }
    co_return r;
  }

  Parts p_;
};

}  // namespace

std::shared_ptr<dispatch::SetupPort> setup_port(Parts parts) { return std::make_shared<Port>(std::move(parts)); }

}  // namespace vorn_service::setup_operations
