#pragma once
// `vorn manifest`: the manifest job submissions (ensure, converge, app-task).

#include <span>
#include <string>

namespace vorn_native::manifest {

// Every argument after "manifest"; the exit status (2 for a usage error).
int run_manifest(std::span<const std::string> args);

}  // namespace vorn_native::manifest
