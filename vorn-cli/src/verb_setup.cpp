/*
 * Turns the `vorn setup` sub-verbs into a local plan or into requests to the daemon. run_setup
 * picks the sub-verb, a parser checks its options in full, and only then is a runtime or client
 * created, so a bad command line reaches no daemon. plan is worked out through plan_setup without
 * a client; the job sub-verbs print a job id and do not wait for the job; adopt and the
 * maintenance sub-verbs print the reply to a single call. Usage errors give status 2, later
 * failures 1.
 */
#include "verb_setup.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "args.hpp"
#include "cli_util.hpp"
#include "daemon_call.hpp"
#include "hosket_api/async_engine.hpp"
#include "usage.hpp"
#include "vorn_core/setup.hpp"
#include "vorn_service/client.hpp"
#include "vorn_service/wire_validate_detail.hpp"
#include "vorn_setup/plan.hpp"

namespace vorn_native::setup_args {

namespace {

using cli::Options;
using cli::walk;

// The daemon's own bounds of a setup job.
inline constexpr std::uint64_t kMaxDeadlineMs = vorn_service::wire_validate::detail::kMaxSetupDeadlineMs;
// Both bounds are inclusive and parse_job checks them before anything is sent.
inline constexpr std::uint64_t kMaxOutputLimit = vorn_service::wire_validate::detail::kMaxSetupOutputLimit;

// Exactly one of the two flags must be given. Neither and both make the two sides equal and give
// none, which the callers treat as a usage error, so there is no default policy.
std::optional<vorn_setup::SetupAcquisitionPolicy> policy_of(const Options& o) {
  if (o.has("--refresh") == o.has("--offline")) return std::nullopt;
  return o.has("--offline") ? vorn_setup::SetupAcquisitionPolicy::OfflineCacheOnly
                            : vorn_setup::SetupAcquisitionPolicy::OnlineRefresh;
}

}  // namespace

// Needs the three valued options and a policy; --json is optional. Unlike parse_job it does not
// check the form of the locator or refuse an empty state directory, and leaves those to
// plan_setup.
std::optional<SetupPlanArguments> parse_plan_arguments(std::span<const std::string> args) {
  auto o = walk(args, {"--state-dir", "--workspace", "--config"}, {"--refresh", "--offline", "--json"});
  if (!o) return std::nullopt;
  const auto policy = policy_of(*o);
  const std::string* state = o->value("--state-dir");
  const std::string* workspace = o->value("--workspace");
  const std::string* config = o->value("--config");
  if (!policy || !state || !workspace || !config || !args::is_utf8(*config)) return std::nullopt;
  return SetupPlanArguments{*state, *workspace, *config, *policy, o->has("--json")};
}

namespace {

// The job sub-verbs' options; `empty_state_dir` is what sets prepare apart
// from ensure, adopt, task and app-task, `task` adds `--task`.
std::optional<SetupTaskArguments> parse_job(std::span<const std::string> args, bool empty_state_dir, bool task) {
  std::set<std::string> valued{"--state-dir", "--workspace", "--config", "--deadline-ms", "--output-limit"};
  // For the other sub-verbs --task is left out of the accepted options.
  if (task) valued.insert("--task");
  auto o = walk(args, valued, {"--refresh", "--offline", "--json"});
  if (!o) return std::nullopt;
  const auto policy = policy_of(*o);
  const std::string* state = o->value("--state-dir");
  const std::string* workspace = o->value("--workspace");
  const std::string* config = o->value("--config");
  const std::string* deadline = o->value("--deadline-ms");
  const std::string* limit = o->value("--output-limit");
  const std::string* name = o->value("--task");
  // The deadline and the output limit have no defaults here, unlike those of `vorn run`. A missing
  // task name matters only when `task` is set.
  if (!policy || !state || !workspace || !config || !deadline || !limit || (task && !name)) return std::nullopt;
  if (state->empty() && !empty_state_dir) return std::nullopt;
  // The locator has to pass both as request text and as a locator. It is checked as the user typed
  // it; locator_from_here later checks the absolute form again.
  if (!args::parse_setup_request_text(*workspace) || !args::parse_setup_request_text(*config) ||
      !vorn_core::setup::parse_setup_config_locator(*config))
    return std::nullopt;
  const auto ms = args::parse_u64(*deadline);
  const auto bytes = args::parse_u64(*limit);
  // Zero is refused for both values, and the upper bounds also keep the conversions below within
  // range.
  if (!ms || *ms < 1 || *ms > kMaxDeadlineMs || !bytes || *bytes < 1 || *bytes > kMaxOutputLimit) return std::nullopt;
  if (task && !args::is_name(*name)) return std::nullopt;
  const std::chrono::nanoseconds duration = std::chrono::milliseconds(*ms);
  // One result type serves all the job sub-verbs: without a task its name is empty, and the
  // prepare and ensure parsers hand on only the job part.
  return SetupTaskArguments{
      SetupJobArguments{*state, *workspace, *config, duration, static_cast<std::size_t>(*bytes), *policy,
                        o->has("--json")},
      task ? *name : std::string()};
}

}  // namespace

// The one parser that accepts an empty --state-dir; the options are otherwise those of ensure.
std::optional<SetupJobArguments> parse_prepare_arguments(std::span<const std::string> args) {
  auto parsed = parse_job(args, true, false);
  if (!parsed) return std::nullopt;
  return std::move(parsed->job);
}

// Also used for adopt, once run_job has taken out its --yes.
std::optional<SetupJobArguments> parse_ensure_arguments(std::span<const std::string> args) {
  auto parsed = parse_job(args, false, false);
  if (!parsed) return std::nullopt;
  return std::move(parsed->job);
}

// Serves task and app-task, which differ only in the request that run_job submits.
std::optional<SetupTaskArguments> parse_task_arguments(std::span<const std::string> args) {
  return parse_job(args, false, true);
}

// A failed prepare is said as text, `--json` or not.
int setup_prepare_failure() {
  cli::write_err("vorn setup prepare: submission failed\n");
  return 1;
}

// The JSON form goes to standard output, where a script reads the result, and the text form to
// standard error. Neither carries the cause. adopt reports its failures through here too.
int setup_ensure_failure(bool as_json) {
  if (as_json) cli::write_out(cli::json_line(nlohmann::json{{"action", "setup_ensure"}, {"error", "request failed"}}));
  else cli::write_err("vorn setup ensure: submission failed\n");
  return 1;
}

// Shared by task and app-task, so both report the action setup_task on failure.
int setup_task_failure(bool as_json) {
  if (as_json) cli::write_out(cli::json_line(nlohmann::json{{"action", "setup_task"}, {"error", "request failed"}}));
  else cli::write_err("vorn setup task: submission failed\n");
  return 1;
}

}  // namespace vorn_native::setup_args

