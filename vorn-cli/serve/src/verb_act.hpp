#pragma once
// `vorn act`: the older front for act-based planning, deprecated and saying
// so on standard error. `run` and `report` hand over to `vorn ci`, `plan
// --adapter` to the fleet adapter plan, `payload` prints a synthetic event
// payload, and `plan` proves a clean checkout of a commit, reads one workflow
// as committed and lists its jobs through a local act program queried from a
// throw-away private control directory. It never runs a job. Every failure
// is "vorn act: {}" with status 2.

#include <span>
#include <string>

namespace vorn_native::act {

// The arguments after `act`; the exit status.
[[nodiscard]] int run(std::span<const std::string> args);

}  // namespace vorn_native::act
