// The argument checks of the server's own tools, through call_tool with a
// recording backend: every rule, message and per-tool order, and that a
// refused call reaches no operation while an accepted one reaches exactly
// the operation with exactly the checked values.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "recording_backend.hpp"
#include "vorn_service/mcp/arguments.hpp"
#include "vorn_service/mcp/call.hpp"

namespace {

using nlohmann::json;
using mcp_test::RecordingBackend;

// One row of the rule table: a call and the exact refusal text it must give. The same row also
// settles what the backend may see, since an empty refusal stands for one reached operation and
// any other text for none.
struct Case {
  std::string tool;
  // Kept as text so that the spelling of a number survives: 10 parses as an integer, while 10.0,
  // 1e3 and 18446744073709551616 (one past the largest 64-bit value) become floating point and
  // must be refused.
  std::string arguments;  // JSON text, parsed as a request line would be
  std::string refusal;    // empty: accepted
};

// Turns a tool result into a value that compares directly with a row: the error text, or an empty
// string when isError is false or left out. An error with an empty text would therefore read as
// acceptance.
std::string refusal_of(const json& result) {
  if (!result.value("isError", false)) return "";
  // The result is const, so indexing adds nothing: an error result must already have content with
  // a first item, and that item's text must be a string, or get throws.
  return result["content"][0]["text"].get<std::string>();
}

// Goes straight to call_tool with the name and arguments members, so the line reader, the request
// limit and the initialize step play no part. Arguments that are not valid JSON throw from
// json::parse here, before the tool is called.
json call(const RecordingBackend& b, const std::string& tool, const std::string& arguments) {
  return vorn_service::mcp::call_tool(json{{"name", tool}, {"arguments", json::parse(arguments)}}, b);
}

// With a one-byte character the count is also the length in bytes, which is how the rows land
// exactly on a limit or one past it, as with 8192 and 8193.
std::string big(std::size_t n, char c = 'w') { return std::string(n, c); }
// Gives the JSON text of a string, quotes and escapes included, ready to be pasted into an
// arguments text. A backslash in a path comes out doubled and so parses back to a single one.
std::string quoted(const std::string& s) { return json(s).dump(); }
// `n` three-byte characters: 3n bytes, n characters.
std::string euros(std::size_t n) {
  std::string out;
  // The character is U+20AC in UTF-8. 2730 of them are 8190 bytes and fit in 8 KiB, while 2731 are
  // 8193 and do not, though both are far below 8192 characters. The pair of rows using them shows
  // that the limit counts bytes.
  for (std::size_t k = 0; k < n; ++k) out += "\xe2\x82\xac";
  return out;
}

// `a` with the member `key` replaced by the JSON text `value` (or removed
// when the value is empty), as text.
std::string with_member(json a, const std::string& key, const std::string& value) {
  // An empty key leaves the arguments as they are, which is how setup_args() and manifest_args()
  // with no parameters return the good set.
  if (!key.empty()) {
    // Because an empty value means removal, an empty string argument must be passed as the JSON
    // text of two quotes. Thus setup_args("deadline_ms") drops the member, while R"("")" for
    // workspace keeps it and makes it empty.
    if (value.empty()) a.erase(key);
    else a[key] = json::parse(value);
  }
  // The text is parsed a second time in call, and the kind of each number outlives that: 300000.0
  // is written with its fraction and is read back as floating point, so its row still tests a
  // non-integer bound.
  return a.dump();
}

// A setup job's good arguments with one member replaced (or removed when the
// value is empty).
std::string setup_args(const std::string& key = "", const std::string& value = "", bool with_task = false) {
  // Each value passes its own check, so a row that changes one member has that member as its only
  // fault. The bounds sit well inside the setup limits of 300000 ms and 8388608 bytes.
  json a = json::parse(R"({"workspace":"/w","config":"/w/setup.toml","policy":"refresh","deadline_ms":1000,
                          "output_limit":4096})");
  // Added only on request, because a tool without a task refuses the member: vorn_setup_prepare
  // answers "unsupported tool argument" to it. It goes in before with_member so that a row can
  // replace it.
  if (with_task) a["task_name"] = "build-1";
  return with_member(std::move(a), key, value);
}

