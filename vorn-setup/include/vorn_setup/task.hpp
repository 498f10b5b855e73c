#pragma once
// Declared tasks of a setup turned into fixed Docker command lines: a task
// in a fresh container of the prepared image ("run --rm"), or an app task
// inside the managed application container ("container exec"), marked with
// a task token so that the stop script can find and end its processes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn_setup/ensure.hpp"

namespace vorn_setup {

inline constexpr std::size_t kMaxTaskEnvironment = 128;
inline constexpr std::string_view kStopGraceSeconds = "10";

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
  std::vector<std::string> docker_args() const;
};

struct SetupAppTaskRun {
  std::string container;
  std::string token;
  std::vector<std::string> environment;
  std::string command;
  std::vector<std::string> docker_args() const;
};
struct SetupAppTaskStop {
  std::string container;
  std::string token;
  std::vector<std::string> docker_args() const;
};

// The stop script run by `sh -c` with the token and the grace period.
extern const std::string_view kStopScript;

[[nodiscard]] std::expected<SetupTaskCommand, SetupTaskError> derive_task_command(const std::filesystem::path& workspace,
                                                                    const std::string& task, const SetupPlan& plan,
                                                                    const PreparedImage& image);
std::string new_task_token(std::string_view container, std::string_view task);
bool valid_task_name(std::string_view name);
// The detail of a failed run: stderr when not empty, else stdout; lossy,
// trimmed, at most 4096 characters.
std::string task_failure_detail(std::string_view stdout_bytes, std::string_view stderr_bytes);

}  // namespace vorn_setup
