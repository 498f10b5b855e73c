#pragma once
// Owner-private files and directories, advisory locks, bounded reads of state
// and workspace files, identities, directory listing and walking, copies.
//
// Every descriptor opened here is close-on-exec. Private files are created
// with mode 0600 and never through a symbolic link; private directories end
// at mode 0700. All operations block: asynchronous callers run them on the
// runtime's blocking pool. Failures of the operating system come back
// unchanged as IoError; refusals of our own carry the fixed texts below.
//
// Writing a state file durably:
//   create_private_file(tmp in the same directory) -> write -> sync_all ->
//   close -> replace_file(tmp, final) -> sync_directory(directory)
// or write_file_atomically, which does exactly that.

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn_base/io_error.hpp"
#include "vorn_base/unique_fd.hpp"

namespace hosket_api::platform::fs {

using vorn_base::IoError;
using vorn_base::IoErrorKind;

// Largest limit a bounded read may be asked for (64 MiB).
inline constexpr std::uint64_t kFacadeReadCap = 67'108'864;

// An open file descriptor, owned and closed on destruction.
class File {
 public:
  File() = default;
  // Takes ownership of `fd` (-1: no file).
  explicit File(int fd) : fd_(fd) {}
  // Takes over the descriptor; the moved-from file holds none.
  File(File&& other) noexcept = default;
  File& operator=(File&& other) noexcept = default;

  // The descriptor, still owned by the file; -1 when there is none.
  int fd() const { return fd_.get(); }
  // Whether the file holds a descriptor.
  bool is_open() const { return fd_.valid(); }
  // Gives up ownership; the caller closes the descriptor.
  int release() { return fd_.release(); }
  // Closes now and reports the close error.
  [[nodiscard]] std::expected<void, IoError> close();

  // Writes every byte (retrying short writes and interruptions).
  [[nodiscard]] std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes) const;
  [[nodiscard]] std::expected<void, IoError> write_all(std::string_view bytes) const;
  // Flushes data and metadata to stable storage.
  [[nodiscard]] std::expected<void, IoError> sync_all() const;

 private:
  vorn_base::UniqueFd fd_;
};

// A file's device and inode: two paths or open files name the same file
// exactly when both are equal.
struct FileIdentity {
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The device and inode of a stat result.
FileIdentity identity_of(const struct stat& st);

// A wall-clock time since 1970-01-01T00:00:00Z. Before the epoch `seconds`
// is negative and `nanoseconds` stays in [0, 1e9): 1.5 s before the epoch is
// seconds -2, nanoseconds 500000000.
struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  // The real-time clock now.
  static FileTime now();
  // A timespec as the system gives it (seconds floored, nanoseconds in range).
  static FileTime from_timespec(const struct timespec& ts);
  // A system-clock time, nanoseconds brought into [0, 1e9) before the epoch.
  static FileTime from_system_time(std::chrono::system_clock::time_point time);
  auto operator<=>(const FileTime&) const = default;
};

// ---- creation, replacement, durability, identity -------------------------

// A new file opened for writing, created exclusively with mode 0600; any
// existing entry at the path, a symbolic link too, is already-exists.
[[nodiscard]] std::expected<File, IoError> create_private_file(const std::filesystem::path& path);

// rename(2) of `from` onto `to`, replacing the destination atomically.
[[nodiscard]] std::expected<void, IoError> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Opens the directory, flushes it to stable storage and closes it.
[[nodiscard]] std::expected<void, IoError> sync_directory(const std::filesystem::path& path);

namespace materialize {
// The same operation as sync_directory, under the name materialisation uses.
[[nodiscard]] std::expected<void, IoError> sync_directory_if_supported(const std::filesystem::path& path);
}  // namespace materialize

