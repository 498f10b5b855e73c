/*
 * Builds a declarative CI plan from an adapter file, using only sources whose working copy equals
 * what is committed at HEAD. The entry point parses the options, proves the checkout with
 * adapter_checkout, loads the adapter and each workflow it lists through committed_adapter_file,
 * resolves the event, and then proves the checkout a second time. Every git question goes through
 * adapter_git_bounded, which fixes the environment, time and output size. Failures travel up as
 * one text, and the first one ends the work.
 */
#include "ci/adapter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <optional>

#include "bounded_output.hpp"
#include "ci/words.hpp"
#include "vorn_service/ci/act_adapter.hpp"
#include "vorn_service/ci/git_runner.hpp"
#include "vorn_service/ci/yaml_edit.hpp"
#include "vorn_service/wire.hpp"

namespace vorn_native::ci::adapter {

namespace {

namespace fs = std::filesystem;
using vorn_service::ci::act::ActAdapterV1;
using Json = nlohmann::json;

// Applies to each git run on its own, not to a whole plan, which makes many of them.
constexpr auto kTimeLimit = std::chrono::seconds(2);

// Placed before every git subcommand: no fsmonitor hook, no untracked cache
// written back, no optional index refresh.
constexpr std::array<std::string_view, 5> kGitReadOnly = {"-c", "core.fsmonitor=false", "-c",
                                                          "core.untrackedCache=false", "--no-optional-locks"};

// Gives the void result type of adapter_checkout. Functions with other result types use a local
// refuse that returns a bare std::unexpected, which converts to whatever they return.
std::expected<void, std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

using vorn_service::ci::yaml::trim;
using words::decimal;
using words::hex40;

// Compares whole components, not characters, so /work/repo2/a is not inside /work/repo although
// the text begins the same. Both paths must already be canonical, because ".." and symbolic links
// are not resolved here. The root counts as inside itself.
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return true;
}

// Absolute paths and components other than plain names are refused; empty
// and interior "." pieces drop out as the platform's splitting drops them.
bool plain_relative(std::string_view relative) {
  if (relative.starts_with('/')) return false;
  std::size_t from = 0;
  bool first = true;
  // The bound is inclusive so that the piece after the last slash is looked at as well: in "a/.."
  // the second round starts at 2 and finds "..". After the final piece, from is one past the size
  // and the loop ends before substr could throw.
  while (from <= relative.size()) {
    auto slash = relative.find('/', from);
    if (slash == std::string_view::npos) slash = relative.size();
    const auto piece = relative.substr(from, slash - from);
    // "./a" is refused while "a/./b" passes. An empty string passes too; the caller then resolves
    // it to the workspace directory and refuses it for not being a regular file.
    if (piece == ".." || (piece == "." && first)) return false;
    if (!piece.empty()) first = false;
    from = slash + 1;
  }
  return true;
}

std::expected<std::string, std::string> read_regular(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string("adapter source unavailable"));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Asks the open descriptor rather than the path, so the type and size belong to the very file
  // that is read below.
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::string("adapter source metadata unavailable"));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxSourceBytes)
    return std::unexpected(std::string("adapter source exceeds 1 MiB or is not regular"));
  std::string out;
  std::array<char, 65536> buffer{};
  // Reads at most one byte past the limit, since the file may grow after fstat. With 1,048,576
  // bytes held, want is 1; if that byte arrives, the result is longer than any blob the caller
  // accepts, so the comparison there fails instead of passing on a cut-off copy.
  while (out.size() <= kMaxSourceBytes) {
    const auto want = std::min(buffer.size(), kMaxSourceBytes + 1 - out.size());
    const ssize_t got = ::read(fd, buffer.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(std::string("adapter source unreadable"));
    if (got == 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> adapter_git_bounded(const fs::path& workspace,
                                                            std::initializer_list<std::string_view> args,
                                                            std::size_t byte_limit) {
  hosket_api::SpawnSpec command("git");
  for (const auto word : kGitReadOnly) command.arg(std::string(word));
  for (const auto a : args) command.arg(std::string(a));
  command.working_dir = workspace;
  // Starts from an empty environment, so GIT_DIR, GIT_INDEX_FILE and similar variables of the
  // caller can't point git at another repository or index. PATH is put back so that git and its
  // helpers can be found.
  command.env_clear = true;
  const char* path = std::getenv("PATH");
  command.env("PATH", path != nullptr ? path : "");
  // Copied from constants: g++ 12 misreports moves of short literal strings
  // into the pairs as out-of-bounds writes.
  static const std::pair<std::string, std::string> kNoSystem{"GIT_CONFIG_NOSYSTEM", "1"};
  static const std::pair<std::string, std::string> kNoGlobal{"GIT_CONFIG_GLOBAL", "/dev/null"};
  command.env_pairs.push_back(kNoSystem);
  command.env_pairs.push_back(kNoGlobal);
  // No program that the repository's or a submodule's configuration names
  // runs: the configuration given through the environment outranks theirs
  // and reaches the commands git starts in submodules.
  static const vorn_service::ci::snapshot::ConfigPairs kOff = vorn_service::ci::snapshot::programs_off();
  std::vector<std::pair<std::string, std::string>> config(kOff.begin(), kOff.end());
  static std::map<fs::path, vorn_service::ci::snapshot::ConfigPairs> known;  // each workspace's, asked once
  auto found = known.find(workspace);
  if (found == known.end())
    found = known.emplace(workspace, vorn_service::ci::snapshot::repository_programs_off(workspace)).first;
  const auto& drivers = found->second;
  config.insert(config.end(), drivers.begin(), drivers.end());
  // Git reads these as numbered pairs from 0 up to GIT_CONFIG_COUNT. With three fixed pairs and
  // two for the repository, the indexes run from 0 to 4 and the count is 5. The count has to be
  // taken from the finished list, because git ignores pairs beyond it and fails when one below it
  // is missing.
  for (std::size_t i = 0; i < config.size(); ++i) {
    command.env_pairs.emplace_back("GIT_CONFIG_KEY_" + std::to_string(i), config[i].first);
    command.env_pairs.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(i), config[i].second);
  }
  command.env_pairs.emplace_back("GIT_CONFIG_COUNT", std::to_string(config.size()));
  command.stdin = hosket_api::StdioMode::Null;
  auto out = bounded::bounded_output(std::move(command), kTimeLimit, byte_limit);
  // Called before the result is examined, so it runs after a failed git call as well as after a
  // good one.
  bounded::raise_pending_stop();
  if (!out) return std::unexpected(std::string(kGitRefused));
  return std::move(*out);
}

// The workspace must already be canonical, since it is compared with the resolved top level as it
// stands. Each check returns at once on failure, and an answer that git could not give counts as a
// refusal, not as a clean tree.
std::expected<void, std::string> adapter_checkout(const fs::path& workspace, const std::string& sha) {
  auto top = adapter_git_bounded(workspace, {"rev-parse", "--show-toplevel"}, kMaxSourceBytes);
  if (!top) return std::unexpected(top.error());
  if (!vorn_service::wire::valid_utf8(*top)) return fail("invalid Git root");
  std::error_code ec;
  const auto root = fs::canonical(fs::path(std::string(trim(*top))), ec);
  if (ec) return fail("Git root unavailable");
  // Refuses a subdirectory of a checkout: the paths in "HEAD:path" are taken from the top level,
  // so they would name other files than the same paths under the workspace.
  if (root != workspace) return fail("--workspace must be the Git checkout root");
  auto head = adapter_git_bounded(workspace, {"rev-parse", "HEAD"}, kMaxSourceBytes);
  if (!head) return std::unexpected(head.error());
  if (!vorn_service::wire::valid_utf8(*head)) return fail("invalid Git HEAD");
  if (trim(*head) != sha) return fail("requested SHA does not match workspace HEAD");
  // The explicit --untracked-files=all outranks a status.showUntrackedFiles setting in the
  // repository, which could otherwise leave new files out. Any output at all means a difference.
  auto status = adapter_git_bounded(workspace, {"status", "--porcelain", "--untracked-files=all"}, kMaxSourceBytes);
  if (!status) return std::unexpected(status.error());
  if (!status->empty()) return fail("workspace source differs from workspace HEAD");
  // Status trusts the index flags, so a changed file marked skip-worktree or assume-unchanged
  // would not show up above. This listing puts a tag before each path: "H a.yml" is an ordinary
  // entry, "S a.yml" is skip-worktree, and a lower-case tag such as "h a.yml" is assume-unchanged.
  auto flags = adapter_git_bounded(workspace, {"ls-files", "-v", "-z"}, kMaxSourceBytes);
  if (!flags) return std::unexpected(flags.error());
  std::string_view rest = *flags;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const auto entry = rest.substr(0, end);
    if (!entry.empty() && (entry[0] == 'S' || (entry[0] >= 'a' && entry[0] <= 'z')))
      return fail("workspace index hides tracked file changes");
    // The last entry may lack its NUL; it has been checked by now, and end + 1 would wrap to 0 and
    // loop forever.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

std::expected<std::string, std::string> committed_adapter_file(const fs::path& workspace,
                                                               const std::string& relative) {
  auto refuse = [](std::string_view text) { return std::unexpected(std::string(text)); };
  if (!plain_relative(relative)) return refuse("adapter source must be relative without traversal");
  std::error_code ec;
  // Resolves symbolic links before the containment check, so a link inside the workspace that
  // leads outside it is refused.
  const auto canonical = fs::canonical(workspace / relative, ec);
  if (ec) return refuse("adapter source unavailable");
  if (!inside(canonical, workspace) || !fs::is_regular_file(canonical, ec))
    return refuse("adapter source escapes workspace");
  const std::string at_head = "HEAD:" + relative;
  // Everything after this names the blob by its identifier, so size and content come from the same
  // object even if HEAD moves in between.
  auto id_out = adapter_git_bounded(workspace, {"rev-parse", "--verify", at_head}, kSmallGitOutput);
  if (!id_out) return std::unexpected(id_out.error());
  const std::string id(trim(*id_out));
  if (!vorn_service::wire::valid_utf8(*id_out) || !hex40(id)) return refuse("invalid committed blob identity");
  // Asking for the size first lets an oversized file be refused with its own message; otherwise
  // the output ceiling would turn it into the general git refusal.
  auto size_out = adapter_git_bounded(workspace, {"cat-file", "-s", id}, kSmallGitOutput);
  if (!size_out) return std::unexpected(size_out.error());
  const auto size = vorn_service::wire::valid_utf8(*size_out) ? decimal<std::uint64_t>(trim(*size_out)) : std::nullopt;
  if (!size) return refuse("invalid committed blob size");
  if (*size > kMaxSourceBytes) return refuse("adapter source exceeds 1 MiB");
  auto blob = adapter_git_bounded(workspace, {"cat-file", "blob", id}, kMaxSourceBytes);
  if (!blob) return std::unexpected(blob.error());
  if (blob->size() != *size) return refuse("committed blob size changed");
  auto on_disk = read_regular(canonical);
  if (!on_disk) return std::unexpected(on_disk.error());
  // Compares raw bytes, so a working copy that checkout filters or line-ending conversion changed
  // is refused even when git status calls it clean.
  if (*on_disk != *blob) return refuse("adapter source differs from workspace HEAD");
  return std::move(*blob);
}

namespace {

constexpr std::array<std::string_view, 15> kOptions = {
    "--adapter",   "--workspace", "--event",     "--mode",      "--sha",      "--repo-owner",  "--repo-name", "--base-sha",
    "--pr-number", "--head-owner", "--head-name", "--head-ref", "--base-ref", "--author-login", "--json"};
// --base-sha is left out on purpose of this list: it is required for a pull request but also
// accepted for other events.
constexpr std::array<std::string_view, 6> kPrOnly = {"--pr-number", "--head-ref",  "--head-owner",
                                                     "--head-name", "--base-ref", "--author-login"};
constexpr std::string_view kMissing = "missing required adapter plan option";

using OptionMap = std::map<std::string, std::string, std::less<>>;

// Works purely on the options and the parsed adapter, without touching git or the disk. The plan
// is only as good as the SHA passed in, so the caller must have proved the checkout for it first.
std::expected<Json, std::string> declared_adapter_plan(const ActAdapterV1& adapter, const OptionMap& options,
                                                       const std::string& verified_sha) {
  namespace act = vorn_service::ci::act;
  auto refuse = [](std::string_view text) { return std::unexpected(std::string(text)); };
  auto get = [&](std::string_view name) -> const std::string* {
    const auto it = options.find(name);
    return it == options.end() ? nullptr : &it->second;
  };
  const auto* event_text = get("--event");
  if (event_text == nullptr) return refuse(kMissing);
  const auto event = act::parse_event(*event_text);
  if (!event) return refuse("invalid adapter event");
  const auto* mode_text = get("--mode");
  if (mode_text == nullptr) return refuse(kMissing);
  const auto mode = act::parse_mode(*mode_text);
  if (!mode) return refuse("invalid adapter mode");
  const auto* sha = get("--sha");
  if (sha == nullptr || *sha != verified_sha) return refuse("requested SHA does not match workspace HEAD");
  const auto* owner = get("--repo-owner");
  const auto* name = get("--repo-name");
  if (owner == nullptr || name == nullptr) return refuse(kMissing);
  act::ActSourceContext source;
  source.repository = {*owner, *name};
  source.candidate_sha = *sha;
  if (const auto* base = get("--base-sha")) source.base_sha = *base;
  if (*event == act::ActEvent::PullRequest) {
    const auto* number_text = get("--pr-number");
    if (number_text == nullptr) return refuse(kMissing);
    const auto number = decimal<std::uint64_t>(*number_text);
    if (!number) return refuse("invalid PR number");
    if (!source.base_sha) return refuse("PR requires --base-sha");
    std::array<const std::string*, 5> fields{};
    constexpr std::array<std::string_view, 5> kNames = {"--head-owner", "--head-name", "--head-ref", "--base-ref",
                                                        "--author-login"};
    // The order of kNames fixes the meaning of the indexes used below: 0 and 1 form the head
    // repository, 2 is the head ref, 3 the base ref and 4 the author login. Reordering the names
    // would swap values without a compile error, as they are all strings.
    for (std::size_t k = 0; k < kNames.size(); ++k) {
      fields[k] = get(kNames[k]);
      if (fields[k] == nullptr) return refuse(kMissing);
    }
    source.pull_request = act::ActPullRequestIdentity{*number,     *sha,   *source.base_sha,
                                                      {*fields[0], *fields[1]},
                                                      *fields[2],  source.repository,
                                                      *fields[3],  *fields[4]};
  } else {
    // Refuses leftover pull request options instead of ignoring them, so a plan never silently
    // drops metadata the operator supplied.
    for (const auto name_of : kPrOnly)
      if (get(name_of) != nullptr) return refuse("PR metadata is invalid for this event");
  }
  auto declared = act::resolve_act_event(adapter, *event, *mode, source);
  if (!declared) return std::unexpected(declared.error());
  // The false fields are constants, not results: they tell the reader of the plan what was not
  // established, whatever the options were.
  return Json{{"action", "act_adapter_plan"},
              {"schema_version", 1},
              {"plan", act::to_value(*declared)},
              {"source_metadata_verified", false},
              {"source_metadata_scope",
               "operator-supplied repository and PR metadata; only checkout HEAD and cleanliness observed"},
              {"merged_candidate_verified", false},
              {"fleet_pin_verified", false},
              {"binary_pin_verified", false},
              {"executable", false},
              {"docker_resources_tracked", false},
              {"reason",
               "declarations require authenticated metadata, actual graph matching, and runtime ownership before "
               "execution"}};
}

}  // namespace

std::expected<Json, std::string> plan(std::span<const std::string> args) {
  auto refuse = [](std::string_view text) { return std::unexpected(std::string(text)); };
  for (const auto& a : args)
    if (!vorn_service::wire::valid_utf8(a)) return refuse("adapter options must be UTF-8");
  OptionMap options;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const auto& name = args[k];
    const bool known = std::find(kOptions.begin(), kOptions.end(), name) != kOptions.end();
    // The same text covers an unknown name and a repeated one; no later value ever replaces an
    // earlier one.
    if (!known || options.contains(name)) return refuse("invalid or duplicate adapter plan option");
    if (name == "--json") {
      options.emplace(name, "");
      continue;
    }
    // An option can't serve as a value: "--mode --json" is refused instead of setting the mode to
    // "--json". A value with a single leading dash is accepted.
    if (k + 1 >= args.size() || args[k + 1].empty() || args[k + 1].starts_with("--"))
      return refuse("missing adapter plan option value");
    // The pre-increment consumes the value, so the loop goes on with the next option name.
    options.emplace(name, args[++k]);
  }
  auto get = [&](std::string_view name) -> const std::string* {
    const auto it = options.find(name);
    return it == options.end() ? nullptr : &it->second;
  };
  const auto* workspace_text = get("--workspace");
  if (workspace_text == nullptr) return refuse(kMissing);
  std::error_code ec;
  const auto workspace = fs::canonical(fs::path(*workspace_text), ec);
  if (ec) return refuse("workspace unavailable");
  const auto* sha = get("--sha");
  if (sha == nullptr) return refuse(kMissing);
  // Must come before any file is read, because committed_adapter_file reads whatever HEAD names
  // and relies on this check that HEAD is the requested commit. Options such as --event are
  // therefore reported as missing only after the checkout has passed.
  if (auto r = adapter_checkout(workspace, *sha); !r) return std::unexpected(r.error());
  const auto* adapter_path = get("--adapter");
  if (adapter_path == nullptr) return refuse(kMissing);
  auto bytes = committed_adapter_file(workspace, *adapter_path);
  if (!bytes) return std::unexpected(bytes.error());
  auto adapter = vorn_service::ci::act::parse_act_adapter_json(*bytes);
  if (!adapter) return std::unexpected(adapter.error());
  // The contents are dropped; the reads only prove that each listed workflow is committed and
  // unchanged on disk. One bad path in a list refuses the whole plan, even when the requested
  // event would not use that list.
  for (const auto* list : {&adapter->workflows.pull_request, &adapter->workflows.push, &adapter->workflows.release})
    for (const auto& path : *list)
      if (auto read = committed_adapter_file(workspace, path); !read) return std::unexpected(read.error());
  auto result = declared_adapter_plan(*adapter, options, *sha);
  if (!result) return result;
  // Repeats the proof because HEAD, the index or the files may have changed during the many
  // separate git calls. A plan is returned only if the workspace still matches the same SHA at the
  // end.
  if (auto r = adapter_checkout(workspace, *sha); !r) return std::unexpected(r.error());
  return result;
}

}  // namespace vorn_native::ci::adapter
