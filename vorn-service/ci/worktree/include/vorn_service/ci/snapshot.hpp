#pragma once
// The working-tree snapshot: every file git lists for a workspace (tracked,
// and untracked but not ignored, submodules included) copied into a fresh
// directory, a SHA-256 digest naming the copied tree, and a small git
// repository in the copy whose HEAD is the workspace's HEAD (fetched shallowly
// from the workspace) plus, for a dirty tree, a synthetic commit holding the
// uncommitted state. The workspace itself is only read.
//
// The copy never follows a symbolic link: a listed path below a linked
// directory is refused, and every entry is opened and created relative to
// directory handles with O_NOFOLLOW and O_EXCL.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorn_service/ci/git_runner.hpp"

namespace vorn_service::ci::snapshot {

// Largest regular file a snapshot copies (64 GiB; exactly this is accepted).
inline constexpr std::uint64_t kMaxSnapshotFileBytes = 68'719'476'736;
inline constexpr std::string_view kSnapshotAuthor = "vorn";
inline constexpr std::string_view kSnapshotEmail = "vorn@snapshot.invalid";
inline constexpr std::string_view kSnapshotMessage = "vorn: uncommitted work under test";

struct Head {
  std::filesystem::path root;  // canonical; git's top level
  std::string sha;
  std::optional<std::string> branch;
  std::optional<std::string> origin;
  bool dirty = false;
};

struct SnapshotReceipt {
  std::string sha;
  std::string tree_digest;  // 64 lowercase hexadecimal digits
  std::optional<std::string> branch;
  std::optional<std::string> commit;  // the synthetic commit, when one was made
  std::optional<std::string> origin;  // without userinfo or query
  bool dirty = false;
  // How the regular files were copied: cloned copy-on-write, or byte by byte.
  std::uint64_t cloned_files = 0;
  std::uint64_t byte_copied_files = 0;
};

// What the copy learnt of each regular file it made: the id git gives the
// copied bytes as a blob, and whether the copy is executable.
class CopiedBlobs {
 public:
  struct Blob {
    std::array<std::uint8_t, 20> id;
    bool executable;
  };
  void add(std::string path, const Blob& blob) { blobs_.insert_or_assign(std::move(path), blob); }
  [[nodiscard]] const Blob* find(const std::string& path) const;
  [[nodiscard]] bool empty() const { return blobs_.empty(); }

 private:
  std::unordered_map<std::string, Blob> blobs_;
};

[[nodiscard]] std::expected<Head, IoError> head(const std::filesystem::path& workspace);

// Copies the workspace into `destination` (which must not exist; its parent
// must) and stages its git repository. Blocks; run it on a blocking thread.
// On failure the destination is left as far as it got; removing it is the
// caller's duty. A regular file larger than `max_file_bytes` (exactly that
// size is accepted) is refused; the bound is a parameter only so that its
// edge can be tried without writing 64 GiB.
[[nodiscard]] std::expected<SnapshotReceipt, IoError> snapshot(const std::filesystem::path& workspace,
                                                               const std::filesystem::path& destination,
                                                               const std::optional<base::BaseRef>& base,
                                                               std::uint64_t max_file_bytes = kMaxSnapshotFileBytes);

// Appends, each behind `prefix`, the paths git lists under `directory`,
// descending into submodule checkouts. Refuses a path that is not UTF-8, not
// plain, or that lies below a symbolic link.
[[nodiscard]] std::expected<void, IoError> tree_paths(const std::filesystem::path& directory,
                                                      const std::filesystem::path& prefix,
                                                      std::vector<std::filesystem::path>& out);

[[nodiscard]] std::expected<void, IoError> write_git_metadata(const std::filesystem::path& destination,
                                                              const std::string& sha,
                                                              const std::optional<std::string>& branch,
                                                              const std::optional<std::string>& origin);

[[nodiscard]] std::expected<void, IoError> write_head_objects(const std::string& workspace_url,
                                                              const std::filesystem::path& destination,
                                                              const std::string& sha, std::uint64_t depth);

// Stages every copied file on top of the index read from HEAD and commits
// the tree when it differs from HEAD's. `copied`, when given, names the blobs
// of the copy: a file that is byte for byte HEAD's blob, with HEAD's mode and
// no conversion that could change or refuse its bytes on the way in, is then
// left out of git's own re-hashing; the staged tree is the same either way.
[[nodiscard]] std::expected<std::optional<std::string>, IoError> commit_working_tree(
    const std::filesystem::path& destination, const std::string& sha, const CopiedBlobs* copied = nullptr);

// The index entries of `destination` that `add --all` would leave as they
// are, by the rule of `commit_working_tree`; empty when it cannot tell.
[[nodiscard]] std::vector<std::string> unchanged_entries(const std::filesystem::path& destination,
                                                         const CopiedBlobs& copied);

// "file://" and the path with every byte outside the unreserved set and "/"
// percent-encoded ("%" too).
std::string workspace_url(const std::filesystem::path& root);

// The origin without userinfo (credentials) and without what follows its
// path (";params", a query, a fragment); of a text without "://" (an
// scp-like address or a path) only what follows the path is taken off.
std::string public_origin(std::string_view origin);

// Sorts paths component by component, so "a/b" comes before "a-b".
void sort_by_components(std::vector<std::filesystem::path>& paths);

}  // namespace vorn_service::ci::snapshot
