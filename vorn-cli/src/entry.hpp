#pragma once
// The entry of the `vorn` program: the version flag and the verb dispatch.

#include <string>
#include <vector>

namespace vorn_native {

// The release this program reports, and compares with a daemon's.
inline constexpr const char* kRelease = VORN_RELEASE;

// Runs the program on its arguments (program name dropped, raw bytes) and
// returns the exit status (2 for a usage error). Only the program's main()
// ends the process.
int main(const std::vector<std::string>& args);

}  // namespace vorn_native
