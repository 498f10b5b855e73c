#pragma once
// Pieces shared by the streamed run and the capture with a file on stdin.

#include <cstdint>
#include <expected>

#include "hosket_api/process_adapter.hpp"
#include "velquist/platform/io_error.hpp"

namespace vorn_engine::detail {

// True when `chunk` more bytes on top of `held` pass `max_bytes` (no overflow).
bool over_limit(std::uint64_t held, std::uint64_t chunk, std::uint64_t max_bytes);

// The status of an exited child: its exit code, else the negated signal
// number; an exit with neither is an error rather than a success.
std::expected<std::int32_t, velquist::IoError> exit_status(const hosket_api::process_adapter::ProcessExitStatus& status);

}  // namespace vorn_engine::detail
