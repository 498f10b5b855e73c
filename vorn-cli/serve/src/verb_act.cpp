/*
 * Serves the `act` verb: run() sends each subcommand to its handler and prints the deprecation
 * notices. local_plan() checks its options and the checkout, asks the act program for its version
 * and its job list through sterile_act_output(), then checks the checkout again before printing a
 * plan. That order matters: the list counts only if the tree was the same on both sides of the
 * queries. payload() starts no program and builds its JSON from the options alone. Helpers hand
 * errors back as text in Result, and the handlers turn that text into a message and status 2
 * through fail().
 */
#include "verb_act.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bounded_output.hpp"
#include "ci/adapter.hpp"
#include "ci/words.hpp"
#include "cli_util.hpp"
#include "verb_ci.hpp"
#include "vorn_base/text.hpp"
#include "vorn_service/ci/json.hpp"
#include "vorn_service/ci/yaml_edit.hpp"
#include "vorn_service/wire.hpp"

namespace vorn_native::act {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
template <class T>
using Result = std::expected<T, std::string>;

constexpr auto kTimeLimit = std::chrono::seconds(2);
constexpr std::size_t kVersionOutput = 4'096;
constexpr std::size_t kListOutput = 1'048'576;
constexpr int kAttempts = 16;
constexpr std::string_view kChanged = "workspace changed during planning";

std::unexpected<std::string> refused(std::string_view text) { return std::unexpected(std::string(text)); }

int fail(std::string_view text) {
  (void)cli::write_err(fmt::format("vorn act: {}\n", text));
  return 2;
}

bool valid_utf8(std::string_view s) { return vorn_service::wire::valid_utf8(s); }

using ci::words::decimal;
using ci::words::hex40;
using vorn_service::ci::yaml::trim;

// Accepts 1 to max bytes of ASCII letters, digits and the characters in extra; empty text is
// refused. With max 32 and extra `.-`, `0.2.70` passes while `0.2/70` fails.
bool charset(std::string_view s, std::size_t max, std::string_view extra) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// ---- the private control directory of one act query ----

// Owns one act query's directory; removes the tree (links removed, never
// followed) when left without an explicit removal.
class ActControlDirectory {
 public:
  explicit ActControlDirectory(fs::path path) : path_(std::move(path)) {}
  ActControlDirectory(const ActControlDirectory&) = delete;
  ActControlDirectory& operator=(const ActControlDirectory&) = delete;
  // Covers the early returns, such as a subdirectory that cannot be made. The error_code overload
  // keeps a file-system error from throwing out of the destructor.
  ~ActControlDirectory() {
    if (removed_) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  // Removes the tree; on a failure tries once more and reports the failure.
  bool remove() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) {
      std::error_code ignored;
      // The result is false even when this second pass succeeds, and removed_ stays unset, so the
      // destructor makes one more pass.
      fs::remove_all(path_, ignored);
      return false;
    }
    removed_ = true;
    return true;
  }

 private:
  fs::path path_;
  bool removed_ = false;
};