// The same for a manifest job.
std::string manifest_args(const std::string& key = "", const std::string& value = "", bool with_task = false) {
  // The stack name mixes letters, a digit, a hyphen and an underscore, so the accepted rows also
  // show that these are allowed. The manifest path is relative to the workspace, as its rule
  // demands.
  json a = json::parse(R"({"workspace":"/w","manifest":"ci/vorn.toml","stack":"dev-1_x","deadline_ms":1000,
                          "output_limit":4096})");
  // As with setup jobs, it must be present before with_member runs, or a row could not put a bad
  // name in its place.
  if (with_task) a["task_name"] = "hello";
  return with_member(std::move(a), key, value);
}

// Runs each row against a backend of its own and compares the whole message, so a reworded refusal
// fails as surely as a missing check. Rows with two faults also fix which check comes first.
TEST(ToolArguments, EveryRuleAndItsMessage) {
  // A bare member without braces or commas, to be pasted between others in an object; the rows
  // supply the commas around it.
  const std::string good_token = R"("candidate_token":"sgc1-00")";
  // The order of checks differs by tool, so keep the rows that hold two faults. With an empty
  // workspace and confirm false, vorn_setup_gc_apply names the workspace; with both workspace and
  // confirm missing, vorn_setup_adopt names confirm. Given only x, vorn_job_status asks for
  // job_id, while vorn_job_logs reports the unsupported argument. For vorn_job_logs with after -2
  // and limit 0, the kind of number is reported before the range.
  const std::vector<Case> cases = {
      // rule 17
      {"vorn_status", "{}", ""},
      {"vorn_status", R"({"x":null})", "vorn_status accepts no arguments"},
      {"vorn_jobs", R"({"a":1})", "vorn_jobs accepts no arguments"},
      {"vorn_doctor", R"({"a":1})", "vorn_doctor accepts no arguments"},
      // pages: rules 1, 8, 9
      {"vorn_registry_resources", "{}", ""},
      {"vorn_registry_resources", R"({"limit":64})", ""},
      {"vorn_registry_resources", R"({"limit":0})", "limit must be within 1..=64"},
      {"vorn_registry_resources", R"({"limit":65})", "limit must be within 1..=64"},
      {"vorn_registry_resources", R"({"limit":-1})", "numeric arguments must be unsigned integers"},
      {"vorn_registry_resources", R"({"limit":10.0})", "numeric arguments must be unsigned integers"},
      {"vorn_registry_resources", R"({"limit":"10"})", "numeric arguments must be unsigned integers"},
      {"vorn_registry_resources", R"({"limit":null})", "numeric arguments must be unsigned integers"},
      {"vorn_registry_resources", R"({"after":1e3})", "numeric arguments must be unsigned integers"},
      {"vorn_registry_resources", R"({"after":18446744073709551615})", ""},
      {"vorn_registry_resources", R"({"after":18446744073709551616})", "numeric arguments must be unsigned integers"},
      {"vorn_registry_resources", R"({"after":-1})", "numeric arguments must be unsigned integers"},
      {"vorn_setup_ensure_events", R"({"cursor":1})", "unsupported tool argument"},
      // previews: rule 3
      {"vorn_setup_gc_preview", R"({"workspace":""})", "workspace must be a non-empty bounded string"},
      {"vorn_setup_gc_preview", "{}", "workspace must be a non-empty bounded string"},
      {"vorn_manifest_volume_gc_preview", R"({"workspace":)" + quoted(big(8192)) + "}", ""},
      {"vorn_manifest_volume_release_preview", R"({"workspace":)" + quoted(big(8193)) + "}",
       "workspace must be a non-empty bounded string"},
      {"vorn_setup_reconcile_preview", R"({"workspace":"a\u0000b"})", "workspace must be a non-empty bounded string"},
      {"vorn_setup_reconcile_preview", R"({"workspace":"/w","limit":65})", "limit must be within 1..=64"},
      // applies: rules 3, 14, 13 in that order
      {"vorn_setup_gc_apply", R"({"workspace":"/w",)" + good_token + R"(,"confirm":true})", ""},
      {"vorn_setup_gc_apply", R"({"workspace":"",)" + good_token + R"(,"confirm":false})",
       "workspace must be a non-empty bounded string"},
      {"vorn_setup_gc_apply", R"({"workspace":"/w",)" + good_token + R"(,"confirm":"true"})", "confirm must be true"},
      {"vorn_setup_stop_retired", R"({"workspace":"/w",)" + good_token + R"(,"confirm":1})", "confirm must be true"},
      {"vorn_setup_reconcile_repair_missing", R"({"workspace":"/w",)" + good_token + R"(,"confirm":false})",
       "confirm must be true"},
      {"vorn_setup_gc_apply", R"({"workspace":"/w",)" + good_token + R"(,"confirm":true,"Confirm":true})",
       "unsupported tool argument"},
      {"vorn_manifest_volume_gc_apply", R"({"workspace":"/w","confirm":true})", "candidate_token must be bounded string"},
      {"vorn_manifest_volume_gc_apply", R"({"workspace":"/w","candidate_token":"","confirm":true})",
       "candidate_token must be bounded string"},
      {"vorn_manifest_volume_release_apply",
       R"({"workspace":"/w","candidate_token":)" + quoted(big(24577, 'a')) + R"(,"confirm":true})",
       "candidate_token must be bounded string"},
      {"vorn_manifest_volume_release_apply", R"({"workspace":"/w","candidate_token":"ab","confirm":true})", ""},
      // done and adopt: confirm first
      {"vorn_setup_done", R"({"workspace":"/w"})", "confirm must be true"},
      {"vorn_setup_done", R"({"confirm":true})", "workspace must be a non-empty bounded string"},
      {"vorn_setup_done", R"({"workspace":"","confirm":true})", "workspace must be a non-empty bounded string"},
      {"vorn_setup_done", R"({"workspace":"/w","confirm":true})", ""},
      {"vorn_setup_adopt", "{}", "confirm must be true"},
      {"vorn_setup_adopt", R"({"confirm":true,"workspace":"/w","config":"c","deadline_ms":1,"output_limit":1})",
       "policy must be refresh or offline"},
      {"vorn_setup_adopt", R"({"confirm":true,"workspace":"/w","config":"","policy":"refresh"})",
       "config must be a non-empty bounded string"},
      {"vorn_setup_adopt",
       R"({"confirm":true,"workspace":"/w","config":"c","policy":"offline","deadline_ms":300000,"output_limit":8388608})",
       ""},
      {"vorn_setup_adopt",
       R"({"confirm":true,"workspace":"/w","config":"c","policy":"offline","deadline_ms":300001,"output_limit":1})",
       "setup bound is outside its allowed range"},
      // jobs: rule 16 and its order against rule 1
      {"vorn_job_status", R"({"x":1})", "job_id must be a positive integer"},
      {"vorn_job_status", R"({"job_id":5,"x":1})", "unsupported tool argument"},
      {"vorn_job_status", R"({"job_id":0})", "job_id must be a positive integer"},
      {"vorn_job_status", R"({"job_id":1.5})", "numeric arguments must be unsigned integers"},
      {"vorn_job_cancel", R"({"job_id":"9"})", "numeric arguments must be unsigned integers"},
      {"vorn_job_logs", R"({"x":1})", "unsupported tool argument"},
      {"vorn_job_logs", R"({"job_id":5,"limit":0})", "limit must be within 1..=64"},
      {"vorn_job_logs", R"({"job_id":5,"after":-2,"limit":0})", "numeric arguments must be unsigned integers"},
      {"vorn_job_logs", R"({"limit":65})", "job_id must be a positive integer"},
      // setup plan: rules 2 and 5
      {"vorn_setup_plan", "{}", "setup arguments must be strings"},
      {"vorn_setup_plan", R"({"workspace":"/w","config":"c","policy":"Refresh"})", "policy must be refresh or offline"},
      {"vorn_setup_plan", R"({"workspace":"/w","config":"c","policy":"online_refresh"})",
       "policy must be refresh or offline"},
      {"vorn_setup_plan", R"({"workspace":"/w","config":"c"})", "setup arguments must be strings"},
      {"vorn_setup_plan", R"({"workspace":"/w","config":"c","policy":""})", "setup argument is empty or exceeds 8 KiB"},
      // compose: rule 15
      {"vorn_compose_plan", R"({"document":5})", "document must be a string"},
      {"vorn_compose_plan", R"({"document":""})", "document must be within 1..=32768 bytes"},
      {"vorn_compose_plan", R"({"document":)" + quoted(big(32769, ' ')) + "}", "document must be within 1..=32768 bytes"},
      {"vorn_compose_plan", R"({"doc":"x"})", "unsupported tool argument"},
      // setup jobs: rules 2, 5, 7, 10
      {"vorn_setup_prepare", setup_args(), ""},
      {"vorn_setup_ensure", setup_args("workspace", R"("")"), "setup argument is empty or exceeds 8 KiB"},
      {"vorn_setup_ensure", setup_args("workspace", quoted(euros(2731))), "setup argument is empty or exceeds 8 KiB"},
      {"vorn_setup_ensure", setup_args("workspace", quoted(euros(2730))), ""},
      {"vorn_setup_ensure", setup_args("config", R"("a\u0000")"), "setup argument is empty or exceeds 8 KiB"},
      {"vorn_setup_ensure", setup_args("workspace", R"("\u00e9\u00e9\u20ac")"), ""},
      {"vorn_setup_ensure", setup_args("deadline_ms", "300000"), ""},
      {"vorn_setup_ensure", setup_args("deadline_ms", "300001"), "setup bound is outside its allowed range"},
      {"vorn_setup_ensure", setup_args("deadline_ms", "0"), "setup bound is outside its allowed range"},
      {"vorn_setup_ensure", setup_args("deadline_ms", "300000.0"), "setup bounds must be positive integers"},
      {"vorn_setup_ensure", setup_args("deadline_ms", R"("300000")"), "setup bounds must be positive integers"},
      {"vorn_setup_ensure", setup_args("deadline_ms", "null"), "setup bounds must be positive integers"},
      {"vorn_setup_ensure", setup_args("deadline_ms"), "setup bounds must be positive integers"},
      {"vorn_setup_prepare", setup_args("output_limit", "8388608"), ""},
      {"vorn_setup_prepare", setup_args("output_limit", "8388609"), "setup bound is outside its allowed range"},
      {"vorn_setup_prepare", setup_args("task_name", R"("x")"), "unsupported tool argument"},
      {"vorn_setup_task", setup_args("", "", true), ""},
      {"vorn_setup_app_task", setup_args("task_name", R"("1st_step")", true), ""},
      {"vorn_setup_task", setup_args("task_name", R"("-build")", true), "task_name is not a declared-task name"},
      {"vorn_setup_task", setup_args("task_name", R"("_x")", true), "task_name is not a declared-task name"},
      {"vorn_setup_app_task", setup_args("task_name", R"("build.1")", true), "task_name is not a declared-task name"},
      {"vorn_setup_task", setup_args("task_name", quoted(big(65, 'a')), true), "task_name is not a declared-task name"},
      {"vorn_setup_task", setup_args("task_name", R"(7)", true), "setup arguments must be strings"},
      // manifest jobs: rules 11 and 12
      {"vorn_manifest_ensure", manifest_args(), ""},
      {"vorn_manifest_ensure", manifest_args("stack", R"("-dev")"), ""},
      {"vorn_manifest_ensure", manifest_args("stack", R"("dev.1")"), "manifest stack is invalid"},
      {"vorn_manifest_ensure", manifest_args("stack", quoted(big(129, 'a'))), "manifest stack is invalid"},
      {"vorn_manifest_ensure", manifest_args("manifest", R"("..x/vorn.toml")"), ""},
      {"vorn_manifest_ensure", manifest_args("manifest", quoted("d/" + big(4100, 'm'))), ""},
      {"vorn_manifest_converge", manifest_args(), "unsupported tool argument"},
      {"vorn_manifest_ensure", manifest_args("deadline_ms", "14400000"), ""},
      {"vorn_manifest_ensure", manifest_args("deadline_ms", "14400001"), "setup bound is outside its allowed range"},
      {"vorn_manifest_ensure", manifest_args("output_limit", "67108864"), ""},
      {"vorn_manifest_ensure", manifest_args("output_limit", "67108865"), "setup bound is outside its allowed range"},
      {"vorn_manifest_app_task", manifest_args("", "", true), ""},
      {"vorn_manifest_app_task", manifest_args("stack", R"("dev.1")", true), "manifest stack is invalid"},
  };
  for (const auto& c : cases) {
    // A new backend for each row, so that reached() tells of this call alone and not of earlier
    // accepted ones.
    RecordingBackend b;
    const json result = call(b, c.tool, c.arguments);
    // The arguments are cut to 200 bytes because some rows carry strings of 8 to 32 KiB, which
    // would swamp a failure message.
    EXPECT_EQ(refusal_of(result), c.refusal) << c.tool << " " << c.arguments.substr(0, 200);
    if (!c.refusal.empty()) {
      EXPECT_TRUE(b.reached().empty()) << c.tool << " reached the backend on a refusal";
    } else {
      // Only the count is checked here; which operation was reached, and with what values, is the
      // matter of TheRecordsCarryExactlyTheCheckedValues.
      EXPECT_EQ(b.reached().size(), 1u) << c.tool;
    }
  }
}

