/*
 * Does the file work of the CI store relative to open directory descriptors, so each step starts
 * from a directory already held rather than from a path looked up again. open_dir_at refuses a
 * symbolic link as the last part of a name, and open_chain, remove_tree_at and tree_bytes_at go
 * down through it one level at a time. Failures come back as IoError values taken from errno,
 * except in the two tree walks, which skip what they cannot read.
 */
#include "vorn_service/ci/run_store_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "vorn_base/write_all.hpp"

namespace vorn_service::ci::store::fsat {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

IoError link_refused(const std::string& name) {
  return IoError::custom(vorn_base::IoErrorKind::InvalidInput, "the CI store path is a symbolic link: " + name);
}

}  // namespace

std::expected<std::vector<std::string>, IoError> list_names(int dir) {
  // Opening "." gives a descriptor with its own read position, and fdopendir takes it over, so the
  // caller's dir stays open and unmoved.
  const int copy = ::openat(dir, ".", kDirFlags);
  if (copy < 0) return std::unexpected(IoError::from_errno(errno));
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    // Saved first because close may change errno.
    const int err = errno;
    ::close(copy);
    return std::unexpected(IoError::from_errno(err));
  }
  std::vector<std::string> out;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared before the loop and read before closedir.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(IoError::from_errno(err));
  return out;
}

std::expected<Fd, IoError> open_dir_at(int dir, const std::string& name, bool create) {
  // An existing entry is fine here; the open below decides whether it is really a directory.
  if (create && ::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
  const int fd = ::openat(dir, name.c_str(), kDirFlags);
  if (fd >= 0) return Fd(fd);
  const int err = errno;
  struct stat st {};
  // With O_DIRECTORY and O_NOFOLLOW a link can fail as ELOOP or ENOTDIR, and ENOTDIR also means a
  // plain file. The lstat-style check picks out the link so that it gets its own message.
  if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    return std::unexpected(link_refused(name));
  return std::unexpected(IoError::from_errno(err));
}

std::expected<Fd, IoError> open_chain(const std::filesystem::path& root, std::initializer_list<std::string_view> names,
                                      bool create) {
  if (create && root.has_parent_path()) {
    std::error_code ec;
    // The error is dropped on purpose of the next step: if the parents are still missing, opening
    // root fails and reports it.
    std::filesystem::create_directories(root.parent_path(), ec);
  }
  auto fd = open_dir_at(AT_FDCWD, root.string(), create);
  if (!fd) return fd;
  for (std::string_view name : names) {
    auto next = open_dir_at(fd->get(), std::string(name), create);
    if (!next) return next;
    fd = std::move(next);
  }
  return fd;
}

std::expected<std::string, IoError> read_file_at(int dir, const std::string& name, std::uint64_t cap) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, before fstat can refuse it.
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(IoError::custom(vorn_base::IoErrorKind::InvalidInput, "not a regular file"));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked on bytes really read, so a file that grows meanwhile is caught too. With a cap of
    // 100, 100 bytes pass and 101 fail.
    if (out.size() > cap) return std::unexpected(IoError::custom(vorn_base::IoErrorKind::InvalidData, "file too large"));
  }
  return out;
}

std::expected<void, IoError> write_atomic_at(int dir, const std::string& name, const std::string& tmp,
                                             std::string_view bytes) {
  Fd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno));
  if (auto written = vorn_base::write_all(fd.get(), bytes); !written) return written;
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file. Both names are in the same directory, so the rename replaces the old file in
  // one step.
  if (::fsync(fd.get()) != 0) return std::unexpected(IoError::from_errno(errno));
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  if (::close(fd.release()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

// Best effort: errors are not reported. A link is unlinked itself and its target left alone;
// children go first because AT_REMOVEDIR needs an empty directory.
void remove_tree_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(dir, name.c_str(), 0);
    return;
  }
  if (auto sub = open_dir_at(dir, name, false)) {
    for (const auto& child : list_names(sub->get()).value_or(std::vector<std::string>{}))
      remove_tree_at(sub->get(), child);
  }
  ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

// Adds up file lengths, not disk blocks. Links and special files count as nothing, and a file with
// two names here counts twice.
std::uint64_t tree_bytes_at(int dir) {
  std::uint64_t total = 0;
  for (const auto& child : list_names(dir).value_or(std::vector<std::string>{})) {
    struct stat st {};
    if (::fstatat(dir, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      if (auto sub = open_dir_at(dir, child, false)) total += tree_bytes_at(sub->get());
    }
  }
  return total;
}

}  // namespace vorn_service::ci::store::fsat
