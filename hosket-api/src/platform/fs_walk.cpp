// Directory listing (one level) and recursive walks.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "hosket_api/platform/fs.hpp"
#include "platform/fs_internal.hpp"

namespace hosket_api::platform::fs {

namespace {

// Describes whatever the stat buffer was filled from; DirectoryEntry::metadata fills it with stat,
// so there a link reports its target.
Metadata metadata_of(const struct stat& st) {
  Metadata m;
  m.kind = context_path_kind(st.st_mode);
  m.len = static_cast<std::uint64_t>(st.st_size);
  m.mode = st.st_mode;
  m.modified = FileTime::from_timespec(st.st_mtim);
  m.identity = identity_of(st);
  return m;
}

// The caller owns the returned stream and must closedir it. O_DIRECTORY makes the open fail when
// the path is not a directory.
std::expected<DIR*, IoError> open_dir_stream(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // fdopendir takes over the descriptor only on success, so it is closed by hand here. The error
    // is captured first because close may change errno.
    IoError error = last_os_error();
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  return dir;
}

bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

// ---- DirectoryCursor -------------------------------------------------------

std::expected<DirectoryCursor, IoError> DirectoryCursor::open(const std::filesystem::path& path) {
  auto dir = open_dir_stream(path);
  if (!dir) return std::unexpected(dir.error());
  return DirectoryCursor(*dir, path);
}

DirectoryCursor::~DirectoryCursor() {
  if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
}

// Emptying the source leaves one owner, so closedir runs once; next_entry on the moved-from cursor
// gives nullopt.
DirectoryCursor::DirectoryCursor(DirectoryCursor&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)), path_(std::move(other.path_)) {}

std::optional<std::expected<DirectoryCursorEntry, IoError>> DirectoryCursor::next_entry() {
  if (dir_ == nullptr) return std::nullopt;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so a
    // cleared errno is what tells the two apart.
    errno = 0;
    const dirent* ent = ::readdir(static_cast<DIR*>(dir_));
    if (ent == nullptr) {
      if (errno != 0) return std::unexpected(last_os_error());
      return std::nullopt;
    }
    if (is_dot_or_dotdot(ent->d_name)) continue;
    DirectoryCursorEntry entry;
    entry.file_name = ent->d_name;
    entry.path = path_ / entry.file_name;
    // The listing already says what the entry is on most file systems; a
    // stat per entry would double the cost of walking a large tree.
    switch (ent->d_type) {
      case DT_REG: entry.kind = ContextPathKind::File; break;
      case DT_DIR: entry.kind = ContextPathKind::Directory; break;
      case DT_LNK: entry.kind = ContextPathKind::Symlink; break;
      case DT_UNKNOWN: {
        struct stat st {};
        // lstat rather than stat, so that a link is reported as Symlink here just as it is through
        // DT_LNK.
        if (::lstat(entry.path.c_str(), &st) != 0) return std::unexpected(last_os_error());
        entry.kind = context_path_kind(st.st_mode);
        break;
      }
      default: entry.kind = ContextPathKind::Other; break;
    }
    return entry;
  }
}

// ---- DirectoryEntry --------------------------------------------------------

std::expected<Metadata, IoError> DirectoryEntry::metadata() const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_os_error());
  return metadata_of(st);
}

// ---- DirectoryWalk ---------------------------------------------------------

struct DirectoryWalk::Iterator::State {
  struct Frame {
    std::filesystem::path path;
    std::size_t depth = 0;
    FileIdentity identity;
    std::vector<std::string> names;
    std::size_t next = 0;
    std::optional<IoError> pending_error;
  };

  DirectoryWalk options;
  bool root_done = false;
  std::vector<Frame> stack;

