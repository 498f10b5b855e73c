#pragma once
// `vorn setup`: the in-process planner and the setup job submissions.

#include <span>
#include <string>

namespace vorn_native::setup {

// Every argument after "setup"; the exit status (2 for a usage error).
int run_setup(std::span<const std::string> args);

}  // namespace vorn_native::setup
