#pragma once
// `vorn compose plan`: plans a Compose file offline and prints the plan;
// nothing is applied and the daemon is never contacted.

#include <ostream>
#include <span>
#include <string>

namespace vorn_service {

// Runs the verb with the arguments after "plan" ("--file PATH" and an optional
// "--json"). Returns the exit status: 0 after printing the plan on `out`; 1
// after writing "vorn compose plan: {}" and a line feed on `err`; 2 for a
// malformed command line, with nothing written: the caller prints the usage
// text.
int run_compose_plan(std::span<const std::string> args_after_plan, std::ostream& out, std::ostream& err);

}  // namespace vorn_service
