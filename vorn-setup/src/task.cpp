/*
 * Derives and runs the tasks a setup plan declares, either in a fresh container of the prepared
 * image or by exec in a running app container. derive_task_command checks plan, workspace, image
 * and task before it yields a command, and the command types render their own Docker arguments.
 * The two run functions return nullopt for success and a SetupTaskError otherwise. An exec carries
 * a token in its environment; if its client breaks off, a second exec uses that token to find the
 * task's processes in the container and signal them.
 */
#include "vorn_setup/task.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "hosket_api/hash.hpp"
#include "text.hpp"

namespace vorn_setup {

SetupTaskError SetupTaskError::invalid(std::string text) {
  SetupTaskError e(Kind::Invalid);
  e.text_ = std::move(text);
  return e;
}
SetupTaskError SetupTaskError::exited(std::int32_t status, std::string detail) {
  SetupTaskError e(Kind::Exited);
  e.status_ = status;
  e.text_ = std::move(detail);
  return e;
}
// The type holds an error of its own type, so the inner one sits behind a pointer. Its text stays
// in the message: "setup task was cancelled; vorn stopped the task's processes in the container".
SetupTaskError SetupTaskError::stopped(SetupTaskError inner) {
  SetupTaskError e(Kind::Stopped);
  e.inner_ = std::make_shared<const SetupTaskError>(std::move(inner));
  return e;
}
SetupTaskError SetupTaskError::from_command(CommandError error) {
  if (error.kind() == CommandError::Kind::DeadlineExceeded) return deadline();
  if (error.kind() == CommandError::Kind::Cancelled) return cancelled();
  SetupTaskError e(Kind::Engine);
  e.engine_ = std::move(error);
  return e;
}

std::string SetupTaskError::message() const {
  switch (kind_) {
    case Kind::Invalid: return fmt::format("invalid setup task request: {}", text_);
    case Kind::NotDeclared: return "setup task is not declared by this plan";
    case Kind::Cancelled: return "setup task was cancelled";
    case Kind::DeadlineExceeded: return "setup task exceeded its deadline";
    case Kind::Engine: return fmt::format("setup task engine transport: {}", engine_->text());
    case Kind::Exited: return fmt::format("declared setup task exited with {}: {}", status_, text_);
    case Kind::Stopped: return fmt::format("{}; vorn stopped the task's processes in the container", inner_->message());
  }
  return "setup task failed";
}

namespace {
// The login shell may reset PATH from its profile, so the image's own value is kept in
// VORN_IMAGE_PATH first. The command arrives as "$1" and is not pasted into the script, so its
// quotes need no escaping at this level.
constexpr std::string_view kTaskWrapper =
    R"(umask 0022; VORN_IMAGE_PATH="$PATH"; export VORN_IMAGE_PATH; exec sh -lc "$1")";
}  // namespace

// Standard error is sent away before a process's environ is opened, so a
// process that ended meanwhile, or one the script may not read, leaves no
// line there: the script's standard error carries only its own failure.
const std::string_view kStopScript = R"(marker="VORN_TASK_TOKEN=$1"
grace="$2"
signal() {
  found=1
  for d in /proc/[0-9]*; do
    p="${d#/proc/}"
    [ "$p" = "$$" ] && continue
    if tr '\000' '\n' 2>/dev/null < "$d/environ" | grep -qxF "$marker"; then
      kill "-$1" "$p" 2>/dev/null && found=0
    fi
  done
  return $found
}
gone_within() {
  n=0
  while [ "$n" -lt "$1" ]; do
    signal 0 || return 0
    sleep 1
    n=$((n + 1))
  done
  ! signal 0
}
if ! signal INT; then
  echo "vorn: no task processes were left in the container"
  exit 0
fi
if gone_within "$grace"; then echo "vorn: task processes exited after SIGINT"; exit 0; fi
signal TERM
if gone_within "$grace"; then echo "vorn: task processes exited after SIGTERM"; exit 0; fi
signal KILL
if gone_within 2; then echo "vorn: task processes were killed after SIGKILL"; exit 0; fi
echo "vorn: task processes survived SIGKILL" >&2
exit 1
)";

// Options must come before the image, since Docker takes everything after the image as the command
// to run inside.
std::vector<std::string> SetupTaskCommand::docker_args() const {
  std::vector<std::string> a{"run", "--rm"};
  for (const auto& m : mounts)
    a.insert(a.end(), {"--mount", fmt::format("type=bind,src={},dst={}{}", m.source, m.target, m.read_only ? ",readonly" : "")});
  for (const auto& [k, v] : environment) a.insert(a.end(), {"--env", fmt::format("{}={}", k, v)});
  if (workdir) a.insert(a.end(), {"--workdir", *workdir});
  a.push_back(image);
  auto shell = shell_args(kTaskWrapper, command);
  a.insert(a.end(), shell.begin(), shell.end());
  return a;
}

