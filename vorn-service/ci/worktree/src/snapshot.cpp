#include "vorn_service/ci/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "hosket_api/hash.hpp"
#include "hosket_api/platform/fs.hpp"
#include "vorn_base/text.hpp"
#include "vorn_base/utf8.hpp"
#include "vorn_service/wire.hpp"

namespace vorn_service::ci::snapshot {

namespace fs = hosket_api::platform::fs;
using vorn_base::IoErrorKind;

namespace {

constexpr std::string_view kUnsafePath = "git listed an unsafe path";
constexpr std::string_view kHeadMoved = "HEAD moved while the snapshot was taken";
// Threads that copy and digest files beside the walk, and how many entries
// may wait between the walk and the tree digest (each holds the two
// directories it lies in open).
constexpr unsigned kCopyThreads = 4;
constexpr std::size_t kCopiesInFlight = 64;

IoError other(std::string_view message) { return IoError::custom(IoErrorKind::Other, std::string(message)); }
IoError os_error() { return IoError::from_errno(errno); }

std::expected<std::filesystem::path, IoError> canonical_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto out = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return out;
}

std::optional<std::string> optional_text(const std::expected<std::string, IoError>& out) {
  if (!out) return std::nullopt;
  auto t = text(*out);
  if (!t || t->empty()) return std::nullopt;
  return std::move(*t);
}

// The components of a relative path as git printed it.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (;;) {
    const auto slash = path.find('/', from);
    out.push_back(path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) return out;
    from = slash + 1;
  }
}

// A chain of open directories below one root, following the sorted paths of
// the copy so that each directory is opened (or created) once. A handle
// stays open for as long as a copy in flight holds it.
class DirectoryChain {
 public:
  DirectoryChain(fs::File root, bool create)
      : root_(std::make_shared<fs::File>(std::move(root))), create_(create) {}

  // The handle of the directory `parents` below the root.
  std::expected<std::shared_ptr<fs::File>, IoError> enter(const std::vector<std::string_view>& parents) {
    std::size_t common = 0;
    while (common < open_.size() && common < parents.size() && open_[common].first == parents[common]) ++common;
    open_.resize(common);
    for (std::size_t i = common; i < parents.size(); ++i) {
      const int parent = open_.empty() ? root_->fd() : open_.back().second->fd();
      const std::string name(parents[i]);
      if (create_ && ::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(os_error());
      const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        // A link (or a file) where a directory was listed: never go through it.
        if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(other(kUnsafePath));
        return std::unexpected(os_error());
      }
      open_.emplace_back(name, std::make_shared<fs::File>(fd));
    }
    return open_.empty() ? root_ : open_.back().second;
  }

 private:
  std::shared_ptr<fs::File> root_;
  bool create_;
  std::vector<std::pair<std::string, std::shared_ptr<fs::File>>> open_;
};

std::expected<fs::File, IoError> open_directory(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error());
  return fs::File(fd);
}