// Runs the program once in a fresh private directory with an almost empty environment and returns
// its output. The output is handed out only after the directory is gone: a failed removal wins
// over both a good result and the run's own error.
Result<std::string> sterile_act_output(const std::string& program, const std::vector<std::string>& args,
                                       std::size_t byte_limit) {
  constexpr std::string_view kUnavailable = "act control directory unavailable";
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return refused(kUnavailable);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  std::error_code ec;
  const auto temp = fs::temp_directory_path(ec);
  if (ec) return refused(kUnavailable);
  std::optional<ActControlDirectory> control;
  for (int attempt = 0; attempt < kAttempts && !control; ++attempt) {
    auto path = temp / fmt::format("vorn-act-query-{}-{}-{}", ::getpid(), nanos, attempt);
    // mkdir creates and claims the name in one step: a name that exists already, even as a link,
    // gives EEXIST and is not used, and the next attempt number is tried. Other errors end the
    // query at once, since another name would not help.
    if (::mkdir(path.c_str(), 0700) == 0) {
      control.emplace(std::move(path));
    } else if (errno != EEXIST) {
      return refused(kUnavailable);
    }
  }
  if (!control) return refused(kUnavailable);
  const auto& dir = control->path();
  for (const char* sub : {"home", "config", "tmp"})
    if (::mkdir((dir / sub).c_str(), 0777) != 0) return refused(kUnavailable);

  hosket_api::SpawnSpec command(program);
  command.args = args;
  command.working_dir = dir;
  // Starts from an empty environment, so the caller's own variables do not steer the query. PATH
  // is put back, and the home, config and temp variables all lead into the control directory, so
  // files placed through them go away with it.
  command.env_clear = true;
  if (const char* path = std::getenv("PATH")) command.env("PATH", path);
  const auto home = (dir / "home").string();
  const auto tmp = (dir / "tmp").string();
  command.env("HOME", home);
  command.env("USERPROFILE", home);
  command.env("XDG_CONFIG_HOME", (dir / "config").string());
  command.env("TMPDIR", tmp);
  command.env("TMP", tmp);
  command.env("TEMP", tmp);
  // Copied from constants: g++ 12 misreports moves of short literal strings
  // into the pairs as out-of-bounds writes.
  static const std::pair<std::string, std::string> kLocale{"LC_ALL", "C"};
  static const std::pair<std::string, std::string> kNoVersionCheck{"ACT_DISABLE_VERSION_CHECK", "1"};
  command.env_pairs.push_back(kLocale);
  command.env_pairs.push_back(kNoVersionCheck);
  command.stdin = hosket_api::StdioMode::Null;
  auto out = bounded::bounded_output(std::move(command), kTimeLimit, byte_limit);
  // Removal comes before raise_pending_stop(): a stop raised there could end the process, and the
  // directory would then be left behind.
  const bool removed = control->remove();
  bounded::raise_pending_stop();
  if (!removed) return refused("act control directory cleanup failed");
  if (!out) return refused(out.error());
  return std::move(*out);
}

// ---- the local act plan ----

struct Job {
  std::string id;
  std::uint32_t stage = 0;
};

// Reads the table act prints for `-l`: a header line, then one row per job. Only the first two
// words of a row are used, so a later column may contain spaces: `0  build  Build all  CI` becomes
// id `build` with stage 0. One bad row refuses the whole list.
Result<std::vector<Job>> parse_job_list(std::string_view text) {
  if (text.empty()) return refused("act list has no header");
  std::vector<std::string_view> lines;
  for (std::size_t from = 0; from < text.size();) {
    auto end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(from, end - from);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Also ends the loop when the last line has no line feed: end is then the text size and from
    // goes one past it. A final line feed adds no empty line.
    from = end + 1;
  }
  if (lines.front().find("Stage") == std::string_view::npos || lines.front().find("Job ID") == std::string_view::npos)
    return refused("act list header is not recognized");
  std::vector<Job> jobs;
  for (std::size_t k = 1; k < lines.size(); ++k) {
    const auto line = trim(lines[k]);
    if (line.empty()) continue;
    std::vector<std::string_view> fields;
    for (std::size_t from = 0; from < line.size();) {
      const auto start = line.find_first_not_of(" \t\v\f\r", from);
      if (start == std::string_view::npos) break;
      auto end = line.find_first_of(" \t\v\f\r", start);
      if (end == std::string_view::npos) end = line.size();
      fields.push_back(line.substr(start, end - start));
      from = end;
    }
    const auto stage = decimal<std::uint32_t>(fields[0]);
    if (!stage) return refused("act list stage is invalid");
    if (fields.size() < 2) return refused("act list job ID is missing");
    if (!charset(fields[1], SIZE_MAX, "_-")) return refused("act list job ID is invalid");
    jobs.push_back(Job{std::string(fields[1]), *stage});
  }
  if (jobs.empty()) return refused("act list contains no jobs");
  return jobs;
}

