#pragma once
// The release this program is, which its version flag prints and its daemon
// checks are compared with.

namespace vorn_native {

// The release this program reports, and compares with a daemon's.
inline constexpr const char* kRelease = VORN_RELEASE;

}  // namespace vorn_native