std::expected<std::string, IoError> read_link_at(int dir, const std::string& name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(os_error());
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

struct CopyCounts {
  std::uint64_t cloned = 0;
  std::uint64_t byte_copied = 0;
};

// The largest piece the copy is read back in.
constexpr std::size_t kDigestChunk = 1 << 17;

struct CopyDigest {
  hosket_api::hash::Sha256Digest content;
  std::optional<hosket_api::hash::Sha1Digest> blob;  // absent when the length read was not the length stat gave
};

// One reading of a copy gives both its SHA-256 and the id git gives it as a
// blob ("blob", the length, 0x00, the bytes). More than `ceiling` bytes fail
// as the SHA-256 reader fails.
std::expected<CopyDigest, IoError> digest_copy(int owned_fd, std::uint64_t ceiling, std::vector<std::uint8_t>& buffer) {
  fs::File file(owned_fd);
  struct stat st {};
  const bool sized = ::fstat(file.fd(), &st) == 0;
  hosket_api::hash::Sha256Hasher content;
  hosket_api::hash::Sha1Hasher blob;
  blob.update(fmt::format("blob {}", sized ? static_cast<std::uint64_t>(st.st_size) : 0));
  blob.update(std::string_view("\0", 1));
  std::uint64_t remaining = ceiling;
  std::uint64_t total = 0;
  for (;;) {
    const std::uint64_t want64 = remaining == std::numeric_limits<std::uint64_t>::max() ? remaining : remaining + 1;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(want64, buffer.size()));
    const ssize_t n = ::read(file.fd(), buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error());
    }
    if (n == 0) break;
    const auto got = static_cast<std::uint64_t>(n);
    if (got > remaining)
      return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "SHA-256 input exceeds byte limit"));
    remaining -= got;
    total += got;
    const std::span<const std::uint8_t> piece(buffer.data(), static_cast<std::size_t>(n));
    content.update(piece);
    blob.update(piece);
  }
  CopyDigest out{std::move(content).finalize(), std::nullopt};
  if (sized && total == static_cast<std::uint64_t>(st.st_size)) out.blob = std::move(blob).finalize();
  return out;
}

// One listed entry on its way into the copy: the directories it lies in,
// its name, and what lstat gave for it.
struct EntryJob {
  std::shared_ptr<fs::File> source_dir;
  std::shared_ptr<fs::File> dest_dir;
  std::string name;
  struct stat st {};
  std::uint64_t max_bytes = 0;
};

// What an entry contributes after its path: for a regular file the kind
// letter and the copy's digest, for a link its target.
struct EntryCopy {
  enum class Kind { Regular, Link, Other } kind = Kind::Other;
  bool executable = false;
  bool cloned = false;
  std::string digest;  // of a regular file's copy, 64 hexadecimal digits
  std::string target;  // of a link
  std::optional<hosket_api::hash::Sha1Digest> blob;
};

