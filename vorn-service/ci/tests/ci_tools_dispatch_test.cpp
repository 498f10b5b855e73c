// The CI tool dispatcher in process: names, argument reading, the defaults
// and caps that reach the backend, the wait loop on an injected clock, the
// reply bound and the error mapping. A recording backend stands in for the
// daemon only where a real one cannot show exactly what was asked; the plan
// tool runs the real planner on real git repositories.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "git_workspace.hpp"
#include "sample_record.hpp"
#include "stored_runs.hpp"
#include "vorn_service/ci/json.hpp"
#include "vorn_service/ci/json_generic.hpp"
#include "vorn_service/ci/mcp/arguments.hpp"
#include "vorn_service/ci/mcp/backend.hpp"
#include "vorn_service/ci/mcp/catalogue.hpp"
#include "vorn_service/ci/mcp/dispatch.hpp"

namespace vorn_service::ci::mcp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A malformed literal makes json::parse throw, so a typing slip in a table row ends the test
// instead of reaching the dispatcher. The parser also settles the number kind from the text: -1
// becomes a signed integer, 1e3 and 2.0 become floating point, and the refusal messages expected
// below depend on that.
json args(std::string_view text) { return json::parse(text); }
// Expected strings in the tables are compared with this text byte for byte, so they must list
// their members in ascending key order and without spaces.
std::string dump(const json& v) { return vorn_service::ci::json::dump_sorted(v); }

// An absent value is recorded as JSON null instead of being left out, so the tables can tell "no
// limit was passed" (null) from "a limit of 0 was passed" (0). The overload below does the same
// for numbers.
json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json opt(const std::optional<std::uint64_t>& v) { return v ? json(*v) : json(nullptr); }

// Records each slot called with its arguments (as a JSON object) and answers
// with a canned reply, or with `failure` when one is set.
class RecordingBackend final : public CiBackend {
 public:
  // The slot is the name of the backend method, not of the tool. The two differ: both
  // vorn_ci_status and vorn_ci_wait arrive as ci_show, and vorn_ci_run arrives as ci_submit.
  struct Call {
    std::string slot;
    json arguments;
  };

  // Flattens the nested options into one JSON object so a table row can state the complete request
  // as a single string. The call is recorded before the answer is chosen, so a submission that is
  // answered with `failure` still counts as a call.
  Result<reply::SubmitReply> ci_submit(client::SubmitOptions o) const override {
    json secrets = json::array();
    for (const auto& s : o.secrets) secrets.push_back(s);
    // Starting from json::object() matters for an empty map: a default json would be null, while
    // the tables expect "inputs":{} when no inputs were given.
    auto map = [](const params::ParamMap& m) {
      json out = json::object();
      for (const auto& [k, v] : m) out[k] = v;
      return out;
    };
    // Generic because provider, trigger and mode are three different enum types. An unset one
    // becomes null, and a set one is recorded as its word, such as "gitlab".
    auto word = [](const auto& w) { return w ? json(provider::to_word(*w)) : json(nullptr); };
    record("ci_submit", {{"workspace", o.workspace.string()},
                         {"workflow", opt(o.workflow)},
                         {"job", opt(o.job)},
                         {"provider", word(o.provider)},
                         {"trigger", word(o.trigger)},
                         {"mode", word(o.mode)},
                         {"pr_number", opt(o.pr_number)},
                         {"timeout_secs", opt(o.timeout_secs)},
                         {"secrets", secrets},
                         {"inputs", map(o.params.inputs)},
                         {"matrix", map(o.params.matrix)},
                         {"env", map(o.params.env)},
                         {"engine", opt(o.engine)},
                         {"actor", opt(o.actor)},
                         {"sha", opt(o.sha)}});
    return answer(submit_reply);
  }
  Result<reply::ListReply> ci_list(std::optional<std::string> workspace, std::optional<wire::RunState> state,
                                   std::optional<std::uint64_t> limit) const override {
    // The state is recorded as its wire word, so the row with "done" shows that the argument was
    // turned into the enum and back without change.
    record("ci_list", {{"workspace", opt(workspace)},
                       {"state", state ? json(wire::to_word(*state)) : json(nullptr)},
                       {"limit", opt(limit)}});
    return answer(reply::ListReply{});
  }
  // The order here is part of the wait tests: the call is recorded, then on_show may move the fake
  // clock, and then the view is chosen. Time therefore passes inside the poll, before the wait
  // loop sees the answer.
  Result<reply::RunView> ci_show(std::string run, bool tree) const override {
    record("ci_show", {{"run", run}, {"tree", tree}});
    if (on_show) on_show();
    // Scripted answers go out first and do not look at `failure`. To make one poll in a series
    // fail, put a std::unexpected in the queue; once the queue is empty, `view` or `failure`
    // answers the remaining polls.
    if (!views.empty()) {
      auto next = views.front();
      views.pop_front();
      return next;
    }
    return answer(view);
  }
  Result<reply::LogsReply> ci_logs(LogsRequest r) const override {
    record("ci_logs", {{"run", r.run},
                       {"job", opt(r.job)},
                       {"section", opt(r.section)},
                       {"since_seq", r.since_seq},
                       {"limit", opt(r.limit)},
                       {"max_bytes", opt(r.max_bytes)}});
    return answer(logs_reply);
  }
  Result<reply::CancelReply> ci_cancel(std::string run) const override {
    record("ci_cancel", {{"run", run}});
    return answer(cancel_reply);
  }
  Result<reply::SubmitReply> ci_retry(std::string run, std::optional<std::string> job) const override {
    record("ci_retry", {{"run", run}, {"job", opt(job)}});
    return answer(submit_reply);
  }
  Result<reply::RunReport> ci_report(std::string run, std::optional<std::uint64_t> tail) const override {
    record("ci_report", {{"run", run}, {"tail", opt(tail)}});
    return answer(reply::RunReport{});
  }
  // The action is recorded as its own wire object, so it appears nested:
  // {"action":{"action":"list"}}. Members that the caller left out can show up there as null, as
  // max_bytes does for prune_cache.
  Result<reply::RunnersReply> ci_runners(wire::RunnerAction action) const override {
    record("ci_runners", {{"action", json::parse(wire::to_compact(action))}});
    return answer(reply::RunnersReply{});
  }

  // Mutable because the slots are const in the interface but have to note what was asked. Tests
  // read this after the call, often to show that it stayed empty.
  mutable std::vector<Call> calls;
  // When set, this replaces the canned reply of a slot that goes through answer(). The exception
  // is ci_show while `views` still holds entries.
  std::optional<vorn_service::Error> failure;
  reply::SubmitReply submit_reply;
  reply::RunView view;
  reply::LogsReply logs_reply;
  reply::CancelReply cancel_reply;
  // Answers of successive ci_show calls, before `view`.
  mutable std::deque<Result<reply::RunView>> views;
  // Runs inside ci_show when set. An empty std::function throws when called, hence the check
  // there. A test that captures locals by reference must keep them alive for as long as the
  // backend is polled.
  std::function<void()> on_show;

