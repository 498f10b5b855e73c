#include "vorn_service/ci/git_runner.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <set>

#include "hosket_api/process_adapter.hpp"
#include "vorn_base/utf8.hpp"
#include "vorn_service/ci/submit.hpp"
#include "vorn_service/ci/yaml_edit.hpp"
#include "vorn_service/wire.hpp"

extern char** environ;

namespace vorn_service::ci::snapshot {

namespace {

IoError other(std::string message) { return IoError::custom(vorn_base::IoErrorKind::Other, std::move(message)); }

// What git 2.39 prints for `rev-parse --local-env-vars`; used when asking git
// fails, and joined with what it prints otherwise.
constexpr std::array<std::string_view, 15> kKnownLocalVariables = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_CONFIG",         "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT",
    "GIT_OBJECT_DIRECTORY",             "GIT_DIR",            "GIT_WORK_TREE",         "GIT_IMPLICIT_WORK_TREE",
    "GIT_GRAFT_FILE",                   "GIT_INDEX_FILE",     "GIT_NO_REPLACE_OBJECTS", "GIT_REPLACE_REF_BASE",
    "GIT_PREFIX",                       "GIT_INTERNAL_SUPER_PREFIX", "GIT_SHALLOW_FILE",
};
// Also removed: the command-line configuration pairs and the common dir.
constexpr std::array<std::string_view, 2> kLocalPrefixes = {"GIT_CONFIG_KEY_", "GIT_CONFIG_VALUE_"};
constexpr std::string_view kCommonDir = "GIT_COMMON_DIR";
constexpr std::string_view kOptionalLocks = "GIT_OPTIONAL_LOCKS";

const std::set<std::string, std::less<>>& local_variables() {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> out(kKnownLocalVariables.begin(), kKnownLocalVariables.end());
    out.emplace(kCommonDir);
    hosket_api::SpawnSpec spec("git");
    spec.arg("rev-parse").arg("--local-env-vars").current_dir("/");
    spec.env_clear = true;
    if (const char* path = std::getenv("PATH")) spec.env("PATH", path);
    if (auto listed = hosket_api::process_adapter::run_bounded(std::move(spec), kGitTimeout, 1 << 16);
        listed && listed->exit_code == 0) {
      std::string_view rest = listed->stdout;
      while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto name = yaml::trim(rest.substr(0, end));
        if (!name.empty()) out.emplace(name);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
      }
    }
    return out;
  }();
  return names;
}

std::string joined(const std::vector<std::string>& args) { return fmt::format("{}", fmt::join(args, " ")); }

// Set on every command, so that no program a repository's configuration
// names runs: the fsmonitor hook (run on each reading of an index), the
// untracked cache (written back), hooks, credential helpers, every
// transport but local files (an ssh command, a proxy, a remote helper),
// signature checks, automatic maintenance, and recursion into submodules
// that the command was not asked for.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kProgramsOff = {{
    {"core.fsmonitor", "false"},
    {"core.untrackedCache", "false"},
    {"core.hooksPath", "/dev/null"},
    {"credential.helper", ""},
    {"protocol.allow", "never"},
    {"protocol.file.allow", "always"},
    {"log.showSignature", "false"},
    {"gc.auto", "0"},
    {"maintenance.auto", "false"},
    {"submodule.recurse", "false"},
    {"fetch.recurseSubmodules", "false"},
}};

// Set on every command: the delta search of a pack keeps a bounded window,
// and a pack is mapped in bounded windows, whatever the size of its objects.
// Neither changes an object or an answer; only how the bytes are walked.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kPackWindows = {{
    {"core.packedGitWindowSize", "8m"},
    {"core.packedGitLimit", "32m"},
    {"pack.windowMemory", "32m"},
}};

// Of the commands that write objects: a blob above this size is hashed,
// compressed and indexed as a stream, never read into memory whole (nor
// searched for deltas). A command that only hashes (`status`) does without
// it: it reads a large file through a mapping and compresses nothing.
constexpr std::string_view kStreamedBlobThreshold = "16m";

// The upload-pack program of a local fetch. The other side is the
// workspace's own repository, whose git runs with the environment git keeps
// for another repository (no configuration of ours reaches it), so its
// bounds are given on its command line.
constexpr std::string_view kBoundedUploadPack =
    "git -c core.bigFileThreshold=16m -c core.packedGitWindowSize=8m -c core.packedGitLimit=32m "
    "-c pack.windowMemory=32m upload-pack";

