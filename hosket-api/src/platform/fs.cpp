// Files, identities, private directories, locks and modes.

#include "hosket_api/platform/fs.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "platform/fs_internal.hpp"
#include "vorn_base/write_all.hpp"

namespace hosket_api::platform::fs {

namespace {

// Attempts at a fresh temporary name before a clash is reported.
constexpr int kMaxTemporaryNameAttempts = 16;

}  // namespace

// Call this straight after the failing call, since another system call in between may overwrite
// errno.
IoError last_os_error() { return IoError::from_errno(errno); }

// ---- File ------------------------------------------------------------------

std::expected<void, IoError> File::close() {
  // Ownership is given up before closing, so the descriptor number, which the system may hand out
  // again at once, is not closed a second time through this object.
  const int fd = release();
  if (fd < 0) return {};
  // Linux closes the descriptor even when close reports EINTR: never retry.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(last_os_error());
  return {};
}

std::expected<void, IoError> File::write_all(std::span<const std::uint8_t> bytes) const {
  return write_all(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<void, IoError> File::write_all(std::string_view bytes) const { return vorn_base::write_all(fd(), bytes); }

std::expected<void, IoError> File::sync_all() const {
  // The full flush to stable storage is fsync on this platform.
  while (::fsync(fd()) != 0) {
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
  return {};
}

// ---- identities and times --------------------------------------------------

FileIdentity identity_of(const struct stat& st) {
  // Device and inode together name a file; an inode number alone is unique only within one file
  // system.
  return FileIdentity{static_cast<std::int64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

FileTime FileTime::from_timespec(const struct timespec& ts) {
  // timespec already keeps tv_nsec in [0, 1e9) with a floored tv_sec.
  return FileTime{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

FileTime FileTime::now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return from_timespec(ts);
}

// Division truncates toward zero, so times before the epoch are floored by hand to keep the
// nanosecond part in [0, 1e9). For -1.5 s the division gives -1 and -500000000, which become -2
// and 500000000.
FileTime FileTime::from_system_time(std::chrono::system_clock::time_point time) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = nanos / 1'000'000'000;
  std::int64_t rest = nanos % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    seconds -= 1;
  }
  return FileTime{seconds, static_cast<std::uint32_t>(rest)};
}

std::expected<FileIdentity, IoError> file_identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error());
  return identity_of(st);
}

std::expected<FileIdentity, IoError> file_identity(const File& file) { return file_identity(file.fd()); }

// Follows symbolic links, so the identity is that of the file a link leads to.
std::expected<FileIdentity, IoError> path_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_os_error());
  return identity_of(st);
}

// ---- creation, replacement, durability -------------------------------------

std::expected<File, IoError> create_private_file(const std::filesystem::path& path) {
  // O_EXCL makes an existing name, even a dangling link, an error instead of opening it. The mode
  // is set at creation, so there is no moment when others could open the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_os_error());
  return File(fd);
}

// The rename swaps the target in one step, but only within a single file system; across two it
// fails with EXDEV.
std::expected<void, IoError> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_os_error());
  return {};
}

// Syncing a file does not make its directory entry durable; a new or renamed name needs this flush
// of the directory as well.
std::expected<void, IoError> sync_directory(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  File dir(fd);
  auto synced = dir.sync_all();
  if (!synced) return synced;
  return dir.close();
}

namespace materialize {
std::expected<void, IoError> sync_directory_if_supported(const std::filesystem::path& path) {
  return sync_directory(path);
}
}  // namespace materialize

