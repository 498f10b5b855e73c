#pragma once
// `vorn scan`: the census of Docker objects this system does not own, as a
// table or one JSON object, with the warning when they pile up; `--ack`
// records that the current pile has been seen. Works without the daemon.

#include <span>
#include <string>

namespace vorn_native::scan {

// The arguments after `scan`; 0 on success, failures end the process.
int run_scan(std::span<const std::string> args);

}  // namespace vorn_native::scan
