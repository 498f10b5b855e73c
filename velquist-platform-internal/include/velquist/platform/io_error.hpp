#pragma once
// The process runner's names for the one I/O error type, which lives in
// vorn_base so that every library shares it without reaching in here.

#include "vorn_base/io_error.hpp"

namespace velquist::platform {
using vorn_base::io_error_kind_from_errno;
using vorn_base::io_error_kind_name;
using vorn_base::IoError;
using vorn_base::IoErrorKind;
}  // namespace velquist::platform