// Writes a temporary file beside the target and renames it into place, so a reader finds the old
// content or the complete new content. If the last directory sync fails, the error is returned
// although the new file already stands under its name.
std::expected<void, IoError> write_file_atomically(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes) {
  const std::filesystem::path name = path.filename();
  // A path with a trailing slash, such as "dir/", has an empty file name and is refused here.
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "atomic write path has no file name"));
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";

  // Placeholder that the first attempt overwrites.
  std::expected<File, IoError> file = std::unexpected(IoError::custom(IoErrorKind::AlreadyExists, ""));
  std::filesystem::path tmp;
  for (int attempt = 0; attempt < kMaxTemporaryNameAttempts; ++attempt) {
    // Eight random bytes become 16 hex digits, so "a.json" is written first as ".a.json.tmp-" plus
    // those digits, in the same directory so that the rename stays within it.
    std::uint8_t random[8];
    if (::getentropy(random, sizeof random) != 0) return std::unexpected(last_os_error());
    std::string suffix;
    for (std::uint8_t b : random) suffix += fmt::format("{:02x}", b);
    tmp = dir / fmt::format(".{}.tmp-{}", name.string(), suffix);
    file = create_private_file(tmp);
    // Only a name clash is worth another draw; success and other errors end the loop.
    if (file || file.error().kind != IoErrorKind::AlreadyExists) break;
  }
  if (!file) return std::unexpected(file.error());

  // Removes the temporary file on a failure after its creation. The error was captured by value
  // beforehand, so whatever unlink does to errno cannot change it.
  auto fail = [&](IoError error) -> std::expected<void, IoError> {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(error));
  };
  // The order matters: the data must be on stable storage before the rename, or a crash could
  // leave the final name pointing at incomplete content.
  if (auto w = file->write_all(bytes); !w) return fail(w.error());
  if (auto s = file->sync_all(); !s) return fail(s.error());
  if (auto c = file->close(); !c) return fail(c.error());
  if (auto r = replace_file(tmp, path); !r) return fail(r.error());
  return sync_directory(dir);
}

