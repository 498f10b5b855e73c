/*
 * Works out which CI provider and workflow file a checkout uses, and builds the event name and
 * JSON payload a local run hands over in place of a GitHub webhook. Words become enum values
 * through shared tables, file probes use error codes, and a remote URL is reduced to owner/name.
 * Failures are returned as text meant for the user. detect can answer GitLab and github_event
 * accepts any combination, so require_supported and validate are separate gates that the caller
 * has to apply.
 */
#include "vorn_service/ci/provider.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vorn_service/ci/literal.hpp"
#include "vorn_service/wire.hpp"

namespace vorn_service::ci::provider {
namespace {

// The index of the matching word is cast to the enum, so a table must list its words in enumerator
// order with values counting from 0. Matching is exact and case-sensitive, and the error lists all
// accepted words.
template <class E, std::size_t N>
std::expected<E, std::string> parse_word(std::string_view text, const std::string_view (&words)[N],
                                         std::string_view what) {
  for (std::size_t k = 0; k < N; ++k)
    if (words[k] == text) return static_cast<E>(k);
  return std::unexpected(fmt::format("unknown {} {} (expected {})", what, quote_echo(text), fmt::join(words, ", ")));
}

constexpr std::string_view kWorkflowsDir = ".github/workflows/";
constexpr std::string_view kDefaultBranch = "main";

// The short name is what follows the last slash: "acme/tool" gives name "tool". Without a slash
// both members hold the full text.
nlohmann::json repository_object(std::string_view repository) {
  const auto slash = repository.rfind('/');
  return {{"full_name", repository},
          {"name", slash == std::string_view::npos ? repository : repository.substr(slash + 1)}};
}

// Made of plain names only: not absolute, no "." or ".." component. Empty
// pieces (repeated or trailing slashes) are not components.
bool plain_relative(std::string_view path) {
  if (path.starts_with('/')) return false;
  std::size_t from = 0;
  for (;;) {
    const auto slash = path.find('/', from);
    // The last piece has no slash after it, so its length is npos, which substr takes as "to the
    // end".
    const auto piece = path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    // A "." after the first piece is dropped by path normalisation, as a
    // component-wise reader would; only a leading one counts.
    if (piece == ".." || (piece == "." && from == 0)) return false;
    // The end is tested after the piece, so a final ".." as in "a/.." is still refused. Pieces are
    // compared whole, which lets a name like "a..b.yml" through.
    if (slash == std::string_view::npos) return true;
    from = slash + 1;
  }
}

// A path that cannot be inspected counts as no file. Symbolic links are followed, so a link to a
// regular file is accepted.
bool regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

// These use the same tables as the parsers and JSON readers below, so a written word can be read
// back.
std::string_view to_word(Provider p) { return json::word_of(p, kProviderWords); }
std::string_view to_word(Trigger t) { return json::word_of(t, kTriggerWords); }
std::string_view to_word(Mode m) { return json::word_of(m, kModeWords); }

// Maps to GitHub's own event names, which are not the words of to_word. Release has no event of
// its own and runs as workflow_dispatch.
std::string_view act_event_name(Trigger t) {
  switch (t) {
    case Trigger::Pr: return "pull_request";
    case Trigger::Push: return "push";
    case Trigger::Release:
    case Trigger::WorkflowDispatch: return "workflow_dispatch";
    case Trigger::WorkflowCall: return "workflow_call";
  }
  // Reached only by a value outside the enumerators handled above.
  return "push";
}

std::expected<Provider, std::string> parse_provider(std::string_view text) {
  return parse_word<Provider>(text, kProviderWords, "provider");
}

std::expected<Trigger, std::string> parse_trigger(std::string_view text) {
  return parse_word<Trigger>(text, kTriggerWords, "trigger");
}

std::expected<Mode, std::string> parse_mode(std::string_view text) { return parse_word<Mode>(text, kModeWords, "mode"); }

// Narrower than parse_trigger: only the two events that carry inputs can be named this way.
std::expected<Trigger, std::string> parse_event(std::string_view text) {
  if (text == "workflow_dispatch") return Trigger::WorkflowDispatch;
  if (text == "workflow_call") return Trigger::WorkflowCall;
  return std::unexpected(fmt::format("unknown event {} (expected workflow_dispatch, workflow_call)", quote_echo(text)));
}

// Without an explicit provider exactly one kind of configuration must be present. An explicit one
// settles a checkout that has both, but its own configuration still has to exist.
std::expected<Provider, std::string> detect(const std::filesystem::path& workspace,
                                            std::optional<Provider> explicit_provider) {
  std::error_code ec;
  // Both probes are made every time; what cannot be inspected counts as absent.
  const bool workflows = std::filesystem::is_directory(workspace / ".github" / "workflows", ec);
  const bool gitlab = std::filesystem::is_regular_file(workspace / ".gitlab-ci.yml", ec);
  if (!explicit_provider) {
    if (workflows && gitlab) return std::unexpected("this checkout has both GitHub workflows and .gitlab-ci.yml; pass --provider");
    if (workflows) return Provider::GitHub;
    if (gitlab) return Provider::GitLab;
    return std::unexpected("no CI configuration found (expected .github/workflows/ or .gitlab-ci.yml)");
  }
  if (*explicit_provider == Provider::GitHub && workflows) return Provider::GitHub;
  if (*explicit_provider == Provider::GitLab && gitlab) return Provider::GitLab;
  return std::unexpected(fmt::format("this checkout has no {} CI configuration", to_word(*explicit_provider)));
}

// Needed after detect, which returns GitLab for a checkout that has only .gitlab-ci.yml.
std::expected<void, std::string> require_supported(Provider p) {
  if (p == Provider::GitHub) return {};
  return std::unexpected("only the GitHub provider is supported so far (GitLab is planned)");
}

// Only release is restricted. The mode is tested before the tree, so when both are wrong the user
// hears about the mode first.
std::expected<void, std::string> validate(Trigger t, Mode m, bool dirty) {
  if (t != Trigger::Release) return {};
  if (m != Mode::Full) return std::unexpected("release requires --mode full");
  if (dirty) return std::unexpected("release runs require a clean tree at the exact SHA; commit or stash first");
  return {};
}

std::string repository(const std::optional<std::string>& origin) {
  constexpr std::string_view kLocal = "local/repository";
  if (!origin) return std::string(kLocal);
  std::string_view url = *origin;
  // ";params", a query or a fragment after the path is no part of the
  // name (the path starts after the host, whose userinfo may hold ";").
  const auto scheme = url.find("://");
  // With a scheme, the path starts at the first '/' after "://", hence the 3. Without one, as in
  // "git@host:acme/tool", it starts at the first ':'.
  const auto path = scheme == std::string_view::npos ? url.find(':') : url.find('/', scheme + 3);
  if (path != std::string_view::npos)
    if (const auto end = url.find_first_of("?#;", path); end != std::string_view::npos) url = url.substr(0, end);
  while (url.ends_with('/')) url.remove_suffix(1);
  while (url.ends_with(".git")) url.remove_suffix(4);
  auto cut = url.find_last_of("/:");
  if (cut == std::string_view::npos) return std::string(kLocal);
  std::string_view name = url.substr(cut + 1);
  std::string_view rest = url.substr(0, cut);
  auto cut2 = rest.find_last_of("/:");
  std::string_view owner = cut2 == std::string_view::npos ? rest : rest.substr(cut2 + 1);
  // An '@' in the owner means the split reached the user and host part: "git@host:tool" would
  // otherwise give the owner "git@host".
  if (name.empty() || owner.empty() || owner.find('@') != std::string_view::npos) return std::string(kLocal);
  return fmt::format("{}/{}", owner, name);
}

// Returns the act event name with its payload. Which arguments matter depends on the trigger:
// base, pr_number and mode are used for Pr only, and inputs for WorkflowDispatch and WorkflowCall
// only. A missing branch is taken as main throughout.
std::pair<std::string, nlohmann::json> github_event(Trigger trigger, Mode mode, std::string_view sha,
                                                    const std::optional<std::string>& branch,
                                                    const std::optional<snapshot::base::BaseRef>& base,
                                                    std::string_view repository, std::uint64_t pr_number,
                                                    const std::map<std::string, std::string, std::less<>>& inputs) {
  const std::string branch_text = branch ? *branch : std::string(kDefaultBranch);
  const std::string ref = "refs/heads/" + branch_text;
  nlohmann::json doc = nlohmann::json::object();
  doc["repository"] = repository_object(repository);
  switch (trigger) {
    case Trigger::Pr: {
      nlohmann::json base_object = {{"ref", base ? base->branch : std::string(kDefaultBranch)},
                                    {"repo", repository_object(repository)}};
      // Without a base the sha member is left out instead of being written empty, while ref still
      // falls back to main.
      if (base) base_object["sha"] = base->sha;
      // Created as an array so that a mode with no label gives [] and not null.
      nlohmann::json labels = nlohmann::json::array();
      if (mode == Mode::Test) labels.push_back({{"name", "ci-test"}});
      if (mode == Mode::Full) labels.push_back({{"name", "ci-full"}});
      doc["action"] = "synchronize";
      doc["number"] = pr_number;
      doc["pull_request"] = {
          {"base", std::move(base_object)},
          {"head", {{"ref", branch_text}, {"repo", repository_object(repository)}, {"sha", sha}}},
          {"labels", std::move(labels)},
          {"number", pr_number}};
      break;
    }
    case Trigger::Push:
      doc["after"] = sha;
      doc["head_commit"] = {{"id", sha}};
      doc["ref"] = ref;
      break;
    case Trigger::Release:
      // The inputs argument is ignored for a release; the commit and the tier take its place in
      // the payload.
      doc["inputs"] = {{"commit_sha", sha}, {"tier", "full"}};
      doc["ref"] = ref;
      break;
    case Trigger::WorkflowDispatch:
    case Trigger::WorkflowCall: {
      // Created as an object so that a run without inputs gives {} and not null.
      nlohmann::json in = nlohmann::json::object();
      for (const auto& [name, value] : inputs) in[name] = value;
      doc["after"] = sha;
      doc["inputs"] = std::move(in);
      doc["ref"] = ref;
      break;
    }
  }
  return {std::string(act_event_name(trigger)), std::move(doc)};
}

// Returns a path relative to the workspace, such as ".github/workflows/ci.yml". A requested file
// is used or refused, with no fallback. Otherwise ci.yml wins over ci.yaml, and both win over
// other files, which are accepted only when there is exactly one.
std::expected<std::string, std::string> github_workflow(const std::filesystem::path& workspace,
                                                        const std::optional<std::string>& requested) {
  if (requested) {
    // Has to come before the path is joined, since a ".." component could lead out of the
    // workflows directory.
    if (!plain_relative(*requested)) return std::unexpected("workflow must be a relative path without traversal");
    // "build.yml" and ".github/workflows/build.yml" name the same file.
    std::string path = requested->starts_with(kWorkflowsDir) ? *requested : std::string(kWorkflowsDir) + *requested;
    if (regular_file(workspace / path)) return path;
    return std::unexpected(fmt::format("workflow {} does not exist", quote_echo(*requested)));
  }
  for (const char* name : {"ci.yml", "ci.yaml"}) {
    std::string path = std::string(kWorkflowsDir) + name;
    if (regular_file(workspace / path)) return path;
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(workspace / kWorkflowsDir, ec);
  if (ec) return std::unexpected("no .github/workflows directory");
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().native();
    // The names end up in the returned path and in the error text, so one that is not valid UTF-8
    // is passed over.
    if (!vorn_service::wire::valid_utf8(name)) continue;
    if (name.ends_with(".yml") || name.ends_with(".yaml")) names.push_back(std::move(name));
  }
  // Directory iteration has no defined order; sorting keeps the list in the message the same from
  // call to call.
  std::sort(names.begin(), names.end());
  if (names.empty()) return std::unexpected("no workflow file in .github/workflows");
  if (names.size() > 1) return std::unexpected(fmt::format("several workflows exist ({}); pass --workflow", fmt::join(names, ", ")));
  return std::string(kWorkflowsDir) + names.front();
}

void write(json::Writer& w, Provider p) { w.string(to_word(p)); }
void write(json::Writer& w, Trigger t) { w.string(to_word(t)); }
void write(json::Writer& w, Mode m) { w.string(to_word(m)); }
nlohmann::json to_value(Provider p) { return std::string(to_word(p)); }
nlohmann::json to_value(Trigger t) { return std::string(to_word(t)); }
nlohmann::json to_value(Mode m) { return std::string(to_word(m)); }

json::Read<Provider> read_provider(const json::Value& v, json::Source src) {
  return json::get_word<Provider>(v, src, kProviderWords);
}

json::Read<Trigger> read_trigger(const json::Value& v, json::Source src) {
  return json::get_word<Trigger>(v, src, kTriggerWords);
}

json::Read<Mode> read_mode(const json::Value& v, json::Source src) { return json::get_word<Mode>(v, src, kModeWords); }

}  // namespace vorn_service::ci::provider