namespace vorn_native::setup {

namespace {

namespace ae = hosket_api::async_engine;
using json = nlohmann::json;
using vorn_service::client::Client;
using args::is_utf8;
using args::parse_setup_request_text;
using args::parse_u64;

// Prints the general usage text without saying which option was wrong, since the parsers return
// only none.
int usage_error() {
  cli::write_err(usage_text());
  return 2;
}

using cli::Options;
using cli::walk;

// A relative local locator names a file where the user stands, but the
// daemon reads it in its own working directory (an on-demand daemon keeps
// its first client's), so the path is made absolute before it is sent. An
// HTTPS or absolute locator goes as it is; none when the joined path is no
// longer a text the request can carry.
std::optional<std::string> locator_from_here(const std::string& config) {
  auto parsed = vorn_core::setup::parse_setup_config_locator(config);
  if (!parsed) return std::nullopt;
  const auto* local = std::get_if<vorn_core::setup::LocalLocator>(&*parsed);
  // Only a relative local path depends on the working directory.
  if (!local || std::filesystem::path(local->path).is_absolute()) return config;
  std::error_code ec;
  const auto here = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  // From /home/u/p, setup.toml becomes /home/u/p/setup.toml. The join does not normalise, so
  // ../setup.toml becomes /home/u/p/../setup.toml.
  std::string joined = (here / local->path).string();
  // The user's own text passed this check already, but the directory in front may add length or
  // bytes that a request cannot carry.
  if (!parse_setup_request_text(joined)) return std::nullopt;
  // Parsed again so that the text sent is still read as a local path and not as some other kind of
  // locator.
  auto again = vorn_core::setup::parse_setup_config_locator(joined);
  if (!again || !std::holds_alternative<vorn_core::setup::LocalLocator>(*again)) return std::nullopt;
  return joined;
}

// Whatever is not a pinned image is taken as an inline Dockerfile. If the variant gained another
// alternative, std::get would throw here and in print_json.
std::string app_source_text(const vorn_setup::SetupPlan& plan) {
  if (const auto* p = std::get_if<vorn_setup::PlanPinnedImage>(&plan.app_source)) return "pinned_image " + p->image;
  return "inline_dockerfile " +
         cli::display(std::get<vorn_setup::PlanInlineDockerfile>(plan.app_source).dockerfile_path);
}

// `applied` is always false, because plan only describes the setup. A missing asset root is
// written as null, where print_text writes "(none)".
void print_json(const vorn_setup::SetupPlan& plan) {
  json source;
  if (const auto* p = std::get_if<vorn_setup::PlanPinnedImage>(&plan.app_source))
    source = json{{"image", p->image}, {"kind", "pinned_image"}};
  else
    source = json{{"dockerfile_path", cli::display(std::get<vorn_setup::PlanInlineDockerfile>(plan.app_source).dockerfile_path)},
                  {"kind", "inline_dockerfile"}};
  json out{{"action", "plan"},
           {"app_source", source},
           {"applied", false},
           {"asset_root", plan.asset_root ? json(cli::display(*plan.asset_root)) : json(nullptr)},
           {"content_sha256", plan.content_sha256},
           {"schema_version", plan.schema_version},
           {"source_kind", std::string(vorn_setup::source_kind_text(plan.source_kind))},
           {"task_names", plan.task_names},
           {"workspace", cli::display(plan.workspace)}};
  cli::write_out(cli::json_line(out));
}

void print_text(const vorn_setup::SetupPlan& plan) {
  std::string tasks;
  // The separator goes before every name but the first: build and test give "build, test", and no
  // tasks give an empty string.
  for (std::size_t i = 0; i < plan.task_names.size(); ++i) tasks += (i ? ", " : "") + plan.task_names[i];
  cli::write_out(fmt::format(
      "setup plan (not applied)\nsource_kind: {}\ncontent_sha256: {}\nschema_version: {}\nworkspace: {}\n"
      "asset_root: {}\ntasks: {}\napp_source: {}\n",
      vorn_setup::source_kind_text(plan.source_kind), plan.content_sha256, plan.schema_version,
      cli::display(plan.workspace), plan.asset_root ? cli::display(*plan.asset_root) : "(none)", tasks,
      app_source_text(plan)));
}

// Failures are printed as text with their cause, even with --json; the flag changes only the form
// of a successful plan.
int run_plan(std::span<const std::string> args) {
  const auto parsed = setup_args::parse_plan_arguments(args);
  if (!parsed) return usage_error();
  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build();
  if (!rt) {
    cli::write_err(fmt::format("vorn setup plan: runtime initialization: {}\n", rt.error().text()));
    return 1;
  }
  vorn_setup::SetupPlanRequest request{parsed->state_dir, parsed->workspace, parsed->config_locator, parsed->policy};
  auto planned = rt->block_on(vorn_setup::plan_setup(std::move(request)));
  if (!planned) {
    cli::write_err(fmt::format("vorn setup plan: {}\n", planned.error().message()));
    return 1;
  }
  if (parsed->json) print_json(*planned);
  else print_text(*planned);
  return 0;
}

// The job sub-verbs (prepare, ensure, task and app-task) and adopt, which
// takes the options of ensure and `--yes`.
int run_job(std::string_view verb, std::span<const std::string> args) {
  const bool task_verb = verb == "task" || verb == "app-task";
  const bool adopt = verb == "adopt";
  // adopt takes out the first "--yes", wherever it stands, and reads the rest
  // as ensure does; a second "--yes" is then an unknown option.
  std::vector<std::string> rest(args.begin(), args.end());
  if (adopt) {
    const auto yes = std::find(rest.begin(), rest.end(), "--yes");
    // Without its confirmation adopt ends here as a usage error, before the other options are
    // looked at.
    if (yes == rest.end()) return usage_error();
    rest.erase(yes);
  }
  // Stays empty if the parser refuses, whichever branch ran, so one check below covers all
  // sub-verbs. `task` is filled only for task and app-task.
  std::optional<setup_args::SetupJobArguments> parsed;
  std::string task;
  if (task_verb) {
    auto with_task = setup_args::parse_task_arguments(rest);
    if (with_task) {
      task = std::move(with_task->task);
      parsed = std::move(with_task->job);
    }
  } else {
    parsed = verb == "prepare" ? setup_args::parse_prepare_arguments(rest) : setup_args::parse_ensure_arguments(rest);
  }
  if (!parsed) return usage_error();
  const bool as_json = parsed->json;
  // The setup library and the wire protocol each have their own policy type. Anything but offline
  // is sent as refresh, so a further policy would need its own case here.
  const auto wire_policy = parsed->policy == vorn_setup::SetupAcquisitionPolicy::OfflineCacheOnly
                               ? vorn_service::wire::SetupPolicy::Offline
                               : vorn_service::wire::SetupPolicy::Refresh;
  // Every failure after parsing ends here, so the user sees the same message whether the locator,
  // the runtime or the request failed.
  const auto failure = [&] {
    if (verb == "prepare") return setup_args::setup_prepare_failure();
    return task_verb ? setup_args::setup_task_failure(as_json) : setup_args::setup_ensure_failure(as_json);
  };
  const auto sent_config = locator_from_here(parsed->config_locator);
  // The arguments were well formed by now, so this gives status 1 and not the usage text.
  if (!sent_config) return failure();
  const std::string& config = *sent_config;
  const std::string& workspace = parsed->workspace;
  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build();
  if (!rt) return failure();
  vorn_service::client::Client client(parsed->state_dir);
  const auto duration = parsed->deadline;
  const auto bytes = parsed->output_limit;
  // adopt leaves before the submissions because its reply is the result and not a job id. It is
  // printed as JSON with or without --json; the final `true` is sent only because --yes was found
  // above.
  if (adopt) {
    auto adopted = rt->block_on(client.setup_adopt(workspace, config, wire_policy, duration, bytes, true));
    if (!adopted) return failure();
    cli::write_out(cli::json_line(json{{"action", "setup_adopt"}, {"adopted", *adopted}}));
    return 0;
  }
  // A default-constructed expected would hold job id 0 and count as a success, so it starts as an
  // error. Each branch below replaces it.
  std::expected<std::uint64_t, vorn_service::Error> id = std::unexpected(vorn_service::Error::actor_closed());
  if (verb == "prepare") id = rt->block_on(client.submit_setup_prepare(workspace, config, wire_policy, duration, bytes));
  else if (verb == "ensure") id = rt->block_on(client.submit_setup_ensure(workspace, config, wire_policy, duration, bytes));
  else if (verb == "task") id = rt->block_on(client.submit_setup_task(workspace, config, task, wire_policy, duration, bytes));
  else id = rt->block_on(client.submit_setup_app_task(workspace, config, task, wire_policy, duration, bytes));
  if (!id) return failure();
  // The JSON action uses underscores throughout: prepare gives setup_prepare, while app-task needs
  // its own line because its hyphen would be kept.
  std::string action = "setup_" + std::string(verb);
  if (verb == "app-task") action = "setup_app_task";
  if (as_json) {
    cli::write_out(cli::json_line(json{{"action", action}, {"job_id", *id}, {"submitted", true}}));
  } else {
    const std::string title = verb == "app-task" ? "setup app task" : "setup " + std::string(verb);
    cli::write_out(fmt::format("{} submitted\njob_id: {}\n", title, *id));
  }
  // Success means that the daemon accepted the job; whether the job itself succeeds is not known
  // here.
  return 0;
}

// The maintenance sub-verbs print their result as JSON either way; `--json`
// chooses only the form of a failure. `title` is the sub-verb as the
// failure line names it, `action` its JSON action.
int maintenance_failure(std::string_view title, std::string_view action, bool as_json) {
  // One text for every cause, so a daemon that is not running and a refused request look the same
  // to the user.
  constexpr std::string_view kText = "daemon unavailable or request failed";
  if (as_json) cli::write_out(cli::json_line(json{{"action", action}, {"error", kText}}));
  else cli::write_err(fmt::format("vorn setup {}: {}\n", title, kText));
  return 1;
}

// Makes the sub-verb's one daemon call and prints `render` of its reply.
template <class Call, class Render>
int run_maintenance(std::string_view title, std::string_view action, bool as_json, const std::string& state, Call call,
                    Render render) {
  // The callers' lambdas refer to their parsed options, which stay alive until this function
  // returns. `render` gets the reply only on success and builds the whole JSON line.
  auto reply = cli::call_daemon(state, call);
  if (!reply) return maintenance_failure(title, action, as_json);
  cli::write_out(cli::json_line(render(*reply)));
  return 0;
}

// Lists one page of records, starting from --after. Unlike the other maintenance sub-verbs it
// needs no --yes, as it only previews.
int run_reconcile_preview(std::span<const std::string> args) {
  auto o = walk(args, {"--state-dir", "--workspace", "--after", "--limit"}, {"--json"});
  if (!o || args.empty()) return usage_error();
  const std::string* state = o->value("--state-dir");
  const std::string* workspace = o->value("--workspace");
  if (!state || state->empty() || !workspace || workspace->empty()) return usage_error();
  // The default page size is also the largest one allowed: --limit 64 passes, while 0 and 65 are
  // usage errors and are not clamped.
  std::uint64_t after = 0, limit = 64;
  if (const auto* a = o->value("--after")) {
    auto v = parse_u64(*a);
    if (!v) return usage_error();
    after = *v;
  }
  if (const auto* l = o->value("--limit")) {
    auto v = parse_u64(*l);
    if (!v || *v < 1 || *v > 64) return usage_error();
    limit = *v;
  }
  // The narrowing of `limit` loses nothing, as it is at most 64 by now. `next` is printed as null
  // when the page has no next value.
  return run_maintenance(
      "reconcile preview", "setup_reconcile_preview", o->has("--json"), *state,
      [&](const Client& c) { return c.setup_reconcile_preview(*workspace, after, static_cast<std::uint32_t>(limit)); },
      [](const auto& page) {
        json records = json::array();
        for (const auto& r : page.records)
          records.push_back(json{{"drift", r.drift}, {"generation", r.generation}, {"id", r.id}, {"name", r.name}});
        return json{{"action", "setup_reconcile_preview"},
                    {"next", page.next ? json(*page.next) : json(nullptr)},
                    {"preview_only", true},
                    {"records", std::move(records)}};
      });
}

// done, reconcile repair-missing and stop-retired: the state directory, the
// workspace, the token where there is one, and the confirmation flags.
struct Confirmed {
  // `candidate` is the token of the sub-verbs that take one and stays empty for done. --yes and
  // --apply are not stored, because the options are not returned without the ones required.
  std::string state, workspace, candidate;
  bool as_json = false;
};

// With `with_candidate` the command line must have --candidate, --apply and --yes; without it only
// --yes is needed beside the state directory and workspace.
std::optional<Confirmed> confirmed_options(std::span<const std::string> args, bool with_candidate) {
  std::set<std::string> valued{"--state-dir", "--workspace"};
  std::set<std::string> flags{"--yes", "--json"};
  // Left out for done, so that --candidate and --apply are not among the options it accepts.
  if (with_candidate) {
    valued.insert("--candidate");
    flags.insert("--apply");
  }
  auto o = walk(args, valued, flags);
  if (!o) return std::nullopt;
  const std::string* state = o->value("--state-dir");
  const std::string* workspace = o->value("--workspace");
  const std::string* candidate = o->value("--candidate");
  if (!state || state->empty() || !workspace || workspace->empty() || !o->has("--yes")) return std::nullopt;
  if (with_candidate && (!candidate || !is_utf8(*candidate) || !o->has("--apply"))) return std::nullopt;
  return Confirmed{*state, *workspace, candidate ? *candidate : std::string(), o->has("--json")};
}

// The `true` sent with the request stands on the --yes that confirmed_options has demanded; the
// other two confirmed sub-verbs send theirs on the same ground.
int run_done(std::span<const std::string> args) {
  auto c = confirmed_options(args, false);
  if (!c) return usage_error();
  return run_maintenance(
      "done", "setup_done", c->as_json, c->state,
      [&](const Client& client) { return client.setup_done(c->workspace, true); },
      [](const auto& done) {
        return json{{"action", "setup_done"}, {"resources_completed", done.resources}, {"uses_completed", done.uses}};
      });
}

// The candidate token goes to the daemon as given, with only its UTF-8 form checked here. The
// reply tells a repair made now from one that was already in place.
int run_repair_missing(std::span<const std::string> args) {
  auto c = confirmed_options(args, true);
  if (!c) return usage_error();
  return run_maintenance(
      "reconcile repair-missing", "setup_reconcile_repair_missing", c->as_json, c->state,
      [&](const Client& client) { return client.setup_reconcile_repair_missing(c->workspace, c->candidate, true); },
      [](const auto& r) {
        return json{{"action", "setup_reconcile_repair_missing"},
                    {"already_repaired", r.already_repaired},
                    {"repaired", r.repaired}};
      });
}

// Has the same options and confirmations as repair-missing; only the call and the fields of the
// reply differ.
int run_stop_retired(std::span<const std::string> args) {
  auto c = confirmed_options(args, true);
  if (!c) return usage_error();
  return run_maintenance(
      "stop-retired", "setup_stop_retired", c->as_json, c->state,
      [&](const Client& client) { return client.setup_stop_retired(c->workspace, c->candidate, true); },
      [](const auto& r) {
        return json{{"action", "setup_stop_retired"}, {"already_stopped", r.already_stopped}, {"stopped", r.stopped}};
      });
}

}  // namespace

// The sub-verb must come first, before any option, and is removed before the parsers see the rest.
// Names are matched exactly.
int run_setup(std::span<const std::string> args) {
  if (args.empty()) return usage_error();
  const std::string& verb = args[0];
  if (verb == "plan") return run_plan(args.subspan(1));
  if (verb == "prepare" || verb == "ensure" || verb == "task" || verb == "app-task" || verb == "adopt")
    return run_job(verb, args.subspan(1));
  if (verb == "done") return run_done(args.subspan(1));
  if (verb == "stop-retired") return run_stop_retired(args.subspan(1));
  // reconcile takes a second word, so two arguments are removed. Alone or with an unknown second
  // word it falls through to the usage error.
  if (verb == "reconcile" && args.size() >= 2) {
    if (args[1] == "preview") return run_reconcile_preview(args.subspan(2));
    if (args[1] == "repair-missing") return run_repair_missing(args.subspan(2));
  }
  return usage_error();
}

}  // namespace vorn_native::setup