// Tries each path through three manifest tools with the other arguments good. The rule works on
// the path as written, not on where it leads: ci/../vorn.toml would resolve inside the workspace
// and is still refused. A segment that merely starts with two dots, as in ..x/vorn.toml, is
// accepted in the table above.
TEST(ToolArguments, ManifestPathsThatEscapeAreRefused) {
  for (const std::string path : {"/etc/vorn.toml", "ci//vorn.toml", "ci/", "./vorn.toml", "ci/../vorn.toml", "ci/../x",
                                 "ci//x", "ci\\vorn.toml", "https://example.test/vorn.toml", ".", ".."}) {
    for (const char* tool : {"vorn_manifest_ensure", "vorn_manifest_converge", "vorn_manifest_app_task"}) {
      RecordingBackend b;
      // Only the task tool gets a task_name, which leaves the path as the sole fault. Quoting
      // matters for the path with a backslash, which would otherwise be read as a JSON escape.
      json a = json::parse(manifest_args("manifest", quoted(path), std::string(tool) == "vorn_manifest_app_task"));
      // This tool takes no stack, and the table above shows it refusing one as an unsupported
      // argument, so the member has to go for the path to be what is refused.
      if (std::string(tool) == "vorn_manifest_converge") a.erase("stack");
      EXPECT_EQ(refusal_of(call(b, tool, a.dump())), "manifest must be a safe workspace-relative path")
          << tool << " " << path;
      EXPECT_TRUE(b.reached().empty());
    }
  }
}

