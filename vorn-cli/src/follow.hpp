#pragma once
// Following one daemon job from the command line until it ends: its log
// lines copied to the terminal as they come, a queued notice, and Ctrl-C
// turned into one cancel request instead of the end of the client.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "hosket_api/async_engine.hpp"
#include "vorn_service/client.hpp"

namespace vorn_native::run {

// Lines per log page, the daemon's largest page.
inline constexpr std::uint32_t kFollowPageLimit = 256;
// How long one pass waits for Ctrl-C before it polls the job again.
inline constexpr std::chrono::milliseconds kInterruptWait{200};

// True for "Failed", "Succeeded", "Cancelled" and "Superseded".
bool is_terminal_state(std::string_view state);

// Follows the job to a terminal state and returns its final status, or
// "cannot observe Ctrl-C" / "lost contact with the vorn daemon: ...". With
// `passthrough` the task's "[stdout] " lines go to standard output (with
// `from_task_start`, only those after the task's start line, see
// route_line), else to standard error with everything else.
[[nodiscard]] std::expected<vorn_service::client::JobStatus, std::string> follow_job(hosket_api::async_engine::Runtime& runtime,
                                                                        const vorn_service::client::Client& client,
                                                                        const std::filesystem::path& state_dir,
                                                                        std::uint64_t job_id, bool passthrough,
                                                                        bool from_task_start = false);

// Where a followed job's log line goes and what of it is written.
struct RoutedLine {
  enum class Stream : std::uint8_t { Out, Err };
  Stream stream = Stream::Err;
  std::string text;  // ended by a line feed
};
// Routes one log line. With `passthrough`, "[stdout] " lines go to standard
// output; with `from_task_start` as well, only once the job has said that
// the task itself runs (a plain "[manifest-app-task] running declared task "
// or "[manifest-guest-app-task] running declared task " line, which sets
// `task_running`), so that what the job's own preparation printed before
// (image pulls and inspections) goes to standard error with every other line.
RoutedLine route_line(std::string_view line, bool passthrough, bool from_task_start, bool& task_running);

// The line a follower writes when `lines` lines of the job's log went
// before it read them: "vorn run: N lines of job output were dropped before
// they could be read" (the count unknown: "some job output was dropped").
std::string dropped_notice(std::uint64_t lines);

// "vorn run: job ID; cancel it with `vorn job cancel --state-dir DIR --job-id ID`".
std::string job_banner(std::uint64_t job_id, const std::filesystem::path& state_dir);

// The task's own exit status (1..=255; 0, negative and larger numbers give 1)
// named in a failed job's error text, or nothing.
std::optional<int> task_exit_code(std::string_view error_text);

}  // namespace vorn_native::run
