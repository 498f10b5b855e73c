#pragma once
// What a build reads: a copy of a verified asset directory made for one
// build. The asset store keeps its files owner-only (0600, 0700 when
// executable), but a build copies the modes it is given into the image,
// where another user (a `USER` of the image) must read them: the copy gives
// every file 0644, or 0755 when executable, and every directory 0755, as a
// build of an ordinary checkout would. It lies in a fresh directory of its
// own under the state directory's "build-contexts", which is 0700, and is
// removed when dropped; copies left by a process that is gone are removed
// by the next copy.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>

#include "vorn_setup/materialize.hpp"

namespace vorn_setup {

// A file of a manifest build context may be as large as the build-context
// collection lets one be, so that what the collection accepts the store
// keeps.
inline constexpr std::size_t kMaxManifestContextFileBytes = 16'777'216;
// The marker of an asset directory lists every entry, one line each (its
// path and a digest), so a context of the thousands of entries the
// collection allows needs far more than a setup's few files: up to the
// bytes a whole context may hold.
inline constexpr std::size_t kMaxManifestMarkerBytes = 67'108'864;

class StagedBuildContext {
 public:
  StagedBuildContext(StagedBuildContext&& other) noexcept : holder_(std::exchange(other.holder_, {})) {}
  StagedBuildContext& operator=(StagedBuildContext&&) = delete;
  StagedBuildContext(const StagedBuildContext&) = delete;
  StagedBuildContext& operator=(const StagedBuildContext&) = delete;
  ~StagedBuildContext();
  // The context root of the copy.
  std::filesystem::path root() const { return holder_ / "context"; }

 private:
  friend std::expected<StagedBuildContext, SetupMaterializeError> stage_build_context(
      std::string_view digest, const std::filesystem::path& asset_dir);
  explicit StagedBuildContext(std::filesystem::path holder) : holder_(std::move(holder)) {}
  std::filesystem::path holder_;
};

// Blocking. Verifies the asset directory (AssetsConflict as
// verify_materialized_assets) and copies it, marker and lock left out;
// AssetFilesystem when the copy cannot be made.
[[nodiscard]] std::expected<StagedBuildContext, SetupMaterializeError> stage_build_context(
    std::string_view digest, const std::filesystem::path& asset_dir);

}  // namespace vorn_setup
