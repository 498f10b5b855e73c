/*
 * Takes or probes an exclusive lock on one file in a state directory without waiting. A lock held
 * elsewhere comes back as an empty optional, so callers can tell it from an I/O error.
 */
#include "vorn_service/process_hold.hpp"

namespace vorn_service::process_hold {

namespace fs = hosket_api::platform::fs;

std::expected<std::optional<fs::OwnedFileLock>, vorn_base::IoError> try_hold(const std::filesystem::path& state_dir) {
  auto file = fs::open_lock_file(state_dir / std::string(kProcessLockName));
  if (!file) return std::unexpected(file.error());
  auto lock = fs::try_lock_exclusive_owned(std::move(*file));
  if (!lock) {
    if (fs::is_lock_conflict(lock.error())) return std::optional<fs::OwnedFileLock>{};
    return std::unexpected(lock.error());
  }
  return std::optional<fs::OwnedFileLock>(std::move(*lock));
}

bool held(const std::filesystem::path& state_dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(state_dir, ec)) return false;
  auto hold = try_hold(state_dir);
  // An error also gives false, so false does not prove the lock is free.
  return hold && !*hold;
}

}  // namespace vorn_service::process_hold