  // Reads the whole listing and closes the stream before any child is visited, so a deep tree does
  // not hold one descriptor per level. An open failure is stored in the frame instead of returned,
  // because the directory's own entry is still to be delivered.
  void push_directory(const std::filesystem::path& path, std::size_t depth, FileIdentity identity) {
    Frame frame;
    frame.path = path;
    frame.depth = depth;
    frame.identity = identity;
    auto dir = open_dir_stream(path);
    if (!dir) {
      frame.pending_error = dir.error();
      stack.push_back(std::move(frame));
      return;
    }
    for (;;) {
      errno = 0;
      const dirent* ent = ::readdir(*dir);
      if (ent == nullptr) {
        // Names read before the failure are kept; next() reports the error once they are used up.
        if (errno != 0) frame.pending_error = last_os_error();
        break;
      }
      if (is_dot_or_dotdot(ent->d_name)) continue;
      if (!options.with_hidden && ent->d_name[0] == '.') continue;
      frame.names.emplace_back(ent->d_name);
    }
    ::closedir(*dir);
    if (options.sort) std::sort(frame.names.begin(), frame.names.end());
    stack.push_back(std::move(frame));
  }

  // Classifies `path` and, for a directory that is to be entered, pushes it.
  std::expected<DirectoryEntry, IoError> visit(const std::filesystem::path& path, std::size_t depth, bool& skip) {
    skip = false;
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) != 0) return std::unexpected(last_os_error());
    DirectoryEntry entry;
    entry.path = path;
    entry.depth = depth;
    entry.is_symlink = S_ISLNK(lst.st_mode);
    // Without follow_links this stays the link's own record, so a link to a directory is neither
    // is_dir nor is_file and is not entered.
    struct stat st = lst;
    if (entry.is_symlink && options.follow_links) {
      if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_os_error());
    }
    entry.is_dir = S_ISDIR(st.st_mode);
    entry.is_file = S_ISREG(st.st_mode);
    if (options.follow_links && entry.is_symlink) entry.is_symlink = false;
    if (!entry.is_dir) return entry;

    // The root is exempt from the filter. A rejected directory is neither entered nor returned,
    // since next() drops skipped entries.
    if (depth > 0 && options.directory_filter && *options.directory_filter && !(*options.directory_filter)(path)) {
      skip = true;
      return entry;
    }
    const FileIdentity id = identity_of(st);
    if (options.follow_links) {
      // The stack holds just the ancestors of `path`, because finished frames are popped before
      // another name is visited. Two links to the same directory are therefore both walked, and
      // only a link back to an ancestor is an error.
      for (const auto& frame : stack) {
        if (frame.identity == id)
          return std::unexpected(IoError::custom(
              IoErrorKind::Other,
              fmt::format("file system loop found: {} points to an ancestor {}", path.string(), frame.path.string())));
      }
    }
    push_directory(path, depth, id);
    return entry;
  }
};

DirectoryWalk::Iterator DirectoryWalk::walk() && { return Iterator(std::move(*this)); }

DirectoryWalk::Iterator::Iterator(DirectoryWalk options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
}
DirectoryWalk::Iterator::~Iterator() = default;
DirectoryWalk::Iterator::Iterator(Iterator&&) noexcept = default;
DirectoryWalk::Iterator& DirectoryWalk::Iterator::operator=(Iterator&&) noexcept = default;

// Delivers a directory before its contents: with sort on, a root holding directory a (with file x)
// and file b gives root, a, a/x, b. An error is one result among the others, and the next call
// carries on with what is left on the stack.
std::optional<std::expected<DirectoryEntry, IoError>> DirectoryWalk::Iterator::next() {
  State& s = *state_;
  if (!s.root_done) {
    s.root_done = true;
    bool skip = false;
    return s.visit(s.options.root, 0, skip);
  }
  while (!s.stack.empty()) {
    State::Frame& top = s.stack.back();
    if (top.next >= top.names.size()) {
      std::optional<IoError> error = std::move(top.pending_error);
      s.stack.pop_back();
      if (error) return std::unexpected(std::move(*error));
      continue;
    }
    // Copied out of the frame because visit may push onto the stack, and a reallocation would
    // leave `top` dangling. The index moves on first, so a name that fails is not tried again.
    const std::filesystem::path path = top.path / top.names[top.next++];
    const std::size_t depth = top.depth + 1;
    bool skip = false;
    auto entry = s.visit(path, depth, skip);
    if (skip) continue;
    return entry;
  }
  return std::nullopt;
}

}  // namespace hosket_api::platform::fs