// Starts from two faults and changes one member at a time, so each message shows which check ran
// first. The bad task name stays throughout and is reported only in the middle step, when nothing
// else is wrong.
TEST(ToolArguments, AManifestTaskIsCheckedAfterEverythingElse) {
  RecordingBackend b;
  // Only the stack is bad at this point, for its dot; the task name is still "hello" until it is
  // replaced below.
  const std::string both_bad = json::parse(manifest_args("stack", R"("dev.1")", true)).dump();
  json a = json::parse(both_bad);
  a["task_name"] = "-bad";
  EXPECT_EQ(refusal_of(call(b, "vorn_manifest_app_task", a.dump())), "manifest stack is invalid");
  // With the stack mended, the leading hyphen of the task name is the one fault left.
  a["stack"] = "dev";
  EXPECT_EQ(refusal_of(call(b, "vorn_manifest_app_task", a.dump())), "task_name is not a declared-task name");
  // The task name is still bad here, yet the missing workspace is what gets reported.
  a.erase("workspace");
  EXPECT_EQ(refusal_of(call(b, "vorn_manifest_app_task", a.dump())), "setup arguments must be strings");
}

TEST(ToolArguments, TheRecordsCarryExactlyTheCheckedValues) {
  // A call that must be accepted, the one operation it must reach, and that operation's arguments
  // in the order in which the backend records them.
  struct Reach {
    std::string tool;
    std::string arguments;
    std::string operation;
    // A braced list of plain values becomes a JSON array, so length and order count in the
    // comparison. Signed literals such as 64 compare equal to unsigned numbers of the same value.
    json values;
  };
  // The expected values show what the checks add or leave alone. Absent page arguments become
  // after 0 and limit 64, the spaces in " /w " are kept, and the largest 64-bit cursor arrives
  // without loss. Task names are recorded ahead of the two bounds, wherever the member stood in
  // the JSON.
  const std::vector<Reach> cases = {
      {"vorn_registry_resources", "{}", "registry_resources", {0, 64}},
      {"vorn_setup_ensure_events", R"({"after":18446744073709551615,"limit":1})", "setup_ensure_events",
       {18446744073709551615ull, 1}},
      {"vorn_setup_gc_preview", R"({"workspace":" /w "})", "setup_gc_preview", {" /w ", 0, 64}},
      {"vorn_job_logs", R"({"job_id":5})", "job_logs", {5, 0, 64}},
      {"vorn_setup_adopt",
       R"({"confirm":true,"workspace":"/w","config":"c","policy":"offline","deadline_ms":7,"output_limit":9})",
       "setup_adopt", {"/w", "c", "offline", 7, 9, true}},
      {"vorn_setup_prepare", setup_args(), "submit_setup_prepare", {"/w", "/w/setup.toml", "refresh", 1000, 4096}},
      {"vorn_setup_ensure", setup_args("policy", R"("offline")"), "submit_setup_ensure",
       {"/w", "/w/setup.toml", "offline", 1000, 4096}},
      {"vorn_setup_app_task", setup_args("", "", true), "submit_setup_app_task",
       {"/w", "/w/setup.toml", "refresh", "build-1", 1000, 4096}},
      {"vorn_manifest_app_task", manifest_args("", "", true), "submit_manifest_app_task",
       {"/w", "ci/vorn.toml", "dev-1_x", "hello", 1000, 4096}},
      {"vorn_manifest_converge", [] {
         // Built in place by a function called at once, since the tool takes no stack and the
         // shared arguments carry one; its record accordingly has four values.
         json a = json::parse(manifest_args());
         a.erase("stack");
         return a.dump();
       }(), "submit_manifest_converge", {"/w", "ci/vorn.toml", 1000, 4096}},
      {"vorn_setup_plan", R"({"workspace":"w","config":"c.toml","policy":"offline"})", "setup_plan",
       {"w", "c.toml", "offline"}},
  };
  for (const auto& c : cases) {
    RecordingBackend b;
    const json result = call(b, c.tool, c.arguments);
    EXPECT_EQ(refusal_of(result), "") << c.tool;
    // A wrong operation ends the whole test here, later rows included, because the values below
    // have meaning only for the expected operation. The check before it merely notes a failure and
    // goes on.
    ASSERT_EQ(b.reached(), std::vector<std::string>{c.operation}) << c.tool;
    // The loop variable hides the helper function of the same name, so the helper cannot be used
    // inside this loop.
    for (const auto& call : b.calls)
      if (call.operation == c.operation) {
        // Reached only for records of the expected operation; a record under another name is not
        // compared with these values.
        EXPECT_EQ(call.arguments, c.values) << c.tool;
      }
  }
}

}  // namespace
