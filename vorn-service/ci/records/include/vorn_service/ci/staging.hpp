#pragma once
// The staging area that the daemon client and the run store share: where a
// client leaves its snapshot before it submits, and the lock by which the
// store tells a live client's directory from an abandoned one.

#include <filesystem>
#include <string_view>

namespace vorn_service::ci::store {

// `<state>/ci/staging`, for clients that stage a snapshot before submitting.
[[nodiscard]] std::filesystem::path staging_root(const std::filesystem::path& state);

// The file in a client's staging directory that the client keeps locked
// (flock) while it stages and submits. It appears already locked, so a
// staging directory whose lock file is free belongs to a client that is gone.
inline constexpr std::string_view kStagingLock = "client.lock";

// Removes `path` and, when it is a directory (not a link), everything below
// it, never following a link. Failures are ignored.
void remove_tree(const std::filesystem::path& path);

}  // namespace vorn_service::ci::store
