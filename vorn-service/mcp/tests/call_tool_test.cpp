// One tools/call: the steps on its parameters, the routing of all 38 names,
// the form of a tool result and the fixed failure texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "recording_backend.hpp"
#include "vorn_core/json_writer.hpp"
#include "vorn_service/mcp/call.hpp"
#include "vorn_service/mcp/schemas.hpp"

namespace {

using nlohmann::json;
using mcp_test::RecordingBackend;
using vorn_service::mcp::call_tool;

// Gives the empty string for a success, so comparing with "" asserts that the call did not fail.
// Only a result whose isError is true has its text read.
std::string error_text(const json& result) {
  return result.value("isError", false) ? result["content"][0]["text"].get<std::string>() : "";
}

// Each row breaks a later step than the rows before it, or the same step in another way. The row
// with name 5 and an extra member breaks two steps at once and must get the name text, which fixes
// that the name is looked at before unknown members. An unknown tool name is the last refusal.
TEST(CallTool, TheStepsOnParamsInOrder) {
  struct Step {
    std::optional<json> params;
    // Empty means that the call must succeed.
    std::string refusal;
  };
  // Absent params and a JSON null are separate rows because they arrive differently, as nullopt
  // and as a null value, yet get the same text. For arguments the two differ: leaving the member
  // out is accepted, while an explicit null is refused.
  const std::vector<Step> steps = {
      {std::nullopt, "tools/call params must be an object"},
      {json(nullptr), "tools/call params must be an object"},
      {json::array({"vorn_status"}), "tools/call params must be an object"},
      {json("vorn_status"), "tools/call params must be an object"},
      {json::object(), "tools/call requires a string tool name"},
      {json{{"name", 5}, {"extra", 1}}, "tools/call requires a string tool name"},
      {json{{"name", "vorn_status"}, {"arguments", json::object()}, {"_meta", json::object()}},
       "unsupported tools/call parameter"},
      {json{{"name", "vorn_status"}, {"arguments", nullptr}}, "tool arguments must be an object"},
      {json{{"name", "vorn_status"}, {"arguments", json::array()}}, "tool arguments must be an object"},
      {json{{"name", "vorn_status"}}, ""},
      {json{{"name", "vorn_status"}, {"arguments", json::object()}}, ""},
      {json{{"name", "VORN_STATUS"}}, "unknown Vorn MCP tool"},
      {json{{"name", "vorn_ci_nothing"}}, "unknown Vorn MCP tool"},
      {json{{"name", ""}}, "unknown Vorn MCP tool"},
  };
  for (const auto& s : steps) {
    // A new backend for each row, since its log only grows and the check below needs the
    // operations of this row alone.
    RecordingBackend b;
    const json result = call_tool(s.params, b);
    EXPECT_EQ(error_text(result), s.refusal) << (s.params ? s.params->dump() : "absent");
    // A refused call must stop before the backend: no operation is logged, and the result has no
    // structuredContent.
    if (!s.refusal.empty()) {
      EXPECT_TRUE(b.reached().empty());
      EXPECT_FALSE(result.contains("structuredContent"));
      // The whole result is compared as bytes with its keys sorted. Dumping the refusal as JSON
      // adds the quotes and any escapes the text needs.
      EXPECT_EQ(vorn_core::json::dump_sorted(result),
                R"({"content":[{"text":)" + json(s.refusal).dump() + R"(,"type":"text"}],"isError":true})");
    }
  }
}

// Calls each listed name without arguments. A tool that needs arguments may refuse, and that still
// proves the routing: only the unknown-tool text shows that the name led nowhere.
TEST(CallTool, EveryNameOfTheCatalogueIsRouted) {
  const json list = vorn_service::mcp::schemas::tools_list();
  ASSERT_EQ(list["tools"].size(), 38u);
  for (const auto& entry : list["tools"]) {
    const std::string name = entry["name"];
    RecordingBackend b;
    const json result = call_tool(json{{"name", name}}, b);
    EXPECT_NE(error_text(result), "unknown Vorn MCP tool") << name;
    if (name.starts_with("vorn_ci_")) {
      // The CI dispatcher answered; the server's own operations were not asked.
      EXPECT_TRUE(b.reached().empty()) << name;
      // The single logged call is the request for the CI backend, which reached() leaves out.
      EXPECT_EQ(b.calls.size(), 1u) << name;
    } else {
      // With no arguments only the tools that need none reach an operation.
      const bool bare = name == "vorn_status" || name == "vorn_jobs" || name == "vorn_doctor" ||
                        name == "vorn_registry_resources" || name == "vorn_setup_ensure_events";
      // The two paging tools among these five also run without arguments, so their start and limit
      // must be optional. Any other tool has to refuse before it touches the backend, which leaves
      // the count at 0.
      EXPECT_EQ(b.reached().size(), bare ? 1u : 0u) << name;
    }
  }
}

// The recording backend fails most operations with a protocol error but cancel_job with a deadline
// error. Both must give the same text, so the kind of error does not show in the answer.
TEST(CallTool, ADaemonFailureIsOneFixedText) {
  RecordingBackend b;
  b.fail = true;
  for (const json& params : {json{{"name", "vorn_status"}}, json{{"name", "vorn_jobs"}},
                             json{{"name", "vorn_doctor"}},
                             json{{"name", "vorn_job_cancel"}, {"arguments", {{"job_id", 9}}}},
                             json{{"name", "vorn_setup_done"}, {"arguments", {{"workspace", "/w"}, {"confirm", true}}}}})
    EXPECT_EQ(error_text(call_tool(params, b)), "native Vorn daemon request failed") << params.dump();
  // Planning fails through the same backend switch but has a text of its own, so it is checked
  // apart from the list above.
  const json plan{{"name", "vorn_setup_plan"},
                  {"arguments", {{"workspace", "/w"}, {"config", "/w/s.toml"}, {"policy", "refresh"}}}};
  EXPECT_EQ(error_text(call_tool(plan, b)), "Vorn setup plan failed");
  // A CI tool answers with the CI dispatcher's own text.
  EXPECT_EQ(error_text(call_tool(json{{"name", "vorn_ci_status"}, {"arguments", {{"run", "r"}}}}, b)),
            "native Vorn daemon request failed (is `vorn daemon serve` running?)");
}

TEST(CallTool, SuccessCarriesTheValueAndItsCompactText) {
  RecordingBackend b;
  // The largest 64-bit value, 2^64 - 1. Passing it through a double would round it to
  // 18446744073709551616, so the expected text with its last digits 1615 proves that the number
  // stays an integer all the way.
  b.job_id_reply = 18446744073709551615ull;
  struct Expect {
    json params;
    std::string text;
  };
  // The expected texts have sorted keys and no spaces. In the cancel case the 9 can only come from
  // the request, because cancel_job returns no value. In the status case the numbers 4, 1, 2 and 3
  // of the backend's default record must land in schema_version, resources, leases and sessions,
  // so a swapped pair would be noticed.
  const std::vector<Expect> cases = {
      {json{{"name", "vorn_job_cancel"}, {"arguments", {{"job_id", 9}}}}, R"({"cancel_requested":true,"job_id":9})"},
      {json{{"name", "vorn_setup_prepare"},
            {"arguments",
             {{"workspace", "/w"}, {"config", "c"}, {"policy", "refresh"}, {"deadline_ms", 1}, {"output_limit", 1}}}},
       R"({"action":"setup_prepare","job_id":18446744073709551615,"submitted":true})"},
      {json{{"name", "vorn_setup_adopt"},
            {"arguments",
             {{"workspace", "/w"}, {"config", "c"}, {"policy", "refresh"}, {"deadline_ms", 1}, {"output_limit", 1},
              {"confirm", true}}}},
       R"({"action":"setup_adopt","adopted":true})"},
      {json{{"name", "vorn_jobs"}}, R"({"jobs":[]})"},
      {json{{"name", "vorn_status"}},
       R"({"leases":2,"reconciliation_required":false,"registry_id":"reg-1","resources":1,"schema_version":4,"sessions":3})"},
  };
  for (const auto& c : cases) {
    const json result = call_tool(c.params, b);
    // Stops the test on a failure, because the lines below index structuredContent, which a failed
    // result does not have, and a missing key must not be read from a const json.
    ASSERT_EQ(error_text(result), "") << c.params.dump();
    EXPECT_EQ(result["content"][0]["text"], c.text);
    // The text and the structured value must be two forms of one value: writing the value out
    // again has to give the same text.
    EXPECT_EQ(result["content"][0]["text"], vorn_core::json::dump_sorted(result["structuredContent"]));
    EXPECT_EQ(result["isError"], false);
    std::vector<std::string> members;
    // The library's default object iterates in key order, so comparing the list also rules out any
    // extra member.
    for (auto it = result.begin(); it != result.end(); ++it) members.push_back(it.key());
    EXPECT_EQ(members, (std::vector<std::string>{"content", "isError", "structuredContent"}));
  }
}

// The server writes a tool result straight from its text; that must be the
// very bytes of the result object written out, for failures and successes,
// texts with escapes and non-ASCII, and CI replies nested deep.
TEST(CallTool, TheResultTextIsTheResultObjectWritten) {
  using vorn_service::mcp::ToolResult;
  // The flag marks a failure, whose text is plain words and may be empty. The text of a success is
  // itself JSON, so in the written result it appears twice: escaped as a string and as the
  // structured value.
  const ToolResult results[] = {
      {"native Vorn daemon request failed", true},
      {"quote \" backslash \\ newline \n tab \t nul-free \x01 é", true},
      {"", true},
      {R"({"a":[1,-2,2.5,18446744073709551615,null,true],"b":{"c":"q\"\\é","d":{}},"e":[]})", false},
      {"{}", false},
  };
  for (const auto& r : results) {
    EXPECT_EQ(vorn_service::mcp::result_text(r), vorn_core::json::dump_sorted(vorn_service::mcp::result_json(r)))
        << r.text;
  }
  RecordingBackend b;
  const json params = {{"name", "vorn_status"}};
  // Ties the two ways together: running the tool and then building the object must equal what
  // call_tool returns in one step.
  EXPECT_EQ(vorn_service::mcp::result_json(vorn_service::mcp::run_tool(params, b)), call_tool(params, b));
}

