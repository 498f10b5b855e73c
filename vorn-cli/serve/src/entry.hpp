#pragma once
// The entry of the `vorn` program: the version flag and the verb dispatch.

#include <string>
#include <vector>

#include "release.hpp"

namespace vorn_native {

// Runs the program on its arguments (program name dropped, raw bytes) and
// returns the exit status (2 for a usage error). Only the program's main()
// ends the process.
int main(const std::vector<std::string>& args);

}  // namespace vorn_native
