#pragma once
// Pieces of the file layer shared between its sources and its tests.

#include <functional>
#include <string>

#include "hosket_api/platform/fs.hpp"

namespace hosket_api::platform::fs {

// The current errno as an IoError.
[[nodiscard]] IoError last_os_error();

// Runs between the end of a bounded read and the checks that follow it;
// tests use it to change the file while it is "being read".
using AfterReadHook = std::function<void()>;

// The context read of `name` relative to `dir_fd` (AT_FDCWD for a plain
// path).
[[nodiscard]] std::expected<ContextFileObservation, IoError> context_read_at(int dir_fd, const char* name, std::uint64_t limit,
                                                               const AfterReadHook& after_read = {});
// The same read of an entry whose no-follow status the caller has just
// taken and found to be no link: that look stands for the read's own. A
// link put there since is still refused, by opening without following it.
[[nodiscard]] std::expected<ContextFileObservation, IoError> context_read_examined_at(
    int dir_fd, const char* name, std::uint64_t limit, const AfterReadHook& after_read = {});

[[nodiscard]] std::expected<std::vector<std::uint8_t>, IoError> private_read(const std::filesystem::path& path,
                                                               std::uint64_t limit,
                                                               const AfterReadHook& after_read = {});

// How a path is resolved beneath a directory: by openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or one component at a time with
// openat(O_NOFOLLOW) where the kernel lacks openat2.
enum class BeneathStrategy { Openat2, PerComponent };

struct BeneathParent {
  File dir;          // the directory holding the last component (an O_PATH descriptor)
  std::string name;  // the last component
};

// Opens the parent directory of `relative` beneath `root_fd`. `relative` is
// normalised lexically first ("." dropped, ".." popped); with no symbolic
// link allowed anywhere that is exactly what the kernel would resolve.
[[nodiscard]] std::expected<BeneathParent, IoError> open_parent_beneath(int root_fd, const std::filesystem::path& relative,
                                                          BeneathStrategy strategy);

[[nodiscard]] std::expected<ContextFileObservation, IoError> read_context_beneath_with(const std::filesystem::path& workspace,
                                                                         const std::filesystem::path& relative,
                                                                         std::uint64_t limit,
                                                                         BeneathStrategy strategy);

}  // namespace hosket_api::platform::fs
