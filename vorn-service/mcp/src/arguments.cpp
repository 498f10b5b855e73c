/*
 * Turns the JSON arguments of a tool call into typed request values, or into one fixed refusal
 * text. Each tool's function runs its checks one after another and returns at the first failure,
 * so the order of the checks decides which text the agent sees when several arguments are wrong.
 * Field readers find a value through `member`, and the shared groups of fields are read by
 * `setup_job_fields`, `manifest_ensure_fields` and `job_bounds`. No state is kept between calls,
 * and text that passes is copied out of the JSON, so a finished request does not depend on it.
 */
#include "vorn_service/mcp/arguments.hpp"

#include <chrono>
#include <utility>

#include "vorn_base/text.hpp"

namespace vorn_service::mcp::arguments {

namespace {

using nlohmann::json;

constexpr std::string_view kUnsupported = "unsupported tool argument";
constexpr std::string_view kNotStrings = "setup arguments must be strings";
// Also the answer for a text with a NUL byte in it, although the words name only the empty and the
// over-long case.
constexpr std::string_view kBadText = "setup argument is empty or exceeds 8 KiB";
constexpr std::string_view kBadWorkspace = "workspace must be a non-empty bounded string";
constexpr std::string_view kBadConfig = "config must be a non-empty bounded string";
constexpr std::string_view kBadPolicy = "policy must be refresh or offline";
constexpr std::string_view kBoundsNotIntegers = "setup bounds must be positive integers";
constexpr std::string_view kBoundOutOfRange = "setup bound is outside its allowed range";
constexpr std::string_view kNotUnsigned = "numeric arguments must be unsigned integers";
// The range is written out in the text while `page_limit` compares with `kPageLimit`, so the two
// have to be changed together. The same holds for the document size below and `kMaxDocument`.
constexpr std::string_view kBadLimit = "limit must be within 1..=64";
constexpr std::string_view kBadTaskName = "task_name is not a declared-task name";
constexpr std::string_view kBadStack = "manifest stack is invalid";
constexpr std::string_view kBadManifest = "manifest must be a safe workspace-relative path";
constexpr std::string_view kBadConfirm = "confirm must be true";
constexpr std::string_view kBadToken = "candidate_token must be bounded string";
constexpr std::string_view kDocumentNotString = "document must be a string";
constexpr std::string_view kBadDocumentSize = "document must be within 1..=32768 bytes";
constexpr std::string_view kBadJobId = "job_id must be a positive integer";

// Gives null both for an absent key and for arguments that are not an object, so a call without
// arguments is treated like one with `{}`. A key that is present with the value null gives a
// non-null pointer, and the callers then refuse it by its type. The pointer leads into `arguments`
// and is good only as long as that value lives unchanged.
const json* member(const json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  const auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

// A plain non-negative JSON integer. A parsed request gives these as
// unsigned numbers; a value built in code may hold them as signed ones.
std::optional<std::uint64_t> as_unsigned(const json& v) {
  // The unsigned case has to come first, because the library also counts unsigned numbers as
  // integers: 9223372036854775808 read as a signed 64-bit value would come out negative and be
  // refused. With this order 7 gives 7, while -1, 7.0 and "7" give nothing.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Compares byte ranges instead of asking the C library, so the locale has no influence and each
// byte of a non-ASCII UTF-8 character is refused.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool name_byte(char c) { return ascii_alnum(c) || c == '-' || c == '_'; }

// Rule 3 and rule 4: a setup text whose every failure has the field's text.
Checked<std::string> bounded_field(const json& arguments, std::string_view key, std::string_view failure) {
  // The inner check tells a wrong type from a bad length, but its own text is dropped here: a
  // missing, numeric, empty or over-long workspace gives the same `failure`.
  auto text = required_setup_string(arguments, key);
  if (!text) return std::unexpected(failure);
  return text;
}

// The match is exact and case-sensitive, so "Refresh" or "offline " with a trailing space is
// refused.
Checked<wire::SetupPolicy> policy_word(std::string_view word) {
  if (word == "refresh") return wire::SetupPolicy::Refresh;
  if (word == "offline") return wire::SetupPolicy::Offline;
  return std::unexpected(kBadPolicy);
}

// Rule 5: a setup text, then one of the two words.
Checked<wire::SetupPolicy> setup_policy(const json& arguments) {
  // Three texts are possible here: a policy of 3 gives `kNotStrings`, "" gives `kBadText`, and
  // "fast" gives `kBadPolicy`. `adopt_policy` differs from this only in its error texts, not in
  // the words it accepts.
  auto text = required_setup_string(arguments, "policy");
  if (!text) return std::unexpected(text.error());
  return policy_word(*text);
}

// Rule 6: one of the two words, every other case the policy text.
Checked<wire::SetupPolicy> adopt_policy(const json& arguments) {
  const json* v = member(arguments, "policy");
  if (!v || !v->is_string()) return std::unexpected(kBadPolicy);
  return policy_word(v->get_ref<const std::string&>());
}

// Rule 9.
Checked<std::uint32_t> page_limit(const json& arguments) {
  // An absent limit means the largest page, not an error.
  auto limit = optional_u64(arguments, "limit", kPageLimit);
  if (!limit) return std::unexpected(limit.error());
  if (*limit == 0 || *limit > kPageLimit) return std::unexpected(kBadLimit);
  // The range check above must stay ahead of this cast: 4294967297 is refused there, whereas
  // narrowing it first would turn it into 1.
  return static_cast<std::uint32_t>(*limit);
}

// Rule 11.
Checked<std::string> stack_name(const json& arguments) {
  auto text = required_setup_string(arguments, "stack");
  if (!text) return std::unexpected(text.error());
  // The lower bound needs no check, since `required_setup_string` has already refused the empty
  // text. Unlike a task name, a stack name may begin with '-' or '_'.
  if (text->size() > kMaxStack) return std::unexpected(kBadStack);
  for (char c : *text)
    if (!name_byte(c)) return std::unexpected(kBadStack);
  return text;
}

// Rule 12: relative, no backslash, and no empty, "." or ".." piece.
Checked<std::string> manifest_path(const json& arguments) {
  auto text = required_setup_string(arguments, "manifest");
  if (!text) return std::unexpected(text.error());
  const std::string_view path = *text;
  // `front()` needs a non-empty text, which `required_setup_string` guarantees. "deploy/app.toml"
  // passes this line, while "/deploy/app.toml" and "deploy\app.toml" stop here;
  // "deploy/../app.toml" gets through and is left to the component check that follows.
  if (path.front() == '/' || path.find('\\') != std::string_view::npos) return std::unexpected(kBadManifest);
  if (!vorn_base::plain_path_components(path)) return std::unexpected(kBadManifest);
  return text;
}

// Rule 13.
Checked<void> confirmed(const json& arguments) {
  const json* v = member(arguments, "confirm");
  // Only the JSON value true counts; 1 and "true" are refused. The type test has to precede
  // `get<bool>()`, which throws on a value of another type.
  if (!v || !v->is_boolean() || !v->get<bool>()) return std::unexpected(kBadConfirm);
  return {};
}

// Rule 14; the token's form is the daemon client's to check.
Checked<std::string> candidate_token(const json& arguments) {
  const json* v = member(arguments, "candidate_token");
  if (!v || !v->is_string()) return std::unexpected(kBadToken);
  const auto& text = v->get_ref<const std::string&>();
  // The length is counted in bytes, and all failures share one text, so the agent is not told
  // whether the token was missing, empty or too long.
  if (text.empty() || text.size() > kMaxCandidateToken) return std::unexpected(kBadToken);
  return text;
}

// The bounds every job request ends with, in this order: `deadline_ms` of
// 1..=max_deadline_ms, kept as `out.deadline`, and `output_limit` of
// 1..=max_output_limit.
template <class Out>
Checked<void> job_bounds(const json& arguments, std::uint64_t max_deadline_ms, std::uint64_t max_output_limit,
                         Out& out) {
  // A template because it fills three different types: `SetupJobFields`, the adopt request and the
  // manifest ensure request. Each only needs a `deadline` that accepts milliseconds and an
  // `output_limit`. When the second check fails, `out` already holds the new deadline, so callers
  // must drop `out` on an error, as they do here.
  auto deadline = required_bounded_u64(arguments, "deadline_ms", max_deadline_ms);
  if (!deadline) return std::unexpected(deadline.error());
  // The range is checked before the number becomes a signed duration. In `SetupJobFields`, which
  // counts nanoseconds, a `deadline_ms` of 1500 is stored as 1500000000.
  out.deadline = std::chrono::milliseconds(*deadline);
  auto limit = required_bounded_u64(arguments, "output_limit", max_output_limit);
  if (!limit) return std::unexpected(limit.error());
  out.output_limit = *limit;
  return {};
}

// The fields every setup job shares, in the order their checks run.
struct SetupJobFields {
  std::string workspace;
  std::string config;
  // The initial values here are only placeholders: on success the policy, the deadline and the
  // output limit have all been overwritten from the arguments.
  wire::SetupPolicy policy = wire::SetupPolicy::Refresh;
  // Stays empty unless the caller asked for a task.
  std::string task;
  std::chrono::nanoseconds deadline{0};
  std::uint64_t output_limit = 0;
};

// Expects the key check to have been done by the caller, because the set of allowed keys depends
// on the tool. The task name is checked before the bounds, so a call with both a bad `task_name`
// and a zero `deadline_ms` is told about the name; `manifest_app_task_request` reports the same
// pair the other way round.
Checked<SetupJobFields> setup_job_fields(const json& arguments, bool with_task) {
  SetupJobFields out;
  auto workspace = required_setup_string(arguments, "workspace");
  if (!workspace) return std::unexpected(workspace.error());
  out.workspace = std::move(*workspace);
  auto config = required_setup_string(arguments, "config");
  if (!config) return std::unexpected(config.error());
  out.config = std::move(*config);
  auto policy = setup_policy(arguments);
  if (!policy) return std::unexpected(policy.error());
  out.policy = *policy;
  if (with_task) {
    auto task = required_setup_task_name(arguments);
    if (!task) return std::unexpected(task.error());
    out.task = std::move(*task);
  }
  if (auto bounds = job_bounds(arguments, kSetupDeadlineMs, kSetupOutputLimit, out); !bounds)
    return std::unexpected(bounds.error());
  return out;
}

// The steps of a manifest ensure after its key check.
Checked<executors::ManifestEnsureJobRequest> manifest_ensure_fields(const json& arguments, bool with_stack) {
  // The manifest and the stack come before the workspace, so "../app.toml" together with an empty
  // workspace is reported as a bad manifest. Without `with_stack` the stack stays empty and is not
  // looked at; the converge request is built from this result and leaves that field out.
  executors::ManifestEnsureJobRequest out;
  auto manifest = manifest_path(arguments);
  if (!manifest) return std::unexpected(manifest.error());
  out.manifest = std::move(*manifest);
  if (with_stack) {
    auto stack = stack_name(arguments);
    if (!stack) return std::unexpected(stack.error());
    out.stack = std::move(*stack);
  }
  auto workspace = required_setup_string(arguments, "workspace");
  if (!workspace) return std::unexpected(workspace.error());
  out.workspace = std::move(*workspace);
  if (auto bounds = job_bounds(arguments, kManifestDeadlineMs, kManifestOutputLimit, out); !bounds)
    return std::unexpected(bounds.error());
  return out;
}

}  // namespace

// Checks names only: it does not ask for any key to be present, which is left to the field
// readers. Arguments that are not an object pass here, as they hold no keys; a required field then
// fails in its own reader. The refusal does not say which key was unknown.
Checked<void> only_arguments(const json& arguments, std::initializer_list<std::string_view> allowed) {
  if (!arguments.is_object()) return {};
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    bool known = false;
    for (auto name : allowed) known = known || it.key() == name;
    if (!known) return std::unexpected(kUnsupported);
  }
  return {};
}

// The fallback stands in for an absent key only. `"after": null` or `"after": "5"` is an error,
// and an explicit 0 is passed on, so a caller that cannot accept 0 must check for it, as
// `page_limit` does.
Checked<std::uint64_t> optional_u64(const json& arguments, std::string_view key, std::uint64_t fallback) {
  const json* v = member(arguments, key);
  if (!v) return fallback;
  if (auto n = as_unsigned(*v)) return *n;
  return std::unexpected(kNotUnsigned);
}

// A missing key and a value of the wrong type share one text, and 0 and a value over `maximum`
// share the other. With a maximum of 1000, both 1 and 1000 pass, 0 and 1001 are out of range, and
// -1 counts as not an integer bound.
Checked<std::uint64_t> required_bounded_u64(const json& arguments, std::string_view key, std::uint64_t maximum) {
  const json* v = member(arguments, key);
  if (!v) return std::unexpected(kBoundsNotIntegers);
  const auto n = as_unsigned(*v);
  if (!n) return std::unexpected(kBoundsNotIntegers);
  if (*n == 0 || *n > maximum) return std::unexpected(kBoundOutOfRange);
  return *n;
}

// The base check of nearly all text fields. Success promises a non-empty text of at most
// `kMaxSetupText` bytes without a NUL, and callers rely on this when they call `front()` or skip
// their own empty check.
Checked<std::string> required_setup_string(const json& arguments, std::string_view key) {
  const json* v = member(arguments, key);
  if (!v || !v->is_string()) return std::unexpected(kNotStrings);
  const auto& text = v->get_ref<const std::string&>();
  // The size counts bytes, not characters, so a two-byte UTF-8 letter counts twice. A NUL is
  // looked for because a C string interface would end the text there.
  if (text.empty() || text.size() > kMaxSetupText || text.find('\0') != std::string::npos)
    return std::unexpected(kBadText);
  return text;
}

Checked<std::string> required_setup_task_name(const json& arguments) {
  auto text = required_setup_string(arguments, "task_name");
  if (!text) return std::unexpected(text.error());
  // The first byte follows a stricter rule than the rest: "build_1" and "2-build" pass, while
  // "_build" and "-build" are refused. The text is known to be non-empty here, so `front()` is
  // valid.
  if (text->size() > kMaxTaskName || !ascii_alnum(text->front())) return std::unexpected(kBadTaskName);
  for (char c : *text)
    if (!name_byte(c)) return std::unexpected(kBadTaskName);
  return text;
}

// A missing id and 0 get the job id text, but a value of the wrong type, such as "7" or -7, gets
// the general text for numbers.
Checked<std::uint64_t> job_id(const json& arguments) {
  const json* v = member(arguments, "job_id");
  if (!v) return std::unexpected(kBadJobId);
  const auto n = as_unsigned(*v);
  if (!n) return std::unexpected(kNotUnsigned);
  if (*n == 0) return std::unexpected(kBadJobId);
  return *n;
}

// `tool` only selects the wording and has no part in the decision. A name other than the first two
// gets the status text, so another tool without arguments needs a branch of its own. Arguments
// that are absent, `{}` or not an object are accepted.
Checked<void> no_arguments(const json& arguments, std::string_view tool) {
  if (!arguments.is_object() || arguments.empty()) return {};
  if (tool == "vorn_jobs") return std::unexpected(std::string_view("vorn_jobs accepts no arguments"));
  if (tool == "vorn_doctor") return std::unexpected(std::string_view("vorn_doctor accepts no arguments"));
  return std::unexpected(std::string_view("vorn_status accepts no arguments"));
}

// With no arguments the result is `Page{0, kPageLimit}`: start at cursor 0 with the largest page.
Checked<Page> registry_page_arguments(const json& arguments) {
  if (auto keys = only_arguments(arguments, {"after", "limit"}); !keys) return std::unexpected(keys.error());
  auto after = optional_u64(arguments, "after", 0);
  if (!after) return std::unexpected(after.error());
  auto limit = page_limit(arguments);
  if (!limit) return std::unexpected(limit.error());
  return Page{*after, *limit};
}

// The workspace is required, while `after` and `limit` fall back as in `registry_page_arguments`.
// An unknown key is reported ahead of a bad workspace.
Checked<WorkspacePage> setup_gc_preview_arguments(const json& arguments) {
  if (auto keys = only_arguments(arguments, {"workspace", "after", "limit"}); !keys)
    return std::unexpected(keys.error());
  auto workspace = bounded_field(arguments, "workspace", kBadWorkspace);
  if (!workspace) return std::unexpected(workspace.error());
  auto after = optional_u64(arguments, "after", 0);
  if (!after) return std::unexpected(after.error());
  auto limit = page_limit(arguments);
  if (!limit) return std::unexpected(limit.error());
  return WorkspacePage{std::move(*workspace), *after, *limit};
}

// The confirmation is checked last here, so a call without `confirm` hears about it only once its
// workspace and token are good. `setup_done_arguments` and `setup_adopt_arguments` ask for it
// before their other fields.
Checked<Candidate> setup_gc_apply_arguments(const json& arguments) {
  if (auto keys = only_arguments(arguments, {"workspace", "candidate_token", "confirm"}); !keys)
    return std::unexpected(keys.error());
  auto workspace = bounded_field(arguments, "workspace", kBadWorkspace);
  if (!workspace) return std::unexpected(workspace.error());
  auto token = candidate_token(arguments);
  if (!token) return std::unexpected(token.error());
  if (auto ok = confirmed(arguments); !ok) return std::unexpected(ok.error());
  return Candidate{std::move(*workspace), std::move(*token)};
}

// Returns just the workspace: the confirmation has no place in the result, so a success itself
// tells the caller that it was given.
Checked<std::string> setup_done_arguments(const json& arguments) {
  if (auto keys = only_arguments(arguments, {"workspace", "confirm"}); !keys) return std::unexpected(keys.error());
  if (auto ok = confirmed(arguments); !ok) return std::unexpected(ok.error());
  return bounded_field(arguments, "workspace", kBadWorkspace);
}

// Reads the same four kinds of field as `setup_job_fields`, but goes through `bounded_field` and
// `adopt_policy`, so that a bad workspace, config or policy is named in the text instead of
// getting the general setup wording.
Checked<executors::SetupAdoptRequest> setup_adopt_arguments(const json& arguments) {
  if (auto keys =
          only_arguments(arguments, {"workspace", "config", "policy", "confirm", "deadline_ms", "output_limit"});
      !keys)
    return std::unexpected(keys.error());
  if (auto ok = confirmed(arguments); !ok) return std::unexpected(ok.error());
  executors::SetupAdoptRequest out;
  auto workspace = bounded_field(arguments, "workspace", kBadWorkspace);
  if (!workspace) return std::unexpected(workspace.error());
  out.workspace = std::move(*workspace);
  auto config = bounded_field(arguments, "config", kBadConfig);
  if (!config) return std::unexpected(config.error());
  out.setup_config = std::move(*config);
  auto policy = adopt_policy(arguments);
  if (!policy) return std::unexpected(policy.error());
  out.policy = *policy;
  if (auto bounds = job_bounds(arguments, kSetupDeadlineMs, kSetupOutputLimit, out); !bounds)
    return std::unexpected(bounds.error());
  // Set only after `confirmed` and all other checks have passed. The backend hands this very flag
  // to the daemon client, so it must not be set for a request that skipped the check.
  out.confirmed = true;
  return out;
}

// The id is checked before the keys, the reverse of `job_logs_arguments`: for `{"job_id": 0, "x":
// 1}` the answer is about the id, not about the unsupported key.
Checked<std::uint64_t> job_id_arguments(const json& arguments) {
  auto id = job_id(arguments);
  if (!id) return std::unexpected(id.error());
  if (auto keys = only_arguments(arguments, {"job_id"}); !keys) return std::unexpected(keys.error());
  return *id;
}

// Here the keys come first, so `{"job_id": 0, "x": 1}` is refused for its key. Only `job_id` is
// required.
Checked<JobLogsArguments> job_logs_arguments(const json& arguments) {
  if (auto keys = only_arguments(arguments, {"job_id", "after", "limit"}); !keys)
    return std::unexpected(keys.error());
  auto id = job_id(arguments);
  if (!id) return std::unexpected(id.error());
  auto after = optional_u64(arguments, "after", 0);
  if (!after) return std::unexpected(after.error());
  auto limit = page_limit(arguments);
  if (!limit) return std::unexpected(limit.error());
  return JobLogsArguments{*id, *after, *limit};
}

// A plan takes no deadline or output limit, and sending either is refused as an unsupported
// argument.
Checked<SetupPlanArguments> setup_plan_request(const json& arguments) {
  if (auto keys = only_arguments(arguments, {"workspace", "config", "policy"}); !keys)
    return std::unexpected(keys.error());
  auto workspace = required_setup_string(arguments, "workspace");
  if (!workspace) return std::unexpected(workspace.error());
  auto config = required_setup_string(arguments, "config");
  if (!config) return std::unexpected(config.error());
  auto policy = setup_policy(arguments);
  if (!policy) return std::unexpected(policy.error());
  return SetupPlanArguments{std::move(*workspace), std::move(*config), *policy};
}

Checked<std::string> compose_plan_request(const json& arguments) {
  if (auto keys = only_arguments(arguments, {"document"}); !keys) return std::unexpected(keys.error());
  const json* v = member(arguments, "document");
  if (!v || !v->is_string()) return std::unexpected(kDocumentNotString);
  const auto& text = v->get_ref<const std::string&>();
  // The document does not go through `required_setup_string`, so it has its own size limit and its
  // own texts. An empty document gets the size text, not the type text.
  if (text.empty() || text.size() > kMaxDocument) return std::unexpected(kBadDocumentSize);
  return text;
}

Checked<executors::SetupPrepareRequest> setup_prepare_request(const json& arguments) {
  if (auto keys = only_arguments(arguments, {"workspace", "config", "policy", "deadline_ms", "output_limit"}); !keys)
    return std::unexpected(keys.error());
  auto f = setup_job_fields(arguments, false);
  if (!f) return std::unexpected(f.error());
  // The members are filled by position, so this list must follow the declaration order of the
  // request type. `f->task` is empty here and is left behind.
  return executors::SetupPrepareRequest{std::move(f->workspace), std::move(f->config), f->policy,
                                        f->deadline, f->output_limit};
}

// Ensure and prepare accept the same arguments and share one request type; only the backend method
// that receives the request differs.
Checked<executors::SetupPrepareRequest> setup_ensure_request(const json& arguments) {
  return setup_prepare_request(arguments);
}

Checked<executors::SetupTaskJobRequest> setup_task_request(const json& arguments) {
  if (auto keys =
          only_arguments(arguments, {"workspace", "config", "policy", "task_name", "deadline_ms", "output_limit"});
      !keys)
    return std::unexpected(keys.error());
  auto f = setup_job_fields(arguments, true);
  if (!f) return std::unexpected(f.error());
  // Filled by position, with the policy ahead of the task. `DaemonBackend::submit_setup_task`
  // passes the two to the client in the opposite order.
  return executors::SetupTaskJobRequest{std::move(f->workspace), std::move(f->config), f->policy,
                                        std::move(f->task),      f->deadline, f->output_limit};
}

// Runs the whole check of the plain setup task, so a change to the allowed keys or bounds there
// applies here too. Only the type of the result differs.
Checked<executors::SetupAppTaskJobRequest> setup_app_task_request(const json& arguments) {
  auto task = setup_task_request(arguments);
  if (!task) return std::unexpected(task.error());
  return executors::SetupAppTaskJobRequest{std::move(task->workspace), std::move(task->setup_config), task->policy,
                                           std::move(task->task),      task->deadline,                 task->output_limit};
}

Checked<executors::ManifestEnsureJobRequest> manifest_ensure_request(const json& arguments) {
  if (auto keys = only_arguments(arguments, {"workspace", "manifest", "stack", "deadline_ms", "output_limit"}); !keys)
    return std::unexpected(keys.error());
  return manifest_ensure_fields(arguments, true);
}

// A converge call takes no stack: the key is missing from the list, so sending `stack` is refused
// as unsupported instead of being ignored.
Checked<executors::ManifestConvergeJobRequest> manifest_converge_request(const json& arguments) {
  if (auto keys = only_arguments(arguments, {"workspace", "manifest", "deadline_ms", "output_limit"}); !keys)
    return std::unexpected(keys.error());
  auto f = manifest_ensure_fields(arguments, false);
  if (!f) return std::unexpected(f.error());
  return executors::ManifestConvergeJobRequest{std::move(f->workspace), std::move(f->manifest), f->deadline,
                                               f->output_limit};
}

Checked<executors::ManifestAppTaskJobRequest> manifest_app_task_request(const json& arguments) {
  if (auto keys = only_arguments(arguments,
                                 {"workspace", "manifest", "stack", "task_name", "deadline_ms", "output_limit"});
      !keys)
    return std::unexpected(keys.error());
  // The ensure's steps first, so a bad task name is reported only when
  // everything else is good.
  auto f = manifest_ensure_fields(arguments, true);
  if (!f) return std::unexpected(f.error());
  auto task = required_setup_task_name(arguments);
  if (!task) return std::unexpected(task.error());
  // Each text is moved out of `f` once, and `f` is not used afterwards. The order of the values
  // follows the request type: workspace, manifest, stack, task, then the bounds.
  return executors::ManifestAppTaskJobRequest{std::move(f->workspace), std::move(f->manifest), std::move(f->stack),
                                              std::move(*task),        f->deadline,            f->output_limit};
}

}  // namespace vorn_service::mcp::arguments