// The filter driver keys of a repository's own configuration; `status`
// runs a driver's program to compare a file whose times changed, in the
// repository and in each of its submodules.
constexpr std::string_view kDriverKeys = "^filter\\..+\\.(clean|smudge|process|required)$";

// The filter driver keys that the repository in `directory` configures for
// itself, then those of each checked-out submodule, at any depth.
void driver_keys(const std::filesystem::path& directory, ConfigPairs& out, std::set<std::string>& keys) {
  // No match is a failure of `git config`: then there is nothing to turn off.
  if (auto listed = git(directory, {"config", "--null", "--show-scope", "--includes", "--get-regexp", std::string(kDriverKeys)})) {
    std::string_view rest = *listed;
    while (!rest.empty()) {
      const auto scope_end = rest.find('\0');
      if (scope_end == std::string_view::npos) break;
      const auto scope = rest.substr(0, scope_end);
      rest.remove_prefix(scope_end + 1);
      const auto entry_end = rest.find('\0');
      const auto entry = rest.substr(0, entry_end);
      rest.remove_prefix(entry_end == std::string_view::npos ? rest.size() : entry_end + 1);
      if (scope != "local" && scope != "worktree") continue;  // the user's own settings stay
      const auto key = std::string(entry.substr(0, entry.find('\n')));
      if (!keys.insert(key).second) continue;
      // An empty command runs nothing; a required driver without one would
      // fail the command instead.
      out.emplace_back(key, key.ends_with(".required") ? "false" : "");
    }
  }
  // The submodules: the index's links ("160000 <id> <stage>\t<path>").
  auto staged = git(directory, {"ls-files", "--stage", "-z"});
  if (!staged) return;
  std::string_view rest = *staged;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const auto entry = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!entry.starts_with("160000 ")) continue;
    const auto tab = entry.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view path = entry.substr(tab + 1);
    if (path.empty() || path.front() == '/' || path.find("..") != std::string_view::npos) continue;
    const auto nested = directory / std::string(path);
    std::error_code ec;
    if (std::filesystem::exists(nested / ".git", ec)) driver_keys(nested, out, keys);
  }
}

}  // namespace

ConfigPairs programs_off() {
  ConfigPairs out;
  for (const auto& [key, value] : kProgramsOff) out.emplace_back(key, value);
  return out;
}

ConfigPairs repository_programs_off(const std::filesystem::path& directory) {
  ConfigPairs out;
  std::set<std::string> keys;
  driver_keys(directory, out, keys);
  return out;
}

bool repository_local_variable(std::string_view name) {
  for (const auto prefix : kLocalPrefixes)
    if (name.starts_with(prefix)) return true;
  return local_variables().contains(name);
}

std::expected<std::string, IoError> git_env(const std::filesystem::path& directory, const EnvPairs& env,
                                            const std::vector<std::string>& args, const ConfigPairs& config) {
  hosket_api::SpawnSpec spec("git");
  spec.current_dir(directory);
  spec.env_clear = true;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view pair = *entry;
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const auto name = pair.substr(0, eq);
    if (repository_local_variable(name) || name == kOptionalLocks) continue;
    spec.env(std::string(name), std::string(pair.substr(eq + 1)));
  }
  static const std::pair<std::string, std::string> kLocksOff{kOptionalLocks, "0"};
  spec.env_pairs.push_back(kLocksOff);
  // Configuration given through the environment outranks every file, the
  // repository's included, and reaches the git commands git itself starts
  // (submodules among them); the arguments, and so the messages, stay as
  // they are.
  std::size_t keys = 0;
  auto add_key = [&](std::string_view key, std::string_view value) {
    spec.env(fmt::format("GIT_CONFIG_KEY_{}", keys), std::string(key));
    spec.env(fmt::format("GIT_CONFIG_VALUE_{}", keys), std::string(value));
    ++keys;
  };
  for (const auto& [key, value] : kProgramsOff) add_key(key, value);
  for (const auto& [key, value] : kPackWindows) add_key(key, value);
  for (const auto& [key, value] : config) add_key(key, value);
  spec.env("GIT_CONFIG_COUNT", std::to_string(keys));
  spec.env_pairs.insert(spec.env_pairs.end(), env.begin(), env.end());
  spec.args = args;
  auto out = hosket_api::process_adapter::run_bounded(std::move(spec), kGitTimeout, kGitOutputLimit);
  if (!out) return std::unexpected(other(fmt::format("git {}: {}", joined(args), out.error().text())));
  if (out->exit_code != 0)
    return std::unexpected(other(fmt::format("git {} failed: {}", joined(args),
                                             yaml::trim(vorn_base::lossy_utf8(out->stderr)))));
  return std::move(out->stdout);
}

