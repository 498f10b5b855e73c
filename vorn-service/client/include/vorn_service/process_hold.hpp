#pragma once
// The daemon process's hold on its state directory: an exclusive lock on a
// file beside the registry, taken before the daemon serves and kept until
// the process is gone (the kernel drops it at exit, after every thread and
// blocking task has ended). The registry's writer lock goes with the
// registry actor, earlier; this one is what says the process itself still
// runs, so `daemon stop` waits for it and a second daemon does not start
// beside a first that is still ending.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "hosket_api/platform/fs.hpp"
#include "vorn_base/io_error.hpp"

namespace vorn_service::process_hold {

inline constexpr std::string_view kProcessLockName = "daemon.process.lock";

// The hold, taken without waiting; none when another process has it. The
// state directory must exist.
[[nodiscard]] std::expected<std::optional<hosket_api::platform::fs::OwnedFileLock>, vorn_base::IoError> try_hold(
    const std::filesystem::path& state_dir);

// Whether a process holds the state directory now. A directory or lock
// file that cannot be opened counts as not held.
bool held(const std::filesystem::path& state_dir);

}  // namespace vorn_service::process_hold
