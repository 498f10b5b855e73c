#pragma once
// Facts about the user's host session.

#include <filesystem>
#include <optional>

namespace hosket_api::platform::host {

// The value of "HOME" exactly as set (its bytes, unchecked), or nothing when
// it is not set.
std::optional<std::filesystem::path> home_dir();

}  // namespace hosket_api::platform::host