std::expected<std::string, IoError> git(const std::filesystem::path& directory, const std::vector<std::string>& args) {
  return git_env(directory, {}, args);
}

ConfigPairs streamed_blobs() { return {{"core.bigFileThreshold", std::string(kStreamedBlobThreshold)}}; }

ConfigPairs bounded_fetch(const std::string& url) {
  auto out = streamed_blobs();
  // A fetch from an address takes the settings of the remote named by that
  // address, its upload-pack program among them.
  out.emplace_back(fmt::format("remote.{}.uploadpack", url), std::string(kBoundedUploadPack));
  return out;
}

std::expected<std::string, IoError> text(const std::string& bytes) {
  if (!vorn_service::wire::valid_utf8(bytes)) return std::unexpected(other("git output is not UTF-8"));
  return std::string(yaml::trim(bytes));
}

}  // namespace vorn_service::ci::snapshot

namespace vorn_service::ci::snapshot::base {

namespace {

constexpr std::string_view kDefaultBranch = "main";

std::optional<std::string> non_empty_text(const std::expected<std::string, IoError>& out) {
  if (!out) return std::nullopt;
  auto t = text(*out);
  if (!t || t->empty()) return std::nullopt;
  return std::move(*t);
}

std::expected<std::uint64_t, IoError> count(const std::filesystem::path& workspace, const std::string& from,
                                            const std::string& to) {
  auto out = git(workspace, {"rev-list", "--count", fmt::format("{}..{}", from, to)});
  if (!out) return std::unexpected(out.error());
  auto t = text(*out);
  if (!t) return std::unexpected(t.error());
  std::string_view digits = *t;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size())
    return std::unexpected(IoError::custom(vorn_base::IoErrorKind::Other, "invalid digit found in string"));
  if (ec == std::errc::result_out_of_range)
    return std::unexpected(IoError::custom(vorn_base::IoErrorKind::Other, "number too large to fit in target type"));
  return n;
}

}  // namespace

std::optional<BaseRef> BaseRef::of_workspace(const std::filesystem::path& workspace) {
  std::string branch(kDefaultBranch);
  if (auto head = non_empty_text(git(workspace, {"symbolic-ref", "--quiet", "--short", "refs/remotes/origin/HEAD"}))) {
    constexpr std::string_view kOrigin = "origin/";
    if (head->starts_with(kOrigin) && valid_branch(std::string_view(*head).substr(kOrigin.size())))
      branch = head->substr(kOrigin.size());
  }
  for (const char* ref : {"refs/remotes/origin/{}", "refs/heads/{}"}) {
    const std::string name = fmt::format(fmt::runtime(ref), branch);
    if (auto sha = non_empty_text(git(workspace, {"rev-parse", "--verify", "--quiet", name + "^{commit}"})))
      return BaseRef{branch, std::move(*sha)};
  }
  return std::nullopt;
}

std::expected<Depths, IoError> Depths::of(const std::filesystem::path& workspace, const std::string& head_sha,
                                          const std::optional<BaseRef>& base) {
  if (!base) return Depths{};
  auto merge_out = git(workspace, {"merge-base", head_sha, base->sha});
  if (!merge_out) return Depths{};
  auto merge_base = text(*merge_out);
  if (!merge_base) return Depths{};
  auto head = count(workspace, *merge_base, head_sha);
  if (!head) return std::unexpected(head.error());
  auto base_count = count(workspace, *merge_base, base->sha);
  if (!base_count) return std::unexpected(base_count.error());
  return Depths{*head + 1, *base_count + 1};
}

std::expected<void, IoError> fetch_base(const std::filesystem::path& staged_root, const std::string& workspace_url,
                                        const BaseRef& base, std::uint64_t depth) {
  const std::string refspec = fmt::format("{}:refs/remotes/origin/{}", base.sha, base.branch);
  auto out = git_env(staged_root, {},
                     {"-c", "fetch.unpackLimit=1", "fetch", "--quiet", "--depth", std::to_string(depth), "--no-tags",
                      workspace_url, refspec},
                     bounded_fetch(workspace_url));
  if (!out) return std::unexpected(out.error());
  std::error_code ignored;
  std::filesystem::remove(staged_root / ".git" / "FETCH_HEAD", ignored);
  return {};
}

}  // namespace vorn_service::ci::snapshot::base
