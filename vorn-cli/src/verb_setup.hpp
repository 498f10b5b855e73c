#pragma once
// `vorn setup`: the in-process planner and the setup job submissions.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "vorn_setup/plan.hpp"

namespace vorn_native::setup_args {

// `setup plan`: any state directory and workspace, the empty ones too.
struct SetupPlanArguments {
  std::filesystem::path state_dir;
  std::filesystem::path workspace;
  std::string config_locator;
  vorn_setup::SetupAcquisitionPolicy policy;
  bool json = false;
};

// The job sub-verbs: the locator already checked as one.
struct SetupJobArguments {
  std::filesystem::path state_dir;
  std::string workspace;
  std::string config_locator;
  std::chrono::nanoseconds deadline;
  std::size_t output_limit = 0;
  vorn_setup::SetupAcquisitionPolicy policy;
  bool json = false;
};

struct SetupTaskArguments {
  SetupJobArguments job;
  std::string task;
};

// Each gives nothing for any fault of the command line, which is then a
// usage error.
std::optional<SetupPlanArguments> parse_plan_arguments(std::span<const std::string> args);
std::optional<SetupJobArguments> parse_prepare_arguments(std::span<const std::string> args);
std::optional<SetupJobArguments> parse_ensure_arguments(std::span<const std::string> args);
std::optional<SetupTaskArguments> parse_task_arguments(std::span<const std::string> args);

// The failure of a job submission, printed; the exit status 1.
int setup_prepare_failure();
int setup_ensure_failure(bool as_json);
int setup_task_failure(bool as_json);

}  // namespace vorn_native::setup_args

namespace vorn_native::setup {

// Every argument after "setup"; the exit status (2 for a usage error).
int run_setup(std::span<const std::string> args);

}  // namespace vorn_native::setup
