#pragma once
// Free space of the file system that holds a path.

#include <sys/statvfs.h>

#include <cstdint>
#include <expected>
#include <filesystem>

#include "vorn_base/io_error.hpp"

namespace hosket_api::platform::resources {

using vorn_base::IoError;

// The statvfs record of the file system holding `path`. A path with a NUL
// byte is invalid-input naming the byte's position.
[[nodiscard]] std::expected<struct statvfs, IoError> probe_statvfs(const std::filesystem::path& path);

// Bytes available to an unprivileged user: available blocks times fragment
// size.
[[nodiscard]] std::expected<std::uint64_t, IoError> available_space(const std::filesystem::path& path);

}  // namespace hosket_api::platform::resources