// Replaces `path` with `bytes` so that a reader or a crash sees either the
// old or the new content: a private temporary file beside it, written and
// flushed, renamed onto `path`, then the directory flushed. The temporary is
// removed on failure.
[[nodiscard]] std::expected<void, IoError> write_file_atomically(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<void, IoError> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// The identity of an open file (fstat); the system's error otherwise.
[[nodiscard]] std::expected<FileIdentity, IoError> file_identity(const File& file);
[[nodiscard]] std::expected<FileIdentity, IoError> file_identity(int fd);
// Follows symbolic links; a missing path is kind not-found.
[[nodiscard]] std::expected<FileIdentity, IoError> path_identity(const std::filesystem::path& path);

// ---- private directories --------------------------------------------------

// Creates `path` and its missing ancestors, each with mode 0700 from the
// start, then makes `path` itself 0700 (following symbolic links) and checks
// it: permission-denied "private-directory permissions were not applied to
// {path}" when a group or other bit remains. An existing directory that is
// not the current user's, has the sticky bit or is writable by every user is
// refused (permission-denied, naming it and why) and left unchanged, and so
// is one below a directory every user may write to that has no sticky bit
// (any user could replace it); one of the user's own that is merely too
// open is tightened.
[[nodiscard]] std::expected<void, IoError> ensure_owner_private_directory(const std::filesystem::path& path);

// The ".cache" folder of the home directory of the effective user's
// account (from the account, not the environment, so that every process of
// the user finds the same one): where the user's per-user folder of vorn
// lies, instead of a name in a shared folder such as /tmp that another user
// could take first. Empty when the account names no absolute home. Touches
// no file.
[[nodiscard]] std::filesystem::path account_cache_dir();

// Whether `path` (followed) has no group or other permission bit. Checks
// neither owner nor type.
[[nodiscard]] std::expected<bool, IoError> owner_private_directory(const std::filesystem::path& path);

// ---- advisory locks --------------------------------------------------------

// Opens read-write, creating the file with mode 0600 when missing; an
// existing file is neither truncated nor re-moded. A symbolic link at the
// path is refused.
[[nodiscard]] std::expected<File, IoError> open_lock_file(const std::filesystem::path& path);

// An exclusive flock on a file the caller keeps open; released on drop.
class FileLock {
 public:
  // The lock already taken on `fd`, which the caller keeps open and closes.
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock();
  // Takes over the lock; the moved-from lock releases nothing.
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

// An exclusive flock with the descriptor it was taken on, which it owns.
// Dropping it unlocks and closes.
class OwnedFileLock {
 public:
  // The lock already taken on `file`, which it now owns.
  explicit OwnedFileLock(File file) : file_(std::move(file)) {}
  ~OwnedFileLock();
  OwnedFileLock(OwnedFileLock&&) noexcept = default;
  OwnedFileLock& operator=(OwnedFileLock&& other) noexcept;
  OwnedFileLock(const OwnedFileLock&) = delete;
  OwnedFileLock& operator=(const OwnedFileLock&) = delete;

  // Whether the lock is still held (not released nor moved from).
  bool holds() const { return file_.is_open(); }
  // The locked descriptor, still owned; -1 once released.
  int fd() const { return file_.fd(); }
  // Unlocks and closes now; the slot is empty afterwards.
  void release();

 private:
  File file_;
};

// Waits for an exclusive lock; an interrupted wait is returned, not retried.
[[nodiscard]] std::expected<FileLock, IoError> lock_exclusive(const File& file);

// Takes an exclusive lock without waiting. When it is not granted the
// descriptor is closed and the operating-system error returned.
[[nodiscard]] std::expected<OwnedFileLock, IoError> try_lock_exclusive_owned(File file);

// True exactly for the would-block answer of a non-blocking flock on a file
// locked elsewhere; false for every other error and for errors of our own.
bool is_lock_conflict(const IoError& error);

// ---- bounded reads ---------------------------------------------------------

// The whole content of a file of the system's own state. The parent
// directory (followed) must be a directory of the effective user without
// group or other bits; the file must be a regular file of the effective user
// without group or other bits, at most `limit` bytes, and still be what the
// path names after the read. A symbolic link as last component fails to
// open. `limit` above kFacadeReadCap is refused before the file is touched.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, IoError> read_private_regular_file_bounded(
    const std::filesystem::path& path, std::uint64_t limit);

// The refusal of read_private_regular_file_bounded when the path named
// another file once the read was done: a writer replaced the file (by
// rename) while it was read. Reading again reads the file that replaced it.
[[nodiscard]] bool is_replaced_while_read(const IoError& error);

enum class ContextPathKind : std::uint8_t { File = 0, Directory = 1, Symlink = 2, Other = 3 };

// The kind of a stat mode; every kind but file, directory and link is Other.
ContextPathKind context_path_kind(mode_t mode);

struct ContextPathMetadata {
  // Size in bytes, present exactly for regular files.
  std::optional<std::uint64_t> len;
  // Present only in the metadata of a file that was read.
  std::optional<FileIdentity> identity;
  std::optional<FileTime> modified;
  // A regular file with any execute bit.
  bool executable = false;
  ContextPathKind kind = ContextPathKind::Other;
  bool operator==(const ContextPathMetadata&) const = default;
};

struct ContextFileObservation {
  ContextPathMetadata metadata;
  std::vector<std::uint8_t> bytes;
};

// A workspace file read whole, refusing a symbolic link as last component, a
// file that is not regular (a FIFO without blocking), one above `limit`, and
// one whose size, identity or modification time changed during the read or
// whose path no longer names it afterwards. No ownership is checked.
[[nodiscard]] std::expected<ContextFileObservation, IoError> read_context_regular_file_bounded(const std::filesystem::path& path,
                                                                                 std::uint64_t limit);

// The same read of `relative` resolved beneath `workspace` without crossing a
// symbolic link in any component and without leaving the workspace (no
// absolute path, no ".." above it). Refusals besides those of the plain
// reader: invalid-input "context input path escapes the workspace" and
// "context input path crosses a symbolic link".
[[nodiscard]] std::expected<ContextFileObservation, IoError> read_context_regular_file_beneath(
    const std::filesystem::path& workspace, const std::filesystem::path& relative, std::uint64_t limit);

// lstat metadata of a workspace path; identity absent, modified absent when
// the platform gives none.
[[nodiscard]] std::expected<ContextPathMetadata, IoError> context_path_metadata_no_follow(const std::filesystem::path& path);

// Metadata of an open file given its status: invalid-input "context input is
// not a regular file" for anything but a regular file.
[[nodiscard]] std::expected<ContextPathMetadata, IoError> context_regular_file_metadata(const struct stat& st,
                                                                          std::int64_t device,
                                                                          std::uint64_t inode);

// The target of a symbolic link, unresolved.
[[nodiscard]] std::expected<std::filesystem::path, IoError> read_context_link(const std::filesystem::path& path);

// The absolute path with every link, "." and ".." resolved (realpath).
[[nodiscard]] std::expected<std::filesystem::path, IoError> canonical_context_path(const std::filesystem::path& path);

// ---- listing and walking ---------------------------------------------------

// Metadata of a path as stat reports it.
struct Metadata {
  ContextPathKind kind = ContextPathKind::Other;
  std::uint64_t len = 0;
  std::uint32_t mode = 0;
  FileTime modified;
  FileIdentity identity;
  // Whether the path is a directory.
  bool is_dir() const { return kind == ContextPathKind::Directory; }
  // Whether the path is a regular file.
  bool is_file() const { return kind == ContextPathKind::File; }
};

struct DirectoryCursorEntry {
  std::filesystem::path path;
  std::string file_name;
  // From lstat of `path`.
  ContextPathKind kind = ContextPathKind::Other;
};

// One level of a directory, in the order the system lists it, without "."
// and "..".
class DirectoryCursor {
 public:
  // Opens the directory (following links); the system's error otherwise.
  [[nodiscard]] static std::expected<DirectoryCursor, IoError> open(const std::filesystem::path& path);
  ~DirectoryCursor();
  // Takes over the open directory; the moved-from cursor is at its end.
  DirectoryCursor(DirectoryCursor&& other) noexcept;
  DirectoryCursor& operator=(DirectoryCursor&&) = delete;
  DirectoryCursor(const DirectoryCursor&) = delete;
  DirectoryCursor& operator=(const DirectoryCursor&) = delete;

  // nullopt at the end; otherwise one entry or the error of reading the
  // directory or of lstat of the entry.
  std::optional<std::expected<DirectoryCursorEntry, IoError>> next_entry();

 private:
  DirectoryCursor(void* dir, std::filesystem::path path) : dir_(dir), path_(std::move(path)) {}
  void* dir_;
  std::filesystem::path path_;
};

struct DirectoryEntry {
  std::filesystem::path path;
  std::size_t depth = 0;
  bool is_dir = false;
  bool is_file = false;
  bool is_symlink = false;

  // stat of the path, following links.
  [[nodiscard]] std::expected<Metadata, IoError> metadata() const;
};

// Options of one recursive walk. The root comes first at depth 0; there is
// no depth limit. `with_hidden` false skips names starting with "."; `sort`
// delivers each directory's children in file-name order; `directory_filter`
// sees the full path of each child directory, and one it refuses is neither
// delivered nor entered. With `follow_links` a link to a directory is entered
// (a link back to an ancestor is reported as an error, not entered again).
// The walk runs on the calling thread as the iterator advances; `threads` is
// accepted for callers that size a pool and does not change the results.
struct DirectoryWalk {
  std::optional<std::size_t> threads;
  std::filesystem::path root;
  std::shared_ptr<std::function<bool(const std::filesystem::path&)>> directory_filter;
  bool follow_links = false;
  bool with_hidden = true;
  bool sort = false;

  class Iterator;
  // Consumes the options.
  Iterator walk() &&;
};

class DirectoryWalk::Iterator {
 public:
  // A walk over `options` that has read nothing yet.
  explicit Iterator(DirectoryWalk options);
  ~Iterator();
  // Takes over the walk where it is.
  Iterator(Iterator&&) noexcept;
  Iterator& operator=(Iterator&&) noexcept;

  // nullopt when the walk is done.
  std::optional<std::expected<DirectoryEntry, IoError>> next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---- copies, modes, clocks -------------------------------------------------

struct CopyOutcome {
  // True when the content was cloned copy-on-write; else bytes were copied.
  bool cloned = false;
  std::uint64_t bytes_copied = 0;
};

// Copies `from` to the new path `to` (an existing destination is an error):
// a FICLONE clone first, and when that fails for a reason other than a
// missing source, a permission failure or an existing destination, a byte
// copy (copy_file_range, then read/write). The destination takes the source's
// permission bits. When the byte copy fails and the source is not a regular
// file: invalid-input "the source path is not an existing regular file: {}".
[[nodiscard]] std::expected<CopyOutcome, IoError> copy_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies the whole content of the open file `in_fd` into the open, empty file
// `out_fd` (both stay open and owned by the caller): a FICLONE clone first,
// else a byte copy (copy_file_range, then read/write). For callers that open
// both ends themselves, relative to directory handles.
[[nodiscard]] std::expected<CopyOutcome, IoError> copy_file_contents(int in_fd, int out_fd);

// Adds the owner execute bit to the current permission bits (following links).
[[nodiscard]] std::expected<void, IoError> make_owner_executable(const std::filesystem::path& path);

}  // namespace hosket_api::platform::fs