// Copies one entry; a link is recreated as a link, anything but a regular
// file or a link is left out.
std::expected<EntryCopy, IoError> copy_entry(const EntryJob& job, std::vector<std::uint8_t>& buffer) {
  EntryCopy out;
  const int source_dir = job.source_dir->fd();
  const int dest_dir = job.dest_dir->fd();
  const char* name = job.name.c_str();
  if (S_ISLNK(job.st.st_mode)) {
    out.kind = EntryCopy::Kind::Link;
    auto target = read_link_at(source_dir, job.name);
    if (!target) return std::unexpected(target.error());
    if (::symlinkat(target->c_str(), dest_dir, name) != 0) return std::unexpected(os_error());
    out.target = std::move(*target);
    return out;
  }
  if (!S_ISREG(job.st.st_mode)) return out;
  out.kind = EntryCopy::Kind::Regular;
  const int in_fd = ::openat(source_dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in_fd < 0) return std::unexpected(os_error());
  fs::File in(in_fd);
  const int out_fd = ::openat(dest_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out_fd < 0) return std::unexpected(os_error());
  fs::File copy(out_fd);
  auto copied = fs::copy_file_contents(in.fd(), copy.fd());
  if (!copied) return std::unexpected(copied.error());
  out.cloned = copied->cloned;
  out.executable = (job.st.st_mode & 0111) != 0;
  if (::fchmod(copy.fd(), out.executable ? 0755 : 0644) != 0) return std::unexpected(os_error());
  if (auto closed = copy.close(); !closed) return std::unexpected(closed.error());
  // The digest is the copy's, so it names exactly what the run will see.
  const int check_fd = ::openat(dest_dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (check_fd < 0) return std::unexpected(os_error());
  auto digest = digest_copy(check_fd, job.max_bytes, buffer);
  if (!digest) return std::unexpected(digest.error());
  out.digest = digest->content.to_hex();
  out.blob = digest->blob;
  return out;
}

// Copies entries on a few threads while the walk goes on, and gives their
// results back in the order they were queued, so that the entry records
// reach the tree digest in path order. Without threads (none could be
// started) each entry is copied when its result is taken.
class EntryCopier {
 public:
  explicit EntryCopier(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }

  ~EntryCopier() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    queued_.notify_all();
    for (auto& worker : workers_) worker.join();
  }

  EntryCopier(const EntryCopier&) = delete;
  EntryCopier& operator=(const EntryCopier&) = delete;

  void submit(EntryJob job) {
    {
      std::lock_guard lock(mutex_);
      slots_.push_back(Slot{std::move(job), std::nullopt});
    }
    queued_.notify_one();
  }

  [[nodiscard]] std::size_t in_flight() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
  }

  // The result of the oldest entry not taken yet; waits for it.
  std::expected<EntryCopy, IoError> take() {
    std::unique_lock lock(mutex_);
    if (workers_.empty()) {
      Slot slot = std::move(slots_.front());
      slots_.pop_front();
      lock.unlock();
      return copy_entry(slot.job, inline_buffer_);
    }
    done_.wait(lock, [&] { return slots_.front().result.has_value(); });
    auto result = std::move(*slots_.front().result);
    slots_.pop_front();
    --started_;
    return result;
  }

 private:
  struct Slot {
    EntryJob job;
    std::optional<std::expected<EntryCopy, IoError>> result;
  };

  void work() {
    std::vector<std::uint8_t> buffer(kDigestChunk);
    std::unique_lock lock(mutex_);
    for (;;) {
      queued_.wait(lock, [&] { return stopping_ || started_ < slots_.size(); });
      if (stopping_) return;
      // A deque keeps its elements in place while others come and go at its ends.
      Slot& slot = slots_[started_++];
      lock.unlock();
      auto result = copy_entry(slot.job, buffer);
      lock.lock();
      slot.result = std::move(result);
      done_.notify_all();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable done_;
  std::deque<Slot> slots_;
  std::size_t started_ = 0;  // slots from the front that a worker took
  bool stopping_ = false;
  std::vector<std::uint8_t> inline_buffer_ = std::vector<std::uint8_t>(kDigestChunk);
  std::vector<std::thread> workers_;
};

std::expected<void, IoError> write_file(const std::filesystem::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error());
  fs::File file(fd);
  if (auto w = file.write_all(content); !w) return std::unexpected(w.error());
  return file.close();
}

std::expected<void, IoError> make_directories(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return {};
}

bool usable_branch(const std::string& branch) { return branch.find("..") == std::string::npos && !branch.starts_with('/'); }

bool usable_origin(const std::string& origin) { return origin.find_first_of("\n\"\\") == std::string::npos; }

// Paths go to git as arguments, in as many runs as keep each command line
// well inside the system's limit; a longer path is never handed over.
constexpr std::size_t kPathArgumentBytes = 256 * 1024;
constexpr std::size_t kLongestPathArgument = 4096;

std::expected<std::string, IoError> git_over_paths(const std::filesystem::path& directory,
                                                   const std::vector<std::string>& fixed,
                                                   const std::vector<std::string>& paths) {
  std::string out;
  std::size_t next = 0;
  while (next < paths.size()) {
    std::vector<std::string> args = fixed;
    args.emplace_back("--");
    std::size_t bytes = 0;
    while (next < paths.size() && bytes + paths[next].size() + 1 + sizeof(char*) <= kPathArgumentBytes) {
      bytes += paths[next].size() + 1 + sizeof(char*);
      args.push_back(paths[next++]);
    }
    auto run = git(directory, args);
    if (!run) return std::unexpected(run.error());
    out += *run;
  }
  return out;
}

// Whether git's line-ending conversion is off for files that carry no
// attribute for it.
bool autocrlf_off(const std::filesystem::path& destination) {
  auto out = git(destination, {"config", "--default", "false", "--get", "core.autocrlf"});
  if (!out) return false;
  auto value = text(*out);
  if (!value) return false;
  std::string lower = *value;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "false" || lower == "no" || lower == "off" || lower == "0";
}

