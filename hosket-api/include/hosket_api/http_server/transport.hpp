#pragma once
// The server's write-progress guard reports a stalled peer with this error.

#include <string_view>

#include "vorn_base/io_error.hpp"

namespace hosket_api::http_server::transport {

inline constexpr std::string_view kStalledMessage = "HTTP response write made no progress";

// timed-out "HTTP response write made no progress".
[[nodiscard]] vorn_base::IoError stalled();

}  // namespace hosket_api::http_server::transport
