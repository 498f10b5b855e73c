#pragma once
// `vorn run`: ensure a manifest stack through the daemon, then run one of its
// declared tasks as an app-task job whose output streams to the terminal.

#include <span>
#include <string>

namespace vorn_native::run {

// Every argument after "run"; the exit status: 0, 1, 2, 130 or the task's own.
int run_run(std::span<const std::string> args);

}  // namespace vorn_native::run