// Whether an attribute's value, as check-attr prints it, lets the bytes of a
// file into git unchanged: no text or line-ending conversion, no keyword,
// no filter and no re-encoding.
bool attribute_keeps_bytes(std::string_view attribute, std::string_view value) {
  if (value == "unspecified") return true;
  if (attribute == "text" || attribute == "crlf" || attribute == "ident") return value == "unset";
  return false;
}

constexpr std::string_view kByteAttributes[] = {"text", "eol", "crlf", "ident", "filter", "working-tree-encoding"};

// What the copy gives the receipt and the staging of the tree.
struct TreeCopy {
  std::string digest;  // the tree digest in lowercase hexadecimal
  CopyCounts counts;
  CopiedBlobs blobs;
};

// Copies every listed path of `root` into `destination` and digests the
// entry records in path order.
std::expected<TreeCopy, IoError> copy_tree(const std::filesystem::path& root, const std::filesystem::path& destination,
                                           const std::vector<std::filesystem::path>& paths,
                                           std::uint64_t max_file_bytes) {
  auto source_root = open_directory(root);
  if (!source_root) return std::unexpected(source_root.error());
  auto dest_root = open_directory(destination);
  if (!dest_root) return std::unexpected(dest_root.error());
  DirectoryChain source(std::move(*source_root), false);
  DirectoryChain dest(std::move(*dest_root), true);

  hosket_api::hash::Sha256Hasher hasher;
  TreeCopy out;
  auto& counts = out.counts;
  auto& blobs = out.blobs;
  EntryCopier copier(kCopyThreads);
  std::size_t fed = 0;  // entries whose record the hasher has had
  // Feeds the oldest copy's record; a failed copy ends the snapshot.
  auto feed_one = [&]() -> std::expected<void, IoError> {
    auto copied = copier.take();
    if (!copied) return std::unexpected(copied.error());
    const std::string& relative = paths[fed++].native();
    hasher.update(relative);
    hasher.update(std::string_view("\0", 1));
    switch (copied->kind) {
      case EntryCopy::Kind::Regular:
        ++(copied->cloned ? counts.cloned : counts.byte_copied);
        hasher.update(copied->executable ? std::string_view("x\0", 2) : std::string_view("f\0", 2));
        hasher.update(copied->digest);
        hasher.update(std::string_view("\n"));
        if (copied->blob) blobs.add(relative, {copied->blob->bytes(), copied->executable});
        break;
      case EntryCopy::Kind::Link:
        hasher.update(std::string_view("link\0", 5));
        hasher.update(vorn_base::lossy_utf8(copied->target));
        hasher.update(std::string_view("\n"));
        break;
      case EntryCopy::Kind::Other:
        break;
    }
    return {};
  };
  // A failure met while walking comes after the failures of the entries
  // before it, as if they had been copied one by one.
  auto fail = [&](IoError error) -> std::expected<TreeCopy, IoError> {
    while (fed < paths.size() && copier.in_flight() > 0)
      if (auto earlier = feed_one(); !earlier) return std::unexpected(earlier.error());
    return std::unexpected(std::move(error));
  };
  for (const auto& path : paths) {
    const std::string_view relative = path.native();
    auto parts = components(relative);
    std::string name(parts.back());
    parts.pop_back();
    auto source_dir = source.enter(parts);
    if (!source_dir) return fail(source_dir.error());
    auto dest_dir = dest.enter(parts);
    if (!dest_dir) return fail(dest_dir.error());
    EntryJob job{std::move(*source_dir), std::move(*dest_dir), std::move(name), {}, max_file_bytes};
    if (::fstatat(job.source_dir->fd(), job.name.c_str(), &job.st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error());
    if (S_ISREG(job.st.st_mode) && static_cast<std::uint64_t>(job.st.st_size) > max_file_bytes)
      return fail(other(fmt::format("{} is too large to snapshot", relative)));
    copier.submit(std::move(job));
    if (copier.in_flight() >= kCopiesInFlight)
      if (auto fed_one = feed_one(); !fed_one) return std::unexpected(fed_one.error());
  }
  while (fed < paths.size())
    if (auto fed_one = feed_one(); !fed_one) return std::unexpected(fed_one.error());
  out.digest = std::move(hasher).finalize().to_hex();
  return out;
}

}  // namespace

