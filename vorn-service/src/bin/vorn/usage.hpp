#pragma once
// The usage text and the exits that print it.

#include <string_view>

namespace vorn_native {

// The usage text, exactly as `vorn` prints it on a malformed command line.
std::string_view usage_text();

// Writes the usage text to standard error and ends the process with status 2.
[[noreturn]] void usage();

}  // namespace vorn_native
