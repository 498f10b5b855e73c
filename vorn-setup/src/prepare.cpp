/*
 * Prepares the image a setup plan names, by pulling a pinned reference or building an inline
 * Dockerfile, and reports the image ID Docker gives for it. The plan is validated first; a build
 * then reads a staged copy of its assets and holds a per-tag lock, while a pull needs neither. The
 * first Docker command and the inspect that follows it draw on one output budget and one deadline.
 * Commands are plain values that docker_args turns into argument lists, and failures leave as
 * SetupPrepareError.
 */
#include "vorn_setup/prepare.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "hosket_api/async_engine.hpp"

#include "text.hpp"
#include "vorn_setup/build_context.hpp"

namespace vorn_setup {

namespace ae = hosket_api::async_engine;

// Counts the whole reference. "@sha256:" and 64 hex digits take 72 bytes, which leaves at most 440
// for the name.
inline constexpr std::size_t kMaxPinnedImageBytes = 512;

SetupPrepareError SetupPrepareError::invalid_plan(std::string text) {
  SetupPrepareError e(Kind::InvalidPlan);
  e.a_ = std::move(text);
  return e;
}
SetupPrepareError SetupPrepareError::assets_changed(SetupMaterializeError error) {
  SetupPrepareError e(Kind::AssetsChanged);
  e.assets_ = error;
  return e;
}
// Deadline and cancellation get their own kinds, so a caller sees the same error whether the stop
// was noticed before a command or by the engine while it ran.
SetupPrepareError SetupPrepareError::from_command(CommandError error) {
  if (error.kind() == CommandError::Kind::DeadlineExceeded) return deadline();
  if (error.kind() == CommandError::Kind::Cancelled) return cancelled();
  SetupPrepareError e(Kind::Engine);
  e.engine_ = std::move(error);
  return e;
}
SetupPrepareError SetupPrepareError::failed(std::string op, std::string detail) {
  SetupPrepareError e(Kind::Failed);
  e.a_ = std::move(op);
  e.b_ = std::move(detail);
  return e;
}
SetupPrepareError SetupPrepareError::unstable(std::string reference, std::string output) {
  SetupPrepareError e(Kind::UnstableIdentity);
  e.a_ = std::move(reference);
  e.b_ = std::move(output);
  return e;
}

// assets_ and engine_ are dereferenced without a check, so a value of kind AssetsChanged or Engine
// must come from the factory that fills the matching field.
std::string SetupPrepareError::message() const {
  switch (kind_) {
    case Kind::InvalidPlan: return fmt::format("invalid setup image plan: {}", a_);
    case Kind::AssetsChanged: return fmt::format("setup build assets changed: {}", assets_->message());
    case Kind::Cancelled: return "setup image preparation was cancelled";
    case Kind::DeadlineExceeded: return "setup image preparation exceeded its deadline";
    case Kind::Engine: return fmt::format("setup image engine transport: {}", engine_->text());
    case Kind::Failed: return fmt::format("Docker {} failed: {}", a_, b_);
    case Kind::UnstableIdentity:
      // The output shown escaped and double-quoted, as a debug rendering.
      return fmt::format("Docker did not return a stable image identity for {}: {}", a_, nlohmann::json(b_).dump());
  }
  return "setup image preparation failed";
}

// Accepts name@sha256:digest and nothing looser. The last separator is the one used, so in
// "a@sha256:x@sha256:<digest>" the name part is "a@sha256:x", which is refused for its '@'.
bool valid_pinned_image(std::string_view reference) {
  const auto sep = reference.rfind("@sha256:");
  if (sep == std::string_view::npos || reference.size() > kMaxPinnedImageBytes) return false;
  const auto name = reference.substr(0, sep);
  if (name.empty() || name.front() == '-' || name.find('@') != std::string_view::npos) return false;
  for (char c : reference) {
    // Where char is signed, a byte such as 0xC3 would be negative and count as a control
    // character. With the cast, bytes above 0x7f pass and only space, control bytes and DEL are
    // refused.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return false;
  }
  // Skips the eight characters of "@sha256:" so that only the digest is tested.
  return is_lower_hex(reference.substr(sep + 8), 64);
}

// The hash is checked before anything else because a build uses it twice: as the digest its assets
// are verified against and as the image tag. The result is either a ValidatedBuild or a
// ValidatedPinned, and prepare_setup_image branches on which one it gets.
std::expected<ValidatedPlan, SetupPrepareError> validate_plan(const SetupPlan& plan) {
  if (!is_lower_hex(plan.content_sha256, 64))
    return std::unexpected(SetupPrepareError::invalid_plan("content hash is not canonical sha256 hex"));
  if (const auto* inline_df = std::get_if<PlanInlineDockerfile>(&plan.app_source)) {
    if (!plan.asset_root) return std::unexpected(SetupPrepareError::invalid_plan("inline Dockerfile has no asset root"));
    if (!materialized_dockerfile_relative(*plan.asset_root, inline_df->dockerfile_path))
      return std::unexpected(SetupPrepareError::invalid_plan("inline Dockerfile is not below its asset root"));
    if (auto v = verify_materialized_assets(plan.content_sha256, *plan.asset_root); !v)
      return std::unexpected(SetupPrepareError::assets_changed(v.error()));
    return ValidatedBuild{"vorn-setup:" + plan.content_sha256, *plan.asset_root, inline_df->dockerfile_path};
  }
  const auto& pinned = std::get<PlanPinnedImage>(plan.app_source);
  // A pinned image has no build assets, so a plan that carries both an asset root and a pinned
  // image contradicts itself and is refused.
  if (plan.asset_root || !valid_pinned_image(pinned.image))
    return std::unexpected(SetupPrepareError::invalid_plan("pinned image is not canonical"));
  return ValidatedPinned{pinned.image};
}

// Takes the raw output of the inspect command. Surrounding space, such as the newline Docker
// prints, is dropped; what remains must be an image identity as a whole, so extra text around an
// ID gives nullopt.
std::optional<std::string> stable_identity(std::string_view bytes) {
  if (!is_utf8(bytes)) return std::nullopt;
  const auto trimmed = trim_space(bytes);
  if (!is_image_identity(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::vector<std::string> docker_args(const SetupImageCommand& command) {
  // "--" keeps a reference from ever reading as an option; the pinned rule
  // already refuses a leading "-".
  if (const auto* pull = std::get_if<SetupImagePull>(&command)) return {"image", "pull", "--", pull->reference};
  // The format prints the ID alone, which lets stable_identity treat the whole of standard output
  // as the identity.
  if (const auto* inspect = std::get_if<SetupImageInspect>(&command))
    return {"image", "inspect", "--format", "{{.Id}}", "--", inspect->reference};
  const auto& build = std::get<SetupImageBuild>(command);
  // Both the "--file" path and the "." context are relative to the directory the command runs in,
  // so these arguments fit only a process started in build.context.
  const auto relative = materialized_dockerfile_relative(build.context, build.dockerfile).value_or("Dockerfile");
  // An empty owner_tag means no owner was given or its ID was refused; passing it on would hand
  // Docker an empty "--tag" value.
  if (build.owner_tag.empty()) return {"build", "--provenance=false", "--tag", build.tag, "--file", relative, "."};
  return {"build", "--provenance=false", "--tag", build.tag, "--tag", build.owner_tag, "--file", relative, "."};
}

// Expects the lower-case UUID layout: 36 characters with dashes at 8, 13, 18 and 23, and hex
// digits elsewhere. For a tag part of 64 hex digits the result has 64 + 1 + 36 = 101 characters,
// within Docker's limit of 128 for a tag. Upper-case digits or an empty ID give nullopt.
std::optional<std::string> owner_image_tag(std::string_view tag, std::string_view registry_id) {
  if (registry_id.size() != 36) return std::nullopt;
  for (std::size_t i = 0; i < registry_id.size(); ++i) {
    const char c = registry_id[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return fmt::format("{}.{}", tag, registry_id);
}

namespace {

// One lock per build tag for the whole process: a build and the inspect
// that reads which image the tag then names are one step for every other
// build of that tag here.
ae::mutex::Mutex<bool> build_lock(const std::string& tag) {
  // Guards only the map lookup and is released on return, before a caller starts to wait for the
  // build lock itself. Entries stay for the life of the process, so a tag keeps meeting the same
  // entry.
  static std::mutex guard;
  static std::map<std::string, ae::mutex::Mutex<bool>> locks;
  std::lock_guard held(guard);
  // try_emplace leaves an existing entry alone, so a lock that a running build holds is not
  // replaced.
  return locks.try_emplace(tag, false).first->second;
}

}  // namespace

namespace {

// Runs one command within what is left of the shared limits. With a budget of 1000 bytes, a first
// command that prints 300 leaves 700 for the next. The reference parameters must outlive the
// coroutine, which holds because callers here await it while their own frames are alive.
Async<std::expected<CommandResult, SetupPrepareError>> stream_command(const SetupImageEngine& engine,
                                                                      const SetupImageCommand& command,
                                                                      ae::Deadline deadline, std::uint64_t& budget,
                                                                      const CancellationToken& cancellation,
                                                                      const EventSender& events) {
  if (cancellation.is_cancelled()) co_return std::unexpected(SetupPrepareError::cancelled());
  const auto left = deadline.remaining();
  // With no time left the command is not started at all.
  if (left == ae::Deadline::Clock::duration::zero()) co_return std::unexpected(SetupPrepareError::deadline());
  CommandLimits limits{budget, std::chrono::duration_cast<std::chrono::nanoseconds>(left)};
  // Every argument of an awaited call is a named value: g++ 12 destroys
  // temporaries of an awaited full-expression twice.
  SetupImageCommand step = command;
  std::optional<CancellationToken> cancel = cancellation;
  EventSender sink = events;
  RunResult run = co_await engine.stream(std::move(step), limits, std::move(cancel), std::move(sink));
  if (!run) co_return std::unexpected(SetupPrepareError::from_command(std::move(run.error())));
  const std::uint64_t used = run->stdout.size() + run->stderr.size();
  // Must come before the subtraction: the budget is unsigned, and going below zero would wrap it
  // to a huge allowance for the next command.
  if (used > budget)
    co_return std::unexpected(SetupPrepareError::from_command(CommandError::output_limit_exceeded(budget)));
  budget -= used;
  co_return std::move(*run);
}

// Reads the identity of the image the first step made or fetched, once that
// step has succeeded.
Async<std::expected<PreparedImage, SetupPrepareError>> identify(const SetupImageEngine& engine,
                                                                std::expected<CommandResult, SetupPrepareError> ran,
                                                                std::string op, std::string reference,
                                                                ae::Deadline deadline, std::uint64_t& budget,
                                                                const CancellationToken& cancellation,
                                                                const EventSender& events, PreparedImage out,
                                                                std::string inspect_reference) {
  // The first step's failure is passed in rather than handled by the caller, so success and
  // failure both return to the same cleanup in prepare_setup_image.
  if (!ran) co_return std::unexpected(ran.error());
  if (ran->status != 0) co_return std::unexpected(SetupPrepareError::failed(op, failure_text(ran->stdout, ran->stderr)));
  // A build with an owner tag is looked up by that tag, while the result and the errors still name
  // the shared one. For a pull, inspect_reference is empty and the pulled reference is used.
  const SetupImageCommand inspect = SetupImageInspect{inspect_reference.empty() ? reference : inspect_reference};
  auto inspected = co_await stream_command(engine, inspect, deadline, budget, cancellation, events);
  if (!inspected) co_return std::unexpected(inspected.error());
  if (inspected->status != 0)
    co_return std::unexpected(
        SetupPrepareError::failed("image inspect", failure_text(inspected->stdout, inspected->stderr)));
  auto identity = stable_identity(inspected->stdout);
  if (!identity)
    co_return std::unexpected(SetupPrepareError::unstable(reference, std::string(trim_space(lossy_utf8(inspected->stdout)))));
  out.kind_reference = reference;
  out.reference = reference;
  out.image_id = std::move(*identity);
  co_return out;
}

}  // namespace

// An error from the Docker steps is not returned at once: control passes on through the lock
// release and the removal of the staged copy, and the result is given last. Earlier failures
// return directly, and locals then clean up through their destructors.
Async<std::expected<PreparedImage, SetupPrepareError>> prepare_setup_image(const SetupImageEngine& engine,
                                                                           const SetupPlan& plan,
                                                                           CancellationToken cancellation,
                                                                           EventSender events,
                                                                           std::uint64_t output_budget,
                                                                           std::chrono::nanoseconds timeout,
                                                                           std::string owner_registry) {
  auto validated = validate_plan(plan);
  if (!validated) co_return std::unexpected(validated.error());
  if (cancellation.is_cancelled()) co_return std::unexpected(SetupPrepareError::cancelled());
  // The clock starts after validation, so checking the assets does not use up the timeout, but
  // staging and waiting for the lock do.
  const auto deadline = ae::Deadline::after(timeout);
  // Passed by reference to both commands, so the inspect gets only what the build or pull left
  // over.
  std::uint64_t budget = output_budget;
  SetupImageCommand first;
  std::optional<StagedBuildContext> staged;  // lives until the build has ended
  std::string op;
  std::string reference;
  PreparedImage out;
  if (const auto* pinned = std::get_if<ValidatedPinned>(&*validated)) {
    first = SetupImagePull{pinned->reference};
    op = "image pull";
    reference = pinned->reference;
    out.kind = PreparedImageKind::Pulled;
  } else {
    const auto& build = std::get<ValidatedBuild>(*validated);
    // The build reads a copy that gives each file the modes a build of an
    // ordinary checkout gives it, not the store's owner-only ones.
    auto staging = ae::launch_blocking(
        [digest = plan.content_sha256, root = build.context] { return stage_build_context(digest, root); });
    // This wait watches neither token nor deadline. If either passes while files are copied, the
    // lock wait or stream_command reports it next.
    auto staged_join = co_await staging.join();
    // Two layers of failure: the outer one means the blocking task itself did not finish, the
    // inner one that staging ran and reported an error.
    if (!staged_join) co_return std::unexpected(SetupPrepareError::invalid_plan("build context staging stopped"));
    if (!*staged_join) co_return std::unexpected(SetupPrepareError::assets_changed(staged_join->error()));
    staged.emplace(std::move(**staged_join));
    const auto relative = materialized_dockerfile_relative(build.context, build.dockerfile).value_or("Dockerfile");
    // The Dockerfile path is moved from the store's root to the staged root, so docker_args finds
    // the same relative path again. A registry ID that owner_image_tag refuses becomes an empty
    // owner tag, not an error.
    first = SetupImageBuild{build.tag, staged->root(), staged->root() / relative,
                            owner_image_tag(build.tag, owner_registry).value_or(std::string())};
    op = "build";
    reference = build.tag;
    out.kind = PreparedImageKind::Built;
  }
  // Declared outside the branch so that the guard lasts through both the build and the inspect.
  // For a pull it stays empty.
  std::optional<ae::mutex::OwnedMutexGuard<bool>> building;
  std::string inspect_reference;
  if (const auto* b = std::get_if<SetupImageBuild>(&first)) {
    inspect_reference = b->owner_tag;
    // The wait is the build's own: bounded by its deadline and cancellation.
    auto lock = build_lock(b->tag);
    auto locking = lock.lock();
    auto bounded = ae::timeout_at(deadline, std::move(locking));
    auto waited = co_await ae::cancellable(cancellation, std::move(bounded));
    // The outer result tells of cancellation and the inner one of the timeout, so they are tested
    // in this order before the guard is taken out.
    if (!waited) co_return std::unexpected(SetupPrepareError::cancelled());
    if (!*waited) co_return std::unexpected(SetupPrepareError::deadline());
    building.emplace(std::move(**waited));
  }
  auto ran = co_await stream_command(engine, first, deadline, budget, cancellation, events);
  // Nothing reads the staged copy once the build has ended. It is removed on
  // the blocking pool while the image is inspected, not on this thread
  // between the two steps, and it is gone before the result is given.
  std::optional<ae::Task<void>> released;
  // The copy moves into the task and is destroyed there by the local `gone`, so the file removal
  // runs on the pool.
  if (staged) {
    released.emplace(
        ae::launch_blocking([copy = std::move(*staged)]() mutable { StagedBuildContext gone(std::move(copy)); }));
    staged.reset();
  }
  // A named operation: g++ 12 mishandles temporaries inside a co_await expression.
  auto identifying =
      identify(engine, std::move(ran), op, std::move(reference), deadline, budget, cancellation, events, std::move(out),
               std::move(inspect_reference));
  auto identified = co_await std::move(identifying);
  // Released once the identity is read and before the removal is awaited, so another build of this
  // tag need not wait for the cleanup.
  building.reset();
  // The outcome of the removal is ignored: a failure there does not change the result.
  if (released) {
    auto joined = released->join();
    (void)co_await std::move(joined);
  }
  if (identified) identified->content_sha256 = plan.content_sha256;
  co_return identified;
}

}  // namespace vorn_setup