const CopiedBlobs::Blob* CopiedBlobs::find(const std::string& path) const {
  const auto it = blobs_.find(path);
  return it == blobs_.end() ? nullptr : &it->second;
}

std::string workspace_url(const std::filesystem::path& root) {
  std::string url = "file://";
  for (const char ch : root.native()) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) url += ch;
    else url += fmt::format("%{:02X}", c);
  }
  return url;
}

std::string public_origin(std::string_view origin) {
  // What follows the path (";params", a query, a fragment) may carry a
  // credential as well: the origin ends where its path does.
  const auto cut_after_path = [](std::string_view text) {
    return text.substr(0, std::min(text.find_first_of("?#;"), text.size()));
  };
  const auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) {
    const auto path = origin.find(':');
    return std::string(path == std::string_view::npos ? cut_after_path(origin)
                                                      : std::string(origin.substr(0, path + 1)) +
                                                            std::string(cut_after_path(origin.substr(path + 1))));
  }
  const auto authority_start = scheme + 3;
  const auto authority_end = std::min(origin.find('/', authority_start), origin.size());
  std::string_view authority = origin.substr(authority_start, authority_end - authority_start);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view path = origin.substr(authority_end);
  if (const auto end = authority.find_first_of("?#;"); end != std::string_view::npos) {
    authority = authority.substr(0, end);
    path = {};
  }
  return fmt::format("{}{}{}", origin.substr(0, authority_start), authority, cut_after_path(path));
}

void sort_by_components(std::vector<std::filesystem::path>& paths) {
  std::sort(paths.begin(), paths.end(), [](const std::filesystem::path& a, const std::filesystem::path& b) {
    const auto ca = components(a.native());
    const auto cb = components(b.native());
    return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
  });
}

std::expected<Head, IoError> head(const std::filesystem::path& workspace) {
  auto root = canonical_path(workspace);
  if (!root) return std::unexpected(root.error());
  Head out;
  out.root = *root;
  auto top_out = git(out.root, {"rev-parse", "--show-toplevel"});
  if (!top_out) return std::unexpected(top_out.error());
  auto top = text(*top_out);
  if (!top) return std::unexpected(top.error());
  auto top_root = canonical_path(*top);
  if (!top_root) return std::unexpected(top_root.error());
  if (*top_root != out.root) return std::unexpected(other("workspace must be the Git checkout root"));
  auto status = git_env(out.root, {}, {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--ignore-submodules=none"},
                        repository_programs_off(out.root));
  if (!status) return std::unexpected(status.error());
  out.dirty = !status->empty();
  auto sha_out = git(out.root, {"rev-parse", "--verify", "HEAD^{commit}"});
  if (!sha_out) return std::unexpected(sha_out.error());
  auto sha = text(*sha_out);
  if (!sha) return std::unexpected(sha.error());
  out.sha = std::move(*sha);
  out.branch = optional_text(git(out.root, {"symbolic-ref", "--quiet", "--short", "HEAD"}));
  out.origin = optional_text(git(out.root, {"remote", "get-url", "origin"}));
  return out;
}

std::expected<void, IoError> tree_paths(const std::filesystem::path& directory, const std::filesystem::path& prefix,
                                        std::vector<std::filesystem::path>& out) {
  auto listed = git(directory, {"ls-files", "-z", "--cached", "--others", "--exclude-standard"});
  if (!listed) return std::unexpected(listed.error());
  std::set<std::string_view> seen;
  std::set<std::string> plain_directories;  // ancestors already known not to be links
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    std::string_view piece = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // git names an untracked nested repository with a trailing slash
    // ("inner/"); the slash ends the name, it is no empty component.
    while (piece.size() > 1 && piece.ends_with('/')) piece.remove_suffix(1);
    if (piece.empty()) continue;
    if (!wire::valid_utf8(piece)) return std::unexpected(other("non-UTF-8 path in tree"));
    // An absolute path starts with an empty component, so it is refused too.
    if (!vorn_base::plain_path_components(piece)) return std::unexpected(other(kUnsafePath));
    if (!seen.insert(piece).second) continue;
    // A listed path below a symbolic link would be copied through the link.
    bool gone = false;
    for (auto slash = piece.find('/'); slash != std::string_view::npos; slash = piece.find('/', slash + 1)) {
      std::string ancestor(piece.substr(0, slash));
      if (plain_directories.contains(ancestor)) continue;
      struct stat st {};
      if (::lstat((directory / ancestor).c_str(), &st) != 0) {
        gone = true;
        break;
      }
      if (S_ISLNK(st.st_mode)) return std::unexpected(other(kUnsafePath));
      plain_directories.insert(std::move(ancestor));
    }
    if (gone) continue;
    const auto full = directory / piece;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) continue;  // in the index, gone from the disk
    if (!S_ISDIR(st.st_mode)) {
      out.push_back(prefix / piece);
      continue;
    }
    std::error_code ec;
    if (std::filesystem::exists(full / ".git", ec)) {
      if (auto nested = tree_paths(full, prefix / piece, out); !nested) return nested;
    }
  }
  return {};
}

