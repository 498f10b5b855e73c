// File copies: a copy-on-write clone where the file system allows it, bytes
// otherwise.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "hosket_api/platform/fs.hpp"
#include "platform/fs_internal.hpp"

namespace hosket_api::platform::fs {

namespace {

// Largest piece handed to one copy_file_range or read/write round.
constexpr std::size_t kCopyChunk = 1 << 20;

// Clone failures that a byte copy would meet again.
bool clone_failure_is_final(int err) { return err == ENOENT || err == EACCES || err == EPERM || err == EEXIST; }

std::expected<std::uint64_t, IoError> copy_bytes(int in, int out) {
  std::uint64_t total = 0;
  bool use_range = true;
  for (;;) {
    if (use_range) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kCopyChunk, 0);
      if (n > 0) {
        total += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) return total;
      if (errno == EINTR) continue;
      // Not offered between these files (another file system, an old
      // kernel, a special file): fall back to plain reads and writes.
      if (total == 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
        use_range = false;
        continue;
      }
      return std::unexpected(last_os_error());
    }
    std::vector<std::uint8_t> buf(kCopyChunk);
    for (;;) {
      const ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_os_error());
      }
      if (n == 0) return total;
      File borrowed(out);
      auto written = borrowed.write_all(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
      borrowed.release();
      if (!written) return std::unexpected(written.error());
      total += static_cast<std::uint64_t>(n);
    }
  }
}

struct ContentCopy {
  std::expected<CopyOutcome, IoError> result;
  bool clone_refused = false;  // the clone failed in a way a byte copy would meet again
};

ContentCopy clone_or_copy(int in_fd, int out_fd) {
  if (::ioctl(out_fd, FICLONE, in_fd) == 0) return {CopyOutcome{true, 0}};
  if (clone_failure_is_final(errno)) return {std::unexpected(last_os_error()), true};
  auto copied = copy_bytes(in_fd, out_fd);
  if (!copied) return {std::unexpected(copied.error())};
  return {CopyOutcome{false, *copied}};
}

}  // namespace

std::expected<CopyOutcome, IoError> copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int in_fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in_fd < 0) return std::unexpected(last_os_error());
  File in(in_fd);
  struct stat st {};
  if (::fstat(in_fd, &st) != 0) return std::unexpected(last_os_error());
  const bool regular = S_ISREG(st.st_mode);

  const int out_fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out_fd < 0) return std::unexpected(last_os_error());
  File out(out_fd);
  // The copy is ours until it is complete; a failure leaves nothing behind.
  auto fail = [&](IoError error) -> std::expected<CopyOutcome, IoError> {
    out = File();
    ::unlink(to.c_str());
    return std::unexpected(std::move(error));
  };
  if (::fchmod(out_fd, st.st_mode & 0777) != 0) return fail(last_os_error());

  auto copied = clone_or_copy(in_fd, out_fd);
  if (!copied.result) {
    if (!regular && !copied.clone_refused)
      return fail(IoError::custom(IoErrorKind::InvalidInput,
                                  fmt::format("the source path is not an existing regular file: {}",
                                              copied.result.error().text())));
    return fail(copied.result.error());
  }
  if (auto c = out.close(); !c) return fail(c.error());
  return *copied.result;
}

std::expected<CopyOutcome, IoError> copy_file_contents(int in_fd, int out_fd) {
  return clone_or_copy(in_fd, out_fd).result;
}

}  // namespace hosket_api::platform::fs