 private:
  void record(std::string slot, json arguments) const { calls.push_back(Call{std::move(slot), std::move(arguments)}); }
  template <class T>
  Result<T> answer(T value) const {
    // The error is copied, not moved, and the value arrives as a copy of the member, so one
    // backend can give the same answer to several calls.
    if (failure) return std::unexpected(*failure);
    return value;
  }
};

// Gives nullopt for both a tool error and a name that is no CI tool. Tests check the result before
// dereferencing it and print error_of(), which then says which of the two it was.
std::optional<json> reply_of(const Outcome& o) {
  if (const auto* r = std::get_if<Reply>(&o)) return r->value();
  return std::nullopt;
}
// Returns a text for a reply too, so a comparison that expected an error prints what came back
// instead. The final std::get throws for anything but a Reply, so a further alternative of Outcome
// would need its own branch above it.
std::string error_of(const Outcome& o) {
  if (auto* e = std::get_if<ToolError>(&o)) return e->text;
  if (std::holds_alternative<NotCiTool>(o)) return "<not a CI tool>";
  return "<reply " + std::get<Reply>(o).text + ">";
}

TEST(CiToolDispatch, OnlyTheTenExactNamesAreCiTools) {
  using namespace std::string_view_literals;
  // The last two names need the sv suffix. Built from a plain literal, a string_view stops at the
  // first NUL, and "vorn_ci_run\0s" would become the valid name "vorn_ci_run". With the suffix the
  // NUL and what follows it stay part of the name.
  const std::string_view names[] = {"vorn_ci_Status", "VORN_CI_STATUS",      "vorn_ci_statu", "vorn_ci_statuss",
                                    "vorn_ci_",       "",                    "vorn_ci_plan ", " vorn_ci_plan",
                                    "xvorn_ci_plan",  "vorn_ci_runner",      "vorn_ci_list\n", "vorn_status",
                                    "vorn_ci_cancel\0"sv, "vorn_ci_run\0s"sv};
  for (const std::string_view name : names) {
    RecordingBackend backend;
    // Not even malformed arguments are looked at.
    EXPECT_TRUE(std::holds_alternative<NotCiTool>(call(name, json::array({1}), backend))) << name;
    // is_ci_tool() and call() have to agree on what a CI tool is, so the same names are put to
    // both; the loop below checks the other direction with the listed names.
    EXPECT_FALSE(is_ci_tool(name)) << name;
    EXPECT_TRUE(backend.calls.empty()) << name;
  }
  for (auto name : kToolNames) EXPECT_TRUE(is_ci_tool(name)) << name;
}

