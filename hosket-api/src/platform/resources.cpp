/*
 * Asks statvfs about the file system holding a path and derives from it the bytes still available
 * to unprivileged callers.
 */
#include "hosket_api/platform/resources.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace hosket_api::platform::resources {

std::expected<struct statvfs, IoError> probe_statvfs(const std::filesystem::path& path) {
  const std::string& native = path.native();
  // c_str() would end at an embedded NUL, and statvfs would then examine a different, shorter
  // path.
  if (const auto nul = native.find('\0'); nul != std::string::npos)
    return std::unexpected(vorn_base::IoError::custom(
        vorn_base::IoErrorKind::InvalidInput, fmt::format("path contains a NUL byte at position {}", nul)));
  struct statvfs record {};
  if (::statvfs(native.c_str(), &record) != 0) return std::unexpected(IoError::from_errno(errno));
  return record;
}

std::expected<std::uint64_t, IoError> available_space(const std::filesystem::path& path) {
  auto record = probe_statvfs(path);
  if (!record) return std::unexpected(record.error());
  // f_bavail counts units of f_frsize: 1000 blocks of 4096 give 4096000 bytes. Both are widened
  // before multiplying.
  return static_cast<std::uint64_t>(record->f_bavail) * static_cast<std::uint64_t>(record->f_frsize);
}

}  // namespace hosket_api::platform::resources
