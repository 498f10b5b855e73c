#pragma once
// Helpers shared by the runner ledger's source files.

#include <expected>
#include <filesystem>

#include "hosket_api/platform/fs.hpp"
#include "vorn_base/io_error.hpp"

namespace vorn_service::runners::detail {

enum class DirPolicy {
  // A directory that may already exist must be exactly 0700; one we create
  // is made 0700.
  Strict,
  // An existing directory of ours is set to 0700.
  Tighten,
};

// Creates `path` (relative to `dirfd`, or AT_FDCWD) as a directory of mode
// 0700 when missing and opens it without following a link; refuses an entry
// that is not a directory of the effective user, or (Strict) that has any
// mode but 0700, with permission-denied and a text that names the path.
[[nodiscard]] std::expected<hosket_api::platform::fs::File, vorn_base::IoError> open_private_dir(
    int dirfd, const std::filesystem::path& path, DirPolicy policy,
    const std::filesystem::path& shown = {});

// Whether `path` is `base` or lies below it, compared by components.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace vorn_service::runners::detail
