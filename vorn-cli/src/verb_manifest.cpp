/*
 * Submits manifest jobs to the daemon and previews or applies the removal of manifest volumes. The
 * job verbs share one function that checks every argument, builds a runtime, blocks on one
 * submission and prints the job id without waiting for the job to end. The volume verbs borrow the
 * collection commands' parsers and failure output, and a `release` flag picks between two pairs of
 * daemon calls. Bad arguments give status 2 throughout, while a failed volume call gives 1.
 */
#include "verb_manifest.hpp"

#include <chrono>

#include <fmt/format.h>

#include "args.hpp"
#include "cli_util.hpp"
#include "daemon_call.hpp"
#include "gc_args.hpp"
#include "hosket_api/async_engine.hpp"
#include "usage.hpp"
#include "vorn_service/client.hpp"
#include "vorn_service/wire_validate_detail.hpp"

namespace vorn_native::manifest {

namespace {

namespace ae = hosket_api::async_engine;
using json = nlohmann::json;
using vorn_service::client::Client;

// The daemon's own bounds of a manifest job.
inline constexpr std::uint64_t kMaxDeadlineMs = vorn_service::wire_validate::detail::kMaxManifestDeadlineMs;
inline constexpr std::uint64_t kMaxOutputLimit = vorn_service::wire_validate::detail::kMaxManifestOutputLimit;

int usage_error() {
  cli::write_err(usage_text());
  return 2;
}

// The job verbs: every failure, a refused submission included, is a usage
// error; success prints one line.
int run_job(std::string_view verb, std::span<const std::string> args) {
  // The valued options follow the verb: converge gets no --stack, and --task belongs to app-task.
  std::set<std::string> valued{"--state-dir", "--workspace", "--manifest", "--deadline-ms", "--output-limit"};
  if (verb != "converge") valued.insert("--stack");
  if (verb == "app-task") valued.insert("--task");
  auto o = cli::walk(args, valued, {"--json"});
  if (!o) return usage_error();
  const std::string* state = o->value("--state-dir");
  const std::string* workspace = o->value("--workspace");
  const std::string* manifest = o->value("--manifest");
  const std::string* deadline = o->value("--deadline-ms");
  const std::string* limit = o->value("--output-limit");
  const std::string* stack = o->value("--stack");
  const std::string* task = o->value("--task");
  if (!state || state->empty() || !workspace || !manifest || !deadline || !limit) return usage_error();
  // The submissions below dereference `stack` and `task` without a test, so the verbs that use
  // them are held to them here.
  if ((verb != "converge" && !stack) || (verb == "app-task" && !task)) return usage_error();
  // The text checks run before a runtime or client exists, so an argument that fails them does not
  // reach the daemon. The manifest has one more rule than the workspace: its path must be
  // relative.
  if (!args::parse_setup_request_text(*workspace) || !args::parse_setup_request_text(*manifest) ||
      !args::is_relative_path(*manifest))
    return usage_error();
  if ((stack && !args::is_name(*stack)) || (task && !args::is_name(*task))) return usage_error();
  const auto ms = args::parse_u64(*deadline);
  const auto bytes = args::parse_u64(*limit);
  // The range check has to come before the deadline is turned into nanoseconds, which multiplies
  // it by a million: 1500 ms becomes 1500000000 ns. Zero is refused for both numbers.
  if (!ms || *ms < 1 || *ms > kMaxDeadlineMs || !bytes || *bytes < 1 || *bytes > kMaxOutputLimit) return usage_error();
  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build();
  if (!rt) return usage_error();
  vorn_service::client::Client client(*state);
  const std::chrono::nanoseconds duration = std::chrono::milliseconds(*ms);
  // Starts as an error that a branch below overwrites; a default-made expected would hold job id 0
  // and look like a success.
  std::expected<std::uint64_t, vorn_service::Error> id = std::unexpected(vorn_service::Error::actor_closed());
  if (verb == "ensure") {
    id = rt->block_on(client.submit_manifest_ensure(*workspace, *stack, *manifest, duration, *bytes));
  } else if (verb == "converge") {
    id = rt->block_on(client.submit_manifest_converge(*workspace, *manifest, duration, *bytes));
  } else {
    // The fields are filled by position. The manifest comes before the stack here, the reverse of
    // the ensure call above, so the order cannot be copied from one to the other.
    vorn_service::executors::ManifestAppTaskJobRequest request{*workspace, *manifest, *stack, *task, duration, *bytes};
    id = rt->block_on(client.submit_manifest_app_task(std::move(request)));
  }
  if (!id) return usage_error();
  // The JSON action uses underscores and the text title uses spaces: app-task gives
  // `manifest_app_task` here and `manifest app task` below.
  const std::string action = verb == "ensure" ? "manifest_ensure" : verb == "converge" ? "manifest_converge" : "manifest_app_task";
  if (o->has("--json")) {
    cli::write_out(cli::json_line(json{{"action", action}, {"job_id", *id}, {"submitted", true}}));
  } else {
    const std::string title = verb == "app-task" ? "manifest app task" : "manifest " + std::string(verb);
    cli::write_out(fmt::format("{} submitted: {}\n", title, *id));
  }
  return 0;
}

// The volume verbs: the page or the apply result as one JSON line, a failure
// as the collection verbs print it.
int run_volume_preview(bool release, std::span<const std::string> args) {
  const auto parsed = gc::parse_gc_preview_arguments(args);
  if (!parsed) return usage_error();
  const std::filesystem::path workspace(parsed->workspace);
  auto page = cli::call_daemon(parsed->state_dir, [&](const Client& c) {
    return release ? c.manifest_volume_release_preview(workspace, parsed->after, parsed->limit)
                   : c.manifest_volume_gc_preview(workspace, parsed->after, parsed->limit);
  });
  // The --json flag matters only on this path, since a successful page is printed as JSON with or
  // without it.
  if (!page) return gc::gc_failure(parsed->json);
  json candidates = json::array();
  for (const auto& c : page->candidates)
    candidates.push_back(
        json{{"generation", c.generation}, {"id", c.id}, {"name", c.name}, {"reason", c.reason}, {"token", c.token}});
  json out{{"action", release ? "manifest_volume_release_preview" : "manifest_volume_gc_preview"},
           {"candidates", std::move(candidates)},
           {"next", page->next ? json(*page->next) : json(nullptr)},
           {"preview_only", true}};
  // Only the gc preview tells how many volumes were passed over and why; a release page has no
  // `counts` key at all.
  if (!release)
    out["counts"] = json{{"excluded_unmanaged", page->excluded_unmanaged},
                         {"protected_ambiguous_use", page->protected_ambiguous_use},
                         {"protected_intent", page->protected_intent},
                         {"protected_lease", page->protected_lease},
                         {"protected_not_retired", page->protected_not_retired},
                         {"protected_policy", page->protected_policy},
                         {"protected_session", page->protected_session}};
  cli::write_out(cli::json_line(out));
  return 0;
}

int run_volume_apply(bool release, std::span<const std::string> args) {
  const auto parsed = gc::parse_gc_apply_arguments(args);
  if (!parsed) return usage_error();
  const std::filesystem::path workspace(parsed->workspace);
  // The closing `true` is a constant because the parser has already required both --apply and
  // --yes.
  auto applied = cli::call_daemon(parsed->state_dir, [&](const Client& c) {
    return release ? c.manifest_volume_release_apply(workspace, parsed->candidate, true)
                   : c.manifest_volume_gc_apply(workspace, parsed->candidate, true);
  });
  if (!applied) return gc::gc_failure(parsed->json);
  cli::write_out(cli::json_line(json{{"action", release ? "manifest_volume_release_apply" : "manifest_volume_gc_apply"},
                                     {"reconciled_missing", applied->reconciled_missing},
                                     {"removed", applied->removed}}));
  return 0;
}

}  // namespace

int run_manifest(std::span<const std::string> args) {
  if (args.empty()) return usage_error();
  const std::string& verb = args[0];
  if (verb == "ensure" || verb == "converge" || verb == "app-task") return run_job(verb, args.subspan(1));
  if (verb == "volume-gc" || verb == "volume-release") {
    // The size is tested first because args[1] is read right after it. Past this point both words
    // are known to exist, so subspan(2) leaves just the options.
    if (args.size() < 2 || (args[1] != "preview" && args[1] != "apply")) return usage_error();
    const bool release = verb == "volume-release";
    return args[1] == "preview" ? run_volume_preview(release, args.subspan(2)) : run_volume_apply(release, args.subspan(2));
  }
  return usage_error();
}

}  // namespace vorn_native::manifest
