#pragma once
// The asset store: a setup's inline Dockerfile and companion files (or a
// manifest stack's build context) written once into an owner-private
// directory named by the content digest, sealed with a marker that lists
// every entry with its digest, and from then on only verified, never repaired
// or rewritten.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn_base/io_error.hpp"
#include "vorn_core/setup.hpp"
#include "vorn_setup/acquire.hpp"

namespace vorn_setup {

inline constexpr std::size_t kMaxAssetFileBytes = 262'144;
inline constexpr std::size_t kMaxAssetDockerfileBytes = 524'288;
inline constexpr std::uint64_t kMaxBuildContextBytes = 67'108'864;
inline constexpr std::size_t kMaxMarkerBytes = 32'768;
inline constexpr std::size_t kMaxAssetPathBytes = 4096;
inline constexpr std::string_view kAssetLockName = ".vorn-materialization.lock";
inline constexpr std::string_view kAssetMarkerName = ".vorn-materialization-v1";

class [[nodiscard]] SetupMaterializeError {
 public:
  enum class Kind : std::uint8_t {
    WorkspaceInvalid = 0,
    ContentHashInvalid = 1,
    AssetPathInvalid = 2,
    AssetsConflict = 3,
    AssetsIncomplete = 4,
    SymlinkUnsupported = 5,
    AssetFilesystem = 6,
  };
  SetupMaterializeError(Kind kind) : kind_(kind) {}  // NOLINT: a kind is an error
  [[nodiscard]] static SetupMaterializeError filesystem(vorn_base::IoError error);
  Kind kind() const { return kind_; }
  // The fixed display text of the kind. Never fails.
  std::string message() const;
  bool operator==(const SetupMaterializeError& o) const { return kind_ == o.kind_; }

 private:
  Kind kind_;
  std::optional<vorn_base::IoError> io_;
};

struct MaterializedAsset {
  std::filesystem::path path;
  std::string sha256;
};

struct MaterializedPinnedImage {
  std::string image;
};
struct MaterializedDockerfile {
  std::filesystem::path dockerfile;
  std::vector<MaterializedAsset> assets;
};

struct MaterializedSetupPlan {
  vorn_core::setup::SetupApp app;
  std::filesystem::path workspace;  // canonical
  SetupProvenance provenance;
  std::optional<std::filesystem::path> asset_root;
  std::variant<MaterializedPinnedImage, MaterializedDockerfile> source;
  std::map<std::string, vorn_core::setup::SetupTask> tasks;
};

// One entry of a manifest stack's build context.
struct ManifestBuildFile {
  std::string path;
  std::string content;
  bool executable = false;
};
struct ManifestBuildDirectory {
  std::string path;
};
struct ManifestBuildSymlink {
  std::string path;
  std::string target;
};
using ManifestBuildEntry = std::variant<ManifestBuildFile, ManifestBuildDirectory, ManifestBuildSymlink>;

class SetupAssetStore {
 public:
  // "setup-assets" in the state directory, both made owner-private.
  [[nodiscard]] static std::expected<SetupAssetStore, SetupMaterializeError> under_state_dir(const std::filesystem::path& state_dir);
  // Blocking. The document's plan with its assets written (or found complete)
  // under the content digest; WorkspaceInvalid, ContentHashInvalid,
  // AssetPathInvalid, AssetsConflict or AssetFilesystem otherwise.
  [[nodiscard]] std::expected<MaterializedSetupPlan, SetupMaterializeError> materialize(const ResolvedSetupDocument& document,
                                                                          const std::filesystem::path& workspace) const;
  // Blocking. The asset directory of a manifest build context written (or
  // found complete) under `digest`; ContentHashInvalid, AssetPathInvalid (also
  // for a missing Dockerfile or a context over its bounds), SymlinkUnsupported,
  // AssetsConflict or AssetFilesystem otherwise.
  [[nodiscard]] std::expected<std::filesystem::path, SetupMaterializeError> materialize_manifest_context(
      std::string_view digest, std::string_view dockerfile, std::vector<ManifestBuildEntry> entries) const;
  const std::filesystem::path& root() const { return root_; }

 private:
  explicit SetupAssetStore(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

// Re-verifies a complete asset directory from its marker alone; reads only.
// AssetsConflict for any difference from the marker.
[[nodiscard]] std::expected<void, SetupMaterializeError> verify_materialized_assets(std::string_view digest,
                                                                      const std::filesystem::path& asset_dir);
// The Dockerfile path relative to the directory when it lies below it and is
// a valid relative asset path.
std::optional<std::string> materialized_dockerfile_relative(const std::filesystem::path& asset_dir,
                                                            const std::filesystem::path& dockerfile);
// A relative path of normal "/"-separated components, at most 4096 bytes,
// without NUL, backslash or drive letter. Pure.
bool valid_relative_asset_path(std::string_view path);
// Whether a relative link target stays inside the directory tree the link
// lies in. Pure.
bool safe_link_target(std::string_view link_path, std::string_view target);
// The canonical workspace: absolute, a directory itself, and a directory once
// every link is resolved; WorkspaceInvalid otherwise.
[[nodiscard]] std::expected<std::filesystem::path, SetupMaterializeError> validate_workspace(const std::filesystem::path& workspace);

}  // namespace vorn_setup
