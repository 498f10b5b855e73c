#pragma once
// Declared tasks of a setup turned into fixed Docker command lines: a task
// in a fresh container of the prepared image ("run --rm"), or an app task
// inside the managed application container ("container exec"), marked with
// a task token so that the stop script can find and end its processes. The
// runs reach Docker only through the task engine interfaces, which the Docker
// adapter implements.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorn_setup/ensure.hpp"

namespace vorn_setup {

inline constexpr std::size_t kMaxTaskEnvironment = 128;
inline constexpr std::string_view kStopGraceSeconds = "10";
// The bounds of the stop step of an app task that broke off.
inline constexpr std::uint64_t kStopOutputLimit = 16384;
inline constexpr std::chrono::seconds kStopTimeLimit{45};

class [[nodiscard]] SetupTaskError {
 public:
  enum class Kind : std::uint8_t { Invalid, NotDeclared, Cancelled, DeadlineExceeded, Engine, Exited, Stopped };
  [[nodiscard]] static SetupTaskError invalid(std::string text);
  [[nodiscard]] static SetupTaskError not_declared() { return SetupTaskError(Kind::NotDeclared); }
  [[nodiscard]] static SetupTaskError cancelled() { return SetupTaskError(Kind::Cancelled); }
  [[nodiscard]] static SetupTaskError deadline() { return SetupTaskError(Kind::DeadlineExceeded); }
  [[nodiscard]] static SetupTaskError exited(std::int32_t status, std::string detail);
  [[nodiscard]] static SetupTaskError stopped(SetupTaskError inner);
  [[nodiscard]] static SetupTaskError from_command(CommandError error);
  Kind kind() const { return kind_; }
  // The display text of the kind (a stopped task's with its inner error).
  std::string message() const;

 private:
  explicit SetupTaskError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;
  std::int32_t status_ = 0;
  std::optional<CommandError> engine_;
  std::shared_ptr<const SetupTaskError> inner_;
};

struct SetupTaskCommand {
  std::string image;
  std::string command;
  std::vector<SetupEnsureMount> mounts;
  std::optional<std::string> workdir;
  std::map<std::string, std::string> environment;
  // "run", "--rm", the mounts, environment and workdir, the image and the
  // task wrapper around the command. Pure.
  std::vector<std::string> docker_args() const;
};

struct SetupAppTaskRun {
  std::string container;
  std::string token;
  std::vector<std::string> environment;
  std::string command;
  // A live client takes the output as it comes: the output limit then bounds
  // only what the run keeps for its failure text, not what it may print.
  bool stream_past_limit = false;
  // "container", "exec" with the token and environment, the container and
  // the task wrapper around the command. Pure.
  std::vector<std::string> docker_args() const;
};
struct SetupAppTaskStop {
  std::string container;
  std::string token;
  // "container", "exec" of the stop script for the token. Pure.
  std::vector<std::string> docker_args() const;
};

using SetupAppTaskCommand = std::variant<SetupAppTaskRun, SetupAppTaskStop>;

// The stop script run by `sh -c` with the token and the grace period.
extern const std::string_view kStopScript;

// The engines of the two task runs, each a streamed run of the command's
// `docker_args`.
using SetupTaskEngine = StepEngine<SetupTaskCommand>;
using SetupAppTaskEngine = StepEngine<SetupAppTaskCommand>;

// Runs a declared task in a fresh container. Nothing on success, else the
// task error: Exited for a non-zero status, output over the limit as an
// engine failure, the run's own failure converted.
Async<std::optional<SetupTaskError>> run_setup_task(const SetupTaskEngine& engine, SetupTaskCommand command,
                                                    CommandLimits limits, CancellationToken token,
                                                    EventSender events);

// Runs an app task's exec form; a run that broke off after it started is
// followed by the stop form (own bounds, never cancelled). Nothing on
// success, else the task error: Stopped when the stop form ended it,
// Exited for a non-zero status, output over the limit as an engine failure.
// The engine must outlive the returned operation.
Async<std::optional<SetupTaskError>> run_setup_app_task(const SetupAppTaskEngine& engine, SetupAppTaskRun run,
                                                        CommandLimits limits, CancellationToken token,
                                                        EventSender events);

// The fresh-container run of a declared task in the workspace, which must
// still be the plan's; NotDeclared for a task the plan lacks, Invalid for any
// defect of the plan, the workspace, its mounts, the image, the task name,
// command or merged environment.
[[nodiscard]] std::expected<SetupTaskCommand, SetupTaskError> derive_task_command(const std::filesystem::path& workspace,
                                                                                  const std::string& task,
                                                                                  const SetupPlan& plan,
                                                                                  const PreparedImage& image);
// 32 hex digits unique to this call (container, task, process, time and a
// sequence number hashed). Never fails.
std::string new_task_token(std::string_view container, std::string_view task);
// 1 to 64 ASCII letters, digits, "-" and "_", starting with a letter or digit.
bool valid_task_name(std::string_view name);
// The detail of a failed run: stderr when not empty, else stdout; lossy,
// trimmed, at most 4096 characters.
std::string task_failure_detail(std::string_view stdout_bytes, std::string_view stderr_bytes);

}  // namespace vorn_setup