constexpr std::array<std::string_view, 9> kPlanOptions = {"--workspace",   "--workflow", "--event", "--mode", "--sha",
                                                          "--act-version", "--act-bin",  "--job",   "--json"};

// Checks run from cheap to costly: option names and values, the event and mode pair, the file
// system, and only then the act program. A refused command line thus starts no act process.
int local_plan(std::span<const std::string> args) {
  std::map<std::string, std::string, std::less<>> values;
  bool json = false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const auto& name = args[k];
    if (!valid_utf8(name) || std::find(kPlanOptions.begin(), kPlanOptions.end(), name) == kPlanOptions.end() ||
        (name == "--json" && json))
      return fail("invalid or duplicate act option");
    if (name == "--json") {
      json = true;
      continue;
    }
    if (k + 1 >= args.size() || !valid_utf8(args[k + 1])) return fail("missing act option value");
    // The next argument is taken as the value whatever it looks like: `--event --json` makes
    // `--json` the event, which the event check then refuses.
    if (!values.emplace(name, args[++k]).second) return fail("duplicate act option");
  }
  auto get = [&](std::string_view n) -> const std::string* {
    const auto it = values.find(n);
    return it == values.end() ? nullptr : &it->second;
  };
  // These six must be present before the references below are taken, since get() gives null for a
  // missing option and the code dereferences it at once.
  for (const auto required : {"--workspace", "--workflow", "--event", "--mode", "--sha", "--act-version"})
    if (get(required) == nullptr) return fail(fmt::format("{} is required", required));
  const auto& event = *get("--event");
  const auto& mode = *get("--mode");
  const auto& sha_typed = *get("--sha");
  const auto& version = *get("--act-version");
  const auto& workflow = *get("--workflow");
  const auto* job = get("--job");
  if (event != "push" && event != "pull_request" && event != "release") return fail("invalid event");
  if (mode != "minimal" && mode != "test" && mode != "full") return fail("invalid mode");
  // Of the nine event and mode pairs five pass: push with minimal, release with full, and
  // pull_request with all three modes.
  if (event == "push" && mode != "minimal")
    return fail("push requires minimal mode; full validation requires a release event");
  if (event == "release" && mode != "full") return fail("release requires full mode");
  if (!hex40(sha_typed)) return fail("--sha must be 40 hexadecimal characters");
  if (!charset(version, 32, ".-")) return fail("invalid act version");
  if (job != nullptr && !charset(*job, 128, "_-")) return fail("invalid job ID");
  std::error_code ec;
  // canonical() needs an existing path and resolves its links. The absolute result still holds
  // when act runs from the control directory.
  const auto workspace = fs::canonical(*get("--workspace"), ec);
  if (ec) return fail("workspace does not exist");
  if (!valid_utf8(workspace.string())) return fail("workspace path is not UTF-8");
  // The checks and the JSON use the lower-case form; the text output repeats the hash as typed.
  const auto sha = vorn_base::ascii_lower(sha_typed);

  if (auto r = ci::adapter::adapter_checkout(workspace, sha); !r) return fail(r.error());
  auto first = ci::adapter::committed_adapter_file(workspace, workflow);
  if (!first) return fail(first.error());

  std::string program = "act";
  if (const auto* bin = get("--act-bin")) {
    const fs::path p(*bin);
    const auto parts = std::distance(p.begin(), p.end());
    // The child's working directory is the control directory, so a relative path must be tied to
    // the workspace here: `tools/act` and `./act` have two parts and become workspace paths, while
    // a bare `act` has one part and stays a plain name.
    program = p.is_absolute() || parts < 2 ? *bin : (workspace / p).string();
  }
  auto version_out = sterile_act_output(program, {"--version"}, kVersionOutput);
  if (!version_out) return fail(version_out.error());
  if (!valid_utf8(*version_out)) return fail("act version output is not UTF-8");
  // The whole trimmed output must match: with --act-version 0.2.70 only `act version 0.2.70` is
  // accepted, so a suffix or an extra line is refused.
  if (trim(*version_out) != fmt::format("act version {}", version)) return fail("act binary does not match --act-version");
  auto list_out = sterile_act_output(
      program, {"-l", "-C", workspace.string(), "-W", (workspace / workflow).string(), "--secret", "GITHUB_TOKEN="},
      kListOutput);
  if (!list_out) return fail(list_out.error());
  if (!valid_utf8(*list_out)) return fail("act list output is not UTF-8");
  auto jobs = parse_job_list(*list_out);
  if (!jobs) return fail(jobs.error());

  // The checkout and the committed workflow must both match the first reading, or the job list
  // could describe another file. Whatever differs, the caller gets the one message that the
  // workspace changed.
  if (!ci::adapter::adapter_checkout(workspace, sha)) return fail(kChanged);
  auto second = ci::adapter::committed_adapter_file(workspace, workflow);
  if (!second || *second != *first) return fail(kChanged);

  Json all = Json::array();
  Json selected = Json::array();
  std::vector<const Job*> chosen;
  for (const auto& j : *jobs) {
    const Json one{{"id", j.id}, {"stage", j.stage}};
    all.push_back(one);
    if (job == nullptr || j.id == *job) {
      selected.push_back(one);
      // Points into jobs, which must not change until the text output below is built.
      chosen.push_back(&j);
    }
  }
  // Can only happen with --job, as parse_job_list() refuses a list without jobs.
  if (chosen.empty()) return fail("selected job does not exist in act list");
  // binary_version_verified can be a constant because a mismatch has already returned above. The
  // constant false fields tell a reader of the JSON what this plan did not establish.
  if (json) {
    const Json result{
        {"action", "act_plan"},
        {"schema_version", 1},
        {"workspace", workspace.string()},
        {"workflow", workflow},
        {"event", event},
        {"github_event", event == "release" ? "workflow_dispatch" : event},
        {"mode", mode},
        {"sha", sha},
        {"act_version", version},
        {"act_version_source", "caller"},
        {"binary_version_verified", true},
        {"fleet_pin_verified", false},
        {"event_payload_resolved", false},
        {"source_clean_scope",
         "Git HEAD and status checked before and after act queries; hidden index flags rejected; ignored files and "
         "later changes unchecked"},
        {"job", job != nullptr ? Json(*job) : Json(nullptr)},
        {"jobs", all},
        {"selected_jobs", selected},
        {"selection_scope", "workflow declarations; event, mode, matrix, and job if conditions are unresolved"},
        {"executable", false},
        {"docker_resources_tracked", false},
        {"reason", "repository event adapter and isolated Docker ownership are required"}};
    (void)cli::write_out(vorn_service::ci::json::dump_sorted(result) + "\n");
    return 0;
  }
  std::string out = fmt::format("act plan: {} {} {} at {}\n", workflow, event, mode, sha_typed);
  for (const auto* j : chosen) out += fmt::format("stage {}: {}\n", j->stage, j->id);
  out += "execution unavailable: repository event adapter and isolated Docker ownership are required\n";
  (void)cli::write_out(out);
  return 0;
}

