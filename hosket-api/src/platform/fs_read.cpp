// Bounded reads of private state files and of workspace files, workspace
// metadata, and resolution beneath a workspace.

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "hosket_api/platform/context_directory.hpp"
#include "hosket_api/platform/fs.hpp"
#include "platform/fs_internal.hpp"

namespace hosket_api::platform::fs {

namespace {

// Also serves as a marker: is_replaced_while_read recognises the error by this exact text, so both
// must go on using this constant.
constexpr std::string_view kPrivateInputReplaced = "private input path changed while it was read";

IoError invalid_input(std::string text) { return IoError::custom(IoErrorKind::InvalidInput, std::move(text)); }
IoError invalid_data(std::string text) { return IoError::custom(IoErrorKind::InvalidData, std::move(text)); }
IoError permission_denied(std::string text) {
  return IoError::custom(IoErrorKind::PermissionDenied, std::move(text));
}

// Reads until the end of the file or until `max_bytes` have arrived, so a
// caller that passes limit + 1 can tell an oversized file without reading
// it whole. `size_hint` sizes the first allocation. With `short_read_ends`,
// a read that returns less than asked for once `size_hint` bytes are in
// ends the reading without a last read of nothing: a regular file reads
// short only at its end, and such a caller compares the file's status after
// the read, which refuses a file that grew meanwhile.
std::expected<std::vector<std::uint8_t>, IoError> read_up_to(int fd, std::uint64_t max_bytes,
                                                             std::uint64_t size_hint, bool short_read_ends = false) {
  constexpr std::uint64_t kMinChunk = 8192;
  std::vector<std::uint8_t> buf;
  // The extra byte leaves room beyond the expected size, so the end of the file can show without
  // growing the buffer. A hint of 10000 under a large maximum allocates 10001 bytes; a hint of 100
  // with a maximum of 1001 allocates 1001.
  std::uint64_t capacity = std::min(max_bytes, std::max(size_hint + 1, kMinChunk));
  buf.resize(static_cast<std::size_t>(capacity));
  std::size_t filled = 0;
  while (filled < max_bytes) {
    if (filled == buf.size()) {
      // Doubles up to the maximum. The loop condition ensures that filled is still below
      // max_bytes, so the buffer really grows and read is not asked for zero bytes, which would
      // look like the end of the file.
      const std::uint64_t grown = std::min<std::uint64_t>(max_bytes, static_cast<std::uint64_t>(buf.size()) * 2);
      buf.resize(static_cast<std::size_t>(grown));
    }
    const ssize_t n = ::read(fd, buf.data() + filled, buf.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) break;
    // Must be computed before filled moves on, since it compares with the space that was offered
    // to this read.
    const bool short_read = static_cast<std::size_t>(n) < buf.size() - filled;
    filled += static_cast<std::size_t>(n);
    // A short read at another position than the hint proves nothing here, so the loop reads on
    // until it gets zero.
    if (short_read_ends && short_read && filled == size_hint) break;
  }
  buf.resize(filled);
  return buf;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A limit equal to the cap is accepted. The readers call this before they compute limit + 1.
std::expected<void, IoError> check_cap(std::uint64_t limit, const char* what) {
  if (limit > kFacadeReadCap)
    return std::unexpected(
        invalid_input(fmt::format("{} regular-file limit {} exceeds the {} byte facade cap", what, limit, kFacadeReadCap)));
  return {};
}

// Whether openat2 is known to be missing; decided on the first ENOSYS.
std::atomic<bool> openat2_missing{false};

// Calls the kernel directly and hands back the raw errno, so the caller can tell a missing system
// call from a refused path. The structure is zeroed because the kernel rejects stray values in
// fields the call does not use.
std::expected<int, int> try_openat2(int dir_fd, const char* path, std::uint64_t flags, std::uint64_t resolve) {
  struct open_how how {};
  how.flags = flags;
  how.resolve = resolve;
  const long fd = ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
  if (fd < 0) return std::unexpected(errno);
  return static_cast<int>(fd);
}

// RESOLVE_NO_SYMLINKS reports a link as ELOOP and RESOLVE_BENEATH reports an escape as EXDEV. The
// component walk passes ELOOP itself, so both strategies give the same message for a link.
IoError beneath_error(int err) {
  if (err == ELOOP) return invalid_input("context input path crosses a symbolic link");
  if (err == EXDEV) return invalid_input("context input path escapes the workspace");
  return IoError::from_errno(err);
}

}  // namespace

// ---- private reads ---------------------------------------------------------

std::expected<std::vector<std::uint8_t>, IoError> private_read(const std::filesystem::path& path,
                                                               std::uint64_t limit,
                                                               const AfterReadHook& after_read) {
  // Checks the parent directory, then the opened file, reads it within the limit, and at the end
  // confirms that the path still leads to the same file.
  if (auto cap = check_cap(limit, "private"); !cap) return std::unexpected(cap.error());

  // "/" has no relative part and so names no file.
  if (path.empty() || !path.has_relative_path())
    return std::unexpected(invalid_input("private file path has no parent"));
  std::filesystem::path parent = path.parent_path();
  // A bare file name lies in the current directory.
  if (parent.empty()) parent = ".";

  const uid_t me = ::geteuid();
  struct stat pst {};
  if (::stat(parent.c_str(), &pst) != 0) return std::unexpected(last_os_error());
  // The parent is checked too, because whoever may write to the directory can replace the file
  // whatever the file's own mode is.
  if (!S_ISDIR(pst.st_mode) || (pst.st_mode & 0077) != 0 || pst.st_uid != me)
    return std::unexpected(permission_denied("private file parent is not current-user private"));

  // O_NOFOLLOW refuses a link as the last component. O_NONBLOCK keeps the open of a FIFO from
  // waiting for a writer before the regular-file check below can refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  File file(fd);

  struct stat st {};
  // Asks the descriptor and not the path, so the checks describe the very file that will be read.
  if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(invalid_input("private input is not a regular file"));
  // Mode 0600 passes; 0640 leaves 0040 under the mask and is refused.
  if ((st.st_mode & 0077) != 0 || st.st_uid != me)
    return std::unexpected(permission_denied("private input is not current-user private"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit) return std::unexpected(invalid_data("private input exceeds limit"));

  // One byte past the limit is enough to notice a file that grew after the size check: with a
  // limit of 10 and 12 bytes present, 11 arrive and the next test refuses them.
  auto bytes = read_up_to(fd, limit + 1, size);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > limit) return std::unexpected(invalid_data("private input exceeds limit"));
  if (after_read) after_read();

  struct stat again {};
  if (::stat(path.c_str(), &again) != 0) return std::unexpected(last_os_error());
  struct stat open_again {};
  if (::fstat(fd, &open_again) != 0) return std::unexpected(last_os_error());
  // Differing identities mean that another file was put under the path during the read. Identity
  // is the only thing compared here, not size or time.
  if (identity_of(again) != identity_of(open_again))
    return std::unexpected(invalid_data(std::string(kPrivateInputReplaced)));

  if (auto closed = file.close(); !closed) return std::unexpected(closed.error());
  return std::move(*bytes);
}

std::expected<std::vector<std::uint8_t>, IoError> read_private_regular_file_bounded(const std::filesystem::path& path,
                                                                                    std::uint64_t limit) {
  return private_read(path, limit);
}

// Callers can use this to tell a replaced file from other InvalidData errors, such as an input
// over the limit.
bool is_replaced_while_read(const IoError& error) {
  return error.kind == IoErrorKind::InvalidData && !error.os_code && error.message == kPrivateInputReplaced;
}

// ---- context reads ---------------------------------------------------------

ContextPathKind context_path_kind(mode_t mode) {
  if (S_ISREG(mode)) return ContextPathKind::File;
  if (S_ISDIR(mode)) return ContextPathKind::Directory;
  if (S_ISLNK(mode)) return ContextPathKind::Symlink;
  return ContextPathKind::Other;
}

// The caller supplies device and inode separately, and they are stored as given, not taken from
// the status.
std::expected<ContextPathMetadata, IoError> context_regular_file_metadata(const struct stat& st, std::int64_t device,
                                                                          std::uint64_t inode) {
  if (!S_ISREG(st.st_mode)) return std::unexpected(invalid_input("context input is not a regular file"));
  ContextPathMetadata meta;
  meta.len = static_cast<std::uint64_t>(st.st_size);
  meta.identity = FileIdentity{device, inode};
  meta.modified = FileTime::from_timespec(st.st_mtim);
  // One execute bit is enough, whether for owner, group or others: 0744 leaves 0100.
  meta.executable = (st.st_mode & 0111) != 0;
  meta.kind = ContextPathKind::File;
  return meta;
}

// Looks at the entry without following it, so a link gets its own message; the open that follows
// would report only ELOOP.
std::expected<ContextFileObservation, IoError> context_read_at(int dir_fd, const char* name, std::uint64_t limit,
                                                               const AfterReadHook& after_read) {
  if (auto cap = check_cap(limit, "context"); !cap) return std::unexpected(cap.error());

  struct stat lst {};
  if (::fstatat(dir_fd, name, &lst, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_os_error());
  if (S_ISLNK(lst.st_mode)) return std::unexpected(invalid_input("context input final component is a symbolic link"));
  return context_read_examined_at(dir_fd, name, limit, after_read);
}

// Reads between two status checks of the same descriptor, then checks the name again. Size,
// modification time and identity must all agree, or the bytes are discarded as changed.
std::expected<ContextFileObservation, IoError> context_read_examined_at(int dir_fd, const char* name,
                                                                        std::uint64_t limit,
                                                                        const AfterReadHook& after_read) {
  // Repeated here because ContextDirectory reaches this function without passing through
  // context_read_at.
  if (auto cap = check_cap(limit, "context"); !cap) return std::unexpected(cap.error());
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  File file(fd);

  struct stat s1 {};
  if (::fstat(fd, &s1) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(s1.st_mode)) return std::unexpected(invalid_input("context input is not a regular file"));
  const FileIdentity i1 = identity_of(s1);
  const auto size1 = static_cast<std::uint64_t>(s1.st_size);
  if (size1 > limit) return std::unexpected(invalid_data("context input exceeds limit"));

  // Ending on a short read is allowed because the second fstat below catches a file that grew in
  // the meantime.
  auto bytes = read_up_to(fd, limit + 1, size1, true);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > limit) return std::unexpected(invalid_data("context input exceeds limit"));
  if (after_read) after_read();

  struct stat s2 {};
  if (::fstat(fd, &s2) != 0) return std::unexpected(last_os_error());
  if (identity_of(s2) != i1 || s2.st_size != s1.st_size)
    return std::unexpected(invalid_data("context input changed while it was read"));
  // The time catches a rewrite that kept the size; the byte count catches a file that was cut
  // short during the read and had its old size again by the second status.
  if (!same_time(s2.st_mtim, s1.st_mtim) || bytes->size() != size1)
    return std::unexpected(invalid_data("context input changed while it was read"));

  // A path that no longer names this regular file, removed or replaced.
  struct stat again {};
  // The descriptor keeps the opened file reachable even after its name is gone, so the name needs
  // a look of its own.
  if (::fstatat(dir_fd, name, &again, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(again.st_mode) ||
      identity_of(again) != i1)
    return std::unexpected(invalid_data("context input path changed while it was read"));

  // Built from the later status. Its size and time were just shown to equal the first, while the
  // execute bits are the more recent ones.
  auto meta = context_regular_file_metadata(s2, i1.device, i1.inode);
  if (!meta) return std::unexpected(meta.error());
  if (auto closed = file.close(); !closed) return std::unexpected(closed.error());
  return ContextFileObservation{std::move(*meta), std::move(*bytes)};
}

// AT_FDCWD resolves a relative path from the current directory. Only a link in the last component
// is refused; links in earlier directories are followed.
std::expected<ContextFileObservation, IoError> read_context_regular_file_bounded(const std::filesystem::path& path,
                                                                                 std::uint64_t limit) {
  return context_read_at(AT_FDCWD, path.c_str(), limit);
}

// ---- beneath a workspace ---------------------------------------------------

std::expected<BeneathParent, IoError> open_parent_beneath(int root_fd, const std::filesystem::path& relative,
                                                          BeneathStrategy strategy) {
  // The system calls stop at a NUL, so a name holding one would open a different, shorter path.
  if (relative.native().find('\0') != std::string::npos)
    return std::unexpected(invalid_input("context input path contains a NUL byte"));
  if (relative.is_absolute() || relative.has_root_directory())
    return std::unexpected(invalid_input("context input path escapes the workspace"));

  // Resolves "." and ".." on the text alone: "a/./b/../c" leaves a and c, so a is the parent and c
  // the name.
  std::vector<std::string> parts;
  for (const auto& component : relative) {
    const std::string& c = component.native();
    // A trailing slash yields an empty component, which is dropped like ".".
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // Going up with nothing left to pop would leave the workspace, as the second ".." in
      // "a/../../b" does.
      if (parts.empty()) return std::unexpected(invalid_input("context input path escapes the workspace"));
      parts.pop_back();
      continue;
    }
    parts.push_back(c);
  }
  // Paths such as "." or "a/.." name the workspace directory itself, not a file in it.
  if (parts.empty()) return std::unexpected(invalid_input("context input is not a regular file"));

  BeneathParent out;
  out.name = parts.back();
  parts.pop_back();

  // Works on a duplicate, so the result owns its descriptor and the caller's root_fd stays open
  // and theirs.
  const int start = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  if (start < 0) return std::unexpected(last_os_error());
  File dir(start);
  // A single component lies directly in the root, so the duplicate already is its parent.
  if (parts.empty()) {
    out.dir = std::move(dir);
    return out;
  }

  // Relaxed order is enough: the flag guards no other data, and a thread that sees the old value
  // only makes one more failing call.
  if (strategy == BeneathStrategy::Openat2 && !openat2_missing.load(std::memory_order_relaxed)) {
    std::string joined;
    for (const auto& p : parts) {
      if (!joined.empty()) joined += '/';
      joined += p;
    }
    auto fd = try_openat2(dir.fd(), joined.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC,
                          RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (fd) {
      out.dir = File(*fd);
      return out;
    }
    // E2BIG means that the kernel does not accept this form of the structure, so it leads to the
    // fallback just like ENOSYS. Other errors concern the path and are final.
    if (fd.error() != ENOSYS && fd.error() != E2BIG) return std::unexpected(beneath_error(fd.error()));
    openat2_missing.store(true, std::memory_order_relaxed);
  }

  // Each component is opened relative to the descriptor of the one before, so renaming a directory
  // already passed cannot redirect the rest of the walk.
  for (const auto& p : parts) {
    const int next = ::openat(dir.fd(), p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::unexpected(beneath_error(errno));
    File next_dir(next);
    struct stat st {};
    if (::fstat(next, &st) != 0) return std::unexpected(last_os_error());
    // With O_PATH and O_NOFOLLOW, opening a link succeeds and yields the link itself, so it must
    // be detected by its type.
    if (S_ISLNK(st.st_mode)) return std::unexpected(beneath_error(ELOOP));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
    dir = std::move(next_dir);
  }
  out.dir = std::move(dir);
  return out;
}

std::expected<ContextFileObservation, IoError> read_context_beneath_with(const std::filesystem::path& workspace,
                                                                         const std::filesystem::path& relative,
                                                                         std::uint64_t limit,
                                                                         BeneathStrategy strategy) {
  if (auto cap = check_cap(limit, "context"); !cap) return std::unexpected(cap.error());
  // The workspace path may itself run through links; the ban on links starts beneath it.
  const int root = ::open(workspace.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return std::unexpected(last_os_error());
  File root_dir(root);
  auto parent = open_parent_beneath(root_dir.fd(), relative, strategy);
  if (!parent) return std::unexpected(parent.error());
  // The last component has not been examined yet, so this goes through the variant that checks it
  // for a link.
  return context_read_at(parent->dir.fd(), parent->name.c_str(), limit);
}

std::expected<ContextFileObservation, IoError> read_context_regular_file_beneath(
    const std::filesystem::path& workspace, const std::filesystem::path& relative, std::uint64_t limit) {
  return read_context_beneath_with(workspace, relative, limit, BeneathStrategy::Openat2);
}

// ---- metadata, links, canonical paths --------------------------------------

namespace {

// Leaves the identity unset and gives a length to regular files only, since st_size of a directory
// or link is not a content length.
ContextPathMetadata no_follow_metadata_of(const struct stat& st) {
  ContextPathMetadata meta;
  meta.kind = context_path_kind(st.st_mode);
  if (S_ISREG(st.st_mode)) meta.len = static_cast<std::uint64_t>(st.st_size);
  meta.modified = FileTime::from_timespec(st.st_mtim);
  meta.executable = S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  return meta;
}

std::expected<ContextPathMetadata, IoError> metadata_no_follow_at(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_os_error());
  return no_follow_metadata_of(st);
}

std::expected<std::filesystem::path, IoError> read_link_at(int dir_fd, const char* name) {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlinkat(dir_fd, name, buf.data(), buf.size());
    if (n < 0) return std::unexpected(last_os_error());
    // readlinkat cuts a long target silently and adds no terminator, so a result that fills the
    // buffer may be incomplete. A 256-byte target is therefore read again with 512 bytes.
    if (static_cast<std::size_t>(n) < buf.size()) return std::filesystem::path(std::string(buf.data(), n));
    // Bounds the doubling: with a PATH_MAX of 4096 it stops once 65536 bytes were not enough.
    if (buf.size() >= PATH_MAX * 16) return std::unexpected(IoError::from_errno(ENAMETOOLONG));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::expected<ContextPathMetadata, IoError> context_path_metadata_no_follow(const std::filesystem::path& path) {
  return metadata_no_follow_at(AT_FDCWD, path.c_str());
}

std::expected<std::filesystem::path, IoError> read_context_link(const std::filesystem::path& path) {
  return read_link_at(AT_FDCWD, path.c_str());
}

std::expected<ContextDirectory, IoError> ContextDirectory::open(const std::filesystem::path& path) {
  // An O_PATH descriptor serves for looking up names, not for listing or reading. Later calls stay
  // with this directory even if its path is renamed or replaced.
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  return ContextDirectory(File(fd));
}

std::expected<ContextPathMetadata, IoError> ContextDirectory::metadata_no_follow(const std::string& name) const {
  return metadata_no_follow_at(dir_.fd(), name.c_str());
}

// The caller must have found the entry to be no link just before, for example with
// metadata_no_follow.
std::expected<ContextFileObservation, IoError> ContextDirectory::read_examined_file_bounded(const std::string& name,
                                                                                            std::uint64_t limit) const {
  return context_read_examined_at(dir_.fd(), name.c_str(), limit);
}

std::expected<std::filesystem::path, IoError> ContextDirectory::read_link(const std::string& name) const {
  return read_link_at(dir_.fd(), name.c_str());
}

std::expected<std::filesystem::path, IoError> canonical_context_path(const std::filesystem::path& path) {
  // With a null buffer realpath allocates the result, which is copied and then freed here. It
  // resolves links and fails if a component does not exist.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(last_os_error());
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace hosket_api::platform::fs