std::expected<void, IoError> write_git_metadata(const std::filesystem::path& destination, const std::string& sha,
                                                const std::optional<std::string>& branch,
                                                const std::optional<std::string>& origin) {
  const auto g = destination / ".git";
  for (const char* dir : {"objects/info", "objects/pack", "refs/heads", "refs/tags", "refs/vorn"})
    if (auto made = make_directories(g / dir); !made) return made;
  if (auto w = write_file(g / "refs/vorn/base", sha + "\n"); !w) return w;
  if (branch && usable_branch(*branch)) {
    const auto ref = g / "refs/heads" / *branch;
    if (auto made = make_directories(ref.parent_path()); !made) return made;
    if (auto w = write_file(ref, sha + "\n"); !w) return w;
    if (auto w = write_file(g / "HEAD", fmt::format("ref: refs/heads/{}\n", *branch)); !w) return w;
  } else if (auto w = write_file(g / "HEAD", sha + "\n"); !w) {
    return w;
  }
  std::string config = "[core]\n\trepositoryformatversion = 0\n\tbare = false\n";
  if (origin && usable_origin(*origin))
    config += fmt::format("[remote \"origin\"]\n\turl = {}\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n", *origin);
  return write_file(g / "config", config);
}

std::expected<void, IoError> write_head_objects(const std::string& url, const std::filesystem::path& destination,
                                                const std::string& sha, std::uint64_t depth) {
  if (auto f = git_env(destination, {},
                       {"-c", "fetch.unpackLimit=1", "fetch", "--quiet", "--depth", std::to_string(depth), "--no-tags",
                        url, "HEAD"},
                       bounded_fetch(url));
      !f)
    return std::unexpected(f.error());
  auto fetched_out = git(destination, {"rev-parse", "FETCH_HEAD"});
  if (!fetched_out) return std::unexpected(fetched_out.error());
  auto fetched = text(*fetched_out);
  if (!fetched) return std::unexpected(fetched.error());
  std::error_code ignored;
  std::filesystem::remove(destination / ".git" / "FETCH_HEAD", ignored);
  if (*fetched != sha) return std::unexpected(other(kHeadMoved));
  if (auto r = git(destination, {"read-tree", "HEAD"}); !r) return std::unexpected(r.error());
  return {};
}