// ---- the synthetic event payload ----

constexpr std::array<std::string_view, 4> kPayloadOptions = {"--event", "--mode", "--sha", "--pr-number"};

// Reads the options, then picks one of three event bodies by event and mode. Nothing is looked up:
// the hash is checked for its form only, not for being a known commit.
int payload(std::span<const std::string> args) {
  if (args.empty()) return fail("--event is required");
  std::map<std::string, std::string, std::less<>> values;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const auto& name = args[k];
    if (!valid_utf8(name) || std::find(kPayloadOptions.begin(), kPayloadOptions.end(), name) == kPayloadOptions.end())
      return fail("invalid or duplicate payload option");
    // Tested before the value, so a repeated option is reported as a duplicate even when its value
    // is missing.
    if (values.contains(name)) return fail("duplicate payload option");
    if (k + 1 >= args.size() || !valid_utf8(args[k + 1])) return fail("missing payload option value");
    values.emplace(name, args[++k]);
  }
  for (const auto required : {"--event", "--mode", "--sha"})
    if (!values.contains(required)) return fail(fmt::format("{} is required", required));
  const auto& event = values["--event"];
  const auto& mode = values["--mode"];
  if (!hex40(values["--sha"])) return fail("--sha must be 40 hexadecimal characters");
  const auto sha = vorn_base::ascii_lower(values["--sha"]);
  const bool has_pr = values.contains("--pr-number");
  const Json repository{{"full_name", "brannoc/vorn"}};
  constexpr std::string_view kRef = "refs/heads/main";
  Json body;
  std::string github_event;
  // A stray --pr-number makes this branch and the push branch fail to match, so it ends in the
  // refusal at the bottom instead of being ignored.
  if (event == "release" && mode == "full" && !has_pr) {
    github_event = "workflow_dispatch";
    body = Json{{"ref", kRef}, {"inputs", Json{{"tier", "full"}, {"commit_sha", sha}}}, {"repository", repository}};
  } else if (event == "pull_request" && (mode == "test" || mode == "full" || mode == "minimal")) {
    const auto number = has_pr ? decimal<std::uint64_t>(values["--pr-number"]) : std::nullopt;
    if (!number || *number == 0) return fail("pull_request requires positive --pr-number");
    Json labels = Json::array();
    // Mode test gives one label named `ci-test` and full one named `ci-full`; minimal leaves an
    // empty array, not a missing field.
    if (mode != "minimal") labels.push_back(Json{{"name", mode == "test" ? "ci-test" : "ci-full"}});
    github_event = "pull_request";
    body = Json{{"action", "synchronize"},
                {"number", *number},
                {"repository", repository},
                {"pull_request", Json{{"number", *number}, {"head", Json{{"sha", sha}}}, {"labels", labels}}}};
  } else if (event == "push" && mode == "minimal" && !has_pr) {
    github_event = "push";
    body = Json{{"ref", kRef}, {"after", sha}, {"repository", repository}};
  } else {
    return fail("unsupported event/mode combination or unexpected --pr-number");
  }
  const Json printed{{"schema_version", 1},
                     {"repository", "brannoc/vorn"},
                     {"workflow", ".github/workflows/ci.yml"},
                     {"github_event", github_event},
                     {"mode", mode},
                     {"sha", sha},
                     {"payload", body},
                     {"executable", false},
                     {"reason", "event adapter only; isolated Docker engine and job coverage report are required"}};
  (void)cli::write_out(vorn_service::ci::json::dump_sorted(printed) + "\n");
  return 0;
}

}  // namespace

