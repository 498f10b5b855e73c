#pragma once
// `vorn secret set|status|list|remove`: stores, lists and removes the
// secrets the daemon hands to jobs, straight in the state directory's
// secret store (no daemon needed). Every failure ends with status 2.

#include <span>
#include <string>
#include <string_view>

namespace vorn_native::secret {

// Most bytes of a value read from standard input or from `gh auth token`.
inline constexpr std::size_t kMaxInputBytes = 65536;

inline constexpr std::string_view kUsage =
    "usage: vorn secret set NAME [--from-gh] [--state-dir STATE_DIR] (value on stdin) | status "
    "[--state-dir STATE_DIR] [--json] | remove NAME [--state-dir STATE_DIR]";

// The arguments after `secret`; 0 on success, failures end the process.
int run(std::span<const std::string> args);

// "vorn secret: MESSAGE" on standard error, status 2.
// Prints "vorn secret: MESSAGE"; the exit status of a failed secret verb (2).
[[nodiscard]] int fail(std::string_view message);

}  // namespace vorn_native::secret
