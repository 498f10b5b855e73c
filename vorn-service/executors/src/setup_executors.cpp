// Every argument of an awaited call below is a named value: g++ 12 destroys
// temporaries of an awaited full-expression twice.

#include "vorn_service/setup_executors.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "forwarding.hpp"
#include "job_steps.hpp"
#include "vorn_service/job_support.hpp"
#include "vorn_setup/ensure.hpp"
#include "vorn_setup/plan.hpp"
#include "vorn_setup/prepare.hpp"
#include "vorn_setup/task.hpp"

namespace vorn_service::executors {

namespace ae = hosket_api::async_engine;
using vorn_engine::EngineEvent;
using EventReceiver = ae::Receiver<EngineEvent>;

namespace {

constexpr std::string_view kLogClosed = "setup log consumer closed";

// Offline is the one policy that keeps to the cache; another value maps to the online refresh.
vorn_setup::SetupAcquisitionPolicy policy_of(SetupPolicy policy) {
  return policy == SetupPolicy::Offline ? vorn_setup::SetupAcquisitionPolicy::OfflineCacheOnly
                                        : vorn_setup::SetupAcquisitionPolicy::OnlineRefresh;
}

// A setup job's deadline, fixed when it starts, and its plan.
struct PlannedJob {
  // An absolute point in time, so later steps work out what is left of it and do not start their
  // own clock.
  ae::Deadline deadline;
  vorn_setup::SetupPlan plan;
};

// The texts an executor gives planning that ran out of time or was cancelled.
struct PlanningTexts {
  // These are views, so the texts must outlive the planning coroutine; the executors pass string
  // literals.
  std::string_view deadline;
  std::string_view cancelled;
};

// Starts the job's deadline and plans its setup again under that deadline and
// the job's cancellation. Every setup job request names its workspace, setup
// document, policy and relative deadline alike.
template <class Request>
Async<Outcome<PlannedJob>> plan_job(const std::filesystem::path& state_dir, const Request& job,
                                    const CancellationToken& token, PlanningTexts texts) {
  // The clock starts before planning, which therefore uses up the job's time: of 60 seconds,
  // planning that takes 10 leaves 50 for the steps after it.
  const auto deadline = ae::Deadline::after(job.deadline);
  vorn_setup::SetupPlanRequest request{state_dir, job.workspace, job.setup_config, policy_of(job.policy)};
  auto planning = vorn_setup::plan_setup(std::move(request));
  auto bounded = ae::timeout_at(deadline, std::move(planning));
  // The wrapping order gives the order of the tests below: an empty outer layer means cancelled,
  // an empty middle one means out of time, and the inner one holds planning's own result.
  auto outcome = co_await ae::cancellable(token, std::move(bounded));
  if (!outcome) co_return std::unexpected(std::string(texts.cancelled));
  if (!*outcome) co_return std::unexpected(std::string(texts.deadline));
  if (!**outcome) co_return std::unexpected((**outcome).error().message());
  co_return PlannedJob{deadline, std::move(**outcome).value()};
}

// Runs until the senders are gone, then sends the unfinished last lines of both streams. A failed
// send ends it at once, leaving later events unread.
Async<Outcome<void>> forward_loop(EventReceiver events, LogSender log) {
  EngineLogLines lines;
  for (;;) {
    auto event = co_await events.recv();
    if (!event) break;
    auto sent = co_await forward_engine_event(log, lines, std::move(*event));
    if (!sent) co_return sent;
  }
  auto rest = finish_engine_lines(log, lines);
  co_return co_await std::move(rest);
}

Forwarding start_forwarding(const LogSender& log) {
  // The lambda keeps a reference to the log, so the log sender has to outlive the forwarding made
  // here.
  return Forwarding::over(kSetupEventCapacity, [&log](EventReceiver rx) { return forward_loop(std::move(rx), log); });
}

// The failure after the forwarder has drained: its own failure wins.
Async<Outcome<std::string>> fail_after(Forwarding& f, std::string text, std::string_view stopped_text) {
  // A value from finish_forwarding is the forwarder's failure text; an empty one means it drained
  // well, and the caller's text is used.
  auto forwarder = co_await finish_forwarding(f, stopped_text);
  co_return std::unexpected(forwarder ? std::move(*forwarder) : std::move(text));
}

// For a container named "web" the id becomes "setup-container:setup:web", and the generation is
// the plan's content digest behind "sha256:".
SetupEnsureResource container_resource(const vorn_setup::SetupPlan& plan, const std::string& name) {
  return SetupEnsureResource{fmt::format("setup-container:setup:{}", name), name, "setup",
                             "sha256:" + plan.content_sha256, job_support::lossy_utf8(plan.workspace.string())};
}

// The image id serves as the generation, and the prefixed id doubles as the name.
SetupEnsureImageResource image_resource(const vorn_setup::PreparedImage& image, const std::string& workspace) {
  const std::string id = "setup-image:" + image.image_id;
  return SetupEnsureImageResource{id, id, "setup", image.image_id, workspace};
}

SetupEnsureExecution execution_of(std::string summary, const vorn_setup::SetupPlan& plan,
                                  const vorn_setup::PreparedImage& image, const std::string& container) {
  SetupEnsureExecution e;
  e.summary = std::move(summary);
  // The container comes first because the image takes its workspace text from it, which keeps the
  // two equal.
  e.container = container_resource(plan, container);
  e.image = image_resource(image, e.container.workspace);
  return e;
}

}  // namespace

namespace {

// Both prefixes are nine bytes long. The room for text is worked out from the stdout one alone, so
// a longer stderr prefix would push records past kEngineLogLineBytes.
constexpr std::string_view kStdoutPrefix = "[stdout] ";
constexpr std::string_view kStderrPrefix = "[stderr] ";
// Bytes of line text one record holds beside its prefix.
constexpr std::size_t kRecordText = kEngineLogLineBytes - kStdoutPrefix.size();

// UTF-8 continuation bytes have the top bits 10: in the pair C3 A9, C3 masks to C0 and starts a
// character, while A9 masks to 80 and continues it.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Picks the slot in pending_, and complete turns the same index back into a prefix, so 0 has to
// mean stdout in both places.
std::size_t stream_index(vorn_engine::OutputStream stream) {
  return stream == vorn_engine::OutputStream::Stdout ? 0 : 1;
}

}  // namespace

// Turns raw bytes into prefixed records. Making the text valid UTF-8 may change its length, so it
// is cut again here even though the callers already kept to kRecordText raw bytes.
void EngineLogLines::complete(std::size_t stream, std::string_view bytes, std::vector<std::string>& out) const {
  const std::string_view prefix = stream == 0 ? kStdoutPrefix : kStderrPrefix;
  const std::string text = job_support::lossy_utf8(bytes);
  const std::string_view view(text);
  for (std::size_t at = 0; at < view.size();) {
    // Were kRecordText 10 and a three-byte character at offsets 9 to 11, the byte at 10 would be a
    // continuation, so n drops to 9 and the character opens the next record. n stays at least 1,
    // so the loop moves forward.
    std::size_t n = std::min(kRecordText, view.size() - at);
    // The text is UTF-8 now: a cut before a continuation byte would split a
    // character, so the cut moves back to that character's first byte.
    if (at + n < view.size())
      while (n > 1 && is_continuation(view[at + n])) --n;
    std::string record;
    record.reserve(prefix.size() + n);
    record += prefix;
    record += view.substr(at, n);
    out.push_back(std::move(record));
    at += n;
  }
}

// Adds the event's bytes to what its stream left over, gives back the records that are complete
// and keeps the rest. Each stream has its own remainder, so a line broken across events is joined
// again even when the other stream's output falls between.
std::vector<std::string> EngineLogLines::take(EngineEvent event) {
  std::vector<std::string> out;
  const std::size_t s = stream_index(event.stream);
  std::string& pending = pending_[s];
  pending += event.bytes;
  // A view into pending, so pending must stay untouched until the loop is over; from marks how
  // much has been consumed.
  const std::string_view all(pending);
  std::size_t from = 0;
  for (;;) {
    const std::size_t end = all.find('\n', from);
    // The newline is part of the record, hence the strict comparison. Were kRecordText 100, a
    // newline at offset 99 would make a full record of 100 bytes, while one at offset 100 would go
    // the long way below.
    if (end != std::string_view::npos && end - from < kRecordText) {
      complete(s, all.substr(from, end + 1 - from), out);
      from = end + 1;
      continue;
    }
    // A line longer than one record: its first record's worth goes once a
    // byte after it is known; a character the cut would split goes whole
    // into the next record.
    if (all.size() - from <= kRecordText) break;
    // More than kRecordText bytes remain at this point, so the byte just after the cut exists and
    // can be examined.
    std::size_t n = kRecordText;
    // Steps back at most three bytes, as a UTF-8 character has up to three continuation bytes.
    // Were the limit 100 and a character at offsets 98 to 100, lead would go from 100 to 98 and
    // the record would end after 98 bytes.
    std::size_t lead = n;
    while (lead + 3 > n && lead > 1 && is_continuation(all[from + lead])) --lead;
    // If no first byte was found within that reach, the bytes are not valid UTF-8 and the cut
    // stays at the full length.
    if (!is_continuation(all[from + lead])) n = lead;
    complete(s, all.substr(from, n), out);
    from += n;
  }
  // Erased once after the loop, since an earlier erase would pull the bytes from under the view.
  pending.erase(0, from);
  return out;
}

// Gives out a last line that had no newline. The remainder is cleared, so a second call for the
// same stream returns nothing.
std::vector<std::string> EngineLogLines::finish(vorn_engine::OutputStream stream) {
  std::vector<std::string> out;
  const std::size_t s = stream_index(stream);
  if (!pending_[s].empty()) complete(s, pending_[s], out);
  pending_[s].clear();
  return out;
}

namespace {

// Sends in order and stops at the first refusal; the records behind it are dropped, because the
// consumer is gone.
Async<Outcome<void>> send_records(const LogSender& log, std::vector<std::string> records) {
  for (auto& record : records) {
    auto sent = co_await log.send(std::move(record));
    if (!sent) co_return std::unexpected(std::string(kLogClosed));
  }
  co_return Outcome<void>{};
}

}  // namespace

// The records leave the line buffer before they are sent, so after a failed send they are not in
// lines any more and calling again does not repeat them.
Async<Outcome<void>> forward_engine_event(const LogSender& log, EngineLogLines& lines, EngineEvent event) {
  if (event.bytes.empty()) co_return Outcome<void>{};
  std::vector<std::string> records = lines.take(std::move(event));
  auto sending = send_records(log, std::move(records));
  co_return co_await std::move(sending);
}

Async<Outcome<void>> finish_engine_lines(const LogSender& log, EngineLogLines& lines) {
  // The rest of stdout goes out before that of stderr, whichever stream wrote last.
  for (auto stream : {vorn_engine::OutputStream::Stdout, vorn_engine::OutputStream::Stderr}) {
    std::vector<std::string> records = lines.finish(stream);
    auto sending = send_records(log, std::move(records));
    auto sent = co_await std::move(sending);
    if (!sent) co_return sent;
  }
  co_return Outcome<void>{};
}

// ---- the owner ----------------------------------------------------------------------------

Async<Outcome<RegistryEnsureOwner>> RegistryEnsureOwner::of(registry_api::RegistryActor registry) {
  // An owner comes into being here only once the registry has named a non-empty identifier; an
  // empty one is treated like a failed read.
  auto asking = registry.status();
  auto status = co_await std::move(asking);
  if (!status || status->registry_id.empty())
    co_return std::unexpected(fmt::format("the registry's identifier could not be read: {}",
                                          status ? std::string("it is empty") : status.error().display()));
  std::string id = status->registry_id;
  co_return RegistryEnsureOwner(std::move(id), std::move(registry));
}

// Passes on whether the registry has a row for this container or volume. An error stays apart from
// false, so a registry that cannot be read is not mistaken for one without the row.
Async<std::expected<bool, std::string>> RegistryEnsureOwner::records(Object object, std::string name) const {
  const auto kind = object == Object::Container ? vorn_registry::ResourceKind::Container
                                                : vorn_registry::ResourceKind::Volume;
  auto asking = registry_.recorded(kind, name);
  auto recorded = co_await std::move(asking);
  if (!recorded) co_return std::unexpected(recorded.error().display());
  co_return *recorded;
}

// Records an image in one of two ways. With manifest images turned on and a container workspace
// known it writes the stack's row; otherwise it writes the setup row if an image workspace is set,
// and succeeds without a row if not.
Async<std::expected<void, std::string>> RegistryEnsureOwner::built(vorn_setup::PreparedImage image) const {
  if (manifest_images_ && container_workspace_) {
    // The row a stack ensure's success writes for its image.
    if (image.kind != vorn_setup::PreparedImageKind::Built) co_return std::expected<void, std::string>{};
    const std::string id = "manifest-image:" + image.image_id;
    SetupEnsureImageResource row{id, id, container_stack_, image.image_id, *container_workspace_};
    auto asking = registry_.record_setup_image(std::move(row));
    auto recorded = co_await std::move(asking);
    if (!recorded) co_return std::unexpected(recorded.error().display());
    co_return std::expected<void, std::string>{};
  }
  // No workspace for images means that this owner was not asked to record them, which is no error.
  if (!image_workspace_) co_return std::expected<void, std::string>{};
  auto recording = record_built_setup_image(registry_, image, *image_workspace_);
  co_return co_await std::move(recording);
}

// Writes the row for a volume or container. An object this owner was given no details for passes
// as a success without a row, so the details have to be set before the owner is used.
Async<std::expected<void, std::string>> RegistryEnsureOwner::creating(Object object, std::string name) const {
  if (object == Object::Volume) {
    // Volumes are looked up by name among those handed to this owner, and a name not on the list
    // is left unrecorded.
    const auto volume = std::find_if(volumes_.begin(), volumes_.end(),
                                     [&](const executors::ManifestVolumeResource& v) { return v.name == name; });
    if (volume == volumes_.end()) co_return std::expected<void, std::string>{};
    auto asking = registry_.record_manifest_volume(*volume);
    auto recorded = co_await std::move(asking);
    if (!recorded) co_return std::unexpected(recorded.error().display());
    co_return std::expected<void, std::string>{};
  }
  // The container's own workspace is preferred, with the one set for images as the fallback;
  // without either, or without a generation, no row is written.
  const std::optional<std::string>& workspace = container_workspace_ ? container_workspace_ : image_workspace_;
  if (!container_generation_ || !workspace) co_return std::expected<void, std::string>{};
  // A kind of "setup-container" and a stack of "setup" give the id "setup-container:setup:web" for
  // "web", the same shape container_resource builds.
  SetupEnsureResource row{fmt::format("{}:{}:{}", container_kind_, container_stack_, name), name, container_stack_,
                          *container_generation_, *workspace};
  auto asking = registry_.record_setup_container(std::move(row));
  auto recorded = co_await std::move(asking);
  if (!recorded) co_return std::unexpected(recorded.error().display());
  co_return std::expected<void, std::string>{};
}

// Shared by the owner and by the prepare and task executors. A pulled image succeeds without a
// row, as only images built here are recorded.
Async<std::expected<void, std::string>> record_built_setup_image(const registry_api::RegistryActor& registry,
                                                                 const vorn_setup::PreparedImage& image,
                                                                 std::string workspace) {
  if (image.kind != vorn_setup::PreparedImageKind::Built) co_return std::expected<void, std::string>{};
  auto row = image_resource(image, workspace);
  auto asking = registry.record_setup_image(std::move(row));
  auto recorded = co_await std::move(asking);
  if (!recorded) co_return std::unexpected(recorded.error().display());
  co_return std::expected<void, std::string>{};
}

namespace {

// The registry's identifier, for the tag its builds carry; nothing without
// a registry, a text when it could not be read.
Async<std::expected<std::string, std::string>> owner_registry_of(const std::optional<registry_api::RegistryActor>& registry) {
  // An empty identifier stands for no registry. It cannot be mixed up with a registry's answer,
  // because RegistryEnsureOwner::of refuses an empty one.
  if (!registry) co_return std::string();
  auto owning = RegistryEnsureOwner::of(*registry);
  auto owner = co_await std::move(owning);
  if (!owner) co_return std::unexpected(owner.error());
  co_return owner->registry_id();
}

}  // namespace

// ---- prepare ------------------------------------------------------------------------------

Async<Outcome<std::string>> DockerSetupPrepareExecutor::execute(SetupPrepareRequest request,
                                                                const CancellationToken& token, const LogSender& log) {
  const PlanningTexts texts{"setup planning exceeded its deadline", "setup preparation cancelled"};
  auto planned = co_await plan_job(state_dir_, request, token, texts);
  if (!planned) co_return std::unexpected(planned.error());
  const auto deadline = planned->deadline;
  // Points into planned, which stays in this coroutine's frame until the job returns.
  const auto* plan = &planned->plan;
  const auto left = left_of(deadline);
  // Checked before forwarding starts, so this exit has nothing to drain.
  if (left == std::chrono::nanoseconds::zero()) co_return std::unexpected(std::string("setup preparation exceeded its deadline"));
  auto owning = owner_registry_of(registry_);
  auto owner = co_await std::move(owning);
  if (!owner) co_return std::unexpected(fmt::format("setup preparation: {}", owner.error()));
  // From here on, a return has to finish the forwarder first, so that lines already produced reach
  // the log.
  Forwarding forwarding = start_forwarding(log);
  auto prepared = co_await vorn_setup::prepare_setup_image(engine_, *plan, token, *forwarding.events,
                                                           request.output_limit, left, std::move(*owner));
  auto forwarder = co_await finish_forwarding(forwarding, "setup log forwarder stopped");
  // A forwarder failure is reported ahead of a preparation error when both happened.
  if (forwarder) co_return std::unexpected(std::move(*forwarder));
  if (!prepared) co_return std::unexpected(prepared.error().message());
  // The row is written after the build has succeeded. If that fails, the job fails as well,
  // although the image exists by then.
  if (registry_) {
    auto recording = record_built_setup_image(*registry_, *prepared, job_support::lossy_utf8(plan->workspace.string()));
    auto recorded = co_await std::move(recording);
    if (!recorded) co_return std::unexpected(fmt::format("setup image record unavailable: {}", recorded.error()));
  }
  co_return fmt::format("prepared {} as {}", prepared->reference, prepared->image_id);
}

// ---- ensure -------------------------------------------------------------------------------

namespace {

// What a setup ensure knows once it has planned: its deadline and plan, the
// owner of what it makes and its two output budgets.
struct PlannedEnsure {
  // The executor keeps pointers to the plan and the owner held in this value, so it must stay in
  // place until the pipeline is done.
  PlannedJob planned;
  RegistryEnsureOwner owner;
  std::uint64_t prepare_budget = 0;
  std::uint64_t ensure_budget = 0;
};

// Everything a setup ensure does before its first docker step.
Async<Outcome<PlannedEnsure>> plan_ensure(const std::filesystem::path& state_dir, const SetupPrepareRequest& request,
                                          const CancellationToken& token, registry_api::RegistryActor registry) {
  // One byte for each half is the least that works, and testing it first avoids planning a job
  // that cannot run.
  if (request.output_limit < 2)
    co_return std::unexpected(std::string("setup ensure output budget cannot fund preparation and ensure"));
  // The second share takes the odd byte: a limit of 101 splits into 50 and 51, so together they
  // are exactly the limit.
  const std::uint64_t prepare_budget = request.output_limit / 2;
  const std::uint64_t ensure_budget = request.output_limit - prepare_budget;
  const PlanningTexts texts{"setup ensure planning exceeded its deadline", "setup ensure cancelled"};
  auto planned = co_await plan_job(state_dir, request, token, texts);
  if (!planned) co_return std::unexpected(planned.error());
  auto owning = RegistryEnsureOwner::of(std::move(registry));
  auto owner = co_await std::move(owning);
  if (!owner) co_return std::unexpected(fmt::format("setup ensure: {}", owner.error()));
  // The owner learns its workspace and generation before the pipeline receives it. The generation
  // is the same "sha256:" text that container_resource puts into the result, so the row and the
  // result agree.
  owner->record_setup_images_of(job_support::lossy_utf8(planned->plan.workspace.string()));
  owner->record_setup_container_of("sha256:" + planned->plan.content_sha256,
                                   job_support::lossy_utf8(planned->plan.workspace.string()));
  // The plan is moved last, after its workspace and digest have been read for the owner.
  co_return PlannedEnsure{std::move(*planned), std::move(*owner), prepare_budget, ensure_budget};
}

}  // namespace

Async<Outcome<SetupEnsureExecution>> DockerSetupEnsureExecutor::execute(SetupPrepareRequest request,
                                                                        const CancellationToken& token,
                                                                        const LogSender& log) {
  // Planning, the budget split and the owner are settled before forwarding starts, so a failure
  // among them returns without anything to drain.
  auto planning = plan_ensure(state_dir_, request, token, registry_);
  auto ready = co_await std::move(planning);
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  const auto deadline = ready->planned.deadline;
  // This pointer and the next one lead into ready, which must not be moved or reassigned while the
  // pipeline runs.
  const auto* plan = &ready->planned.plan;
  const vorn_setup::SetupEnsureOwner* owned_by = &ready->owner;
  Forwarding forwarding = start_forwarding(log);
  auto ensured = co_await vorn_setup::execute_setup_ensure_pipeline(engine_, engine_, request.workspace, *plan, deadline,
                                                                    ready->prepare_budget, ready->ensure_budget, token,
                                                                    *forwarding.events, log, owned_by);
  // The forwarder is finished before the result is looked at, so the log is complete whether the
  // ensure worked or not.
  auto forwarder = co_await finish_forwarding(forwarding, "setup log forwarder stopped");
  if (forwarder) co_return std::unexpected(std::move(*forwarder));
  if (!ensured) co_return std::unexpected(ensured.error());
  // The container must run on the very image that was prepared; otherwise the result would pair a
  // container with the wrong image id.
  if (ensured->result.image != ensured->image.image_id)
    co_return std::unexpected(std::string("setup ensure result image does not match prepared image"));
  co_return execution_of(fmt::format("ensured {} as {}", ensured->result.container_name, ensured->result.container_id),
                         *plan, ensured->image, ensured->result.container_name);
}

// ---- adopt --------------------------------------------------------------------------------

Async<Outcome<SetupEnsureExecution>> DockerSetupAdoptExecutor::execute(SetupAdoptRequest request,
                                                                       const CancellationToken& token,
                                                                       const LogSender& log) {
  // Refused before planning, so an unconfirmed request costs no work.
  if (!request.confirmed) co_return std::unexpected(std::string("setup adoption requires confirmation"));
  if (request.output_limit < 2)
    co_return std::unexpected(std::string("setup adoption output budget cannot fund preparation and inspection"));
  // Half of the output goes to preparing the image and the rest, with the odd byte, to the
  // ownership proof.
  const std::uint64_t prepare_budget = request.output_limit / 2;
  const std::uint64_t inspect_budget = request.output_limit - prepare_budget;
  const PlanningTexts texts{"setup adoption planning exceeded its deadline", "setup adoption cancelled"};
  auto planned = co_await plan_job(state_dir_, request, token, texts);
  if (!planned) co_return std::unexpected(planned.error());
  const auto deadline = planned->deadline;
  const auto* plan = &planned->plan;
  Forwarding forwarding = start_forwarding(log);
  // A false answer means the log line could not be delivered, and the job ends with the closed-log
  // text and without calling finish_forwarding.
  if (!co_await send_line_or_stop(forwarding, log, "[setup] preparing application image for adoption"))
    co_return std::unexpected(std::string(kLogClosed));
  auto left = left_of(deadline);
  auto prepared = co_await vorn_setup::prepare_setup_image(engine_, *plan, token, *forwarding.events, prepare_budget,
                                                           left);
  // The preparation error is returned at once; the forwarder is aborted and not drained, so its
  // own outcome plays no part here.
  if (!prepared) {
    forwarding.abort();
    co_return std::unexpected(prepared.error().message());
  }
  if (!co_await send_line_or_stop(forwarding, log, "[setup] proving existing managed application ownership"))
    co_return std::unexpected(std::string(kLogClosed));
  // Worked out again because preparation has used up part of the time since the first reading.
  left = left_of(deadline);
  // The proof checks an existing container against this plan and the image just prepared, which is
  // why the image has to come first.
  vorn_setup::SetupEnsureRequest proof{request.workspace, inspect_budget, left,  &*plan, &*prepared,
                                       token,             *forwarding.events};
  auto adopted = co_await vorn_setup::adopt_setup_app(engine_, std::move(proof));
  auto forwarder = co_await finish_forwarding(forwarding, "setup log forwarder stopped");
  if (forwarder) co_return std::unexpected(std::move(*forwarder));
  if (!adopted) co_return std::unexpected(adopted.error().message());
  // Adoption must report the prepared image, or the recorded pair of container and image would not
  // belong together.
  if (adopted->image != prepared->image_id)
    co_return std::unexpected(std::string("setup adoption result image does not match prepared image"));
  co_return execution_of(fmt::format("adopted {} as {}", adopted->container_name, adopted->container_id), *plan,
                         *prepared, adopted->container_name);
}

// ---- declared task ------------------------------------------------------------------------

Async<Outcome<std::string>> DockerSetupTaskExecutor::execute(SetupTaskJobRequest request,
                                                             const CancellationToken& token, const LogSender& log) {
  // The limit is split as in the ensure: half for preparation, the rest for the task, with one
  // byte each as the least.
  if (request.output_limit < 2)
    co_return std::unexpected(std::string("setup task output budget cannot fund preparation and task"));
  const std::uint64_t prepare_budget = request.output_limit / 2;
  const std::uint64_t task_budget = request.output_limit - prepare_budget;
  const PlanningTexts texts{"setup task planning exceeded its deadline", "setup task cancelled"};
  auto planned = co_await plan_job(state_dir_, request, token, texts);
  if (!planned) co_return std::unexpected(planned.error());
  const auto deadline = planned->deadline;
  const auto* plan = &planned->plan;
  // Planning may have finished just before a cancellation arrived, so the token is read once more
  // before the registry is asked.
  if (token.is_cancelled()) co_return std::unexpected(std::string("setup task cancelled"));
  auto left = left_of(deadline);
  if (left == std::chrono::nanoseconds::zero()) co_return std::unexpected(std::string("setup task exceeded its deadline"));
  auto owning = owner_registry_of(registry_);
  auto owner = co_await std::move(owning);
  if (!owner) co_return std::unexpected(fmt::format("setup task: {}", owner.error()));
  Forwarding forwarding = start_forwarding(log);
  if (!co_await send_line_or_stop(forwarding, log, "[setup] preparing application image"))
    co_return std::unexpected(std::string(kLogClosed));
  auto prepared = co_await vorn_setup::prepare_setup_image(engine_, *plan, token, *forwarding.events, prepare_budget,
                                                           left, std::move(*owner));
  // Problems found after preparation are collected here, so that one exit below drains the
  // forwarder for all of them.
  std::optional<std::string> failure;
  if (prepared && registry_) {
    auto recording = record_built_setup_image(*registry_, *prepared, job_support::lossy_utf8(plan->workspace.string()));
    auto recorded = co_await std::move(recording);
    if (!recorded) failure = fmt::format("setup image record unavailable: {}", recorded.error());
  }
  // The order decides which text is given: a failed record comes first, then preparation's own
  // error, then cancellation, then the deadline. Past this block, prepared is known to hold an
  // image.
  if (failure) {
    // the image is there, but off the record: the task does not run on it
  } else if (!prepared) failure = prepared.error().message();
  else if (token.is_cancelled()) failure = "setup task cancelled";
  else if (left_of(deadline) == std::chrono::nanoseconds::zero()) failure = "setup task exceeded its deadline";
  if (failure) {
    auto forwarder = co_await finish_forwarding(forwarding, "setup log forwarder stopped");
    // The forwarder's failure goes before the collected one, as in fail_after.
    co_return std::unexpected(forwarder ? std::move(*forwarder) : std::move(*failure));
  }
  const std::string running_line = "[setup] running declared task " + request.task;
  if (!co_await send_line_or_stop(forwarding, log, running_line))
    co_return std::unexpected(std::string(kLogClosed));
  // Empty means success. Errors in deriving the command, a cancellation and a spent deadline are
  // stored here and not returned, so the forwarder below is finished on those paths too.
  std::optional<vorn_setup::SetupTaskError> task_error;
  auto command = vorn_setup::derive_task_command(request.workspace, request.task, *plan, *prepared);
  if (!command) task_error = command.error();
  else if (token.is_cancelled()) task_error = vorn_setup::SetupTaskError::cancelled();
  else if (left_of(deadline) == std::chrono::nanoseconds::zero()) task_error = vorn_setup::SetupTaskError::deadline();
  if (!task_error) {
    vorn_setup::SetupTaskCommand run = std::move(*command);
    // The task gets its own half of the output and the time left now, not the value read before
    // preparation.
    vorn_engine::CommandLimits limits{task_budget, left_of(deadline)};
    // A copy, because the call takes over the sender it is given while forwarding still needs its
    // own to finish.
    vorn_engine::EventSender sink = *forwarding.events;
    task_error = co_await vorn_setup::run_setup_task(engine_, std::move(run), limits, token, std::move(sink));
  }
  auto forwarder = co_await finish_forwarding(forwarding, "setup log forwarder stopped");
  // The log failure comes first again; the task's error is reported only if its output was
  // forwarded in full.
  if (forwarder) co_return std::unexpected(std::move(*forwarder));
  if (task_error) co_return std::unexpected(task_error->message());
  co_return fmt::format("completed declared task {} with image {}", request.task, prepared->image_id);
}

// ---- app task -------------------------------------------------------------------------------

Async<Outcome<std::string>> DockerSetupAppTaskExecutor::execute(SetupAppTaskJobRequest request,
                                                                const CancellationToken& token, const LogSender& log,
                                                                std::shared_ptr<SetupAppTaskSessionRecorder> recorder) {
  using vorn_setup::SetupTaskError;
  // Four is the smallest limit for which a quarter is not zero, and the image check and the
  // ownership proof each need one.
  if (request.output_limit < 4)
    co_return std::unexpected(std::string("setup app task output budget cannot fund validation and execution"));
  const std::uint64_t quarter = request.output_limit / 4;
  // The exec gets what is left after three quarters, including the remainder: a limit of 10 gives
  // a quarter of 2 and an exec budget of 4.
  const std::uint64_t exec_budget = request.output_limit - 3 * quarter;
  const PlanningTexts texts{"setup app task planning exceeded its deadline",
                            "setup app task cancelled before ownership inspection"};
  auto planned = co_await plan_job(state_dir_, request, token, texts);
  if (!planned) co_return std::unexpected(planned.error());
  const auto deadline = planned->deadline;
  const auto* plan = &planned->plan;
  if (token.is_cancelled()) co_return std::unexpected(std::string("setup app task cancelled before ownership inspection"));
  auto left = left_of(deadline);
  if (left == std::chrono::nanoseconds::zero()) co_return std::unexpected(std::string("setup app task exceeded its deadline"));
  constexpr std::string_view kOwnLogClosed = "setup app task log consumer closed";
  constexpr std::string_view kStopped = "setup app task log forwarder stopped";
  Forwarding forwarding = start_forwarding(log);
  std::string failure;
  if (!co_await send_line_or_stop(forwarding, log, "[setup-app-task] verifying application image"))
    co_return std::unexpected(std::string(kOwnLogClosed));
  // No registry identifier is passed and no image row is written on this path, unlike in the
  // prepare and declared task executors.
  auto prepared = co_await vorn_setup::prepare_setup_image(engine_, *plan, token, *forwarding.events, quarter, left);
  if (!prepared) {
    failure = prepared.error().message();
    // fail_after drains the forwarder before the error is returned, so the log shows what led up
    // to it.
    co_return co_await fail_after(forwarding, std::move(failure), kStopped);
  }
  // Cancellation and a spent deadline share one text here, which says how far the task got and not
  // which of the two ended it.
  if (token.is_cancelled() || left_of(deadline) == std::chrono::nanoseconds::zero()) {
    failure = "setup app task ended before ownership inspection";
    co_return co_await fail_after(forwarding, std::move(failure), kStopped);
  }
  if (!co_await send_line_or_stop(forwarding, log, "[setup-app-task] proving exact managed application ownership"))
    co_return std::unexpected(std::string(kOwnLogClosed));
  // The proof gets the second quarter and the time left at this moment.
  vorn_setup::SetupEnsureRequest proof{request.workspace, quarter, left_of(deadline), &*plan, &*prepared, token,
                                       *forwarding.events};
  auto adopted = co_await vorn_setup::adopt_setup_app(engine_, std::move(proof));
  if (!adopted) {
    failure = adopted.error().message();
    co_return co_await fail_after(forwarding, std::move(failure), kStopped);
  }
  // Adoption can succeed on a container that is stopped, but an exec needs a running one, and this
  // executor does not start it.
  if (!adopted->running) {
    failure = "setup app task requires the exact managed application to be running";
    co_return co_await fail_after(forwarding, std::move(failure), kStopped);
  }
  // This text can promise that nothing was started because the exec comes further down; once it
  // has begun, a cancellation no longer allows that claim.
  if (token.is_cancelled()) {
    failure = "setup app task cancelled before exec; remote command was not started";
    co_return co_await fail_after(forwarding, std::move(failure), kStopped);
  }
  // This reading is kept and becomes the time limit of the exec below.
  left = left_of(deadline);
  if (left == std::chrono::nanoseconds::zero()) {
    failure = "setup app task exceeded its deadline before exec";
    co_return co_await fail_after(forwarding, std::move(failure), kStopped);
  }
  const std::string running_line = "[setup-app-task] running declared task " + request.task;
  if (!co_await send_line_or_stop(forwarding, log, running_line))
    co_return std::unexpected(std::string(kOwnLogClosed));
  std::string container = adopted->container_name;
  // The session is recorded before the command runs, so a command without a record cannot occur.
  // If recording fails, the task ends here.
  if (auto begun = co_await recorder->begin(container); !begun) {
    forwarding.abort();
    co_return std::unexpected(std::string("setup app task ownership recording unavailable"));
  }
  // After a successful begin, errors are stored and not returned, so that every path below reaches
  // the recorder's finish and the session does not stay open.
  std::optional<SetupTaskError> task_error;
  auto command = vorn_setup::derive_task_command(request.workspace, request.task, *plan, *prepared);
  if (!command) task_error = command.error();
  else if (token.is_cancelled()) task_error = SetupTaskError::cancelled();
  else if (left_of(deadline) == std::chrono::nanoseconds::zero()) task_error = SetupTaskError::deadline();
  // The exec goes to the container this plan derives, named again here.
  auto derived_name = vorn_setup::setup_container_name(*plan, request.workspace, *prepared);
  // An earlier error is kept; otherwise the name derived from plan and image must equal the
  // adopted one, or the exec is not run.
  if (!task_error && (!derived_name || *derived_name != container))
    task_error = SetupTaskError::invalid("invalid container creation profile");
  if (!task_error) {
    // The command can be read here because an empty task_error implies it was derived. The token
    // is made anew for this run from the container and task names.
    vorn_setup::SetupAppTaskRun run{container, vorn_setup::new_task_token(container, request.task), {},
                                    command->command};
    vorn_engine::CommandLimits limits{exec_budget, left};
    vorn_engine::EventSender sink = *forwarding.events;
    task_error = co_await vorn_setup::run_setup_app_task(engine_, std::move(run), limits, token, std::move(sink));
  }
  // Giving up this sender first lets the forwarding loop come to its end while the recorder is
  // still being awaited.
  forwarding.events.reset();
  // A command that exited with an error is "failed" and one that was stopped is "stopped". Other
  // errors, such as a cancellation or a passed deadline, become "uncertain", as they do not show
  // how the command ended.
  std::string outcome = !task_error ? "succeeded"
                        : task_error->kind() == SetupTaskError::Kind::Exited  ? "failed"
                        : task_error->kind() == SetupTaskError::Kind::Stopped ? "stopped"
                                                                              : "uncertain";
  // The outcome is recorded before the forwarder is drained and before errors are returned, so a
  // broken log does not keep the session from being closed. The result is kept and tested further
  // down.
  auto finished = co_await recorder->finish(std::move(outcome));
  auto forwarder = co_await finish_forwarding(forwarding, std::string(kStopped));
  if (forwarder) co_return std::unexpected(std::move(*forwarder));
  // Reported ahead of the task's own error but behind a log failure, so of several problems the
  // caller sees the first in that order.
  if (!finished) co_return std::unexpected(std::string("setup app task completion recording unavailable"));
  if (task_error) {
    // Ending the exec client does not prove that the command inside the container ended, so the
    // text leaves its completion open, in line with the recorded "uncertain".
    if (task_error->kind() == SetupTaskError::Kind::Cancelled || task_error->kind() == SetupTaskError::Kind::DeadlineExceeded)
      co_return std::unexpected(std::string("setup app task exec client ended; remote command completion is unknown"));
    if (task_error->kind() == SetupTaskError::Kind::Stopped)
      co_return std::unexpected(fmt::format("setup app task ended early: {}", task_error->message()));
    co_return std::unexpected(task_error->message());
  }
  co_return fmt::format("completed declared app task {} in managed container {} with image {}", request.task, container,
                        prepared->image_id);
}

}  // namespace vorn_service::executors
