#pragma once
// The process runner's names for the process-descriptor system calls.

#include "vorn_base/pidfd.hpp"

namespace velquist::platform {
using vorn_base::pidfd_open;
using vorn_base::pidfd_send_signal;
}  // namespace velquist::platform
