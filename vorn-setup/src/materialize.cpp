/*
 * Writes the files a setup or a manifest needs into a private directory named after a content
 * hash, and checks such directories again later. Callers build a list of expected assets, and one
 * shared routine takes the directory's lock, then either writes the list or compares what is there
 * with it. A marker file that lists the assets is written last, so its presence means that the
 * assets were written before it. That marker is also enough to verify a directory later without
 * the original document. Builds work from a verified copy with ordinary file modes, which its
 * owning object removes.
 */
#include "vorn_setup/materialize.hpp"
#include "vorn_setup/build_context.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "hosket_api/hash.hpp"
#include "hosket_api/platform/fs.hpp"
#include "vorn_base/text.hpp"
#include "vorn_base/unique_fd.hpp"
#include "vorn_base/write_all.hpp"
#include "text.hpp"

namespace vorn_setup {

namespace fs = hosket_api::platform::fs;
using Kind = SetupMaterializeError::Kind;

// The larger of the two marker bounds: a setup's own, and a manifest build
// context's, which lists up to the collection's entries.
constexpr std::size_t kMarkerBound = std::max(kMaxMarkerBytes, kMaxManifestMarkerBytes);
using vorn_base::IoErrorKind;

// The I/O error travels with the kind, but message() gives only fixed text, so the detail has to
// be read from the error object.
SetupMaterializeError SetupMaterializeError::filesystem(vorn_base::IoError error) {
  SetupMaterializeError e(Kind::AssetFilesystem);
  e.io_ = std::move(error);
  return e;
}

// The texts are fixed and name no path, digest or errno. The return after the switch serves a kind
// that has no case here.
std::string SetupMaterializeError::message() const {
  switch (kind_) {
    case Kind::WorkspaceInvalid: return "setup workspace is not a usable local directory";
    case Kind::ContentHashInvalid: return "setup provenance content hash is invalid";
    case Kind::AssetPathInvalid: return "setup generated asset path is invalid";
    case Kind::AssetsConflict: return "existing setup assets conflict with the validated receipt";
    case Kind::AssetsIncomplete: return "existing setup assets are incomplete and were not repaired";
    case Kind::SymlinkUnsupported: return "hosket-api does not provide safe private-root symlink creation";
    case Kind::AssetFilesystem: return "setup asset filesystem operation failed";
  }
  return "setup asset materialization failed";
}

namespace {

// First line of a marker. Verification compares it exactly, so changing it, or the layout of the
// lines below it, turns directories that are already written into conflicts.
constexpr std::string_view kMarkerHeader = "VORN-SETUP-ASSET-1";

enum class AssetKind : std::uint8_t { File, Directory, Symlink };
// `content` depends on the kind: a file's bytes, a link's target, nothing for a directory. When
// the list is read back from a marker, a file's `content` stays empty and its hash is kept in a
// separate map. `path` is relative to the asset directory and uses '/'.
struct ExpectedAsset {
  AssetKind kind = AssetKind::File;
  std::string content;
  std::string path;
  bool executable = false;
};

std::string sha_hex(std::string_view bytes) { return hosket_api::hash::sha256_bytes(bytes).to_hex(); }

std::vector<std::string_view> split_slash(std::string_view path) { return split_on(path, '/'); }

// A SHA-256 in lowercase hex has 64 characters. The digest becomes a directory name, so this check
// also keeps separators and dots out of that name.
bool validated_content_hash(std::string_view digest) { return is_lower_hex(digest, 64); }

// Examines without following links; returns whether the directory was missing.
std::expected<bool, SetupMaterializeError> ensure_private_directory(const std::filesystem::path& path) {
  bool missing = false;
  auto meta = fs::context_path_metadata_no_follow(path);
  if (!meta) {
    if (meta.error().kind != IoErrorKind::NotFound) return std::unexpected(SetupMaterializeError::filesystem(meta.error()));
    missing = true;
  } else if (meta->kind != fs::ContextPathKind::Directory) {
    return std::unexpected(SetupMaterializeError(Kind::AssetsConflict));
  }
  // Runs for a directory that was already there as well as for a missing one.
  if (auto r = fs::ensure_owner_private_directory(path); !r)
    return std::unexpected(SetupMaterializeError::filesystem(r.error()));
  // The entry may have changed since the first look, so it is examined again. A link or a file
  // found in its place is a conflict.
  auto again = fs::context_path_metadata_no_follow(path);
  if (!again) return std::unexpected(SetupMaterializeError::filesystem(again.error()));
  if (again->kind != fs::ContextPathKind::Directory) return std::unexpected(SetupMaterializeError(Kind::AssetsConflict));
  // Tells the state before this call, not the present one; the caller uses it to tell a new
  // directory from one left by someone else.
  return missing;
}

std::expected<std::filesystem::path, SetupMaterializeError> asset_path(const std::filesystem::path& dir,
                                                                       std::string_view relative) {
  // Has to come before the join, because joining an absolute path with `/` would drop `dir`
  // altogether.
  if (!valid_relative_asset_path(relative)) return std::unexpected(SetupMaterializeError(Kind::AssetPathInvalid));
  auto joined = dir / std::string(relative);
  if (!joined.string().starts_with(dir.string())) return std::unexpected(SetupMaterializeError(Kind::AssetPathInvalid));
  return joined;
}

// Every intermediate directory of `relative_dir` below `dir`, made private.
std::expected<void, SetupMaterializeError> ensure_asset_parent(const std::filesystem::path& dir,
                                                               std::string_view relative_dir) {
  // A file at the top level has an empty parent, and `dir` itself already exists.
  if (relative_dir.empty()) return {};
  std::filesystem::path at = dir;
  // For "a/b/c" this makes "a", then "a/b", then "a/b/c". Going one level at a time lets each one
  // be checked as a real directory instead of passing through a link.
  for (auto piece : split_slash(relative_dir)) {
    if (piece.empty() || piece == "." || piece == "..") return std::unexpected(SetupMaterializeError(Kind::AssetPathInvalid));
    at /= std::string(piece);
    if (auto r = ensure_private_directory(at); !r) return std::unexpected(r.error());
  }
  return {};
}

// "conf/app/x" gives "conf/app"; "Dockerfile" gives an empty string, which callers take as the
// asset directory itself.
std::string parent_of(std::string_view relative) {
  const auto slash = relative.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(relative.substr(0, slash));
}

// Finding the same bytes already in place counts as success. Different bytes, or something other
// than a regular file, are a conflict and stay untouched.
std::expected<void, SetupMaterializeError> atomic_write_new(const std::filesystem::path& final_path,
                                                            std::string_view content) {
  if (!final_path.has_parent_path()) return std::unexpected(SetupMaterializeError(Kind::AssetPathInvalid));
  auto meta = fs::context_path_metadata_no_follow(final_path);
  if (meta) {
    if (meta->kind != fs::ContextPathKind::File) return std::unexpected(SetupMaterializeError(Kind::AssetsConflict));
    // The expected size is limit enough, since a longer file cannot be equal.
    auto existing = fs::read_private_regular_file_bounded(final_path, content.size());
    if (!existing) return std::unexpected(SetupMaterializeError::filesystem(existing.error()));
    if (std::string_view(reinterpret_cast<const char*>(existing->data()), existing->size()) != content)
      return std::unexpected(SetupMaterializeError(Kind::AssetsConflict));
    return {};
  }
  // Only a definite "not found" leads to a write; after another failure it is unknown what is
  // there.
  if (meta.error().kind != IoErrorKind::NotFound) return std::unexpected(SetupMaterializeError::filesystem(meta.error()));
  if (!is_utf8(final_path.filename().string())) return std::unexpected(SetupMaterializeError(Kind::AssetPathInvalid));
  if (auto r = replace_through_temp_sibling(final_path, content, ".vorn-", "asset",
                                            "setup asset temporary-name space exhausted");
      !r)
    return std::unexpected(SetupMaterializeError::filesystem(r.error()));
  return {};
}

// Fields are separated by tabs, and the first letter gives the kind: X or F for a file with or
// without the execute bit, D for a directory, L for a link. A file's line holds the hash of its
// bytes, so it can be checked later without them, while a link's line holds the target itself.
std::string marker_line(const ExpectedAsset& a) {
  switch (a.kind) {
    case AssetKind::File: return fmt::format("{}\t{}\t{}\n", a.executable ? "X" : "F", a.path, sha_hex(a.content));
    case AssetKind::Directory: return fmt::format("D\t{}\n", a.path);
    case AssetKind::Symlink: return fmt::format("L\t{}\t{}\n", a.path, a.content);
  }
  return {};
}

// The order of `list` shows in the text, and markers are compared byte for byte, so the same
// assets must come in the same order on a later call. Manifest contexts are sorted by path; a
// setup keeps its Dockerfile first and then the document's order.
std::string marker_text(std::string_view digest, std::string_view dockerfile, const std::vector<ExpectedAsset>& list) {
  std::string out = fmt::format("{}\ncontent-sha256={}\ndockerfile-path={}\n", kMarkerHeader, digest, dockerfile);
  for (const auto& a : list) out += marker_line(a);
  return out;
}

// Metadata that cannot be read, or an entry that is not a regular file, counts as a mismatch.
bool execute_bit_matches(const std::filesystem::path& path, bool executable) {
  auto meta = fs::context_path_metadata_no_follow(path);
  if (!meta || meta->kind != fs::ContextPathKind::File) return false;
  return meta->executable == executable;
}

// A failed read becomes a conflict and the I/O error is dropped, so a listed file that is missing
// is reported in the same way as one with wrong content.
std::expected<std::string, SetupMaterializeError> read_private(const std::filesystem::path& path, std::uint64_t limit) {
  auto bytes = fs::read_private_regular_file_bounded(path, limit);
  if (!bytes) return std::unexpected(SetupMaterializeError(Kind::AssetsConflict));
  return std::string(bytes->begin(), bytes->end());
}

// Walks every entry below `dir` and accepts only the expected ones.
std::expected<void, SetupMaterializeError> walk_matches(const std::filesystem::path& dir,
                                                        const std::set<std::string>& files,
                                                        const std::set<std::string>& dirs,
                                                        const std::map<std::string, std::string>& links) {
  fs::DirectoryWalk options;
  options.root = dir;
  // Links must show up as entries of their own, so that their targets can be compared and nothing
  // outside `dir` is walked.
  options.follow_links = false;
  // Without hidden entries, an unexpected dotfile would pass unnoticed.
  options.with_hidden = true;
  auto it = std::move(options).walk();
  while (auto next = it.next()) {
    if (!*next) return std::unexpected(SetupMaterializeError::filesystem(next->error()));
    const auto& entry = **next;
    // Depth 0 is `dir` itself, which is not an asset.
    if (entry.depth == 0) continue;
    std::string rel = lossy_utf8(entry.path.lexically_relative(dir).string());
    // The expected names use '/', so the found one is brought to the same form.
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (entry.is_symlink) {
      auto found = links.find(rel);
      if (found == links.end()) return std::unexpected(SetupMaterializeError(Kind::AssetsConflict));
      auto target = fs::read_context_link(entry.path);
      if (!target || !is_utf8(target->string()) || target->string() != found->second)
        return std::unexpected(SetupMaterializeError(Kind::AssetsConflict));
    } else if (entry.is_dir) {
      if (!dirs.contains(rel)) return std::unexpected(SetupMaterializeError(Kind::AssetsConflict));
    } else if (entry.is_file) {
      if (!files.contains(rel)) return std::unexpected(SetupMaterializeError(Kind::AssetsConflict));
    } else {
      // Sockets, pipes and devices cannot be listed in a marker.
      return std::unexpected(SetupMaterializeError(Kind::AssetsConflict));
    }
  }
  return {};
}

// "a/b/c" adds "a/b" and "a", but not the path itself. The walk meets these directories even when
// the list names only the file, and would otherwise reject them.
void add_ancestors(std::set<std::string>& dirs, std::string_view path) {
  for (std::string p = parent_of(path); !p.empty(); p = parent_of(p)) dirs.insert(p);
}

// Whether `dir` holds the listed assets and nothing else but the marker and
// the lock file: every directory, every link with its target, and every file
// as `file_matches` judges it.
std::expected<void, SetupMaterializeError> holds_exactly(
    const std::filesystem::path& dir, const std::vector<ExpectedAsset>& list,
    const std::function<bool(const std::filesystem::path&, const ExpectedAsset&)>& file_matches) {
  // Names are compared relative to `dir`, so these two are let through only at the top level;
  // "sub/" followed by the marker's name still has to be listed.
  std::set<std::string> files{std::string(kAssetMarkerName), std::string(kAssetLockName)};
  std::set<std::string> dirs;
  std::map<std::string, std::string> links;
  for (const auto& a : list) {
    add_ancestors(dirs, a.path);
    if (a.kind == AssetKind::File) {
      files.insert(a.path);
      const auto path = dir / a.path;
      // Run for each listed file, so a missing or altered one fails here, before the walk looks
      // for entries that are not on the list.
      if (!file_matches(dir / a.path, a)) return std::unexpected(SetupMaterializeError(Kind::AssetsConflict));
    } else if (a.kind == AssetKind::Directory) {
      dirs.insert(a.path);
    } else {
      links.emplace(a.path, a.content);
    }
  }
  return walk_matches(dir, files, dirs, links);
}

// Used when the caller has the full contents at hand. The marker is compared first, so a different
// list of assets is refused before an asset is read; the files are then compared with the caller's
// bytes, not by hash.
std::expected<void, SetupMaterializeError> verify_complete_assets(const std::filesystem::path& dir,
                                                                  const std::vector<ExpectedAsset>& list,
                                                                  std::string_view marker) {
  auto stored = read_private(dir / std::string(kAssetMarkerName), kMarkerBound);
  if (!stored || *stored != marker) return std::unexpected(SetupMaterializeError(Kind::AssetsConflict));
  return holds_exactly(dir, list, [](const std::filesystem::path& path, const ExpectedAsset& a) {
    auto content = read_private(path, a.content.size());
    return content && *content == a.content && execute_bit_matches(path, a.executable);
  });
}

// Stops at the first failure and leaves what it has written; the caller takes that back. The list
// should hold no links, since one ends the whole write.
std::expected<void, SetupMaterializeError> write_expected_assets(const std::filesystem::path& dir,
                                                                 const std::vector<ExpectedAsset>& list) {
  for (const auto& a : list) {
    auto path = asset_path(dir, a.path);
    if (!path) return std::unexpected(path.error());
    if (a.kind == AssetKind::Symlink) return std::unexpected(SetupMaterializeError(Kind::SymlinkUnsupported));
    if (a.kind == AssetKind::Directory) {
      // Given the directory's own path rather than its parent's, this creates the directory too,
      // as the last piece.
      if (auto r = ensure_asset_parent(dir, a.path); !r) return r;
      continue;
    }
    if (auto r = ensure_asset_parent(dir, parent_of(a.path)); !r) return r;
    if (auto r = atomic_write_new(*path, a.content); !r) return r;
    if (a.executable) {
      if (auto r = fs::make_owner_executable(*path); !r) return std::unexpected(SetupMaterializeError::filesystem(r.error()));
    }
  }
  return {};
}

// Whether the directory holds nothing but its lock file: no writer has put
// anything into it yet (or the last one took back what it wrote).
std::expected<bool, SetupMaterializeError> holds_only_lock_file(const std::filesystem::path& dir) {
  // An error ends the loop and is reported after it, so a directory that cannot be read is not
  // taken for an empty one.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() != kAssetLockName) return false;
  if (ec) return std::unexpected(SetupMaterializeError::filesystem(vorn_base::IoError::from_errno(ec.value())));
  return true;
}

// Takes back a failed write: everything but the lock file goes, so that the
// next materialisation finds the directory as empty as this one did.
void remove_all_but_lock_file(const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() != kAssetLockName) entries.push_back(it->path());
  // The entries are gathered first because it is unspecified whether a directory iterator notices
  // removals made while it runs. Errors are ignored, as the caller returns the failure that led
  // here.
  for (const auto& entry : entries) std::filesystem::remove_all(entry, ec);
}

// Three outcomes under the lock: without a marker, a directory free of assets is written; without
// a marker but with assets it is reported as incomplete; with a marker it is verified against the
// list. `digest` must have been validated before, as it is joined to `root` unchecked.
std::expected<std::filesystem::path, SetupMaterializeError> materialize_expected_assets(
    const std::filesystem::path& root, std::string_view digest, const std::vector<ExpectedAsset>& list,
    std::string_view dockerfile, std::size_t marker_bound) {
  const auto dir = root / std::string(digest);
  auto missing = ensure_private_directory(dir);
  if (!missing) return std::unexpected(missing.error());
  // The lock file lives in the directory it guards, so it exists before the first asset does. That
  // is why the checks for foreign entries let it through.
  auto lock_file = fs::open_lock_file(dir / std::string(kAssetLockName));
  if (!lock_file) return std::unexpected(SetupMaterializeError::filesystem(lock_file.error()));
  // Held in a local until the function returns, so the look at the marker, the writing, the
  // clean-up and the verification form one step for other callers that take this lock.
  auto lock = fs::lock_exclusive(*lock_file);
  if (!lock) return std::unexpected(SetupMaterializeError::filesystem(lock.error()));
  const std::string marker = marker_text(digest, dockerfile, list);
  // Checked before anything is written, because later reads of the marker are bounded as well.
  if (marker.size() > marker_bound) return std::unexpected(SetupMaterializeError(Kind::AssetsConflict));
  const auto marker_path = dir / std::string(kAssetMarkerName);
  auto meta = fs::context_path_metadata_no_follow(marker_path);
  if (!meta) {
    if (meta.error().kind != IoErrorKind::NotFound) return std::unexpected(SetupMaterializeError::filesystem(meta.error()));
    // Decided under the lock: a directory another caller made but has not
    // written yet is as good as missing, so two plans of one new document do
    // not fail each other. A directory with assets but no marker stays
    // incomplete and is never repaired.
    if (!*missing) {
      auto empty = holds_only_lock_file(dir);
      if (!empty) return std::unexpected(empty.error());
      if (!*empty) return std::unexpected(SetupMaterializeError(Kind::AssetsIncomplete));
    }
    auto written = write_expected_assets(dir, list);
    // The marker comes last. If the process dies before this point, the assets stay without one
    // and the next call reports them as incomplete instead of taking them for a finished set.
    if (written) written = atomic_write_new(marker_path, marker);
    if (!written) {
      // Still under the lock, so no other caller that takes it sees the half-written state.
      remove_all_but_lock_file(dir);
      return std::unexpected(written.error());
    }
    // If this fails, the assets and the marker stay in place, and a later call takes the verifying
    // path.
    if (auto r = fs::sync_directory(dir); !r) return std::unexpected(SetupMaterializeError::filesystem(r.error()));
    return dir;
  }
  if (meta->kind != fs::ContextPathKind::File) return std::unexpected(SetupMaterializeError(Kind::AssetsConflict));
  if (auto r = verify_complete_assets(dir, list, marker); !r) return std::unexpected(r.error());
  return dir;
}

}  // namespace

