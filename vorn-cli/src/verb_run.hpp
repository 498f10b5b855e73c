#pragma once
// `vorn run`: ensure a manifest stack through the daemon, then run one of its
// declared tasks as an app-task job whose output streams to the terminal.

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace vorn_native::run {

// Every argument after "run"; the exit status: 0, 1, 2, 130 or the task's own.
int run_run(std::span<const std::string> args);

// Why a vorn.toml that the upward search found from `start` must not be
// used: it, or a directory from `start` up to the manifest's, is owned by
// another user or writable by other users. None when all are the caller's.
std::optional<std::string> untrusted_manifest(const std::filesystem::path& manifest, const std::filesystem::path& start);

}  // namespace vorn_native::run
