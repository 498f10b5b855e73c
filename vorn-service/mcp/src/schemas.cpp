/*
 * Builds the tool list that a client reads: for each own tool a name, a description, a JSON Schema
 * for its arguments and the MCP behaviour hints. Small helpers make single properties,
 * input_schema wraps them into a closed object, and tool_entry joins the parts. Schemas that
 * several tools share have functions of their own, the rest stand inline in tools_list, which puts
 * the own tools first and appends the CI ones. The schemas only tell a client what to send; a call
 * is judged by the argument checks bound in call.cpp, so the two have to change together.
 */
#include "vorn_service/mcp/schemas.hpp"

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "vorn_service/ci/mcp/catalogue.hpp"

namespace vorn_service::mcp::schemas {

namespace {

using nlohmann::json;

// Shared by the setup tools that take a config, so that a change of wording reaches each of them.
constexpr std::string_view kConfigDescription =
    "An explicit local setup path or HTTPS setup URL. `.yaml`/`.yml` selects only Vorn's supported lossless "
    "single-service Compose-to-setup subset; other locators are TOML-only.";

// minLength 1 makes the empty string invalid, so it cannot be used to mean "not given". JSON
// Schema counts characters for maxLength, not bytes, so text beyond ASCII may take more bytes than
// the number says.
json text_property(std::uint64_t max_length) {
  return json{{"type", "string"}, {"minLength", 1}, {"maxLength", max_length}};
}

// Has no upper bound; it serves cursors, which start at 0, and job numbers, which start at 1.
json integer_property(std::uint64_t minimum) { return json{{"type", "integer"}, {"minimum", minimum}}; }

// Both ends are included: with 1 and 64, the values 1 and 64 pass while 0 and 65 do not.
json bounded_integer(std::uint64_t minimum, std::uint64_t maximum) {
  return json{{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}};
}

// Takes the property by value and returns it changed, so the helpers nest:
// with_default(integer_property(0), 0) gives type integer, minimum 0 and default 0. In JSON Schema
// a default is only a note to the client. It fills nothing in, so the code that reads the
// arguments has to supply the value when the member is absent.
json with_default(json property, std::uint64_t value) {
  property["default"] = value;
  return property;
}

// Nests like with_default; a second description would replace the first.
json with_description(json property, std::string_view description) {
  property["description"] = description;
  return property;
}

// enum compares exactly, so Refresh with a capital letter does not match.
json policy_property() { return json{{"type", "string"}, {"enum", json::array({"refresh", "offline"})}}; }

// Accepts the boolean true and nothing else: false, 1 and the text "true" are all invalid. The
// tools that use it also list confirm as required, so leaving it out is no way around it.
json confirm_property() { return json{{"const", true}}; }

// An input schema: the properties as given (none: no `properties` member)
// and the required names in order (none: no `required` member).
json input_schema(json properties, std::initializer_list<std::string_view> required) {
  // A closed object: a misspelt argument is invalid instead of being quietly ignored. A new
  // argument must therefore be added to the properties before a client may send it.
  json out{{"type", "object"}, {"additionalProperties", false}};
  if (!properties.empty()) out["properties"] = std::move(properties);
  // The names are not compared with the properties. A required name missing there would give a
  // schema that no object can meet, since the closed object forbids the very member that is
  // demanded.
  if (required.size() != 0) {
    json names = json::array();
    for (auto name : required) names.push_back(name);
    out["required"] = std::move(names);
  }
  return out;
}

// Leaves just the type and additionalProperties false, which together allow only the empty object.
json no_arguments() { return input_schema(json::object(), {}); }

struct Hints {
  // The constants below fill these by position. Reordering them would still compile, as all three
  // are booleans, and would change what each constant tells the client.
  bool read_only, destructive, idempotent;
};

// The hints are advice to the client, for example on whether to ask the user before a call;
// nothing here enforces them. openWorldHint is false for each of the own tools.
json tool_entry(std::string_view name, std::string_view description, json schema, Hints hints) {
  return json{{"name", name},
              {"description", description},
              {"inputSchema", std::move(schema)},
              {"annotations", json{{"readOnlyHint", hints.read_only},
                                   {"destructiveHint", hints.destructive},
                                   {"idempotentHint", hints.idempotent},
                                   {"openWorldHint", false}}}};
}

constexpr Hints kRead{true, false, true};
// Differs from kRead only in the idempotent hint, and vorn_jobs alone uses it. MCP gives that hint
// weight only for tools that are not read-only.
constexpr Hints kReadChanging{true, false, false};
// For the three apply tools that remove a container or a volume.
constexpr Hints kDestroy{false, true, false};
// For stopping a container: a repeated call can find it stopped already, which the reply reports
// as already_stopped.
constexpr Hints kDestroyIdempotent{false, true, true};
// For changes that destroy nothing and do not add up when repeated: the repair, done, adopt and
// job-cancel tools.
constexpr Hints kChange{false, false, true};
// For the tools that submit a job. They are not idempotent, since a repeated call may start a
// second job; a client that lost a reply should not simply send the call again.
constexpr Hints kSubmit{false, false, false};

// The setup job tools' five arguments.
json setup_job_schema() {
  // All five are required, so neither the deadline nor the output limit has a default. The longest
  // deadline, 300000 milliseconds, is five minutes, and 8388608 is 8 times 1024 times 1024.
  // setup_task_schema and vorn_setup_adopt repeat the same bounds inline, so a new bound has to be
  // set in all three places.
  return input_schema(json{{"workspace", text_property(8192)},
                           {"config", with_description(text_property(8192), kConfigDescription)},
                           {"policy", policy_property()},
                           {"deadline_ms", bounded_integer(1, 300000)},
                           {"output_limit", bounded_integer(1, 8388608)}},
                      {"workspace", "config", "policy", "deadline_ms", "output_limit"});
}

// A manifest path may be half as long as a workspace or config, 4096 against 8192 characters.
json manifest_property(std::string_view description) { return with_description(text_property(4096), description); }

// Used by vorn_manifest_ensure and vorn_manifest_app_task; vorn_manifest_converge has its own
// wording. The rule is told in words only, as the property itself limits just the length.
constexpr std::string_view kManifestPath =
    "Safe relative TOML path beneath workspace; URLs and absolute paths are refused.";

}  // namespace

// Nothing is required, so an empty object asks for the first page with up to 64 records. For more,
// the caller sends the next value of the reply as after, until next is null.
json registry_page_schema() {
  return input_schema(
      json{{"after", with_description(with_default(integer_property(0), 0),
                                      "Opaque offset cursor returned as next; start at 0.")},
           {"limit", with_default(bounded_integer(1, 64), 64)}},
      {});
}

// Shared by vorn_job_status and vorn_job_cancel. The minimum of 1 makes 0 invalid as a job number.
json job_id_schema() { return input_schema(json{{"job_id", integer_property(1)}}, {"job_id"}); }

// Shared by the four preview tools, which also share one argument check through preview_tool, so a
// change here reaches all of them. Only workspace is required; without the other two a call gets
// the first page of up to 64 entries.
json setup_gc_preview_schema() {
  return input_schema(
      json{{"workspace",
            with_description(text_property(8192), "Workspace selector; it is never returned in preview output.")},
           {"after", with_default(integer_property(0), 0)},
           {"limit", with_default(bounded_integer(1, 64), 64)}},
      {"workspace"});
}

// Shared by the five tools that act on one previewed item, all dispatched through apply_tool. The
// token comes from the matching preview, and a client should pass it on unread: the schema says no
// more of it than a length from 5 to 24580.
json setup_gc_apply_schema() {
  return input_schema(json{{"workspace", text_property(8192)},
                           {"candidate_token", json{{"type", "string"}, {"minLength", 5}, {"maxLength", 24580}}},
                           {"confirm", with_description(confirm_property(), "Explicit destructive confirmation.")}},
                      {"workspace", "candidate_token", "confirm"});
}

// The setup job arguments plus a required task_name, for the two tools that run a setup task. The
// shape of the name is given in the description, while the schema limits only its length, from 1
// to 64.
json setup_task_schema() {
  return input_schema(
      json{{"workspace", text_property(8192)},
           {"config", with_description(text_property(8192), kConfigDescription)},
           {"policy", policy_property()},
           {"task_name", with_description(text_property(64),
                                          "A declared setup task name: starts alphanumeric and then uses "
                                          "alphanumerics, underscores, or hyphens.")},
           {"deadline_ms", bounded_integer(1, 300000)},
           {"output_limit", bounded_integer(1, 8388608)}},
      {"workspace", "config", "policy", "task_name", "deadline_ms", "output_limit"});
}

// Clients see the tools in the order of the push_back calls. Each name must equal a key of
// own_tools in call.cpp, and its schema must describe what the check bound to that key accepts.
json tools_list() {
  std::vector<json> own;
  // Room for the own tools only, as the CI entries are added later to the JSON array. The number
  // merely saves reallocations and does not limit the list.
  own.reserve(kToolNames.size());
  own.push_back(tool_entry(
      "vorn_status", "Read the native Vorn daemon registry status. Does not start a daemon or mutate state.",
      no_arguments(), kRead));
  own.push_back(tool_entry(
      "vorn_jobs",
      "Read the daemon's runner accounting: runner slots and CPUs per slot, lane load, and every queued, running "
      "and recently finished job with its slot, idle time, setup container, Docker proxy activity and leased cache "
      "volumes. Read-only; does not start a daemon.",
      no_arguments(), kReadChanging));
  own.push_back(tool_entry(
      "vorn_doctor",
      "Run fixed daemon-owned, read-only registry integrity and Docker version checks. It accepts no arguments, "
      "never starts a daemon, initializes or migrates a registry, mutates Docker, or returns raw engine output.",
      no_arguments(), kRead));
  // Has the same schema as vorn_setup_ensure_events, since page_tool serves both and passes on
  // only a cursor and a limit.
  own.push_back(tool_entry(
      "vorn_registry_resources",
      "Read a bounded cursor page of path-safe managed-resource diagnostics from the already-running native Vorn "
      "daemon. Does not start a daemon, initialize a registry, or mutate state.",
      registry_page_schema(), kRead));
  own.push_back(tool_entry(
      "vorn_setup_ensure_events",
      "Read a bounded newest-first cursor page of credential-safe setup ensure and native-manifest lifecycle "
      "history from the already-running native Vorn daemon. Does not start a daemon, initialize a registry, or "
      "mutate state.",
      registry_page_schema(), kRead));
  // Starts the preview and apply pairs: a preview hands out tokens, and the matching apply tool
  // takes one of them together with confirm.
  own.push_back(tool_entry(
      "vorn_setup_gc_preview",
      "Preview only future collection candidates for retired Vorn-managed setup containers in one workspace. This "
      "never starts a daemon, writes SQLite, calls Docker, stops, deletes, or applies GC. A future apply must "
      "recheck all ownership facts.",
      setup_gc_preview_schema(), kRead));
  own.push_back(tool_entry(
      "vorn_manifest_volume_gc_preview",
      "Preview only retired disposable native-manifest volumes in one workspace. Only warm spec-scoped volume "
      "generations can appear; machine, stack, and pinned data are protected. Never writes SQLite or calls Docker.",
      setup_gc_preview_schema(), kRead));
  own.push_back(tool_entry(
      "vorn_manifest_volume_gc_apply",
      "DESTRUCTIVE: remove exactly one preview-token-bound retired warm spec native-manifest volume after the "
      "daemon rechecks registry ownership, exact Docker labels, and empty Docker attachment state. Explicit "
      "confirmation required.",
      setup_gc_apply_schema(), kDestroy));
  // The release pair has the schemas and hints of the collection pair above. Only name and
  // description tell a client that it reaches volumes which normal collection protects, so they
  // must keep that difference plain.
  own.push_back(tool_entry(
      "vorn_manifest_volume_release_preview",
      "Preview durable native-manifest volumes that normal GC protects: stack/machine scope or pinned retention. "
      "It never writes state or calls Docker; apply requires one returned opaque token.",
      setup_gc_preview_schema(), kRead));
  own.push_back(tool_entry(
      "vorn_manifest_volume_release_apply",
      "DESTRUCTIVE: explicitly release exactly one preview-token-bound durable manifest volume. The daemon "
      "rechecks registry uses, leases, sessions, intents, exact Docker labels, and attachments immediately before "
      "fixed-name removal. Explicit confirmation required.",
      setup_gc_apply_schema(), kDestroy));
  // Its records carry a repair_token where the other previews list candidates. That value goes to
  // vorn_setup_reconcile_repair_missing under the name candidate_token.
  own.push_back(tool_entry(
      "vorn_setup_reconcile_preview",
      "Read-only compare of durable Vorn setup-container ownership with fixed Docker inspection for one "
      "workspace. It never repairs, writes SQLite, creates/starts/stops/removes Docker resources, or accepts "
      "engine controls.",
      setup_gc_preview_schema(), kRead));
  // Takes the same schema as the removal tools but is marked kChange, because it retires a
  // registry record and leaves Docker alone.
  own.push_back(tool_entry(
      "vorn_setup_reconcile_repair_missing",
      "STATE CHANGE: retire exactly one preview-token-bound active managed setup app only after the daemon "
      "rechecks ownership/use protection and fixed Docker inspection still proves it missing. It never starts, "
      "creates, stops, removes, or otherwise mutates Docker.",
      setup_gc_apply_schema(), kChange));
  own.push_back(tool_entry(
      "vorn_setup_gc_apply",
      "DESTRUCTIVE: remove exactly one retired Vorn-managed setup container using a preview candidate token and "
      "explicit confirmation. The daemon rechecks registry ownership and Docker labels before removal.",
      setup_gc_apply_schema(), kDestroy));
  own.push_back(tool_entry(
      "vorn_setup_stop_retired",
      "DESTRUCTIVE: stop exactly one running retired Vorn-managed setup container using a preview candidate token "
      "and explicit confirmation. It retains the registry record for later GC apply and never removes images, "
      "volumes, or containers.",
      setup_gc_apply_schema(), kDestroyIdempotent));
  // Has no candidate token, because the call concerns the whole workspace and not one previewed
  // item.
  own.push_back(tool_entry(
      "vorn_setup_done",
      "STATE CHANGE: mark this workspace's active setup registry ownership done. It never calls Docker, "
      "stops/removes resources, or accepts engine controls; confirmation is required.",
      input_schema(json{{"workspace", text_property(8192)},
                        {"confirm", with_description(confirm_property(), "Explicit state-change confirmation.")}},
                   {"workspace", "confirm"}),
      kChange));
  // Takes the setup job arguments and confirm, yet submits no job: the reply says directly whether
  // the app was adopted.
  own.push_back(tool_entry(
      "vorn_setup_adopt",
      "STATE CHANGE: restore registry ownership only after the daemon proves an existing app has exact Vorn "
      "labels, deterministic name, and prepared image identity. Confirmation required; no Docker controls.",
      input_schema(json{{"workspace", text_property(8192)},
                        {"config", with_description(text_property(8192), kConfigDescription)},
                        {"policy", policy_property()},
                        {"deadline_ms", bounded_integer(1, 300000)},
                        {"output_limit", bounded_integer(1, 8388608)},
                        {"confirm", confirm_property()}},
                   {"workspace", "config", "policy", "deadline_ms", "output_limit", "confirm"}),
      kChange));
  own.push_back(tool_entry("vorn_job_status", "Read the state of one native daemon job.", job_id_schema(), kRead));
  // Only job_id is required. A caller follows a job by sending the next value of each page as
  // after; one page holds at most 64 lines.
  own.push_back(tool_entry("vorn_job_logs", "Read a bounded, cursor-paginated page of native daemon job logs.",
                           input_schema(json{{"job_id", integer_property(1)},
                                             {"after", with_default(integer_property(0), 0)},
                                             {"limit", with_default(bounded_integer(1, 64), 64)}},
                                        {"job_id"}),
                           kRead));
  own.push_back(tool_entry("vorn_job_cancel",
                           "Request cancellation of one non-terminal native daemon job. This changes daemon job "
                           "state but does not delete resources.",
                           job_id_schema(), kChange));
  // Takes no deadline or output limit, unlike the job tools: the plan itself is the reply, and
  // there is no job to poll.
  own.push_back(tool_entry(
      "vorn_setup_plan",
      "Validate, cache, and materialize one Vorn setup document into the MCP server's preselected private state "
      "directory. A `.yaml`/`.yml` locator is accepted only for the supported lossless single-service "
      "Compose-to-setup subset; all other locators remain TOML-only. Returns an inert receipt only: applied is "
      "always false; it does not start a daemon or invoke Docker.",
      input_schema(json{{"workspace", text_property(8192)},
                        {"config", with_description(text_property(8192), kConfigDescription)},
                        {"policy", with_description(policy_property(),
                                                    "refresh reads the selected source; offline reuses only its "
                                                    "verified cached receipt.")}},
                   {"workspace", "config", "policy"}),
      kRead));
  // The one own tool whose handler leaves the backend unused. The argument is the document's text
  // and not its location, hence a bound of 32768, four times that of a workspace or config.
  own.push_back(tool_entry(
      "vorn_compose_plan",
      "Parse, validate, and digest caller-supplied Compose YAML using Vorn's documented subset. This is pure "
      "review data: it reads no file, contacts no daemon or Docker engine, writes no state, and never executes "
      "Compose.",
      input_schema(json{{"document", with_description(text_property(32768),
                                                      "Complete caller-supplied Compose YAML. Filesystem paths and "
                                                      "URLs are not accepted by this tool.")}},
                   {"document"}),
      kRead));
  // The first of the submitting tools. The reply's job_id is what vorn_job_status, vorn_job_logs
  // and vorn_job_cancel take.
  own.push_back(tool_entry(
      "vorn_setup_prepare",
      "Submit one bounded daemon-owned setup image-preparation job. Returns promptly with a job ID that is valid "
      "while this daemon runs (a restarted daemon numbers its jobs from 1 again); poll the existing job tools for outcome and logs. It does not start a daemon, run setup tasks, or accept Docker, "
      "mount, or output-path controls.",
      setup_job_schema(), kSubmit));
  own.push_back(tool_entry(
      "vorn_setup_ensure",
      "Submit one bounded daemon-owned setup application ensure job. Returns promptly with a job ID that is valid "
      "while this daemon runs (a restarted daemon numbers its jobs from 1 again); poll the existing job tools for outcome and logs. The daemon may create an absent app or start a matching "
      "stopped app, but refuses foreign or mismatched candidates and never deletes or replaces an app.",
      setup_job_schema(), kSubmit));
  // The manifest tools allow longer runs than the setup tools: 14400000 milliseconds is four
  // hours, 48 times the setup maximum, and the output limit of 67108864 is eight times as large.
  own.push_back(tool_entry(
      "vorn_manifest_ensure",
      "Submit a bounded daemon-owned ensure of one explicitly named legacy Vorn manifest stack. The supported "
      "runtime slice accepts a workspace-contained local TOML manifest, an immutable external image or a "
      "workspace Dockerfile (root or nested) whose external images are digest-pinned, declared environment, typed "
      "managed volumes, safe workspace binds/workdir, an explicit host Docker socket bind (its resources are "
      "outside Vorn supervision), and bounded tmpfs target/ro/rw/size/exec/mode declarations. Dockerfile contexts "
      "are copied into daemon-owned content-addressed state; symlinks, other host paths, replacement controls, and "
      "arbitrary Docker controls are refused.",
      input_schema(json{{"workspace", text_property(8192)},
                        {"manifest", manifest_property(kManifestPath)},
                        {"stack", text_property(128)},
                        {"deadline_ms", bounded_integer(1, 14400000)},
                        {"output_limit", bounded_integer(1, 67108864)}},
                   {"workspace", "manifest", "stack", "deadline_ms", "output_limit"}),
      kSubmit));
  // Covers each stack of the manifest, so stack is missing from the properties, and a client that
  // sends one breaks the closed schema.
  own.push_back(tool_entry(
      "vorn_manifest_converge",
      "Submit one bounded daemon-owned convergence of every stack in a workspace-contained legacy Vorn TOML "
      "manifest. The current manifest schema has no dependency edges or root selector, so the daemon snapshots "
      "the declared stack names and ensures them in deterministic lexical order, one at a time. Each member keeps "
      "the normal typed image/build, volumes, workspace mounts/workdir, tmpfs, bounded guest, registry, and "
      "rollover safeguards; a later failure leaves earlier successful member records durable. Callers cannot "
      "select stack order, Docker arguments, mounts, images, or commands.",
      input_schema(json{{"workspace", text_property(8192)},
                        {"manifest", manifest_property("Safe relative TOML path beneath workspace; URLs, dependency "
                                                       "selectors, and absolute paths are refused.")},
                        {"deadline_ms", bounded_integer(1, 14400000)},
                        {"output_limit", bounded_integer(1, 67108864)}},
                   {"workspace", "manifest", "deadline_ms", "output_limit"}),
      kSubmit));
  // Needs both stack and task_name, as a task is looked up within the one stack that declares it.
  own.push_back(tool_entry(
      "vorn_manifest_app_task",
      "Submit one named task declared by an already ensured supported manifest stack. The daemon re-reads the "
      "manifest and proves exact running ownership before fixed exec; commands, containers, Docker arguments, "
      "mounts, and environment controls are refused. Cancellation may leave remote completion unknown.",
      input_schema(json{{"workspace", text_property(8192)},
                        {"manifest", manifest_property(kManifestPath)},
                        {"stack", text_property(128)},
                        {"task_name", with_description(text_property(64), "A declared task belonging to the selected stack.")},
                        {"deadline_ms", bounded_integer(1, 14400000)},
                        {"output_limit", bounded_integer(1, 67108864)}},
                   {"workspace", "manifest", "stack", "task_name", "deadline_ms", "output_limit"}),
      kSubmit));
  // Shares its schema with vorn_setup_app_task. The difference is where the task runs: that tool
  // needs an application that has already been ensured, while this one prepares the image as part
  // of its job.
  own.push_back(tool_entry(
      "vorn_setup_task",
      "Submit one bounded daemon-owned setup plan, image-preparation, and declared-task job. Returns promptly with "
      "a job ID that is valid while this daemon runs (a restarted daemon numbers its jobs from 1 again); poll the "
      "existing job tools for outcome and logs. It accepts only a named task declared "
      "in the setup document, never task commands or engine controls.",
      setup_task_schema(), kSubmit));
  own.push_back(tool_entry(
      "vorn_setup_app_task",
      "Submit one declared task for execution inside an already ensured Vorn setup application. The daemon "
      "re-plans and verifies the exact managed container before a fixed exec; it accepts no command, Docker, or "
      "container controls. Returns promptly with a job ID that is valid while this daemon runs (a restarted daemon "
      "numbers its jobs from 1 again). Cancelling the local exec client does not establish "
      "that the in-container command stopped.",
      setup_task_schema(), kSubmit));

  json out = json::object();
  // own is moved from here and must not be read afterwards.
  out["tools"] = json(std::move(own));
  // The CI entries follow the own ones in the same array. They are moved out of what
  // ci::mcp::tools() returns, so that must be a list made for this call and not one kept between
  // calls. Names are not compared, so an own tool must not reuse a CI name: run_tool asks the CI
  // dispatcher first.
  if (auto* tools = &out["tools"]; tools->is_array())
    for (auto& entry : ci::mcp::tools()) tools->push_back(std::move(entry));
  return out;
}

}  // namespace vorn_service::mcp::schemas