// A purely textual check that does not touch the disk. Both writing and verification use it, so
// tightening it also makes markers that list a path it newly refuses fail.
bool valid_relative_asset_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxAssetPathBytes) return false;
  // walk_matches turns backslashes into '/', so a file named "a\b" could not be told from "b"
  // inside "a". A NUL would cut the path short in system calls.
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
  if (path.front() == '/') return false;
  // Refuses drive prefixes such as "C:x". A colon further on, as in "ab:c", is not caught by this
  // test.
  if (path.size() >= 2 && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) && path[1] == ':')
    return false;
  return vorn_base::plain_path_components(path);
}

// Decides from the text alone whether a link's target stays below the asset directory. Absolute
// targets are refused, and so is one that climbs out and would come back in.
bool safe_link_target(std::string_view link_path, std::string_view target) {
  // The explicit length of 3 makes the NUL part of the search set; without it the literal would
  // end before the NUL.
  if (target.empty() || target.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return false;
  if (target.front() == '/' || !valid_relative_asset_path(link_path)) return false;
  // The number of directories above the link. For the link "a/b/l" it is 2, so the target
  // "../../x" goes 2, 1, 0, 1 and passes, while "../../../x" meets its third ".." at 0 and is
  // refused.
  long depth = static_cast<long>(split_slash(link_path).size()) - 1;
  for (auto piece : split_slash(target)) {
    if (piece == ".") continue;
    // Comes from a doubled or trailing slash.
    if (piece.empty()) return false;
    if (piece == "..") {
      if (depth == 0) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

// Compares text and resolves nothing, so both paths must be written in the same form. With "/s/ab"
// as the directory, "/s/ab/x/Dockerfile" gives "x/Dockerfile". "/s/abc/Dockerfile" shares the
// prefix but has 'c' where the separator must be, so it gives nothing, as does "/s/ab/" with no
// name after it.
std::optional<std::string> materialized_dockerfile_relative(const std::filesystem::path& asset_dir,
                                                            const std::filesystem::path& dockerfile) {
  const std::string dir = asset_dir.string();
  const std::string file = dockerfile.string();
  if (dir.empty() || !file.starts_with(dir) || file.size() <= dir.size() + 1 || file[dir.size()] != '/')
    return std::nullopt;
  std::string rel = file.substr(dir.size() + 1);
  if (!is_utf8(rel) || !valid_relative_asset_path(rel)) return std::nullopt;
  return rel;
}

namespace {

// A mount whose source names the workspace root itself ("." or "./.").
bool binds_workspace_root(const vorn_core::setup::WorkspaceMount& mount) {
  std::string_view rest = mount.source;
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    // Empty segments are passed over like ".", so an empty source and "./" also count as the root,
    // while "./src" and ".." do not.
    if (!segment.empty() && segment != ".") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

// Requires an absolute path whose last entry is a real directory and not a link, then returns the
// canonical form. Callers go on with the returned path, not the one they gave. Failures of each
// step come back as the same kind, without the I/O error.
std::expected<std::filesystem::path, SetupMaterializeError> validate_workspace(const std::filesystem::path& workspace) {
  if (!workspace.is_absolute()) return std::unexpected(SetupMaterializeError(Kind::WorkspaceInvalid));
  // A trailing separator makes the system follow a final symbolic link, so
  // the entry itself is looked at without it.
  std::string entry = workspace.native();
  while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
  auto meta = fs::context_path_metadata_no_follow(entry);
  if (!meta || meta->kind != fs::ContextPathKind::Directory) return std::unexpected(SetupMaterializeError(Kind::WorkspaceInvalid));
  auto canonical = fs::canonical_context_path(workspace);
  if (!canonical) return std::unexpected(SetupMaterializeError(Kind::WorkspaceInvalid));
  // The canonical path is the one that will be used, so it has to pass the same test as the entry
  // given.
  auto again = fs::context_path_metadata_no_follow(*canonical);
  if (!again || again->kind != fs::ContextPathKind::Directory) return std::unexpected(SetupMaterializeError(Kind::WorkspaceInvalid));
  return *canonical;
}

std::expected<SetupAssetStore, SetupMaterializeError> SetupAssetStore::under_state_dir(
    const std::filesystem::path& state_dir) {
  if (auto r = ensure_private_directory(state_dir); !r) return std::unexpected(r.error());
  // verify_materialized_assets expects this same name as the parent of an asset directory, so the
  // two must change together.
  auto root = state_dir / "setup-assets";
  if (auto r = ensure_private_directory(root); !r) return std::unexpected(r.error());
  return SetupAssetStore(std::move(root));
}

// Checks the workspace first, so a refused one leaves no files behind. A pinned image then only
// needs its reference copied, while an inline Dockerfile is written out together with its
// companion files.
std::expected<MaterializedSetupPlan, SetupMaterializeError> SetupAssetStore::materialize(
    const ResolvedSetupDocument& document, const std::filesystem::path& workspace) const {
  auto canonical = validate_workspace(workspace);
  if (!canonical) return std::unexpected(canonical.error());
  // Docker binds the host's root directory, which holds its own data root,
  // with "rslave" propagation whatever it is asked, and a container is only
  // proved with "rprivate" binds: a setup that binds "/" could be created
  // but never trusted, so it is refused before anything is made.
  if (*canonical == "/" && std::ranges::any_of(document.document.app.mounts, binds_workspace_root))
    return std::unexpected(SetupMaterializeError(Kind::WorkspaceInvalid));
  MaterializedSetupPlan out;
  out.app = document.document.app;
  out.workspace = *canonical;
  out.provenance = document.provenance;
  out.tasks = document.document.tasks;
  // This branch returns before the content hash is checked and leaves `asset_root` as it was
  // constructed, since nothing is put on disk.
  if (const auto* pinned = std::get_if<vorn_core::setup::PinnedImage>(&document.document.app.source)) {
    out.source = MaterializedPinnedImage{pinned->reference};
    return out;
  }
  // Relies on an inline Dockerfile being the only other source; std::get would throw for a further
  // alternative.
  const auto& dockerfile = std::get<vorn_core::setup::InlineDockerfile>(document.document.app.source).text;
  const std::string& digest = document.provenance.content_sha256;
  if (!validated_content_hash(digest)) return std::unexpected(SetupMaterializeError(Kind::ContentHashInvalid));
  if (dockerfile.size() > kMaxAssetDockerfileBytes) return std::unexpected(SetupMaterializeError(Kind::AssetsConflict));
  std::vector<ExpectedAsset> list{{AssetKind::File, dockerfile, "Dockerfile", false}};
  // Seeded with the Dockerfile's name, so a companion file of that name is refused as a duplicate
  // instead of giving two contents for one path.
  std::set<std::string> seen{"Dockerfile"};
  for (const auto& file : document.document.files) {
    // The lock and marker names are reserved at the top level because this code creates those
    // files itself. The insertion stands last, so only paths that passed the other tests are
    // recorded, and it fails for a repeated path.
    if (file.content.size() > kMaxAssetFileBytes || !valid_relative_asset_path(file.path) ||
        file.path == kAssetLockName || file.path == kAssetMarkerName || !seen.insert(file.path).second)
      return std::unexpected(SetupMaterializeError(Kind::AssetPathInvalid));
    list.push_back({AssetKind::File, file.content, file.path, false});
  }
  // A setup's marker lists its few companion files and keeps the setup
  // bound; only a manifest build context's may list thousands of entries.
  auto dir = materialize_expected_assets(root_, digest, list, "Dockerfile", kMaxMarkerBytes);
  if (!dir) return std::unexpected(dir.error());
  MaterializedDockerfile source{*dir / "Dockerfile", {}};
  // Lists only the companion files, each with its final path and hash; the Dockerfile is already
  // the first member of `source`.
  for (const auto& file : document.document.files) source.assets.push_back({*dir / file.path, sha_hex(file.content)});
  out.asset_root = *dir;
  out.source = std::move(source);
  return out;
}

// Works like the inline Dockerfile case, but the entries may include directories and executable
// files, and the caller names which file is the Dockerfile. Oversized files, too large a sum and a
// missing Dockerfile come back as an invalid asset path.
std::expected<std::filesystem::path, SetupMaterializeError> SetupAssetStore::materialize_manifest_context(
    std::string_view digest, std::string_view dockerfile, std::vector<ManifestBuildEntry> entries) const {
  if (!validated_content_hash(digest)) return std::unexpected(SetupMaterializeError(Kind::ContentHashInvalid));
  if (!valid_relative_asset_path(dockerfile)) return std::unexpected(SetupMaterializeError(Kind::AssetPathInvalid));
  std::vector<ExpectedAsset> list;
  std::set<std::string> seen;
  std::uint64_t total = 0;
  bool dockerfile_found = false;
  for (auto& entry : entries) {
    // The explicit return type makes this a reference into the entry instead of a copy that would
    // be gone after the call. It stays valid below because only a file's content is moved out.
    const std::string& path = std::visit([](const auto& e) -> const std::string& { return e.path; }, entry);
    if (!valid_relative_asset_path(path) || path == kAssetLockName || path == kAssetMarkerName || !seen.insert(path).second)
      return std::unexpected(SetupMaterializeError(Kind::AssetPathInvalid));
    // A link ends the call whatever its target; the kind only tells a well-formed link from one
    // that would leave the directory.
    if (const auto* link = std::get_if<ManifestBuildSymlink>(&entry)) {
      return std::unexpected(SetupMaterializeError(safe_link_target(link->path, link->target) ? Kind::SymlinkUnsupported
                                                                                             : Kind::AssetPathInvalid));
    }
    if (const auto* d = std::get_if<ManifestBuildDirectory>(&entry)) {
      list.push_back({AssetKind::Directory, {}, d->path, false});
      continue;
    }
    auto& f = std::get<ManifestBuildFile>(entry);
    // Added before the test, so the bound covers this file too; a sum equal to it still passes.
    total += f.content.size();
    if (f.content.size() > kMaxManifestContextFileBytes || total > kMaxBuildContextBytes)
      return std::unexpected(SetupMaterializeError(Kind::AssetPathInvalid));
    // Reached only for files, so a directory with the Dockerfile's name does not count.
    if (f.path == dockerfile) dockerfile_found = true;
    list.push_back({AssetKind::File, std::move(f.content), f.path, f.executable});
  }
  if (list.empty() || !dockerfile_found) return std::unexpected(SetupMaterializeError(Kind::AssetPathInvalid));
  // Makes the marker independent of the order in which the entries came. Paths are unique by now,
  // so the order is fully determined.
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return materialize_expected_assets(root_, digest, list, dockerfile, kMaxManifestMarkerBytes);
}

// Verifies a directory from its own marker, without the document it came from. The marker is
// parsed into a list, written back and compared with the stored text, and then the directory is
// checked against that list with file hashes in place of contents.
std::expected<void, SetupMaterializeError> verify_materialized_assets(std::string_view digest,
                                                                      const std::filesystem::path& dir) {
  const SetupMaterializeError conflict(Kind::AssetsConflict);
  auto self = fs::context_path_metadata_no_follow(dir);
  auto parent = fs::context_path_metadata_no_follow(dir.parent_path());
  // The last name must be the digest and the one above it "setup-assets". A path with a trailing
  // slash has an empty last name and is refused.
  if (!self || self->kind != fs::ContextPathKind::Directory || !parent ||
      parent->kind != fs::ContextPathKind::Directory || dir.filename().string() != digest ||
      dir.parent_path().filename().string() != "setup-assets")
    return std::unexpected(conflict);
  auto marker = read_private(dir / std::string(kAssetMarkerName), kMarkerBound);
  if (!marker || !is_utf8(*marker) || !marker->ends_with('\n')) return std::unexpected(conflict);
  // The final newline, required just above, is taken off first; otherwise the split would give an
  // empty last line, which fits no entry form.
  const std::vector<std::string_view> lines = split_on(std::string_view(*marker).substr(0, marker->size() - 1), '\n');
  if (lines.size() < 3 || lines[0] != kMarkerHeader || lines[1] != fmt::format("content-sha256={}", digest) ||
      !lines[2].starts_with("dockerfile-path="))
    return std::unexpected(conflict);
  // 16 is the length of "dockerfile-path=".
  const std::string dockerfile(lines[2].substr(16));
  if (!valid_relative_asset_path(dockerfile)) return std::unexpected(conflict);
  std::vector<ExpectedAsset> list;
  std::map<std::string, std::string> digests;
  std::set<std::string> seen;
  // Entries start after the three header lines. The number of fields is tested before they are
  // read, so fields[1] exists in each accepted form and fields[2] in those for files and links.
  for (std::size_t i = 3; i < lines.size(); ++i) {
    const std::vector<std::string_view> fields = split_on(lines[i], '\t');
    ExpectedAsset a;
    if (fields.size() == 2 && fields[0] == "D") {
      a.kind = AssetKind::Directory;
    } else if (fields.size() == 3 && (fields[0] == "F" || fields[0] == "X") && is_lower_hex(fields[2], 64)) {
      a.kind = AssetKind::File;
      a.executable = fields[0] == "X";
    } else if (fields.size() == 3 && fields[0] == "L" && safe_link_target(fields[1], fields[2])) {
      a.kind = AssetKind::Symlink;
      a.content = std::string(fields[2]);
    } else {
      return std::unexpected(conflict);
    }
    a.path = std::string(fields[1]);
    if (!valid_relative_asset_path(a.path) || !seen.insert(a.path).second) return std::unexpected(conflict);
    if (a.kind == AssetKind::File) digests.emplace(a.path, std::string(fields[2]));
    list.push_back(std::move(a));
  }
  // Also refuses a marker without entries, and one that lists the Dockerfile's path as a directory
  // or a link.
  if (!digests.contains(dockerfile)) return std::unexpected(conflict);
  // Written back, the entries must give the marker byte for byte.
  std::string rebuilt = fmt::format("{}\ncontent-sha256={}\ndockerfile-path={}\n", kMarkerHeader, digest, dockerfile);
  // marker_line cannot serve for files here: their `content` is empty, so it would write the hash
  // of no bytes. The recorded hash is put in instead.
  for (const auto& a : list)
    rebuilt += a.kind == AssetKind::File ? fmt::format("{}\t{}\t{}\n", a.executable ? "X" : "F", a.path, digests[a.path])
                                         : marker_line(a);
  if (rebuilt != *marker) return std::unexpected(conflict);
  return holds_exactly(dir, list, [&digests](const std::filesystem::path& path, const ExpectedAsset& a) {
    // Any file may be as long as materialisation lets one be: a manifest
    // build context's files are bounded by the collection, not by the
    // setup files' own bound.
    auto content = read_private(path, std::max({kMaxAssetDockerfileBytes, kMaxAssetFileBytes, kMaxManifestContextFileBytes}));
    // The lookup finds the hash for each listed file, since the loop above stored one for each.
    return content && sha_hex(*content) == digests[a.path] && execute_bit_matches(path, a.executable);
  });
}

namespace {

// Creates the file for its owner alone and sets the final mode only after the content is complete.
// On failure a partial file stays, which the staged context's destructor removes with the rest.
std::expected<void, vorn_base::IoError> write_with_mode(const std::filesystem::path& path, std::string_view content,
                                                        mode_t mode) {
  // O_EXCL makes an existing entry, even a link, an error instead of something to write through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(vorn_base::IoError::from_errno(errno));
  vorn_base::UniqueFd owned(fd);
  if (auto written = vorn_base::write_all(fd, content); !written) return std::unexpected(written.error());
  // fchmod, not the creation mode, so the umask does not take bits away.
  if (::fchmod(fd, mode) != 0) return std::unexpected(vorn_base::IoError::from_errno(errno));
  return {};
}

// The umask filters the mode given to mkdir but not the one given to chmod, so the wanted mode
// takes a second call.
std::expected<void, vorn_base::IoError> directory_with_mode(const std::filesystem::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(vorn_base::IoError::from_errno(errno));
  if (::chmod(path.c_str(), mode) != 0) return std::unexpected(vorn_base::IoError::from_errno(errno));
  return {};
}

}  // namespace

// An object with an empty holder owns nothing. A destructor cannot report a failed removal; what
// is left is picked up by a later stage_build_context once this process is gone.
StagedBuildContext::~StagedBuildContext() {
  if (holder_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(holder_, ec);
}

// Verifies the assets, clears copies left by dead processes, then copies the tree without the
// marker and the lock file. The holder directory has mode 0700, so the wider modes of the copy lie
// behind a directory only its owner can enter.
std::expected<StagedBuildContext, SetupMaterializeError> stage_build_context(std::string_view digest,
                                                                             const std::filesystem::path& asset_dir) {
  constexpr std::uint32_t kNameAttempts = 64;
  static std::atomic<std::uint64_t> counter{0};
  if (auto verified = verify_materialized_assets(digest, asset_dir); !verified) return std::unexpected(verified.error());
  // Verification has shown that the parent is "setup-assets", so one level further up is the state
  // directory.
  const auto parent = asset_dir.parent_path().parent_path() / "build-contexts";
  if (auto made = ensure_private_directory(parent); !made) return std::unexpected(made.error());
  // Copies whose process is gone (it was killed during a build) are
  // removed here; a live one's are left to it.
  {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
      // Names have the form made below: digest prefix, process id, counter. In
      // "0123456789abcdef-4242-7" the dashes are at 16 and 21, so the process id is the four
      // characters from 17. Names of another form are left alone.
      const std::string name = it->path().filename().string();
      const auto first = name.find('-');
      const auto second = first == std::string::npos ? std::string::npos : name.find('-', first + 1);
      if (second == std::string::npos) continue;
      const std::string pid_text = name.substr(first + 1, second - first - 1);
      // Nine digits reach at most 999999999, which fits a 32-bit pid_t, so neither the conversion
      // nor the cast can overflow.
      if (pid_text.empty() || pid_text.size() > 9 ||
          !std::all_of(pid_text.begin(), pid_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      // Signal 0 sends nothing and only asks whether the process exists. Just ESRCH proves it
      // gone: EPERM means a live process of another user. A reused process id merely keeps the old
      // copy for longer.
      if (::kill(static_cast<pid_t>(std::stol(pid_text)), 0) != 0 && errno == ESRCH) {
        std::error_code removed;
        std::filesystem::remove_all(it->path(), removed);
      }
    }
  }
  std::filesystem::path holder;
  for (std::uint32_t attempt = 0;; ++attempt) {
    // The counter is shared by the whole process, so simultaneous calls get different names. A
    // clash can still come from a copy left by an earlier process with the same id, and then the
    // next number is tried.
    holder = parent / fmt::format("{}-{}-{}", digest.substr(0, 16), ::getpid(), counter.fetch_add(1));
    if (::mkdir(holder.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt + 1 >= kNameAttempts)
      return std::unexpected(SetupMaterializeError::filesystem(vorn_base::IoError::from_errno(errno)));
  }
  // From here on `staged` owns the holder, so the early returns below also remove a partial copy.
  StagedBuildContext staged(holder);
  const auto fail = [](const vorn_base::IoError& e) { return std::unexpected(SetupMaterializeError::filesystem(e)); };
  if (auto made = directory_with_mode(staged.root(), 0755); !made) return fail(made.error());
  std::error_code ec;
  // The walk gives a directory before its contents, so the parent of an entry has already been
  // made in the copy. It does not descend into linked directories by default.
  std::filesystem::recursive_directory_iterator walk(asset_dir, ec), end;
  if (ec) return fail(vorn_base::IoError::from_errno(ec.value()));
  for (; walk != end; walk.increment(ec)) {
    if (ec) return fail(vorn_base::IoError::from_errno(ec.value()));
    const auto& from = walk->path();
    const auto relative = from.lexically_relative(asset_dir);
    // Skipped only at the top level; deeper down, files with these names are ordinary assets.
    if (walk.depth() == 0 && (relative.native() == kAssetMarkerName || relative.native() == kAssetLockName)) continue;
    const auto to = staged.root() / relative;
    auto meta = fs::context_path_metadata_no_follow(from);
    if (!meta) return fail(meta.error());
    switch (meta->kind) {
      case fs::ContextPathKind::Directory:
        if (auto made = directory_with_mode(to, 0755); !made) return fail(made.error());
        break;
      case fs::ContextPathKind::File: {
        auto content = read_private(from, std::max({kMaxAssetDockerfileBytes, kMaxAssetFileBytes, kMaxManifestContextFileBytes}));
        if (!content) return std::unexpected(content.error());
        if (auto written = write_with_mode(to, *content, meta->executable ? 0755 : 0644); !written)
          return fail(written.error());
        break;
      }
      case fs::ContextPathKind::Symlink: {
        // The target is copied as text and not resolved. Verification accepts only relative
        // targets that stay inside, and the copy has the same layout, so the link points to the
        // matching entry there.
        auto target = std::filesystem::read_symlink(from, ec);
        if (ec) return fail(vorn_base::IoError::from_errno(ec.value()));
        std::filesystem::create_symlink(target, to, ec);
        if (ec) return fail(vorn_base::IoError::from_errno(ec.value()));
        break;
      }
      default: return std::unexpected(SetupMaterializeError(Kind::AssetsConflict));
    }
  }
  return staged;
}

}  // namespace vorn_setup