TEST(CallTool, ComposeIsPlannedInProcess) {
  RecordingBackend b;
  b.fail = true;  // no daemon: planning needs none
  const json ok = call_tool(
      json{{"name", "vorn_compose_plan"},
           {"arguments", {{"document", "services:\n  web:\n    image: nginx:1\nnetworks:\n  front: {}\n"}}}},
      b);
  // Nothing below can be read from a failed result, so the test ends here if planning was refused.
  ASSERT_EQ(error_text(ok), "");
  const json& plan = ok["structuredContent"];
  EXPECT_EQ(plan["action"], "compose_plan");
  EXPECT_EQ(plan["applied"], false);
  EXPECT_EQ(plan["version"], 1);
  EXPECT_TRUE(plan["digest"].get<std::string>().starts_with("sha256:"));
  // The document names no volumes, yet the plan must show them as an empty object and not leave
  // the member out.
  EXPECT_EQ(plan["document"]["volumes"], json::object());
  EXPECT_TRUE(plan["document"]["networks"]["front"]["internal"].is_boolean() ||
              plan["document"]["networks"]["front"]["internal"].is_null());
  EXPECT_TRUE(b.reached().empty());

  // Every kind of bad document gets the same text: an unsupported key, a scalar in place of a
  // mapping, broken YAML, and two that are small but costly. In the alias document each level
  // repeats the one before nine times, so a stands for 9 values, b for 81 and g for 9^7 = 4782969
  // once expanded. The last one nests 10000 lists, which tests the depth a parser may follow.
  for (const std::string& document : std::vector<std::string>{
           "services:\n  web:\n    image: nginx:1\n    privileged: true\n", "just text", "[1, 2",
        "a: &a [x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
        "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
        "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
        "g: [*f, *f, *f, *f, *f, *f, *f, *f, *f]\n",
        std::string(10000, '[') + std::string(10000, ']')})
    EXPECT_EQ(error_text(call_tool(json{{"name", "vorn_compose_plan"}, {"arguments", {{"document", document}}}}, b)),
              "Vorn Compose document is invalid or unsupported")
        << document.substr(0, 60);
}

}  // namespace
