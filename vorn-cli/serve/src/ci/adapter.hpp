#pragma once
// The offline fleet adapter plan (`vorn ci plan --adapter`, and the old
// `vorn act plan --adapter`) and the committed-source checks it shares with
// the local act plan: both plan only from what is committed, so they first
// prove that the workspace is a clean checkout root at the requested commit
// and read every file as committed at HEAD, refusing a working-tree copy that
// differs. Every git call is bounded and sees no system or global
// configuration, no fsmonitor or untracked cache and no optional locks, so a
// read-only plan neither runs repository-configured programs nor rewrites
// the index. Nothing here writes anything.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn_native::ci::adapter {

inline constexpr std::size_t kMaxSourceBytes = 1'048'576;
inline constexpr std::size_t kSmallGitOutput = 4'096;
inline constexpr std::string_view kGitRefused =
    "workspace Git observation refused, timed out, or exceeded output ceiling";

// git with these arguments in the workspace: PATH (empty when unset),
// GIT_CONFIG_NOSYSTEM=1 and GIT_CONFIG_GLOBAL=/dev/null only, null input,
// 2 s. Standard output, or kGitRefused for every failure of the run.
[[nodiscard]] std::expected<std::string, std::string> adapter_git_bounded(const std::filesystem::path& workspace,
                                                                          std::initializer_list<std::string_view> args,
                                                                          std::size_t byte_limit);

// Proves that the canonical workspace is a Git checkout root whose HEAD is
// `sha` (compared byte for byte), with nothing modified, staged, deleted or
// untracked, and no index entry hidden by skip-worktree or assume-unchanged.
[[nodiscard]] std::expected<void, std::string> adapter_checkout(const std::filesystem::path& workspace,
                                                                const std::string& sha);

// The bytes of the workspace-relative file as committed at HEAD (at most
// 1 MiB), when the working-tree copy inside the workspace is the same.
[[nodiscard]] std::expected<std::string, std::string> committed_adapter_file(const std::filesystem::path& workspace,
                                                                             const std::string& relative);

// The fleet adapter plan of the arguments after `plan` (raw, "--adapter"
// among them): the result object, or one failure text.
[[nodiscard]] std::expected<nlohmann::json, std::string> plan(std::span<const std::string> args);

}  // namespace vorn_native::ci::adapter
