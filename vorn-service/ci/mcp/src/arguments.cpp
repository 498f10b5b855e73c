/*
 * Turns the generic JSON arguments of a tool call into that tool's typed record, or into one
 * refusal text. Most parse specialisations give read_record a table of field names, the indices of
 * the required ones and a lambda that stores the value of field k; read_record copies the
 * arguments into the service's own Value and lets json::read_struct drive the lambda. The run and
 * list records then have their paths checked, which needs a finished record. Runner actions skip
 * this machinery and go to the wire reader. Nothing is kept between calls.
 */
#include "vorn_service/ci/mcp/arguments.hpp"

#include <span>
#include <string_view>
#include <utility>

#include "vorn_service/ci/json.hpp"
#include "vorn_service/ci/request.hpp"

namespace vorn_service::ci::mcp {
namespace {

using json::Kind;
using json::Read;
using json::Source;
using json::Value;

// The arguments arrive as a generic value, so faults carry no position.
constexpr Source kSrc = Source::Collected;

// Puts the prefix on a bare message. whole_path and read_record return texts that already have it,
// so their callers must pass those on unchanged or the prefix would appear twice.
std::string refusal(std::string_view message) { return "invalid arguments: " + std::string(message); }

// Reads `arguments` as the record `shape` describes; `required` lists field
// indices in declared order.
template <class T>
std::expected<T, std::string> read_record(const nlohmann::json& arguments, std::string_view name,
                                          std::span<const std::string_view> fields,
                                          std::span<const std::size_t> required,
                                          const std::function<Read<void>(T&, std::size_t, const Value&)>& field) {
  // A copy in key order: the generic object's keys iterate in ascending bytes.
  const Value value = json::from_generic(arguments);
  const json::Shape shape{name, fields, true, false, {}};
  // The lambda receives a key's position in `fields`, and `required` uses the same positions.
  // Reordering a table therefore means changing the switch cases and the required indices with it.
  auto out = json::read_struct<T>(value, kSrc, shape, required, field);
  // Only the message of the reader's error is kept, as callers deal in plain text.
  if (!out) return std::unexpected(refusal(out.error().message));
  return std::move(*out);
}

Read<std::string> text(const Value& v) { return json::get_string(v, kSrc); }
Read<std::optional<std::string>> opt_text(const Value& v) { return json::get_opt_string(v, kSrc); }
// The trailing underscore is there because `unsigned` is a keyword.
Read<std::uint64_t> unsigned_(const Value& v) { return json::get_u64(v, kSrc); }
Read<std::optional<std::uint64_t>> opt_unsigned(const Value& v) { return json::get_opt_u64(v, kSrc); }
Read<bool> boolean(const Value& v) { return json::get_bool(v, kSrc); }

// E is deduced from the reader passed in, so the reader alone decides which optional enum comes
// back and must match the field it is stored in.
template <class E>
Read<std::optional<E>> opt_word(const Value& v, Read<E> (*reader)(const Value&, Source)) {
  return json::get_optional<E>(v, kSrc, reader);
}

// An object whose member values are all strings.
Read<params::ParamMap> texts(const Value& v) {
  // A JSON null is not an object either, so it is refused here: inputs, matrix and env may be left
  // out but not set to null.
  if (v.kind != Kind::Object) return std::unexpected(json::invalid_type(v, "a map", kSrc));
  params::ParamMap out;
  for (const auto& m : v.members) {
    auto s = json::get_string(m.value, kSrc);
    // The first value that is not a string ends the reading, and the entries gathered so far are
    // dropped.
    if (!s) return std::unexpected(std::move(s.error()));
    out.insert_or_assign(m.key, std::move(*s));
  }
  return out;
}

// A path given to the file system ends at its first NUL, so the path the
// system would act on is not the one given: such a path is refused.
std::expected<void, std::string> whole_path(std::string_view field, std::string_view path) {
  // For example, the three bytes "a", NUL, "b" would name the file "a" to a call that takes a C
  // string.
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(refusal(std::string(field) + " must not contain a NUL character"));
  // An empty path passes, which lets callers hand in "" for an optional field that was not given.
  return {};
}

// Index 0 is `run` in most tables and `workspace` in the one of RunArgs, so a required field has
// to stay first there.
constexpr std::size_t kFirst[] = {0};
constexpr std::size_t kFirstTwo[] = {0, 1};

}  // namespace

client::SubmitOptions RunArgs::options() const {
  client::SubmitOptions out;
  out.workspace = workspace;
  out.workflow = workflow;
  out.job = job;
  out.provider = provider;
  out.trigger = trigger;
  out.mode = mode;
  out.pr_number = pr_number;
  out.timeout_secs = timeout_secs;
  // Only the secret's name is added, never a value; false adds nothing.
  if (github_token) out.secrets.emplace_back(kGithubTokenSecret);
  out.params.inputs = inputs;
  out.params.matrix = matrix;
  out.params.env = env;
  return out;
}

template <>
std::expected<RunArgs, std::string> parse<RunArgs>(const nlohmann::json& arguments) {
  static constexpr std::string_view fields[] = {"workspace", "workflow",  "job",          "provider",
                                                "trigger",   "mode",      "pr_number",    "timeout_secs",
                                                "github_token", "inputs", "matrix",       "env"};
  auto out = read_record<RunArgs>(arguments, "struct RunArgs", fields, kFirst,
                              [](RunArgs& r, std::size_t k, const Value& v) -> Read<void> {
                                switch (k) {
                                  case 0: return json::set(r.workspace, text(v));
                                  case 1: return json::set(r.workflow, opt_text(v));
                                  case 2: return json::set(r.job, opt_text(v));
                                  case 3: return json::set(r.provider, opt_word(v, provider::read_provider));
                                  case 4: return json::set(r.trigger, opt_word(v, provider::read_trigger));
                                  case 5: return json::set(r.mode, opt_word(v, provider::read_mode));
                                  case 6: return json::set(r.pr_number, opt_unsigned(v));
                                  case 7: return json::set(r.timeout_secs, opt_unsigned(v));
                                  // Read as a plain boolean rather than an optional one, so null
                                  // is refused, while an absent key leaves the member's initial
                                  // false.
                                  case 8: return json::set(r.github_token, boolean(v));
                                  case 9: return json::set(r.inputs, texts(v));
                                  case 10: return json::set(r.matrix, texts(v));
                                  // The default case stands for index 11, `env`. A field added to
                                  // the table without its own case would land here and be stored
                                  // as env.
                                  default: return json::set(r.env, texts(v));
                                }
                              });
  // The path checks below dereference the record, so a failed reading must leave first.
  if (!out) return out;
  if (auto whole = whole_path("workspace", out->workspace); !whole) return std::unexpected(std::move(whole.error()));
  // The temporary string from value_or outlives the call, and the error returned owns its text, so
  // no view is left dangling.
  if (auto whole = whole_path("workflow", out->workflow.value_or("")); !whole)
    return std::unexpected(std::move(whole.error()));
  return out;
}

template <>
std::expected<ListArgs, std::string> parse<ListArgs>(const nlohmann::json& arguments) {
  static constexpr std::string_view fields[] = {"workspace", "state", "limit"};
  // The empty list means no field is required: an empty object gives a record with all three
  // filters unset.
  auto out = read_record<ListArgs>(arguments, "struct ListArgs", fields, {},
                               [](ListArgs& r, std::size_t k, const Value& v) -> Read<void> {
                                 switch (k) {
                                   case 0: return json::set(r.workspace, opt_text(v));
                                   case 1: return json::set(r.state, opt_word(v, wire::read_run_state));
                                   default: return json::set(r.limit, opt_unsigned(v));
                                 }
                               });
  if (!out) return out;
  if (auto whole = whole_path("workspace", out->workspace.value_or("")); !whole)
    return std::unexpected(std::move(whole.error()));
  return out;
}

template <>
std::expected<LogsRequest, std::string> parse<LogsRequest>(const nlohmann::json& arguments) {
  static constexpr std::string_view fields[] = {"run", "job", "section", "since_seq", "limit", "max_bytes"};
  // The record's name in refusals is the one agents have always seen.
  return read_record<LogsRequest>(arguments, "struct LogsArgs", fields, kFirst,
                                  [](LogsRequest& r, std::size_t k, const Value& v) -> Read<void> {
                                    switch (k) {
                                      case 0: return json::set(r.run, text(v));
                                      case 1: return json::set(r.job, opt_text(v));
                                      case 2: return json::set(r.section, opt_text(v));
                                      // An absent key keeps the initial 0, but null is refused,
                                      // unlike for the optional fields around it.
                                      case 3: return json::set(r.since_seq, unsigned_(v));
                                      case 4: return json::set(r.limit, opt_unsigned(v));
                                      default: return json::set(r.max_bytes, opt_unsigned(v));
                                    }
                                  });
}

template <>
std::expected<WaitArgs, std::string> parse<WaitArgs>(const nlohmann::json& arguments) {
  static constexpr std::string_view fields[] = {"run", "deadline_ms"};
  // Both fields are required. The member's initial 0 for deadline_ms does not stand in for a
  // missing key, though an explicit 0 is accepted.
  return read_record<WaitArgs>(arguments, "struct WaitArgs", fields, kFirstTwo,
                               [](WaitArgs& r, std::size_t k, const Value& v) -> Read<void> {
                                 if (k == 0) return json::set(r.run, text(v));
                                 return json::set(r.deadline_ms, unsigned_(v));
                               });
}

template <>
std::expected<StatusArgs, std::string> parse<StatusArgs>(const nlohmann::json& arguments) {
  static constexpr std::string_view fields[] = {"run", "tree"};
  return read_record<StatusArgs>(arguments, "struct StatusArgs", fields, kFirst,
                                 [](StatusArgs& r, std::size_t k, const Value& v) -> Read<void> {
                                   if (k == 0) return json::set(r.run, text(v));
                                   return json::set(r.tree, boolean(v));
                                 });
}

template <>
std::expected<RunArg, std::string> parse<RunArg>(const nlohmann::json& arguments) {
  static constexpr std::string_view fields[] = {"run"};
  // The index is ignored because the table has a single entry, so the lambda can only be called
  // for `run`.
  return read_record<RunArg>(arguments, "struct RunArg", fields, kFirst,
                             [](RunArg& r, std::size_t, const Value& v) -> Read<void> { return json::set(r.run, text(v)); });
}

template <>
std::expected<RetryArgs, std::string> parse<RetryArgs>(const nlohmann::json& arguments) {
  static constexpr std::string_view fields[] = {"run", "job"};
  return read_record<RetryArgs>(arguments, "struct RetryArgs", fields, kFirst,
                                [](RetryArgs& r, std::size_t k, const Value& v) -> Read<void> {
                                  if (k == 0) return json::set(r.run, text(v));
                                  // An absent job and a null one both leave the optional empty, so
                                  // later code cannot tell them apart.
                                  return json::set(r.job, opt_text(v));
                                });
}

template <>
std::expected<ReportArgs, std::string> parse<ReportArgs>(const nlohmann::json& arguments) {
  static constexpr std::string_view fields[] = {"run", "tail"};
  return read_record<ReportArgs>(arguments, "struct ReportArgs", fields, kFirst,
                                 [](ReportArgs& r, std::size_t k, const Value& v) -> Read<void> {
                                   if (k == 0) return json::set(r.run, text(v));
                                   // The number is taken as given, with no upper bound here;
                                   // kTailCap belongs to the dispatcher.
                                   return json::set(r.tail, opt_unsigned(v));
                                 });
}

template <>
std::expected<wire::RunnerAction, std::string> parse<wire::RunnerAction>(const nlohmann::json& arguments) {
  // The wire reader takes the generic value directly and its error is already plain text, so only
  // the prefix is added.
  auto action = wire::runner_action_from_value(arguments);
  if (!action) return std::unexpected(refusal(action.error()));
  return std::move(*action);
}

}  // namespace vorn_service::ci::mcp
