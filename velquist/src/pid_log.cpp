#include "velquist/pid_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "velquist/env_vars.hpp"
#include "velquist/platform/unique_fd.hpp"

namespace velquist {

std::expected<void, IoError> log_spawned_child_pid(std::uint32_t pid) {
  const char* path = std::getenv(env_vars::kChildPidLogPath.name);
  if (path == nullptr || *path == 0) return {};
  platform::UniqueFd fd(
      ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return std::unexpected(IoError::from_errno(errno));
  const std::string line = fmt::format("{}\n", pid);
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace velquist
