#pragma once
// The usage text and the usage error that prints it.

#include <string_view>

namespace vorn_native {

// The usage text, exactly as `vorn` prints it on a malformed command line.
std::string_view usage_text();

// Writes the usage text to standard error; the exit status of a usage error
// (2), for the verb to return.
[[nodiscard]] int usage();

}  // namespace vorn_native