std::vector<std::string> SetupAppTaskRun::docker_args() const {
  std::vector<std::string> a{"container", "exec", "--env", "VORN_TASK_TOKEN=" + token};
  for (const auto& e : environment) a.insert(a.end(), {"--env", e});
  // "--" keeps the container name from reading as an option.
  a.insert(a.end(), {"--", container});
  auto shell = shell_args(kTaskWrapper, command);
  a.insert(a.end(), shell.begin(), shell.end());
  return a;
}

// After "-c" and the script, "vorn-stop" becomes $0, the token $1 and the grace period $2. The
// script sends INT, then TERM, then KILL, waiting up to the grace period after each of the first
// two and about two seconds after the last. It exits with 0 once no process with the token can be
// signalled, and with 1 if some survive KILL.
std::vector<std::string> SetupAppTaskStop::docker_args() const {
  return {"container", "exec", "--", container, "sh", "-c", std::string(kStopScript), "vorn-stop", token,
          std::string(kStopGraceSeconds)};
}

Async<std::optional<SetupTaskError>> run_setup_task(const SetupTaskEngine& engine, SetupTaskCommand command,
                                                    CommandLimits limits, CancellationToken token,
                                                    EventSender events) {
  // Every argument of an awaited call is a named value: g++ 12 destroys
  // temporaries of an awaited full-expression twice.
  std::optional<CancellationToken> cancel = token;
  auto ran = co_await engine.stream(std::move(command), limits, std::move(cancel), std::move(events));
  if (!ran) co_return SetupTaskError::from_command(std::move(ran.error()));
  // Tested before the status, so a task that both failed and printed too much is reported as over
  // the limit. Standard output and standard error count together.
  if (ran->stdout.size() + ran->stderr.size() > limits.max_bytes)
    co_return SetupTaskError::from_command(CommandError::output_limit_exceeded(limits.max_bytes));
  if (ran->status != 0) co_return SetupTaskError::exited(ran->status, task_failure_detail(ran->stdout, ran->stderr));
  co_return std::nullopt;
}

// Keeps copies of the token and the event sender, since the stop step may still need the
// container, the task token and the sender after the first stream has ended.
Async<std::optional<SetupTaskError>> run_setup_app_task(const SetupAppTaskEngine& engine, SetupAppTaskRun run,
                                                        CommandLimits limits, CancellationToken token,
                                                        EventSender events) {
  SetupAppTaskCommand exec = run;
  std::optional<CancellationToken> cancel = token;
  EventSender sink = events;
  auto ran = co_await engine.stream(std::move(exec), limits, std::move(cancel), std::move(sink));
  if (!ran) {
    // After a spawn failure the client never ran, so no task processes can exist and the stop step
    // is skipped.
    const bool started = ran.error().kind() != CommandError::Kind::Spawn;
    SetupTaskError error = SetupTaskError::from_command(ran.error());
    if (started) {
      // The exec client broke off; the task's processes may still run in the
      // container. The stop step has its own bounds and a cancellation
      // nobody triggers.
      SetupAppTaskCommand stop = SetupAppTaskStop{run.container, run.token};
      CommandLimits stop_limits{kStopOutputLimit, kStopTimeLimit};
      // A source of its own, because the caller's token may be the very thing that ended the task;
      // a stop under that token could end at once as well.
      hosket_api::async_engine::CancellationSource own;
      std::optional<CancellationToken> stop_cancel = own.token();
      EventSender stop_sink = events;
      auto stopped = co_await engine.stream(std::move(stop), stop_limits, std::move(stop_cancel), std::move(stop_sink));
      // Only a stop that ran and exited with 0 changes the report. Otherwise the first error is
      // returned as it was, without a claim that the processes are gone.
      if (stopped && stopped->status == 0) error = SetupTaskError::stopped(error);
    }
    co_return error;
  }
  if (ran->stdout.size() + ran->stderr.size() > limits.max_bytes)
    co_return SetupTaskError::from_command(CommandError::output_limit_exceeded(limits.max_bytes));
  if (ran->status != 0) co_return SetupTaskError::exited(ran->status, task_failure_detail(ran->stdout, ran->stderr));
  co_return std::nullopt;
}

std::string task_failure_detail(std::string_view stdout_bytes, std::string_view stderr_bytes) {
  return failure_text(stdout_bytes, stderr_bytes);
}

