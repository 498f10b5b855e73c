/*
 * Appends a child's pid as one decimal line to the log file named by an environment variable, and
 * succeeds without doing anything when that is unset or empty.
 */
#include "velquist/pid_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "velquist/env_vars.hpp"
#include "velquist/platform/unique_fd.hpp"
#include "vorn_base/write_all.hpp"

namespace velquist {

std::expected<void, IoError> log_spawned_child_pid(std::uint32_t pid) {
  const char* path = std::getenv(env_vars::kChildPidLogPath.name);
  if (path == nullptr || *path == 0) return {};
  // Append mode keeps earlier entries; O_NOFOLLOW refuses a symbolic link.
  platform::UniqueFd fd(
      ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return std::unexpected(IoError::from_errno(errno));
  return vorn_base::write_all(fd.get(), fmt::format("{}\n", pid));
}

}  // namespace velquist