int run(std::span<const std::string> args) {
  if (args.empty()) return fail("expected plan, payload, run, or report");
  const auto& word = args[0];
  // These two are handed over with the subcommand word still in args, while the handlers below get
  // only what follows it.
  if (word == "run" || word == "report") return ci::run(args, &ci::adapter::plan, fmt::format("vorn act {}", word));
  const auto rest = args.subspan(1);
  // --adapter counts wherever it stands after `plan`. This branch must come before the general
  // notice, which names a different replacement command.
  if (word == "plan" && std::find(rest.begin(), rest.end(), "--adapter") != rest.end()) {
    (void)cli::write_err(
        "vorn: `vorn act plan --adapter` is deprecated and will be removed after one release; use `vorn ci plan "
        "--adapter`\n");
    auto result = ci::adapter::plan(rest);
    if (!result) return fail(result.error());
    (void)cli::write_out(vorn_service::ci::json::dump_sorted(*result) + "\n");
    return 0;
  }
  (void)cli::write_err(fmt::format(
      "vorn: `vorn act {}` is deprecated and will be removed after one release; use `vorn ci plan`\n",
      cli::lossy(word)));
  // The notice has been printed by now, even for a word that turns out to be unknown. It goes to
  // standard error, so JSON on standard output stays whole.
  if (word == "payload") return payload(rest);
  if (word == "plan") return local_plan(rest);
  return fail("expected plan, payload, run, or report");
}

}  // namespace vorn_native::act
