#pragma once
// The process runner's name for the one owned file descriptor type.

#include "vorn_base/unique_fd.hpp"

namespace velquist::platform {
using vorn_base::UniqueFd;
}  // namespace velquist::platform