std::vector<std::string> unchanged_entries(const std::filesystem::path& destination, const CopiedBlobs& copied) {
  // Without attributes, line endings are converted only when core.autocrlf
  // asks for it; then every file would pass through the conversion (and its
  // warnings and refusals), so none is left out.
  if (!autocrlf_off(destination)) return {};
  auto listed = git(destination, {"ls-files", "-s", "-z"});
  if (!listed) return {};
  std::vector<std::string> candidates;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // "<mode> <id> <stage>\t<path>"
    const auto tab = entry.find('\t');
    if (tab == std::string_view::npos) return {};
    const std::string_view fields = entry.substr(0, tab);
    const std::string path(entry.substr(tab + 1));
    if (fields.size() != 6 + 1 + 40 + 1 + 1 || fields[6] != ' ' || fields[47] != ' ' || fields.substr(48) != "0")
      continue;
    const std::string_view mode = fields.substr(0, 6);
    if (mode != "100644" && mode != "100755") continue;
    if (path.size() > kLongestPathArgument) continue;
    const auto* blob = copied.find(path);
    if (blob == nullptr || blob->executable != (mode == "100755")) continue;
    if (hosket_api::hash::to_lower_hex(blob->id) != fields.substr(7, 40)) continue;
    candidates.push_back(path);
  }
  if (candidates.empty()) return {};

  std::vector<std::string> check = {"check-attr", "-z"};
  for (const auto attribute : kByteAttributes) check.emplace_back(attribute);
  auto attributes = git_over_paths(destination, check, candidates);
  if (!attributes) return {};
  // "<path>\0<attribute>\0<value>\0", each path with every attribute asked for.
  std::unordered_set<std::string> converted;
  std::size_t answers = 0;
  rest = *attributes;
  while (!rest.empty()) {
    std::string_view field[3];
    for (auto& f : field) {
      const auto end = rest.find('\0');
      if (end == std::string_view::npos) return {};
      f = rest.substr(0, end);
      rest.remove_prefix(end + 1);
    }
    ++answers;
    if (!attribute_keeps_bytes(field[1], field[2])) converted.emplace(field[0]);
  }
  if (answers != candidates.size() * std::size(kByteAttributes)) return {};
  if (!converted.empty())
    std::erase_if(candidates, [&](const std::string& path) { return converted.contains(path); });
  return candidates;
}

std::expected<std::optional<std::string>, IoError> commit_working_tree(const std::filesystem::path& destination,
                                                                       const std::string& sha,
                                                                       const CopiedBlobs* copied) {
  auto read_text = [&](const EnvPairs& env, const std::vector<std::string>& args) -> std::expected<std::string, IoError> {
    auto out = git_env(destination, env, args);
    if (!out) return std::unexpected(out.error());
    return text(*out);
  };
  // The index read from HEAD holds no stat data, so `add --all` would hash
  // every file again; the ones the copy already showed to be HEAD's blobs are
  // marked unchanged for it, and unmarked again before the tree is written,
  // so that the staged repository's own git sees every later change.
  std::vector<std::string> unchanged;
  if (copied != nullptr && !copied->empty()) unchanged = unchanged_entries(destination, *copied);
  if (!unchanged.empty()) {
    if (auto marked = git_over_paths(destination, {"update-index", "--assume-unchanged"}, unchanged); !marked)
      return std::unexpected(marked.error());
  }
  if (auto added = git_env(destination, {}, {"add", "--all"}, streamed_blobs()); !added)
    return std::unexpected(added.error());
  if (!unchanged.empty()) {
    if (auto unmarked = git_over_paths(destination, {"update-index", "--no-assume-unchanged"}, unchanged); !unmarked)
      return std::unexpected(unmarked.error());
  }
  auto tree = read_text({}, {"write-tree"});
  if (!tree) return std::unexpected(tree.error());
  auto head_tree = read_text({}, {"rev-parse", sha + "^{tree}"});
  if (!head_tree) return std::unexpected(head_tree.error());
  if (*tree == *head_tree) return std::nullopt;
  auto time = read_text({}, {"show", "-s", "--format=%ct", sha});
  if (!time) return std::unexpected(time.error());
  const std::string date = fmt::format("@{} +0000", *time);
  const std::string name(kSnapshotAuthor);
  const std::string email(kSnapshotEmail);
  auto commit = read_text({{"GIT_AUTHOR_NAME", name},
                           {"GIT_AUTHOR_EMAIL", email},
                           {"GIT_COMMITTER_NAME", name},
                           {"GIT_COMMITTER_EMAIL", email},
                           {"GIT_AUTHOR_DATE", date},
                           {"GIT_COMMITTER_DATE", date}},
                          {"commit-tree", "--no-gpg-sign", *tree, "-p", sha, "-m", std::string(kSnapshotMessage)});
  if (!commit) return std::unexpected(commit.error());
  if (auto moved = git(destination, {"update-ref", "HEAD", *commit, sha}); !moved) return std::unexpected(moved.error());
  return std::move(*commit);
}

