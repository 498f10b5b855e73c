#pragma once
// Descriptor-relative file operations of the run store: every directory is
// opened with O_NOFOLLOW, every entry inspected with lstat semantics, so no
// operation of the store ever goes through a symbolic link.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_base/io_error.hpp"
#include "vorn_base/unique_fd.hpp"

namespace vorn_service::ci::store::fsat {

using vorn_base::IoError;

// An owned directory or file descriptor.
using Fd = vorn_base::UniqueFd;

// Opens `name` below `dir` as a directory without following a link (a link
// gives invalid-input "the CI store path is a symbolic link: {name}"). With
// `create` a missing directory is made first, mode 0700.
[[nodiscard]] std::expected<Fd, IoError> open_dir_at(int dir, const std::string& name, bool create);
// `<root>` (made with its parents when `create`), then each name below it.
[[nodiscard]] std::expected<Fd, IoError> open_chain(const std::filesystem::path& root,
                                                    std::initializer_list<std::string_view> names, bool create);
// The whole content of the regular file `name` below `dir`, never through a
// link, at most `cap` bytes (more is invalid-data).
[[nodiscard]] std::expected<std::string, IoError> read_file_at(int dir, const std::string& name, std::uint64_t cap);
// Writes `tmp` (0600, truncated, never through a link), syncs it, renames
// it over `name`. On failure the temporary stays and `name` is unchanged.
[[nodiscard]] std::expected<void, IoError> write_atomic_at(int dir, const std::string& name, const std::string& tmp,
                                                           std::string_view bytes);
// The names in the directory `dir`, without "." and "..", in listing order.
[[nodiscard]] std::expected<std::vector<std::string>, IoError> list_names(int dir);
// Removes `name` below `dir`; a directory (never a link) with its content.
void remove_tree_at(int dir, const std::string& name);
// Bytes of the regular files below the directory `dir`, links not followed.
[[nodiscard]] std::uint64_t tree_bytes_at(int dir);

}  // namespace vorn_service::ci::store::fsat
