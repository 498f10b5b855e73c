#pragma once
// Writing a whole buffer to a descriptor that this process holds open.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <string_view>

#include "vorn_base/io_error.hpp"

namespace vorn_base {

// Writes every byte of `bytes` to `fd`, retrying short writes and
// interruptions; a write that takes no byte is a write-zero error.
inline std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace vorn_base
