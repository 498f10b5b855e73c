// Every argument of an awaited call below is a named value: g++ 12 destroys
// temporaries of an awaited full-expression twice.

#include "vorn_service/manifest_guest.hpp"

#include <sys/stat.h>

#include <functional>

#include <fmt/format.h>

#include "hosket_api/platform/fs.hpp"
#include "job_steps.hpp"
#include "vorn_base/text.hpp"
#include "vorn_service/job_log.hpp"
#include "vorn_service/job_support.hpp"

namespace vorn_service::executors {

namespace ae = hosket_api::async_engine;
namespace pfs = hosket_api::platform::fs;
using vorn_engine::CommandLimits;
using vorn_engine::CommandResult;
using vorn_engine::RunResult;

namespace {

constexpr std::string_view kStateNotCanonical = "manifest guest SSH state directory cannot be canonicalized";
constexpr std::string_view kStateNotInspectable = "manifest guest SSH state directory cannot be inspected";
constexpr std::string_view kStateNotDirectory = "manifest guest SSH state root is not a directory";

// Polled between steps only; a client already running is bounded by the token and the time limit
// handed to it. The test is for exactly zero, so it relies on left_of not going negative once the
// deadline has passed.
bool stopped(const ManifestGuestRoad& road) {
  return road.token.is_cancelled() || left_of(road.deadline) == std::chrono::nanoseconds::zero();
}

// The messages of one check of a file below a directory.
struct BelowTexts {
  // The tables below fill these fields by position and all share one type, so reordering them
  // would swap messages without a compile error. The order follows the checks in
  // regular_file_below.
  std::string_view root_not_canonical;
  std::string_view root_not_inspectable;
  std::string_view root_not_directory;
  std::string_view missing;
  std::string_view not_regular;
  std::string_view not_canonical;
  std::string_view through_link;
};

// `relative` joined to the canonical `root`: a regular file that is reached
// without a symbolic link. `on_metadata` sees its own metadata first.
Outcome<std::filesystem::path> regular_file_below(
    const std::filesystem::path& root, const std::filesystem::path& relative, const BelowTexts& texts,
    const std::function<Outcome<void>(const pfs::ContextPathMetadata&)>& on_metadata = {}) {
  const auto fail = [](std::string_view text) { return std::unexpected(std::string(text)); };
  // Symbolic links in the root's own path are resolved here and thus accepted; only links below
  // the root are refused. The comparison at the end works only because `joined` starts from this
  // resolved form.
  auto canonical_root = pfs::canonical_context_path(root);
  if (!canonical_root) return fail(texts.root_not_canonical);
  auto root_meta = pfs::context_path_metadata_no_follow(*canonical_root);
  if (!root_meta) return fail(texts.root_not_inspectable);
  if (root_meta->kind != pfs::ContextPathKind::Directory) return fail(texts.root_not_directory);
  const std::filesystem::path joined = *canonical_root / relative;
  auto meta = pfs::context_path_metadata_no_follow(joined);
  // Any failed lookup is reported as missing, whatever the cause.
  if (!meta) return fail(texts.missing);
  // The lookup does not follow links, so a link as the last component ends here as not regular,
  // and a linked directory on the way is left for the canonical comparison.
  if (meta->kind != pfs::ContextPathKind::File) return fail(texts.not_regular);
  // An empty hook is skipped. The hook's error is passed on unchanged instead of being replaced by
  // one of the texts.
  if (on_metadata)
    if (auto checked = on_metadata(*meta); !checked) return std::unexpected(std::move(checked.error()));
  auto canonical = pfs::canonical_context_path(joined);
  if (!canonical) return fail(texts.not_canonical);
  // A path without links canonicalizes to itself. With root /w and a link /w/a to /w/c, the file
  // a/b resolves to /w/c/b, which differs from /w/a/b and is refused although it still lies inside
  // the root.
  if (*canonical != joined || !vorn_manifest::path_within(*canonical, *canonical_root)) return fail(texts.through_link);
  return joined;
}

// A daemon-state file of the guest transport, none of whose `forbidden`
// permission bits is set.
Outcome<std::filesystem::path> daemon_state_file(const std::filesystem::path& state_dir, std::string_view name,
                                                 mode_t forbidden, const BelowTexts& texts, std::string_view not_inspectable,
                                                 std::string_view too_open) {
  // The guest-ssh directory is part of the relative path, not of the root, so it may not be a
  // symbolic link either, while state_dir itself may be reached through one.
  auto path = regular_file_below(state_dir, std::filesystem::path("guest-ssh") / std::string(name), texts);
  if (!path) return path;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return std::unexpected(std::string(not_inspectable));
  // One forbidden bit is enough to refuse. A mode of 0640 masked with 0077 leaves 0040 and fails,
  // whereas 0644 masked with 0022 leaves 0 and passes.
  if ((st.st_mode & forbidden) != 0) return std::unexpected(std::string(too_open));
  return path;
}

// A guest client program streamed exactly like a docker call.
Async<RunResult> stream_client(std::string program, std::vector<std::string> args, CommandLimits limits,
                               std::optional<CancellationToken> cancel, vorn_engine::EventSender events) {
  // The engine serves here as a plain runner for a program and its arguments. It is a local of the
  // coroutine, as are the by-value parameters, so it stays alive until the awaited stream has
  // finished, even though the callers have returned by then.
  const auto engine = vorn_engine::DockerEngine::from_parts(std::move(program), std::move(args));
  auto running = engine.stream(limits, std::move(events), std::move(cancel));
  co_return co_await std::move(running);
}

// Decodes first and trims afterwards, with an ASCII whitespace set that does not depend on the
// locale. Input of nothing but whitespace gives an empty string, which
// bounded_guest_failure_detail uses as its sign to try the other stream.
std::string trimmed_lossy(std::string_view bytes) {
  std::string text = job_support::lossy_utf8(bytes);
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  // The kept text is the half-open range from begin to end: for " ab\n" the loops stop at 1 and 3,
  // which leaves "ab".
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && space(text[begin])) ++begin;
  while (end > begin && space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

// ---- transport ---------------------------------------------------------------

Async<RunResult> NativeGuestSshTaskTransport::stream(vorn_engine::GuestSshCommand command, CommandLimits limits,
                                                     std::optional<CancellationToken> cancel,
                                                     vorn_engine::EventSender events) const {
  // Not a coroutine itself: the arguments are built from `command` before this function returns,
  // so the task handed back does not refer to it.
  return stream_client(vorn_engine::GuestSshEngine::system().program, command.args(), limits, std::move(cancel),
                       std::move(events));
}

Async<RunResult> NativeGuestSshTaskTransport::stream_scp(vorn_engine::GuestScpCommand command, CommandLimits limits,
                                                         std::optional<CancellationToken> cancel,
                                                         vorn_engine::EventSender events) const {
  return stream_client(vorn_engine::GuestScpEngine::system().program, command.args(), limits, std::move(cancel),
                       std::move(events));
}

// ---- checks and texts ----------------------------------------------------------

Outcome<std::string> guest_remote_command(std::string_view command, const std::optional<std::string>& workdir) {
  // A command of exactly the maximum size passes, and the `cd` prefix added below is not counted.
  // A NUL byte is refused because it would cut the text short once it is passed as a program
  // argument.
  if (command.empty() || command.size() > kMaxGuestCommandBytes || command.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("manifest guest task command is unsafe"));
  if (!workdir) return std::string(command);
  if (!vorn_manifest::normalized_container_path(*workdir))
    return std::unexpected(std::string("macOS guest workdir is not a normalized absolute path"));
  // Single quotes keep the workdir one literal word for the remote shell, so spaces and dollar
  // signs in it have no effect.
  std::string quoted = "'";
  for (char c : *workdir) {
    // A single quote cannot be escaped inside single quotes, so the string is closed, a
    // double-quoted quote is added and the string is reopened: /a'b becomes '/a'"'"'b'.
    if (c == '\'') quoted += "'\"'\"'";
    else quoted += c;
  }
  quoted += "'";
  // The command goes in unquoted because it is shell text for the guest to interpret; only the
  // workdir is data.
  return fmt::format("cd {} && {}", quoted, command);
}

// The declared path is checked as text first, then on disk below the workspace. The result is the
// full local path as a string, ready to be the source of the SCP command.
Outcome<std::string> manifest_guest_payload_file(const std::filesystem::path& workspace, std::string_view payload) {
  if (!vorn_manifest::safe_manifest_relative_path(payload))
    return std::unexpected(std::string("manifest guest payload must be a safe workspace-relative path"));
  static constexpr BelowTexts kTexts{
      "manifest guest payload workspace cannot be canonicalized",
      "manifest guest payload workspace cannot be inspected",
      "manifest guest payload workspace is not a directory",
      "declared manifest guest payload does not exist",
      "declared manifest guest payload is not a regular file",
      "declared manifest guest payload cannot be canonicalized",
      "declared manifest guest payload must not traverse a symlink",
  };
  const auto bounded = [](const pfs::ContextPathMetadata& meta) -> Outcome<void> {
    // An unknown size is refused, since the limit could not be enforced on it; a size equal to the
    // limit is accepted.
    if (!meta.len) return std::unexpected(std::string("declared manifest guest payload size cannot be determined"));
    if (*meta.len > kMaxGuestPayloadBytes)
      return std::unexpected(fmt::format("declared manifest guest payload exceeds the {} byte limit", kMaxGuestPayloadBytes));
    return {};
  };
  auto joined = regular_file_below(workspace, std::string(payload), kTexts, bounded);
  if (!joined) return std::unexpected(std::move(joined.error()));
  const std::string text = joined->native();
  // Lossy decoding changes a string only where it is not valid UTF-8, so a difference reveals bad
  // bytes. The whole joined path is tested, which includes the workspace part.
  if (job_support::lossy_utf8(text) != text)
    return std::unexpected(std::string("declared manifest guest payload path is not UTF-8"));
  return text;
}

Outcome<std::filesystem::path> manifest_guest_ssh_identity_file(const std::filesystem::path& state_dir) {
  static constexpr BelowTexts kTexts{
      kStateNotCanonical,
      kStateNotInspectable,
      kStateNotDirectory,
      "manifest guest SSH identity is not provisioned in daemon state",
      "manifest guest SSH identity is not a regular daemon-state file",
      "manifest guest SSH identity cannot be canonicalized",
      "manifest guest SSH identity must not traverse a symlink",
  };
  // The mask 0077 covers every group and other bit, so 0600 and 0400 pass. The OpenSSH client
  // likewise refuses a private key that others can access.
  return daemon_state_file(state_dir, "id_ed25519", 0077, kTexts, "manifest guest SSH identity cannot be inspected",
                           "manifest guest SSH identity must not be group- or world-readable");
}

Outcome<std::filesystem::path> manifest_guest_known_hosts_file(const std::filesystem::path& state_dir,
                                                               std::uint16_t ssh_port) {
  static constexpr BelowTexts kTexts{
      kStateNotCanonical,
      kStateNotInspectable,
      kStateNotDirectory,
      "manifest guest SSH host key is not pinned in daemon state",
      "manifest guest SSH known-hosts file is not a regular daemon-state file",
      "manifest guest SSH known-hosts file cannot be canonicalized",
      "manifest guest SSH known-hosts file must not traverse a symlink",
  };
  // Each port has its own file, for example known_hosts-2222 for port 2222. Host keys are public,
  // so others may read the file; only write access is refused, because a writer could replace the
  // pinned key.
  return daemon_state_file(state_dir, fmt::format("known_hosts-{}", ssh_port), 0022, kTexts,
                           "manifest guest SSH known-hosts file cannot be inspected",
                           "manifest guest SSH known-hosts file must not be group- or world-writable");
}

// Standard output is consulted only when standard error is blank after trimming. The chosen text
// is reduced to a failure line and bounded before it enters an error message.
std::string bounded_guest_failure_detail(const CommandResult& result) {
  std::string text = trimmed_lossy(result.stderr);
  if (text.empty()) text = trimmed_lossy(result.stdout);
  return job_support::bounded_log_line(vorn_base::failure_line(text));
}

// Readiness and payload get a quarter each, rounded down, and execution takes the rest: 103 splits
// into 25, 25 and 53, or into 25, 0 and 78 without a payload.
std::optional<GuestBudget> split_guest_budget(std::uint64_t budget, bool with_payload) {
  GuestBudget b;
  b.readiness = budget / 4;
  b.payload = with_payload ? budget / 4 : 0;
  // A budget below 4 rounds readiness down to zero and yields no split. The second test guards the
  // unsigned subtraction below against wrapping and keeps execution above zero.
  if (b.readiness == 0 || budget <= b.readiness + b.payload) return std::nullopt;
  b.execution = budget - b.readiness - b.payload;
  return b;
}

// ---- the road --------------------------------------------------------------------

Async<Outcome<std::string>> run_manifest_guest_road(ManifestGuestRoad road) {
  using Result = Outcome<std::string>;
  const auto fail = [](std::string text) -> Result { return std::unexpected(std::move(text)); };
  const auto closed = [&]() -> Result { return fail("manifest guest app task log consumer closed"); };
  // This refers into `road`, which the coroutine holds by value, so it remains valid across every
  // suspension.
  const auto& guest = road.guest;
  // 1.-3. Identity, pinned host key, command, budget.
  auto identity = manifest_guest_ssh_identity_file(road.state_dir);
  // Identity, host key, command text and budget are all settled before the guest is contacted, so
  // a bad declaration fails without a connection.
  if (!identity) co_return fail(std::move(identity.error()));
  auto known_hosts = manifest_guest_known_hosts_file(road.state_dir, guest.ssh_port);
  if (!known_hosts) co_return fail(std::move(known_hosts.error()));
  auto remote = guest_remote_command(guest.command, guest.workdir);
  if (!remote) co_return fail(std::move(remote.error()));
  const auto budget = split_guest_budget(road.budget, guest.payload.has_value());
  if (!budget) co_return fail("manifest guest app task output budget cannot fund readiness, payload, and execution");
  // 4.-6. Readiness.
  if (stopped(road)) co_return fail("manifest guest app task ended before SSH readiness; remote task was not started");
  if (!co_await send_line(road.log, "[manifest-guest-app-task] verifying guest SSH readiness")) co_return closed();
  {
    // The remote command `true` changes nothing and succeeds by itself, so a nonzero exit points
    // to the connection, the login or the host key check, not to the declared task.
    vorn_engine::GuestSshCommand probe{guest.ssh_user, *identity, "true", guest.ssh_port, *known_hosts};
    // The output budget is split per step but the deadline is shared: time is measured afresh
    // before each client starts, so a slow probe leaves less for the upload and the task.
    const CommandLimits limits{budget->readiness, left_of(road.deadline)};
    auto probing = road.transport->stream(std::move(probe), limits, road.token, road.events);
    auto probed = co_await std::move(probing);
    // Two kinds of failure are kept apart: the transport delivered no result at all, or the client
    // ran and exited nonzero.
    if (!probed) co_return fail(fmt::format("manifest guest SSH readiness transport failed: {}", probed.error().text()));
    if (probed->status != 0)
      co_return fail(fmt::format("manifest guest SSH readiness failed with exit {}; the declared task was not started",
                                 probed->status));
  }
  // 7. Payload.
  if (const auto& payload = guest.payload) {
    if (stopped(road)) co_return fail("manifest guest app task ended before SCP payload upload; remote task was not started");
    // The local file is examined just before the copy and not with the early checks, so a missing
    // payload is reported only after the guest has proved reachable.
    auto local = manifest_guest_payload_file(road.workspace, payload->source);
    if (!local) co_return fail(std::move(local.error()));
    if (!co_await send_line(road.log, "[manifest-guest-app-task] copying declared payload through verified guest SCP"))
      co_return closed();
    vorn_engine::GuestScpCommand copy{guest.ssh_user, *identity, *local, payload->destination, guest.ssh_port, *known_hosts};
    const CommandLimits limits{budget->payload, left_of(road.deadline)};
    auto copying = road.transport->stream_scp(std::move(copy), limits, road.token, road.events);
    auto copied = co_await std::move(copying);
    if (!copied)
      co_return fail(fmt::format("manifest guest SCP payload upload failed; declared task was not started: {}",
                                 copied.error().text()));
    if (copied->status != 0)
      co_return fail(fmt::format("manifest guest SCP payload upload failed with exit {}; declared task was not started: {}",
                                 copied->status, bounded_guest_failure_detail(*copied)));
  }
  // 8.-10.
  if (stopped(road)) co_return fail("manifest guest app task ended before SSH execution; remote task was not started");
  const std::string running_line =
      fmt::format("[manifest-guest-app-task] running declared task {} through verified guest SSH", road.task);
  if (!co_await send_line(road.log, running_line)) co_return closed();
  // Recording starts before the remote task does, so a task never runs unrecorded. From a
  // successful begin on, each outcome must flow down to the finish call; an early co_return in
  // between would leave the record open.
  auto begun = co_await road.recorder->begin(road.container_name);
  if (!begun) co_return fail("manifest guest app task ownership recording unavailable");
  // 11. The task.
  vorn_engine::GuestSshCommand run{guest.ssh_user, *identity, *remote, guest.ssh_port, *known_hosts};
  const CommandLimits limits{budget->execution, left_of(road.deadline)};
  auto running = road.transport->stream(std::move(run), limits, road.token, road.events);
  auto ran = co_await std::move(running);
  std::string word;
  Result result;
  if (!ran) {
    // Without a client result the remote task may have finished, failed or still be running, so
    // the record claims neither success nor failure.
    word = "uncertain";
    result = fail(fmt::format("guest SSH client ended; remote task completion is unknown: {}", ran.error().text()));
  } else if (ran->status == 255) {
    // ssh exits with 255 for its own errors, but a remote command may return 255 too, and the two
    // cannot be told apart. This case must therefore be tested before the general nonzero one.
    word = "uncertain";
    result = fail("guest SSH exited 255; remote task completion is unknown");
  } else if (ran->status != 0) {
    // Any other nonzero status is passed through by ssh from the remote command, so the task is
    // known to have run and failed.
    word = "failed";
    result = fail(fmt::format("declared manifest guest task exited with {}: {}", ran->status, bounded_guest_failure_detail(*ran)));
  } else {
    word = "succeeded";
    result = fmt::format("completed declared manifest guest task {} through managed container {} with image {}", road.task,
                         road.container_name, road.image);
  }
  // 12.-13.
  auto finished = co_await road.recorder->finish(std::move(word));
  // A failure to record the end replaces the task's own result, even a successful one.
  if (!finished) co_return fail("manifest guest app task completion recording unavailable");
  co_return result;
}

}  // namespace vorn_service::executors