std::expected<SnapshotReceipt, IoError> snapshot(const std::filesystem::path& workspace,
                                                 const std::filesystem::path& destination,
                                                 const std::optional<base::BaseRef>& base,
                                                 std::uint64_t max_file_bytes) {
  auto first = head(workspace);
  if (!first) return std::unexpected(first.error());
  const auto& root = first->root;
  std::vector<std::filesystem::path> paths;
  if (auto listed = tree_paths(root, {}, paths); !listed) return std::unexpected(listed.error());
  sort_by_components(paths);
  TreeCopy tree;

  if (::mkdir(destination.c_str(), 0777) != 0) return std::unexpected(os_error());

  // Fetching HEAD (git inflating and hashing every object of the commit)
  // takes longer than the copy, and neither waits for the other's result:
  // the git skeleton is written and the fetch started first, and runs on its
  // own thread while the files are copied. No other git command runs until
  // it ends, and the failures are taken in the order of the steps as if one
  // came after the other: the copy, the second reading, the skeleton, the
  // depths, the fetch.
  std::optional<std::string> origin;
  if (first->origin) origin = public_origin(*first->origin);
  const auto meta = write_git_metadata(destination, first->sha, first->branch, origin);
  std::expected<base::Depths, IoError> depths = base::Depths{};
  if (meta) depths = base::Depths::of(root, first->sha, base);
  const std::string url = workspace_url(root);
  std::optional<std::expected<void, IoError>> objects;
  {
    std::jthread fetcher;
    if (meta && depths) {
      try {
        fetcher = std::jthread([&] { objects = write_head_objects(url, destination, first->sha, depths->head); });
      } catch (const std::system_error&) {
        // No thread to spare: the fetch follows the copy.
      }
    }
    auto copied = copy_tree(root, destination, paths, max_file_bytes);
    if (fetcher.joinable()) fetcher.join();
    if (!copied) return std::unexpected(copied.error());
    tree = std::move(*copied);
  }
  auto second = head(root);
  if (!second) return std::unexpected(second.error());
  if (second->sha != first->sha) return std::unexpected(other(kHeadMoved));
  const bool dirty = first->dirty || second->dirty;
  if (!meta) return std::unexpected(meta.error());
  if (!depths) return std::unexpected(depths.error());
  if (!objects) objects = write_head_objects(url, destination, first->sha, depths->head);
  if (!*objects) return std::unexpected(objects->error());
  if (base) {
    if (auto fetched = base::fetch_base(destination, url, *base, depths->base); !fetched)
      return std::unexpected(fetched.error());
  }
  SnapshotReceipt receipt;
  if (dirty) {
    auto commit = commit_working_tree(destination, first->sha, &tree.blobs);
    if (!commit) return std::unexpected(commit.error());
    receipt.commit = std::move(*commit);
  }
  receipt.sha = first->sha;
  receipt.tree_digest = std::move(tree.digest);
  receipt.branch = first->branch;
  receipt.origin = std::move(origin);
  receipt.dirty = dirty;
  receipt.cloned_files = tree.counts.cloned;
  receipt.byte_copied_files = tree.counts.byte_copied;
  return receipt;
}

}  // namespace vorn_service::ci::snapshot