// Allows 1 to 64 characters from letters, digits, '-' and '_', starting with a letter or digit:
// "build_2" passes, "-build" does not. The casts matter because std::isalnum is undefined for
// negative values other than EOF.
bool valid_task_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || !std::isalnum(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

// The process ID separates processes that share a clock reading, and the counter separates calls
// within one process even if the clock does not advance between them.
std::string new_task_token(std::string_view container, std::string_view task) {
  static std::atomic<std::uint64_t> sequence{0};
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const long long nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  std::string text = fmt::format("vorn-task-token-v1");
  for (std::string part : {std::string(container), std::string(task), std::to_string(::getpid()), std::to_string(nanos),
                           std::to_string(sequence.fetch_add(1))}) {
    // The NUL keeps the parts apart: without it, container "ab" with task "c" and container "a"
    // with task "bc" would feed the same names to the hash.
    text.push_back('\0');
    text += part;
  }
  // 32 hex digits keep 128 of the hash's 256 bits.
  return hosket_api::hash::sha256_bytes(text).to_hex().substr(0, 32);
}

// Does not start anything: it returns a complete command or the first check that failed. Errors
// from the shared checks are folded into the Invalid kind by `wrap`; a task missing from the plan
// is the one case with its own kind, NotDeclared.
std::expected<SetupTaskCommand, SetupTaskError> derive_task_command(const std::filesystem::path& workspace,
                                                                    const std::string& task, const SetupPlan& plan,
                                                                    const PreparedImage& image) {
  const auto wrap = [](const SetupEnsureError& e) { return std::unexpected(SetupTaskError::invalid(e.text())); };
  // A guest runs no shell that `docker exec` could reach; its tasks need a
  // transport of their own, which this command form is not.
  if (plan.macos_guest) return std::unexpected(SetupTaskError::invalid("macOS guests require a bounded SSH task transport"));
  if (plan.content_sha256.size() != 64 ||
      plan.content_sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
    return std::unexpected(SetupTaskError::invalid("plan content hash is not canonical"));
  if (auto r = check_plan_receipt(plan); !r) return wrap(r.error());
  if (auto r = validate_workspace_relative(plan.app.workdir); !r) return wrap(r.error());
  for (const auto& m : plan.app.mounts) {
    if (auto r = validate_workspace_relative(m.source); !r) return wrap(r.error());
    if (auto r = validate_container_path(m.target); !r) return wrap(r.error());
  }
  // Resolved again: the task must run in the workspace the plan was made
  // for, not in a directory swapped in under its path since.
  auto canonical_root = canonical_workspace(workspace);
  if (!canonical_root) return wrap(canonical_root.error());
  if (!is_plan_workspace(plan, *canonical_root))
    return std::unexpected(SetupTaskError::invalid("workspace is not the plan's canonical workspace root"));
  const std::filesystem::path& root = *canonical_root;
  if (auto r = validate_prepared_image(plan, image); !r) return wrap(r.error());
  if (!valid_task_name(task)) return std::unexpected(SetupTaskError::invalid("task name is invalid"));
  const auto found = plan.tasks.find(task);
  if (found == plan.tasks.end()) return std::unexpected(SetupTaskError::not_declared());
  const auto& declared = found->second;
  // A NUL would cut the command short, since process arguments are NUL-terminated strings.
  if (declared.command.empty() || declared.command.size() > 16384 || declared.command.find('\0') != std::string::npos)
    return std::unexpected(SetupTaskError::invalid("declared task command is invalid"));
  if (auto r = validate_workspace_relative(declared.workdir); !r) return wrap(r.error());
  auto mounts = derive_mounts(root, plan.app.mounts);
  if (!mounts) return wrap(mounts.error());
  std::map<std::string, std::string> env = plan.app.environment;
  // The task's value wins. With A=1 and B=2 from the app and B=3 from the task, the result is A=1
  // and B=3. The limit below is applied to the merged map, so B counts once.
  for (const auto& [k, v] : declared.environment) env[k] = v;
  if (env.size() > kMaxTaskEnvironment)
    return std::unexpected(SetupTaskError::invalid("merged task environment exceeds the entry limit"));
  for (const auto& [k, v] : env)
    if (!vorn_core::setup::is_environment_name(k) || v.size() > 16384 || v.find('\0') != std::string::npos)
      return std::unexpected(SetupTaskError::invalid("task environment is not safe document data"));
  // Uses the image ID and not the tag, so a tag moved to another image after preparation does not
  // change what the task runs in.
  SetupTaskCommand out{image.image_id, declared.command, std::move(*mounts), std::nullopt, std::move(env)};
  // The task's own directory comes before the app's. If neither is set, no "--workdir" is passed
  // and the image's default applies.
  const auto& workdir = declared.workdir ? declared.workdir : plan.app.workdir;
  if (workdir) {
    auto wd = resolve_workdir(*workdir, plan.app.mounts, root);
    if (!wd) return wrap(wd.error());
    out.workdir = std::move(*wd);
  }
  return out;
}

}  // namespace vorn_setup
