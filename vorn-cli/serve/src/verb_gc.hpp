#pragma once
// `vorn gc`: collection of what the system leaves behind. `preview` and
// `apply` page through and remove retired setup and manifest containers
// through the daemon, one token at a time; `--unmanaged` previews Docker
// objects that carry none of the system's labels on this machine, and with
// `--apply --yes` has the daemon take its own census and remove them. No
// form starts a daemon.

#include <span>
#include <string>

#include "gc_args.hpp"

namespace vorn_native::gc {

// The arguments after `gc`; the exit status.
int run_gc(std::span<const std::string> args);

}  // namespace vorn_native::gc
