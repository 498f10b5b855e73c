/*
 * Builds the list of CI tools offered to an MCP client, each with a name, a description, a JSON
 * Schema for its arguments and behaviour hints. Small helpers make the schema fragments, schema()
 * closes them into an object that refuses unknown members, and tools() joins the results into
 * entries. The data is built anew on each call and no state is kept. Arguments are not checked
 * here: the dispatcher parses them on its own, so a changed property or range must be changed
 * there too.
 */
#include "vorn_service/ci/mcp/catalogue.hpp"

#include <span>
#include <string>

#include "vorn_service/ci/provider.hpp"
#include "vorn_service/ci/request.hpp"
#include "vorn_service/ci/wire.hpp"

namespace vorn_service::ci::mcp {
namespace {

using nlohmann::json;

// The JSON library turns a braced list into an object when its elements are all pairs that start
// with a string, so this gives {"type": t} and not an array.
json type(std::string_view t) { return json{{"type", t}}; }

json described(json schema, std::string_view description) {
  schema["description"] = description;
  return schema;
}

json integer(std::uint64_t minimum) { return json{{"type", "integer"}, {"minimum", minimum}}; }

// Both ends are allowed values: integer(1, 50) admits 1 and 50.
json integer(std::uint64_t minimum, std::uint64_t maximum) {
  return json{{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}};
}

// An enum repeats the words of the type it reads into, so a change to the
// type is a change to the catalogue.
json words(std::span<const std::string_view> list) {
  // Starting from an array and not from a default value keeps an empty list as [] where it would
  // otherwise be null.
  json out = json::array();
  for (auto w : list) out.push_back(w);
  return json{{"enum", std::move(out)}};
}

// An object whose member values are all strings.
json texts(std::string_view description) {
  return json{{"type", "object"}, {"additionalProperties", type("string")}, {"description", description}};
}

// Refusing additional properties lets a client see a misspelled argument name as an error. The
// "required" member is left out when nothing is required, as for list_schema().
json schema(json properties, std::initializer_list<std::string_view> required) {
  json out{{"type", "object"}, {"additionalProperties", false}, {"properties", std::move(properties)}};
  if (required.size() != 0) {
    json names = json::array();
    for (auto r : required) names.push_back(r);
    out["required"] = std::move(names);
  }
  return out;
}

json entry(std::string_view name, std::string_view description, json input_schema, json hints) {
  return json{{"name", name}, {"description", description}, {"inputSchema", std::move(input_schema)},
              {"annotations", std::move(hints)}};
}

json read_only() { return annotations(true, false); }
json destructive() { return annotations(false, true); }
json neither() { return annotations(false, false); }

json list_schema() {
  return schema(json{{"workspace", type("string")},
                     {"state", words(wire::kRunStateWords)},
                     {"limit", integer(1, 50)}},
                {});
}

// Both members are required, so a caller must choose its deadline; 600000 ms is the ten minutes
// named in the tool's description.
json wait_schema() {
  return schema(json{{"run", type("string")}, {"deadline_ms", integer(0, 600000)}}, {"run", "deadline_ms"});
}

// Only the action is required. The schema does not tie the other members to particular actions, so
// it admits a limit beside any of them; reading the combination is left to the RunnerAction
// parser.
json runners_schema() {
  return schema(json{{"action", words(wire::kRunnerActionNames)},
                     {"limit", integer(1, 256)},
                     {"older_than_secs", integer(0)},
                     {"max_bytes", integer(0)}},
                {"action"});
}

}  // namespace

// The idempotent hint follows read_only, so a tool that changes anything is announced as not safe
// to repeat: destructive() yields read-only false, destructive true, idempotent false. The
// open-world hint is false for all tools.
json annotations(bool read_only, bool destructive) {
  return json{{"readOnlyHint", read_only},
              {"destructiveHint", destructive},
              {"idempotentHint", read_only},
              {"openWorldHint", false}};
}

// Shared by vorn_ci_plan and vorn_ci_run, so arguments that were planned can be submitted
// unchanged. The dispatcher reads both through RunArgs, which must know each property listed here.
// Only the workspace is required; the longest timeout, 43200 seconds, is 12 hours.
json run_schema() {
  return schema(
      json{{"workspace", described(type("string"), "Absolute path of the Git checkout root.")},
           {"workflow",
            described(type("string"), "Workflow file (default: .github/workflows/ci.yml, else the only workflow).")},
           {"job", type("string")},
           {"provider", words(provider::kProviderWords)},
           {"trigger", described(words(provider::kTriggerWords), "workflow_dispatch and workflow_call take inputs.")},
           {"mode", words(provider::kModeWords)},
           {"pr_number", integer(1)},
           {"timeout_secs", integer(1, 43200)},
           {"github_token", described(type("boolean"), "Pass the daemon-owned github_token to the workflow.")},
           {"inputs", texts("Workflow inputs (trigger workflow_dispatch or workflow_call).")},
           {"matrix", texts("Run only the matrix legs whose key has this value (act --matrix K:V).")},
           {"env", texts("Extra job environment (act --env K=V); never a secret.")}},
      {"workspace"});
}

// Starts from the "run" member and adds the members of further; with {"tree": ...} the result has
// "run" and "tree" and requires only "run". A member of further named "run" would replace the one
// set here.
json run_ref_schema(const json& further) {
  json properties{{"run", described(type("string"), "Run ID from vorn_ci_run.")}};
  // Anything but an object adds nothing, and an empty object leaves "run" alone, as vorn_ci_cancel
  // uses it.
  if (further.is_object())
    for (auto it = further.begin(); it != further.end(); ++it) properties[it.key()] = it.value();
  return schema(std::move(properties), {"run"});
}

// The names are written out here, while the dispatcher finds a tool by its position in kToolNames.
// A new tool therefore needs an entry here, a name in that list and a case in call().
std::vector<json> tools() {
  std::vector<json> out;
  out.reserve(kToolNames.size());
  out.push_back(entry("vorn_ci_plan",
                      "Show what vorn_ci_run would execute for a checkout (provider, workflow, event payload, SHA, "
                      "dirty), without copying anything or contacting the daemon.",
                      run_schema(), read_only()));
  // Neither hint fits: the call adds a run, so it is not read-only, but it removes nothing.
  out.push_back(entry("vorn_ci_run",
                      "Snapshot the checkout (uncommitted work included) and queue a local CI run on a daemon-owned "
                      "isolated engine. Returns a durable run ID at once; identical submissions share one run. Follow "
                      "with vorn_ci_wait / vorn_ci_logs / vorn_ci_report.",
                      run_schema(), neither()));
  out.push_back(entry("vorn_ci_status",
                      "Read one run's state, conclusion and exit code (0 success, 1 failure/error, 2 cancelled/timed "
                      "out, 3 refused/incomplete). `tree: true` adds the stage/job/step tree.",
                      run_ref_schema(json{{"tree", type("boolean")}}), read_only()));
  out.push_back(entry("vorn_ci_list", "List recent runs (newest first, at most 50) with runner status.", list_schema(),
                      read_only()));
  out.push_back(entry("vorn_ci_logs",
                      "Read one bounded page of a run's log records after `since_seq` (each record exactly once "
                      "across pages). Filter by `job` and `section` (`<stage>:<step id>` from vorn_ci_report). "
                      "Continue with the returned `next_seq` while `more` is true.",
                      run_ref_schema(json{{"job", type("string")},
                                          {"section", type("string")},
                                          {"since_seq", integer(0)},
                                          {"limit", integer(1, 5000)},
                                          {"max_bytes", integer(1024, 49152)}}),
                      read_only()));
  // Counts as read-only because the dispatcher serves it by asking for the run's view again and
  // again.
  out.push_back(entry("vorn_ci_wait",
                      "Wait up to `deadline_ms` (at most 10 minutes) for a run to finish; returns its summary with "
                      "`finished`. Call again to keep waiting.",
                      wait_schema(), read_only()));
  out.push_back(entry("vorn_ci_cancel",
                      "Cancel a queued or running run. Its engine is removed and the run ends `cancelled`.",
                      run_ref_schema(json::object()), destructive()));
  out.push_back(entry("vorn_ci_retry",
                      "Run a finished run again from its frozen source snapshot (the same commit and uncommitted "
                      "work), optionally only one `job`. Returns the new run, which records `retry_of`.",
                      run_ref_schema(json{{"job", described(type("string"), "Job ID to rerun alone (from vorn_ci_report).")}}),
                      neither()));
  out.push_back(entry("vorn_ci_report",
                      "The agent failure summary: conclusion, exit code, the first failing job and step with only "
                      "that step's last lines, skipped and unsupported jobs listed separately, and remote-only jobs "
                      "(GATE-012: only GitHub can run them; never a failure) with their reasons. Never reports "
                      "success for partial coverage.",
                      run_ref_schema(json{{"tail", integer(1, 20)}}), read_only()));
  // Hints belong to a whole tool, not to one action, so the harmless list and cache_usage share
  // the destructive hint that prune_cache and clear_cache need.
  out.push_back(entry("vorn_ci_runners",
                      "Runner management: list; drain/resume (stop or restart taking new runs); set_limit (live "
                      "concurrency limit); prune_cache (finished runs by age/size); cache_usage (size of the "
                      "machine-wide cache volume); clear_cache (remove that volume; refused while a run executes).",
                      runners_schema(), destructive()));
  return out;
}

}  // namespace vorn_service::ci::mcp