TEST(CiToolDispatch, MalformedArgumentsAreRefusedWithTheReadersMessageAndCallNothing) {
  struct Case {
    std::string_view tool;
    std::string_view arguments;
    std::string_view message;  // after "invalid arguments: "
  };
  // The fields stand in the order the message gives them, which is not alphabetical. The text is
  // compared in full, so a new field of the run tool has to be added here at the same position.
  const std::string run_fields =
      "one of `workspace`, `workflow`, `job`, `provider`, `trigger`, `mode`, `pr_number`, `timeout_secs`, "
      "`github_token`, `inputs`, `matrix`, `env`";
  // Kept in a named local because Case::message is a string_view. A temporary string built inside
  // the table would be gone before the loop reads it.
  const std::string unknown_run_field = "unknown field `Workspace`, expected " + run_fields;
  // For u64 fields a negative integer is an "invalid value", while a number with a fraction or
  // exponent is an "invalid type", even when it is whole like 2.0 or 1e3. 18446744073709551616 is
  // one above the largest u64, so the JSON parser holds it as floating point and the message shows
  // it that way. With both wait fields missing, `run` is the one reported.
  const Case cases[] = {
      {"vorn_ci_status", "{}", "missing field `run`"},
      {"vorn_ci_status", R"({"run":"r","depth":1})", "unknown field `depth`, expected `run` or `tree`"},
      {"vorn_ci_status", R"({"run":"r","tree":null})", "invalid type: null, expected a boolean"},
      {"vorn_ci_status", R"({"run":"r","tree":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {"vorn_ci_status", R"({"run":5})", "invalid type: integer `5`, expected a string"},
      {"vorn_ci_status", R"({"run":null})", "invalid type: null, expected a string"},
      {"vorn_ci_status", "[]", "invalid type: sequence, expected struct StatusArgs"},
      {"vorn_ci_status", "null", "invalid type: null, expected struct StatusArgs"},
      {"vorn_ci_list", R"({"state":"finished"})", "unknown variant `finished`, expected one of `queued`, `running`, `done`"},
      {"vorn_ci_list", R"({"state":3})", "invalid type: integer `3`, expected string or map"},
      {"vorn_ci_list", R"({"limit":-1})", "invalid value: integer `-1`, expected u64"},
      {"vorn_ci_list", R"({"limit":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"vorn_ci_list", R"({"limit":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {"vorn_ci_list", R"({"limit":2.0})", "invalid type: floating point `2.0`, expected u64"},
      {"vorn_ci_list", R"({"limit":"5"})", "invalid type: string \"5\", expected u64"},
      {"vorn_ci_list", R"({"limit":true})", "invalid type: boolean `true`, expected u64"},
      {"vorn_ci_list", R"({"runs":1})", "unknown field `runs`, expected one of `workspace`, `state`, `limit`"},
      {"vorn_ci_logs", R"({"run":"r","since_seq":null})", "invalid type: null, expected u64"},
      {"vorn_ci_logs", R"({"since_seq":1})", "missing field `run`"},
      {"vorn_ci_logs", R"({"run":"r","max_bytes":-5})", "invalid value: integer `-5`, expected u64"},
      {"vorn_ci_wait", "{}", "missing field `run`"},
      {"vorn_ci_wait", R"({"deadline_ms":5})", "missing field `run`"},
      {"vorn_ci_wait", R"({"run":"r"})", "missing field `deadline_ms`"},
      {"vorn_ci_wait", R"({"run":"r","deadline_ms":null})", "invalid type: null, expected u64"},
      {"vorn_ci_run", "{}", "missing field `workspace`"},
      {"vorn_ci_plan", R"({"workflow":"ci.yml"})", "missing field `workspace`"},
      // A path that would end at its NUL names another path than the one given.
      {"vorn_ci_plan", R"({"workspace":"/w/R\u0000garbage"})", "workspace must not contain a NUL character"},
      {"vorn_ci_run", R"({"workspace":"/w/R\u0000"})", "workspace must not contain a NUL character"},
      {"vorn_ci_run", R"({"workspace":"/w","workflow":".github/workflows/ci.yml\u0000x"})",
       "workflow must not contain a NUL character"},
      {"vorn_ci_list", R"({"workspace":"\u0000"})", "workspace must not contain a NUL character"},
      {"vorn_ci_run", R"({"workspace":"/w","github_token":null})", "invalid type: null, expected a boolean"},
      {"vorn_ci_run", R"({"workspace":"/w","github_token":"ghp_secret"})",
       "invalid type: string \"ghp_secret\", expected a boolean"},
      {"vorn_ci_run", R"({"workspace":"/w","inputs":{"a":"1","b":2}})", "invalid type: integer `2`, expected a string"},
      {"vorn_ci_run", R"({"workspace":"/w","env":"A=1"})", "invalid type: string \"A=1\", expected a map"},
      {"vorn_ci_run", R"({"workspace":"/w","matrix":null})", "invalid type: null, expected a map"},
      {"vorn_ci_run", R"({"workspace":"/w","provider":"bitbucket"})",
       "unknown variant `bitbucket`, expected `github` or `gitlab`"},
      {"vorn_ci_run", R"({"workspace":"/w","trigger":"tag"})",
       "unknown variant `tag`, expected one of `pr`, `push`, `release`, `workflow_dispatch`, `workflow_call`"},
      {"vorn_ci_plan", R"({"workspace":"/w","mode":"Full"})",
       "unknown variant `Full`, expected one of `minimal`, `test`, `full`"},
      {"vorn_ci_run", R"({"workspace":"/w","pr_number":-3})", "invalid value: integer `-3`, expected u64"},
      {"vorn_ci_run", R"({"workspace":"/w","timeout_secs":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      // Keys are read in ascending byte order: `job` comes before `workspace` and `zzz`.
      {"vorn_ci_run", R"({"zzz":1,"workspace":"/w","job":5})", "invalid type: integer `5`, expected a string"},
      {"vorn_ci_run", R"({"Workspace":"/w"})", unknown_run_field},
      {"vorn_ci_cancel", R"({"run":"r","job":"build"})", "unknown field `job`, expected `run`"},
      {"vorn_ci_retry", R"({"run":"r","job":7})", "invalid type: integer `7`, expected a string"},
      {"vorn_ci_report", R"({"run":"r","tail":-1})", "invalid value: integer `-1`, expected u64"},
      {"vorn_ci_runners", "{}", "missing field `action`"},
      {"vorn_ci_runners", R"({"action":"explode"})",
       "unknown variant `explode`, expected one of `list`, `drain`, `resume`, `set_limit`, `prune_cache`, "
       "`cache_usage`, `clear_cache`"},
      {"vorn_ci_runners", R"({"action":"set_limit"})", "missing field `limit`"},
      {"vorn_ci_runners", R"({"action":"set_limit","limit":-2})", "invalid value: integer `-2`, expected usize"},
  };
  for (const auto& c : cases) {
    RecordingBackend backend;
    const json given = args(c.arguments);
    const json before = given;
    const Outcome out = call(c.tool, given, backend);
    EXPECT_EQ(error_of(out), "invalid arguments: " + std::string(c.message)) << c.tool << " " << c.arguments;
    // Arguments have to be read completely before the backend is used. A refused run or cancel
    // request that had already reached the backend would have taken effect despite the error.
    EXPECT_TRUE(backend.calls.empty()) << c.tool << " " << c.arguments;
    EXPECT_EQ(given, before);
  }
}

TEST(CiToolDispatch, ARefusedArgumentIsRepeatedOnlyInPart) {
  // 255 bytes, then a two-byte character across the 256th byte.
  const std::string long_text = std::string(255, 'a') + "\u00e9" + std::string(10000, 'b');
  // The cut falls at 256 bytes at most, but the two-byte character occupies bytes 256 and 257.
  // Cutting at 256 would leave half of it and make the message invalid UTF-8, so the kept part
  // ends one byte earlier, at 255.
  const std::string kept = std::string(255, 'a');
  // The count is the size of the whole refused text in bytes, not of the part removed: 255 + 2 +
  // 10000 = 10257.
  const std::string mark = "... [cut: 10257 bytes in all]";
  // The mark's position depends on the message. For an unknown field or variant it sits inside the
  // backquotes, directly after the kept text; for a string of the wrong type it follows the
  // closing quote.
  const struct {
    std::string_view tool;
    json arguments;
    std::string message;  // after "invalid arguments: "
  } cases[] = {
      {"vorn_ci_status", json{{"run", "r"}, {long_text, 1}},
       "unknown field `" + kept + mark + "`, expected `run` or `tree`"},
      {"vorn_ci_list", json{{"state", long_text}},
       "unknown variant `" + kept + mark + "`, expected one of `queued`, `running`, `done`"},
      {"vorn_ci_list", json{{"limit", long_text}}, "invalid type: string \"" + kept + "\"" + mark + ", expected u64"},
  };
  for (const auto& c : cases) {
    RecordingBackend backend;
    EXPECT_EQ(error_of(call(c.tool, c.arguments, backend)), "invalid arguments: " + c.message) << c.tool;
  }
}

TEST(CiToolDispatch, DefaultsAndCapsReachTheBackend) {
  // `passed` is the complete recorded call, not a selection of members, so an argument that is
  // unexpectedly filled in or dropped fails the row as well.
  struct Case {
    std::string_view tool;
    std::string_view arguments;
    std::string_view slot;
    std::string_view passed;
  };
  // Defaults and caps work separately. A list limit is 20 when absent or null, 500 becomes 50, and
  // 7 and 0 pass as given. max_bytes has 49152 as both default and cap, so 100000 becomes 49152
  // and 100 stays. The report tail is likewise 20 for both, so 50 becomes 20. The line limit of a
  // log page is not capped here: 100000 goes through.
  const Case cases[] = {
      {"vorn_ci_list", "{}", "ci_list", R"({"limit":20,"state":null,"workspace":null})"},
      {"vorn_ci_list", R"({"limit":500})", "ci_list", R"({"limit":50,"state":null,"workspace":null})"},
      {"vorn_ci_list", R"({"limit":null})", "ci_list", R"({"limit":20,"state":null,"workspace":null})"},
      {"vorn_ci_list", R"({"limit":0})", "ci_list", R"({"limit":0,"state":null,"workspace":null})"},
      {"vorn_ci_list", R"({"limit":50})", "ci_list", R"({"limit":50,"state":null,"workspace":null})"},
      {"vorn_ci_list", R"({"limit":7,"state":"done","workspace":"/w"})", "ci_list",
       R"({"limit":7,"state":"done","workspace":"/w"})"},
      {"vorn_ci_list", R"({"state":null,"workspace":null})", "ci_list", R"({"limit":20,"state":null,"workspace":null})"},
      {"vorn_ci_logs", R"({"run":"r"})", "ci_logs",
       R"({"job":null,"limit":null,"max_bytes":49152,"run":"r","section":null,"since_seq":0})"},
      {"vorn_ci_logs", R"({"run":"r","max_bytes":100000})", "ci_logs",
       R"({"job":null,"limit":null,"max_bytes":49152,"run":"r","section":null,"since_seq":0})"},
      {"vorn_ci_logs", R"({"run":"r","max_bytes":100})", "ci_logs",
       R"({"job":null,"limit":null,"max_bytes":100,"run":"r","section":null,"since_seq":0})"},
      {"vorn_ci_logs", R"({"run":"r","max_bytes":null})", "ci_logs",
       R"({"job":null,"limit":null,"max_bytes":49152,"run":"r","section":null,"since_seq":0})"},
      {"vorn_ci_logs", R"({"run":"r","limit":100000,"since_seq":18446744073709551615,"job":"b","section":"main:1"})",
       "ci_logs",
       R"({"job":"b","limit":100000,"max_bytes":49152,"run":"r","section":"main:1","since_seq":18446744073709551615})"},
      {"vorn_ci_report", R"({"run":"r"})", "ci_report", R"({"run":"r","tail":20})"},
      {"vorn_ci_report", R"({"run":"r","tail":50})", "ci_report", R"({"run":"r","tail":20})"},
      {"vorn_ci_report", R"({"run":"r","tail":0})", "ci_report", R"({"run":"r","tail":0})"},
      {"vorn_ci_report", R"({"run":"r","tail":3})", "ci_report", R"({"run":"r","tail":3})"},
      {"vorn_ci_status", R"({"run":"r"})", "ci_show", R"({"run":"r","tree":false})"},
      {"vorn_ci_status", R"({"run":"r","tree":true})", "ci_show", R"({"run":"r","tree":true})"},
      {"vorn_ci_cancel", R"({"run":"not a run id"})", "ci_cancel", R"({"run":"not a run id"})"},
      {"vorn_ci_retry", R"({"run":"r"})", "ci_retry", R"({"job":null,"run":"r"})"},
      {"vorn_ci_retry", R"({"run":"r","job":"build"})", "ci_retry", R"({"job":"build","run":"r"})"},
      {"vorn_ci_runners", R"({"action":"list"})", "ci_runners", R"({"action":{"action":"list"}})"},
      {"vorn_ci_runners", R"({"action":"set_limit","limit":0})", "ci_runners",
       R"({"action":{"action":"set_limit","limit":0}})"},
      {"vorn_ci_runners", R"({"action":"prune_cache","older_than_secs":60})", "ci_runners",
       R"({"action":{"action":"prune_cache","max_bytes":null,"older_than_secs":60}})"},
      {"vorn_ci_run", R"({"workspace":"/w"})", "ci_submit",
       R"({"actor":null,"engine":null,"env":{},"inputs":{},"job":null,"matrix":{},"mode":null,"pr_number":null,"provider":null,"secrets":[],"sha":null,"timeout_secs":null,"trigger":null,"workflow":null,"workspace":"/w"})"},
      {"vorn_ci_run", R"({"workspace":"/w","github_token":true})", "ci_submit",
       R"({"actor":null,"engine":null,"env":{},"inputs":{},"job":null,"matrix":{},"mode":null,"pr_number":null,"provider":null,"secrets":["github_token"],"sha":null,"timeout_secs":null,"trigger":null,"workflow":null,"workspace":"/w"})"},
      {"vorn_ci_run", R"({"workspace":"/w","github_token":false,"workflow":".github/workflows/x.yml","job":"b","provider":"gitlab","trigger":"workflow_dispatch","mode":"full","pr_number":0,"timeout_secs":99999,"inputs":{"level":"2"},"matrix":{"os":"linux"},"env":{"B":"x","A":"y"},"workflow":null})",
       "ci_submit",
       R"({"actor":null,"engine":null,"env":{"A":"y","B":"x"},"inputs":{"level":"2"},"job":"b","matrix":{"os":"linux"},"mode":"full","pr_number":0,"provider":"gitlab","secrets":[],"sha":null,"timeout_secs":99999,"trigger":"workflow_dispatch","workflow":null,"workspace":"/w"})"},
      {"vorn_ci_wait", R"({"run":"r","deadline_ms":0})", "ci_show", R"({"run":"r","tree":false})"},
  };
  for (const auto& c : cases) {
    RecordingBackend backend;
    // No clock is passed here, so the wait row uses a deadline of 0, which is over after one poll.
    // The row that names "workflow" twice relies on the JSON parser keeping the last value, so
    // null is what reaches the backend.
    const Outcome out = call(c.tool, args(c.arguments), backend);
    EXPECT_TRUE(reply_of(out)) << c.tool << " " << c.arguments << ": " << error_of(out);
    // Must be an ASSERT: the lines below index calls[0], which would be out of range if the
    // backend had not been asked.
    ASSERT_EQ(backend.calls.size(), 1u) << c.tool << " " << c.arguments;
    EXPECT_EQ(backend.calls[0].slot, c.slot) << c.tool << " " << c.arguments;
    EXPECT_EQ(dump(backend.calls[0].arguments), c.passed) << c.tool << " " << c.arguments;
  }
}

// A clock that moves only when the loop sleeps or a poll takes time.
struct FakeClock {
  // Starts at the clock's epoch, so the time that has passed is simply now minus a default
  // time_point. It is not reset between calls; a test that reuses one FakeClock carries its time
  // over into the next wait.
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::milliseconds> sleeps;
  // Both functions capture this object by pointer, so it has to outlive the WaitClock and stay
  // where it is. Sleeping just records the length and adds it to `now`, which lets a ten-minute
  // wait run without real waiting.
  WaitClock clock() {
    return WaitClock{[this] { return now; }, [this](std::chrono::milliseconds d) {
                       sleeps.push_back(d);
                       now += d;
                     }};
  }
};

reply::RunView view_in(wire::RunState state) {
  auto r = test_records::sample_record();
  r.state = state;
  // The conclusion is set together with Done so that a finished view carries "success", which the
  // late-finish test reads back. For the other states the sample record's own conclusion is left
  // alone.
  if (state == wire::RunState::Done) r.conclusion = wire::Conclusion::Success;
  return reply::RunView::of(r, false);
}

TEST(CiToolWait, ADeadlineOfZeroPollsOnceAndFinishedFollowsThatPoll) {
  for (auto state : {wire::RunState::Queued, wire::RunState::Running, wire::RunState::Done}) {
    RecordingBackend backend;
    backend.view = view_in(state);
    FakeClock fake;
    const Outcome out = call("vorn_ci_wait", args(R"({"run":"r","deadline_ms":0})"), backend, fake.clock());
    const auto value = reply_of(out);
    ASSERT_TRUE(value) << error_of(out);
    EXPECT_EQ(backend.calls.size(), 1u);
    // With no time to wait the loop must return right after the poll. A sleep here would mean the
    // deadline was compared only after the pause.
    EXPECT_TRUE(fake.sleeps.empty());
    // "finished" comes from the polled state and not from the way the wait ended: with the same
    // expired deadline, a queued or running run gives false and a done one gives true.
    EXPECT_EQ((*value)["finished"], state == wire::RunState::Done);
    EXPECT_EQ((*value)["state"], wire::to_word(state));
    EXPECT_EQ((*value)["id"], test_records::sample_record().id);
  }
}

TEST(CiToolWait, ALongDeadlineIsCappedAtTenMinutesAndEndsWithTheRunsCurrentView) {
  RecordingBackend backend;
  backend.view = view_in(wire::RunState::Running);
  FakeClock fake;
  // Asks for 3600000 ms, one hour, while the wait is held to 600 s. Running out of time is not an
  // error: the reply is the run's latest view with "finished" false.
  const Outcome out = call("vorn_ci_wait", args(R"({"run":"r","deadline_ms":3600000})"), backend, fake.clock());
  const auto value = reply_of(out);
  ASSERT_TRUE(value) << error_of(out);
  EXPECT_EQ((*value)["finished"], false);
  EXPECT_EQ((*value)["state"], "running");
  // Polls at 0, 0.5 s, ..., 600 s: the wait time is compared after each poll.
  EXPECT_EQ(fake.now - std::chrono::steady_clock::time_point{}, 600s);
  // 600 s in steps of 0.5 s make 1200 sleeps. One poll comes before the first sleep, which gives
  // 1201; a loop that compared the time before polling would come out one lower.
  EXPECT_EQ(backend.calls.size(), 1201u);
  for (auto d : fake.sleeps) EXPECT_EQ(d, 500ms);
  for (const auto& c : backend.calls) EXPECT_EQ(dump(c.arguments), R"({"run":"r","tree":false})");
}

TEST(CiToolWait, ARunDoneAfterTheWaitTimeStillReadsFinished) {
  RecordingBackend backend;
  FakeClock fake;
  // Every poll takes 2 s, longer than the whole wait of 1 s.
  backend.on_show = [&] { fake.now += 2s; };
  // Each of the two calls below takes one entry, since the 2 s poll uses up the 1 s wait in both.
  // The outcome differs by state alone: Running gives "finished" false, while Done gives true even
  // though the time had run out as well.
  backend.views = {view_in(wire::RunState::Running), view_in(wire::RunState::Done)};
  Outcome out = call("vorn_ci_wait", args(R"({"run":"r","deadline_ms":1000})"), backend, fake.clock());
  ASSERT_TRUE(reply_of(out)) << error_of(out);
  EXPECT_EQ((*reply_of(out))["finished"], false);  // the first poll ran past the wait time
  EXPECT_EQ(backend.calls.size(), 1u);
  out = call("vorn_ci_wait", args(R"({"run":"r","deadline_ms":1000})"), backend, fake.clock());
  ASSERT_TRUE(reply_of(out)) << error_of(out);
  EXPECT_EQ((*reply_of(out))["finished"], true);
  EXPECT_EQ((*reply_of(out))["conclusion"], "success");
}

TEST(CiToolWait, AFailingPollEndsTheToolWithItsErrorAfterGoodOnes) {
  struct Case {
    vorn_service::Error error;
    std::string text;
  };
  // The second error is a deadline reported by the backend, not the end of the tool's own wait. It
  // must therefore surface as the daemon text and not as an unfinished view.
  const Case cases[] = {
      {vorn_service::Error::ci("not_found", "no run r"), "not_found: no run r"},
      {vorn_service::Error::deadline(), std::string(kDaemonFailed)},
  };
  for (const auto& c : cases) {
    RecordingBackend backend;
    // The error sits behind two good polls, and the 60 s deadline leaves ample time at that point.
    // The tool must stop at once without retrying: three polls with two sleeps between them, and
    // the earlier views are dropped.
    backend.views = {view_in(wire::RunState::Queued), view_in(wire::RunState::Running), std::unexpected(c.error)};
    FakeClock fake;
    const Outcome out = call("vorn_ci_wait", args(R"({"run":"r","deadline_ms":60000})"), backend, fake.clock());
    EXPECT_EQ(error_of(out), c.text);
    EXPECT_EQ(backend.calls.size(), 3u);
    EXPECT_EQ(fake.sleeps.size(), 2u);
  }
}

// A cancel reply whose compact text is exactly `bytes` long.
reply::CancelReply cancel_of_size(std::size_t bytes) {
  reply::CancelReply r{"", true, wire::RunState::Done};
  // Measures the reply with an empty run, then fills the run with the missing number of 'x'. That
  // character needs no escape, so each adds exactly one byte. `bytes` must not be below this base
  // size, or the unsigned subtraction wraps to a huge length.
  const std::size_t base = reply::to_json(r)->size();
  r.run.assign(bytes - base, 'x');
  return r;
}

TEST(CiToolBound, ReplyTextsUpToTheLimitPassAndLongerOnesAreRefused) {
  struct Case {
    std::size_t bytes;
    std::string error;  // empty: returned
  };
  // The limit itself still passes: 65536 bytes are returned and 65537 are refused. The message
  // names the actual size, so the caller can judge how much less to ask for.
  const Case cases[] = {
      {65535, ""},
      {65536, ""},
      {65537, "reply is 65537 bytes, over the 65536-byte tool limit; ask for less (no tree, a smaller page or tail)"},
      {200000, "reply is 200000 bytes, over the 65536-byte tool limit; ask for less (no tree, a smaller page or tail)"},
  };
  for (const auto& c : cases) {
    RecordingBackend backend;
    backend.cancel_reply = cancel_of_size(c.bytes);
    ASSERT_EQ(reply::to_json(backend.cancel_reply)->size(), c.bytes);
    const Outcome out = call("vorn_ci_cancel", args(R"({"run":"r"})"), backend);
    if (c.error.empty()) {
      ASSERT_TRUE(reply_of(out)) << c.bytes << ": " << error_of(out);
      // Putting the members in key order moves them around without changing their bytes, so the
      // returned text is as long as the record's own and the bound can be checked on either.
      EXPECT_EQ(dump(*reply_of(out)).size(), c.bytes);
      EXPECT_EQ((*reply_of(out))["run"], backend.cancel_reply.run);
    } else {
      EXPECT_EQ(error_of(out), c.error);
    }
    // An oversized reply is refused after the backend has answered, since its size is not known
    // earlier. For a cancel this means the request was made even though the tool returns an error.
    EXPECT_EQ(backend.calls.size(), 1u);
  }
  EXPECT_EQ(bounded_text(""), std::unexpected(std::string("could not encode reply")));
  EXPECT_EQ(bounded_text("{\"a\":"), std::unexpected(std::string("could not encode reply")));
}

TEST(CiToolBound, TheValueReadBackIsTheValueWritten) {
  RecordingBackend backend;
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  // 2^53 + 1 = 9007199254740993 is the first whole number a double cannot hold. If a sequence
  // number passed through floating point on its way, it would come back as 9007199254740992.
  const std::uint64_t past_double = (std::uint64_t(1) << 53) + 1;
  const std::string escaped = "quote \" backslash \\ slash / newline \n tab \t bell \x07 nul-free \x1f é \xF0\x9F\x98\x80";
  backend.logs_reply.run = "r";
  backend.logs_reply.records = {model::LogRecord{past_double, "stdout", std::string("build"), std::nullopt, escaped},
                                model::LogRecord{big, "vorn", std::nullopt, std::string("main:1"), "plain"}};
  backend.logs_reply.next_seq = big;
  backend.logs_reply.total_records = past_double;
  const Outcome out = call("vorn_ci_logs", args(R"({"run":"r"})"), backend);
  const auto value = reply_of(out);
  ASSERT_TRUE(value) << error_of(out);
  EXPECT_EQ((*value)["records"][0]["seq"].get<std::uint64_t>(), past_double);
  EXPECT_EQ((*value)["records"][0]["text"].get<std::string>(), escaped);
  EXPECT_EQ((*value)["records"][1]["seq"].get<std::uint64_t>(), big);
  EXPECT_EQ((*value)["next_seq"].get<std::uint64_t>(), big);
  EXPECT_EQ((*value)["total_records"].get<std::uint64_t>(), past_double);
  // The same record text, its objects now in key order.
  EXPECT_EQ(*value, json::parse(*reply::to_json(backend.logs_reply)));
  // Comparing json values does not show member order, so the text itself is checked: `done` and
  // `more` have to stand before `next_seq`. It also shows the largest u64 written as digits and
  // not in exponent form.
  EXPECT_TRUE(dump(*value).starts_with(R"({"done":false,"more":false,"next_seq":18446744073709551615,)"));
}

// A reply is the record's text with each object's members in key order:
// byte for byte the generic value of that text written back, for the
// records the tools really return (a 50-job tree, a log page with escapes,
// a wait view with "finished" among its members).
TEST(CiToolBound, TheReplyIsTheRecordWrittenInKeyOrder) {
  RecordingBackend backend;
  auto run = test_records::sample_record();
  run.tree = test_records::stored_tree();
  backend.view = reply::RunView::of(run, true);
  backend.logs_reply.run = run.id;
  for (std::uint64_t seq = 1; seq <= 40; ++seq)
    backend.logs_reply.records.push_back(
        model::LogRecord{seq, "stdout", std::string("build"), std::nullopt, "line \"" + std::to_string(seq) + "\"\t\u00e9"});
  // Takes the longer route on purpose: write the record, read it into a generic value, and write
  // that in key order. The tool's reply must match this to the byte, however it is produced.
  const auto expected = [](const auto& record) {
    return dump(*ci::json::parse_generic(*reply::to_json(record)));
  };
  // Falls back to the error text so that a failed call shows its reason in the comparison.
  const auto text_of = [](const Outcome& o) { return std::get_if<Reply>(&o) ? std::get<Reply>(o).text : error_of(o); };
  EXPECT_EQ(text_of(call("vorn_ci_status", args(R"({"run":"r","tree":true})"), backend)), expected(backend.view));
  EXPECT_EQ(text_of(call("vorn_ci_logs", args(R"({"run":"r"})"), backend)), expected(backend.logs_reply));
  FakeClock fake;
  // Done is needed for "finished" to be true after the single poll of a zero deadline. The view is
  // built without its tree because the wait tool asks for it that way.
  run.state = wire::RunState::Done;
  backend.view = reply::RunView::of(run, false);
  // The extra member is added to the generic value before it is written, so the dump places it by
  // key order. Appending it to the finished text would put it last.
  json with_finished = *ci::json::parse_generic(*reply::to_json(backend.view));
  with_finished["finished"] = true;
  EXPECT_EQ(text_of(call("vorn_ci_wait", args(R"({"run":"r","deadline_ms":0})"), backend, fake.clock())),
            dump(with_finished));
}

// Every reply record is written straight in key order: byte for byte what
// its compact text read back gives, and bounded by that text's size, for
// each record a tool returns, with keys that escape, go beyond ASCII, are
// not UTF-8 (two such keys then repeat one another) or are empty.
template <class T>
void expect_as_read_back(const T& record, const char* what) {
  const auto text = reply::to_json(record);
  ASSERT_TRUE(text) << what;
  // The two routes to a bounded reply: bounded() goes straight from the record, while
  // bounded_text() reads the record's compact text back. The second serves as the reference for
  // the first.
  const auto direct = bounded(record);
  const auto read = bounded_text(*text);
  // Has to stop the test when the routes disagree on success, because the lines below read the
  // text or the error from both results after checking just one of them.
  ASSERT_EQ(direct.has_value(), read.has_value()) << what;
  if (direct) EXPECT_EQ(direct->text, read->text) << what;
  else EXPECT_EQ(direct.error(), read.error()) << what;
}

TEST(CiToolBound, EveryRecordIsWrittenAsItsTextReadBackGivesIt) {
  // The keys are chosen for sorting and escaping: "Z" comes before "a" in byte order, "a" is a
  // prefix of a"b, and the non-ASCII keys come after "~". The keys ending in \xFF and \xFE differ
  // here but become equal once written, so both routes must also agree on which value survives.
  const params::ParamMap odd = {{"", "empty"},  {"Z", "upper"},      {"a", "a"},     {"a\"b", "quote"},
                                {"\n", "lf"},   {"\xC3\xA9", "e"}, {"k\xFF", "x"}, {"k\xFE", "y"},
                                {"~", "tilde"}, {"\xF0\x9F\x98\x80", "smile"}};
  auto run = test_records::full_record();
  run.tree = test_records::stored_tree();
  // Every member of a job and a section there, and a job without its
  // optional reason beside it.
  auto& jobs = run.tree.groups[0].jobs;
  // The reason contains quotes so that escaping is exercised deep inside the tree too. The resets
  // further down cover members with no value, and the section gets the largest u64 and a negative
  // exit code as its number extremes.
  jobs[0].reason = "skipped by \"if\"";
  jobs[0].matrix = nlohmann::json{{"os", "linux"}, {"k\xFF", 2}, {"", nullptr}};
  jobs[0].conclusion.reset();
  auto& section = jobs[0].sections[0];
  section.first_seq = 1;
  section.last_seq = 18446744073709551615u;
  section.duration_ms = 0;
  section.exit_code = -1;
  section.conclusion.reset();
  section.name = "\xC3\xA9 \"quoted\"";
  run.params.inputs = odd;
  run.params.matrix = {{"os", "linux"}, {"k\xFF", "v"}};
  run.params.env = odd;
  const auto view = reply::RunView::of(run, true);
  expect_as_read_back(view, "view with its tree");
  expect_as_read_back(reply::RunView::of(test_records::sample_record(), false), "plain view");

  reply::RunnerStatus runners{3, 1, 2, true, "act", "1.2.3", reply::WidgetPresence::Connected,
                              reply::SpareStatus{"engine-9", reply::SpareState::Ready, 1234}};
  expect_as_read_back(reply::ListReply{{view, reply::RunView::of(test_records::sample_record(), false)}, runners},
                      "list");
  // The empty case checks that an empty run list and a default runner status are written the same
  // by both routes, with no element to set separators around.
  expect_as_read_back(reply::ListReply{{}, reply::RunnerStatus{}}, "empty list");

  reply::LogsReply page{run.id, {}, 9, 20, true, false};
  // The first text ends in a byte that is not UTF-8, so the repair of broken text is compared for
  // values as well as for keys. The second record has an empty text and neither job nor section.
  page.records = {model::LogRecord{1, "stdout", std::string("build"), std::string("main:1"), "q\" \\ \t \xFF"},
                  model::LogRecord{2, "vorn", std::nullopt, std::nullopt, ""}};
  expect_as_read_back(page, "log page");

  expect_as_read_back(reply::SubmitReply{run.id, true, 4, reply::RunView::of(run, false)}, "submission");
  expect_as_read_back(reply::CancelReply{run.id, true, wire::RunState::Running}, "cancel");

  reply::RunReport report;
  report.run = run.id;
  report.state = wire::RunState::Done;
  report.conclusion = wire::Conclusion::Failure;
  report.exit_code = 1;
  report.first_failure = reply::FailureReport{"build", "Build", std::string("main:1"), std::string("make"), 2,
                                              {"line 1", "line \"2\""}};
  report.jobs.skipped = {"lint"};
  report.jobs.remote_only = {reply::RemoteOnlyJob{"deploy", "needs secrets"}};
  report.ui_url = "http://127.0.0.1:1/runs/x";
  report.logs_command = "vorn ci logs x";
  expect_as_read_back(report, "report");

  expect_as_read_back(reply::RunnersReply{runners, std::vector<std::string>{"a", "b"}, reply::CacheUsage{"cache", 7}},
                      "runners");

  reply::Plan plan;
  plan.workspace = "/w";
  plan.engine = "act";
  plan.workflow = "ci.yml";
  // The payload is free-form JSON, so the key order has to hold at depth, even for an object
  // inside an array. At the top level, byte order gives A, a, z and then é.
  plan.payload = json::parse(R"({"z":1,"a":{"y":[{"b":1,"a":2}],"x":null},"\u00e9":"e","A":true})");
  plan.params.inputs = odd;
  expect_as_read_back(plan, "plan");

  // Around the bound the size of the text as written decides.
  for (const std::size_t bytes : {65536u, 65537u}) expect_as_read_back(cancel_of_size(bytes), "cancel at the bound");
  auto big = run;
  // 70000 characters in one member already exceed the 65536-byte limit, so both routes have to
  // refuse, and with the same message including the same size.
  big.reason = std::string(70000, 'r');
  expect_as_read_back(reply::RunView::of(big, true), "oversized view");
}

// The one-pass read back gives what the CI reader and its generic form give:
// the same kinds of number, the last of a repeated key, and a refusal of
// every text the reader refuses.
TEST(CiToolBound, TheReadBackMatchesTheReaderOnEveryText) {
  // Nesting of 128 levels is accepted and 129 is refused. The pair is split over the two lists
  // below, so moving the depth limit by one in either direction fails this test.
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  // Numbers sit at the edges of their kinds: the largest u64 and the smallest i64 stay integers,
  // and one step beyond each is still accepted. 1e-400 is too small for a double yet accepted,
  // while 1e999 in the refused list is too large. For a repeated key the last value counts,
  // whatever its type.
  const std::string accepted[] = {
      R"({"a":0,"b":-0,"c":-1,"d":1.5,"e":1e3,"f":-2.5E-3,"g":18446744073709551615,"h":-9223372036854775808})",
      R"({"z":1,"a":{"y":[true,false,null,"x"],"b":[]},"m":{}})",
      R"({"k":1,"k":"second"})",
      R"({"b":1,"a":[{"k":2,"j":{"y":1,"x":2}}],"b":3,"a":"last"})",
      R"({"é":1,"e":2,"\u00e9x":3,"a\"b":4,"a":5,"A":6,"":7,"\u0000":8,"\ud83d\ude00":9,"~":10})",
      R"({"s":"\u0041\/\u00e9","n":[0,-0,1.0,1E2,12.50,-1e-7,1e16,123456789012345678]})",
      R"({"t":"q\" b\\ s\/ \b\f\n\r\t \u00e9 \ud83d\ude00 é"})",
      R"({"big":18446744073709551616,"neg":-9223372036854775809,"tiny":1e-400})",
      " \n{\"spaced\" : [ 1 , 2 ] }\t",
      std::string(128, '[') + std::string(128, ']'),
  };
  for (const auto& text : accepted) {
    // The CI reader must accept the text first; it supplies the value that the one-pass read back
    // is measured against.
    auto parsed = ci::json::parse(text);
    ASSERT_TRUE(parsed) << text;
    auto back = bounded_text(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    // Byte for byte what writing the generic value gives, and that value.
    EXPECT_EQ(back->text, dump(ci::json::to_generic(*parsed))) << text;
    EXPECT_EQ(back->value(), ci::json::to_generic(*parsed)) << text;
  }
  // Beside broken syntax, these are half a surrogate pair, an unknown escape, a raw control
  // character, a cut-off UTF-8 sequence and a second document after the first. All give the same
  // short error, with no hint of the position.
  const std::string refused[] = {"",        "{",         "[1,]",        R"({"a":1,})", "01",        "1.",
                                 "-",       "tru",       "{\"a\" 1}",   "{1:2}",       "[1 2]",     "\"\\ud800\"",
                                 "\"\\x\"", "\"\x01\"",  "\"\xC3\"",    "1e999",       "{} {}",     deep};
  for (const auto& text : refused) {
    EXPECT_FALSE(ci::json::parse(text)) << text;
    EXPECT_EQ(bounded_text(text), std::unexpected(std::string("could not encode reply"))) << text;
  }
}

TEST(CiToolBound, AnOversizedSubmissionStillReturnsItsRun) {
  reply::SubmitReply big;
  big.run = "0f8e2a34-5b6c-4d7e-8f90-a1b2c3d4e5f6";
  big.coalesced = true;
  big.queue_position = 3;
  auto r = test_records::sample_record();
  r.reason = std::string(70000, 'r');
  big.record = reply::RunView::of(r, true);
  // Confirms that the 70000-byte reason really pushes the submission over the limit. Without this,
  // a larger limit would let the reply through whole and the test would no longer reach the
  // shortened form.
  ASSERT_GT(reply::to_json(big)->size(), kReplyLimit);
  // Both tools return a submission, so both must fall back to the short form. A plain size error
  // would hide the id of a run that had already been accepted.
  for (auto [tool, arguments] : {std::pair{"vorn_ci_run", R"({"workspace":"/w"})"},
                                 std::pair{"vorn_ci_retry", R"({"run":"0f8e2a34-5b6c-4d7e-8f90-a1b2c3d4e5f6"})"}}) {
    RecordingBackend backend;
    backend.submit_reply = big;
    const Outcome out = call(tool, args(arguments), backend);
    ASSERT_TRUE(reply_of(out)) << tool << ": " << error_of(out);
    // The short form keeps the run, whether it was coalesced and its queue position, and leaves
    // out the record, which is the part that grew.
    EXPECT_EQ(dump(*reply_of(out)), R"({"coalesced":true,"queue_position":3,"run":"0f8e2a34-5b6c-4d7e-8f90-a1b2c3d4e5f6"})")
        << tool;
    // Changed after the first call on the same backend, so the second call gets a submission
    // without a queue position, and two calls are counted at the end.
    backend.submit_reply.queue_position = std::nullopt;
    const Outcome joined = call(tool, args(arguments), backend);
    ASSERT_TRUE(reply_of(joined)) << tool << ": " << error_of(joined);
    EXPECT_EQ((*reply_of(joined))["queue_position"], nullptr);
    EXPECT_EQ(backend.calls.size(), 2u);
  }
  // One that fits is returned whole.
  RecordingBackend backend;
  backend.submit_reply = big;
  // Shortening the reason is enough to bring the same submission under the limit; finding `record`
  // in the reply then shows that the full form was used.
  backend.submit_reply.record.record.reason = "short";
  const Outcome out = call("vorn_ci_run", args(R"({"workspace":"/w"})"), backend);
  ASSERT_TRUE(reply_of(out)) << error_of(out);
  EXPECT_EQ((*reply_of(out))["record"]["reason"], "short");
}

TEST(CiToolErrors, ACiErrorGivesCodeAndMessageAndEveryOtherKindTheDaemonText) {
  namespace vs = vorn_service;
  struct Case {
    vs::Error error;
    std::string text;
  };
  // A CI error keeps its code and message, even an empty one, which leaves "invalid_request: "
  // with its trailing space. The other kinds give one constant text, so details such as the
  // /state/sock path do not reach the caller.
  const Case cases[] = {
      {vs::Error::ci("not_found", "no run abc"), "not_found: no run abc"},
      {vs::Error::ci("refused", "limit must be between 1 and 256"), "refused: limit must be between 1 and 256"},
      {vs::Error::ci("invalid_request", ""), "invalid_request: "},
      {vs::Error::io(vorn_base::IoError::from_errno(ENOENT)), std::string(kDaemonFailed)},
      {vs::Error::registry(vorn_registry::Error::plain(vorn_registry::ErrorKind::Uninitialized)), std::string(kDaemonFailed)},
      {vs::Error::deadline(), std::string(kDaemonFailed)},
      {vs::Error::unauthorized(), std::string(kDaemonFailed)},
      {vs::Error(vs::Error::Random{"CapacityExhausted"}), std::string(kDaemonFailed)},
      {vs::Error::endpoint_occupied("/state/sock"), std::string(kDaemonFailed)},
      {vs::Error::actor_closed(), std::string(kDaemonFailed)},
      {vs::Error::protocol("ci reply decode"), std::string(kDaemonFailed)},
  };
  for (const auto& c : cases) {
    // The mapping is checked by itself and then through whole tool calls, so a tool that formatted
    // its errors in its own way would show up in the loop below.
    EXPECT_EQ(daemon(c.error), c.text) << c.error.display();
    // These four tools reach four different slots: ci_show, ci_list, ci_runners and ci_submit. The
    // run tool matters because its replies have a fallback for size, which must not catch errors.
    for (auto [tool, arguments] : {std::pair{"vorn_ci_status", R"({"run":"r"})"}, std::pair{"vorn_ci_list", "{}"},
                                   std::pair{"vorn_ci_runners", R"({"action":"cache_usage"})"},
                                   std::pair{"vorn_ci_run", R"({"workspace":"/w"})"}}) {
      RecordingBackend backend;
      backend.failure = c.error;
      EXPECT_EQ(error_of(call(tool, args(arguments), backend)), c.text) << tool << " " << c.error.display();
    }
  }
}

// The plan tool runs the real planner in process on real repositories and
// never touches the backend.
class CiToolPlan : public vorn_test::GitWorkspaceTest {
 protected:
  // Git ends its output with a newline, which has to go before the hash can equal the "sha" of a
  // plan.
  std::string head(const std::filesystem::path& ws) { return vorn_test::trimmed(sh(ws, "git rev-parse HEAD")); }
  // Passes the fixture's backend on each call, so one check at the end of a test covers the plans
  // made in it.
  Outcome plan(const json& arguments) { return call("vorn_ci_plan", arguments, backend); }
  // The test framework builds a new fixture for each test, so the list of calls starts out empty.
  RecordingBackend backend;
};

TEST_F(CiToolPlan, CleanDirtyAndAnotherHeadArePlannedWithoutTheDaemon) {
  const auto ws = workflow_repo();
  const std::string first = head(ws);
  // The JSON library reads a braced list of pairs that start with a string as an object, so this
  // is {"workspace": "..."}. The same rule makes the nested env list further down an object.
  const Outcome clean = plan({{"workspace", ws.string()}});
  ASSERT_TRUE(reply_of(clean)) << error_of(clean);
  EXPECT_EQ((*reply_of(clean))["sha"], first);
  EXPECT_EQ((*reply_of(clean))["dirty"], false);
  EXPECT_EQ((*reply_of(clean))["workflow"], ".github/workflows/ci.yml");
  EXPECT_EQ((*reply_of(clean))["engine"], "act");
  EXPECT_EQ((*reply_of(clean))["trigger"], "push");

  // Writing a file without committing it makes the tree dirty but leaves HEAD where it was, so the
  // next plan must report "dirty" true together with the first hash.
  sh(ws, "echo change > extra.txt");
  const Outcome dirty = plan({{"workspace", ws.string()}, {"env", {{"LEVEL", "2"}}}});
  ASSERT_TRUE(reply_of(dirty)) << error_of(dirty);
  EXPECT_EQ((*reply_of(dirty))["dirty"], true);
  EXPECT_EQ((*reply_of(dirty))["sha"], first);
  EXPECT_EQ((*reply_of(dirty))["params"]["env"]["LEVEL"], "2");

  sh(ws, "git add -A && git commit -q -m second");
  const std::string second = head(ws);
  // Makes sure the commit really happened. If HEAD had not moved, the comparison of "sha" below
  // would pass even for a planner that had kept its earlier answer.
  ASSERT_NE(second, first);
  const Outcome moved = plan({{"workspace", ws.string()}});
  ASSERT_TRUE(reply_of(moved)) << error_of(moved);
  EXPECT_EQ((*reply_of(moved))["sha"], second);
  EXPECT_EQ((*reply_of(moved))["dirty"], false);
  EXPECT_TRUE(backend.calls.empty());
}

TEST_F(CiToolPlan, RefusalsOfThePlannerComeBackAsCodeAndMessage) {
  const auto ws = workflow_repo();
  // The refusal below depends on this change: a release run needs a clean tree, and the new file
  // makes it dirty.
  sh(ws, "echo change > extra.txt");
  EXPECT_EQ(error_of(plan({{"workspace", ws.string()}, {"trigger", "release"}, {"mode", "full"}})),
            "refused: release runs require a clean tree at the exact SHA; commit or stash first");
  const auto plain = tmp_.path() / "not-a-repo";
  std::filesystem::create_directories(plain);
  const std::string outside = error_of(plan({{"workspace", plain.string()}}));
  // Just the code is fixed here, as the rest of the message is not part of what this test holds
  // the planner to. It is printed on failure so the actual reason can be read.
  EXPECT_TRUE(outside.starts_with("refused: ")) << outside;
  EXPECT_TRUE(backend.calls.empty());
}

}  // namespace
}  // namespace vorn_service::ci::mcp
