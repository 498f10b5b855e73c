#pragma once
// The process runner's names for what its operating-system part defines to
// start a child: the prepared command (program, arguments, directory,
// environment, stream modes, child-side step and admission), the admission
// gate, and the handle of a spawned child with the parent's ends of its
// pipes. Layers above the runner name these through this header and never
// reach into the operating-system part itself.

#include "velquist/platform/spawn.hpp"

namespace velquist {
using platform::ChildConfig;
using platform::ChildProcess;
using platform::Command;
using platform::configure_command;
using platform::SpawnAdmission;
using platform::SpawnAdmitter;
using platform::SpawnedChild;
using platform::SpawnPermit;
using platform::spawn_session_child;
using platform::StdioMode;
}  // namespace velquist