std::expected<void, IoError> write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  return write_file_atomically(
      path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// ---- private directories ---------------------------------------------------

namespace {

// Creates each missing directory of `path` with mode 0700 from the start, so
// no other user ever finds one of them open, whatever the umask.
std::expected<void, IoError> make_private_directories(const std::filesystem::path& path) {
  std::filesystem::path built;
  for (const auto& part : path) {
    built /= part;
    // EEXIST only says that the name is taken, perhaps by a plain file. The next component's mkdir
    // or the caller's own directory check then reports that.
    if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
    // Saved because the stat below may overwrite errno, and the mkdir failure is the one to
    // report.
    const int err = errno;
    struct stat st {};
    if (::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;  // e.g. "/" or a read-only parent
    IoError error = IoError::from_errno(err);
    error.message = fmt::format("cannot create directory {}: {}", built.string(), error.message);
    return std::unexpected(std::move(error));
  }
  return {};
}

// Used only for refusals made before the chmod, which keeps the "left unchanged" in the message
// true.
IoError refused_directory(const std::filesystem::path& path, std::string_view why) {
  return IoError::custom(IoErrorKind::PermissionDenied,
                         fmt::format("refusing directory {}: {}; it was left unchanged", path.string(), why));
}

}  // namespace

// Creates the directory if needed, then checks it and the directories above it, and tightens its
// mode last, so a refused directory keeps the mode it had.
std::expected<void, IoError> ensure_owner_private_directory(const std::filesystem::path& path) {
  if (auto made = make_private_directories(path); !made) return made;
  struct stat st {};
  // lstat sees the link itself while stat follows it. When the first succeeds on a link and the
  // second fails, the target cannot be reached, which gets a clearer message than a bare errno.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0)
    return std::unexpected(refused_directory(path, "it is a link to nothing"));
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(refused_directory(path, "it is not a directory"));
  // A directory that others share or own is never taken over: tightening
  // it would lock its other users out.
  if (st.st_uid != ::geteuid())
    return std::unexpected(refused_directory(
        path, fmt::format("it is owned by user {}, not by the current user {}", st.st_uid, ::geteuid())));
  // A directory like /tmp, commonly mode 1777, stops here even when the current user owns it.
  if ((st.st_mode & S_ISVTX) != 0)
    return std::unexpected(refused_directory(path, "it has the sticky bit, so it is shared with other users"));
  if ((st.st_mode & S_IWOTH) != 0) return std::unexpected(refused_directory(path, "every user may write to it"));
  // Whoever may write to a directory above it without the sticky bit may
  // rename the directory away and put one of their own in its place.
  std::error_code ec;
  // The walk upward needs the path with links resolved; otherwise it would check the parents of a
  // link and not those of the real directory.
  const auto real = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  for (auto above = real.parent_path(); !above.empty(); above = above.parent_path()) {
    struct stat up {};
    if (::stat(above.c_str(), &up) != 0) return std::unexpected(last_os_error());
    // A world-writable parent passes if it is sticky, because there only an entry's owner, the
    // directory's owner or a privileged user may rename the entry. A directory under a 1777 /tmp
    // is therefore accepted.
    if ((up.st_mode & S_IWOTH) != 0 && (up.st_mode & S_ISVTX) == 0)
      return std::unexpected(refused_directory(
          path, fmt::format("every user may write to {} above it, which has no sticky bit", above.string())));
    // The parent of "/" is "/" again, so without this break the loop would not end.
    if (above == above.root_path()) break;
  }
  // Mode 0755 leaves 0055 under the mask and is set to 0700; a mode without group or other bits is
  // not touched.
  if ((st.st_mode & 0077) != 0 && ::chmod(path.c_str(), 0700) != 0) return std::unexpected(last_os_error());
  // Read back because some file systems accept a chmod without storing the mode.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_os_error());
  if ((st.st_mode & 0077) != 0)
    return std::unexpected(IoError::custom(
        IoErrorKind::PermissionDenied, fmt::format("private-directory permissions were not applied to {}", path.string())));
  return {};
}

// Looks at the group and other bits alone; who owns the directory is not part of the answer.
std::expected<bool, IoError> owner_private_directory(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_os_error());
  return (st.st_mode & 0077) == 0;
}

// ---- locks -----------------------------------------------------------------

std::expected<File, IoError> open_lock_file(const std::filesystem::path& path) {
  // Without O_EXCL or O_TRUNC an existing lock file is opened as it is, so several processes can
  // meet on the same file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_os_error());
  return File(fd);
}

// The lock borrows its descriptor and does not close it. The File it came from must stay open for
// as long as the lock lives, or this would act on a closed or reused number.
FileLock::~FileLock() {
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

OwnedFileLock::~OwnedFileLock() { release(); }

// The lock held so far is released first; self-assignment is skipped because it would drop the
// lock being kept.
OwnedFileLock& OwnedFileLock::operator=(OwnedFileLock&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
  }
  return *this;
}

// Unlocks explicitly before closing: an flock belongs to the open file description, so a
// duplicated or inherited descriptor would otherwise keep it held. Calling it again does nothing.
void OwnedFileLock::release() {
  if (!file_.is_open()) return;
  ::flock(file_.fd(), LOCK_UN);
  (void)file_.close();
}

// Waits until the lock is free. The result only borrows the descriptor of the given file.
std::expected<FileLock, IoError> lock_exclusive(const File& file) {
  if (::flock(file.fd(), LOCK_EX) != 0) return std::unexpected(last_os_error());
  return FileLock(file.fd());
}

// Takes the file over in both outcomes: it moves into the lock on success and is closed on
// failure.
std::expected<OwnedFileLock, IoError> try_lock_exclusive_owned(File file) {
  if (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) {
    // Read before the close below, which may change errno.
    IoError error = last_os_error();
    (void)file.close();
    return std::unexpected(std::move(error));
  }
  return OwnedFileLock(std::move(file));
}

// EWOULDBLOCK is what flock reports under LOCK_NB when another holder has the lock, so this tells
// "busy" from a real failure.
bool is_lock_conflict(const IoError& error) { return error.os_code.has_value() && *error.os_code == EWOULDBLOCK; }

// ---- modes -----------------------------------------------------------------

std::expected<void, IoError> make_owner_executable(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_os_error());
  // The mask drops the file-type bits and keeps the rest, so 0644 becomes 0744.
  if (::chmod(path.c_str(), (st.st_mode & 07777) | 0100) != 0) return std::unexpected(last_os_error());
  return {};
}

// Takes the home directory from the account database for the effective user, not from the HOME
// variable. An empty path means there is no usable entry.
std::filesystem::path account_cache_dir() {
  std::vector<char> buf(16384);
  passwd pw {};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. The
  // strings found live in buf, and the returned path copies them before it goes away.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/')
    return {};
  return std::filesystem::path(found->pw_dir) / ".cache";
}

}  // namespace hosket_api::platform::fs
