#pragma once
// The bounded git runner of the client side, and the base of a pull-request
// run with the fetch depths that reach its merge base.
//
// Every git command runs through `git_env`: at most 120 s and 256 MiB of
// output, with the caller's environment minus every variable that points git
// at another repository (what `git rev-parse --local-env-vars` lists, and the
// GIT_CONFIG_* command-line configuration), so a run started from a git hook
// never touches the hook's repository; then GIT_OPTIONAL_LOCKS=0, so reading
// commands never take the workspace's index lock; then the configuration that
// keeps the programs a repository's configuration names from running, and
// bounded windows for mapping and packing.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn_base/io_error.hpp"
#include "vorn_service/ci/base_ref.hpp"

namespace vorn_service::ci::snapshot {

using vorn_base::IoError;

inline constexpr std::chrono::seconds kGitTimeout{120};
inline constexpr std::uint64_t kGitOutputLimit = 268'435'456;  // 256 MiB

using EnvPairs = std::vector<std::pair<std::string, std::string>>;
// Configuration keys and values, given to git through its environment.
using ConfigPairs = std::vector<std::pair<std::string, std::string>>;

// Runs git with these arguments in `directory`; the extra pairs are added
// last. Gives its standard output, or "git {args}: {why}" when it could not
// run to completion and "git {args} failed: {stderr}" on a non-zero exit.
// Every command runs with `programs_off()`, and with the `config` pairs on
// top.
[[nodiscard]] std::expected<std::string, IoError> git_env(const std::filesystem::path& directory,
                                                          const EnvPairs& env, const std::vector<std::string>& args,
                                                          const ConfigPairs& config = {});

// The configuration that turns off every filter driver that the repository
// in `directory` or one of its checked-out submodules (at any depth)
// configures for itself, so that reading its working tree runs none of the
// repositories' programs; the user's own settings are kept. Given through the
// environment, it reaches the git commands that git starts in submodules.
[[nodiscard]] ConfigPairs repository_programs_off(const std::filesystem::path& directory);
// The configuration every command runs with: no fsmonitor hook or untracked
// cache, no hooks, no credential helper, no transport but local files, no
// signature check, no automatic maintenance, no unasked recursion into
// submodules. For git commands started elsewhere.
[[nodiscard]] ConfigPairs programs_off();
[[nodiscard]] std::expected<std::string, IoError> git(const std::filesystem::path& directory,
                                                      const std::vector<std::string>& args);

// The configuration of a command that writes objects: a large blob is
// hashed and stored as a stream, so its size never costs memory.
[[nodiscard]] ConfigPairs streamed_blobs();
// The configuration of a fetch from the workspace at `url` (a "file://"
// address): `streamed_blobs`, and the workspace's side packs the objects
// with the same bounds on memory.
[[nodiscard]] ConfigPairs bounded_fetch(const std::string& url);

// The output as UTF-8 text trimmed of white space, or "git output is not UTF-8".
[[nodiscard]] std::expected<std::string, IoError> text(const std::string& bytes);

// Whether a variable is one that git_env removes from a child's environment.
bool repository_local_variable(std::string_view name);

}  // namespace vorn_service::ci::snapshot

namespace vorn_service::ci::snapshot::base {

// How deep the snapshot fetches the head and the base so both reach their
// merge base; 1 and 1 without a base or without a merge base.
struct Depths {
  std::uint64_t head = 1;
  std::uint64_t base = 1;
  [[nodiscard]] static std::expected<Depths, IoError> of(const std::filesystem::path& workspace,
                                                         const std::string& head_sha,
                                                         const std::optional<BaseRef>& base);
  bool operator==(const Depths&) const = default;
};

// Fetches the base commit from the workspace URL into the staged copy under
// refs/remotes/origin/<branch>.
[[nodiscard]] std::expected<void, IoError> fetch_base(const std::filesystem::path& staged_root,
                                                      const std::string& workspace_url, const BaseRef& base,
                                                      std::uint64_t depth);

}  // namespace vorn_service::ci::snapshot::base
