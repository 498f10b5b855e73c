// The CI request and the runner actions: the written examples, round trips,
// and every fault row of the readers with its text and position.

#include "vorn_service/ci/request.hpp"

#include <gtest/gtest.h>

namespace vorn_service::ci::wire {
namespace {

// Each row is checked in both directions: the request must give exactly this text, and the text
// must read back as an equal request.
TEST(CiRequest, WrittenExamples) {
  struct Case {
    CiRequest request;
    const char* text;
  };
  // The `op` tag comes first and the fields follow at the same level. Empty optional fields are
  // written as null, so the text of an operation has the same keys in every case. A limit or tail
  // of 0 is a real value and must not turn into null.
  const Case cases[] = {
      {{CiRequest::List{}}, R"({"op":"list","workspace":null,"state":null,"limit":null})"},
      {{CiRequest::Show{"R", true}}, R"({"op":"show","run":"R","tree":true})"},
      {{CiRequest::Logs{"R", {}, {}, 12, {}, {}}},
       R"({"op":"logs","run":"R","job":null,"section":null,"since_seq":12,"limit":null,"max_bytes":null})"},
      {{CiRequest::Runners{{RunnerAction::List{}}}}, R"({"op":"runners","action":{"action":"list"}})"},
      {{CiRequest::WidgetHello{4242, "S", false}}, R"({"op":"widget_hello","pid":4242,"session":"S","explicit":false})"},
      {{CiRequest::Cancel{"R"}}, R"({"op":"cancel","run":"R"})"},
      {{CiRequest::Retry{"R", "build"}}, R"({"op":"retry","run":"R","job":"build"})"},
      {{CiRequest::Report{"R", 0}}, R"({"op":"report","run":"R","tail":0})"},
      {{CiRequest::WidgetPoll{1}}, R"({"op":"widget_poll","pid":1})"},
      {{CiRequest::WidgetDismiss{"S"}}, R"({"op":"widget_dismiss","session":"S"})"},
      {{CiRequest::WidgetCommandOp{{WidgetCommand::Open{"/runs"}}}},
       R"({"op":"widget_command","command":{"command":"open","path":"/runs"}})"},
      {{CiRequest::UiGrant{}}, R"({"op":"ui_grant","path":null})"},
      {{CiRequest::List{"/w", RunState::Done, 0}}, R"({"op":"list","workspace":"/w","state":"done","limit":0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_compact(c.request), c.text);
    auto back = ci_request_from_text(c.text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.request);
  }
  // The submit request is checked by a round trip alone, so its exact text is not pinned here.
  SubmitRequest s;
  s.staging = "x";
  s.params.matrix["os"] = "linux";
  CiRequest submit{CiRequest::Submit{s}};
  EXPECT_EQ(*ci_request_from_text(to_compact(submit)), submit);
  // Reading is looser than writing: the tag may stand anywhere, an optional field such as `state`
  // may be missing, and white space around the object is allowed.
  EXPECT_EQ(*ci_request_from_text(R"({"workspace":null,"op":"list","limit":null})"), CiRequest{CiRequest::List{}});
  EXPECT_EQ(*ci_request_from_text(" {\"op\":\"list\"}\n"), CiRequest{CiRequest::List{}});
}

// Errors are compared in full, position included, so any change of wording or column in the reader
// shows up here.
TEST(CiRequest, Faults) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Faults in the JSON itself or in the `op` tag carry a line and column. Once the operation is
  // known its fields are read from values already parsed, and those errors have no position.
  // Unknown and repeated fields are refused here, whereas the reply readers skip keys they do not
  // know. 4294967296 is 2^32, one more than a u32 holds, and 2.0 is refused because a whole number
  // must be written as an integer.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"op\":\"list\",}", "trailing comma at line 1 column 14"},
      {"{\"op\":\"list\"} x", "trailing characters at line 1 column 15"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[\"list\"]", "invalid type: sequence, expected internally tagged enum CiRequest at line 1 column 0"},
      {"\"list\"", "invalid type: string \"list\", expected internally tagged enum CiRequest at line 1 column 6"},
      {"{\"run\":\"R\"}", "missing field `op` at line 1 column 11"},
      {"{\"op\":\"list\",\"op\":\"list\"}", "duplicate field `op` at line 1 column 17"},
      {"{\"op\":5}", "invalid type: integer `5`, expected variant identifier at line 1 column 7"},
      {"{\"op\":\"List\"}",
       "unknown variant `List`, expected one of `submit`, `list`, `show`, `logs`, `cancel`, `retry`, `report`, "
       "`runners`, `widget_hello`, `widget_poll`, `widget_dismiss`, `widget_command`, `ui_grant` at line 1 column 12"},
      {"{\"op\":\"cancel\"}", "missing field `run`"},
      {"{\"op\":\"cancel\",\"run\":\"R\",\"job\":\"x\"}", "unknown field `job`, expected `run`"},
      {"{\"op\":\"show\",\"run\":\"R\",\"run\":\"R\"}", "duplicate field `run`"},
      {"{\"op\":\"show\",\"run\":\"R\",\"x\":1}", "unknown field `x`, expected `run` or `tree`"},
      {"{\"op\":\"list\",\"x\":1}", "unknown field `x`, expected one of `workspace`, `state`, `limit`"},
      {"{\"op\":\"widget_hello\",\"pid\":1,\"session\":\"S\"}", "missing field `explicit`"},
      {"{\"op\":\"widget_poll\",\"pid\":-1}", "invalid value: integer `-1`, expected u32"},
      {"{\"op\":\"widget_poll\",\"pid\":4294967296}", "invalid value: integer `4294967296`, expected u32"},
      {"{\"op\":\"list\",\"limit\":2.0}", "invalid type: floating point `2.0`, expected usize"},
      {"{\"op\":\"logs\",\"run\":\"R\",\"since_seq\":\"1\"}", "invalid type: string \"1\", expected u64"},
      {"{\"op\":\"list\",\"state\":\"pending\"}", "unknown variant `pending`, expected one of `queued`, `running`, `done`"},
      {"{\"op\":\"show\",\"run\":7}", "invalid type: integer `7`, expected a string"},
      {"{\"op\":\"show\",\"run\":\"R\",\"tree\":\"yes\"}", "invalid type: string \"yes\", expected a boolean"},
      {"{\"op\":\"submit\",\"request\":{\"staging\":\"x\"}}", "missing field `workspace`"},
      {"{\"op\":\"widget_command\",\"command\":{\"command\":\"open\"}}", "missing field `path`"},
  };
  for (const auto& c : cases) {
    auto got = ci_request_from_text(c.text);
    // Stops at the first text that is accepted by mistake, since there would be no error to read
    // from it.
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error(), c.message) << c.text;
  }
}

TEST(CiRunnerAction, FormsAndFaults) {
  struct RoundTrip {
    RunnerAction action;
    const char* text;
  };
  // A cache action without bounds still writes both keys as null, while actions without fields
  // write just their tag.
  const RoundTrip trips[] = {
      {{RunnerAction::List{}}, R"({"action":"list"})"},
      {{RunnerAction::SetLimit{4}}, R"({"action":"set_limit","limit":4})"},
      {{RunnerAction::PruneCache{3600, {}}}, R"({"action":"prune_cache","older_than_secs":3600,"max_bytes":null})"},
      {{RunnerAction::PruneCache{}}, R"({"action":"prune_cache","older_than_secs":null,"max_bytes":null})"},
      {{RunnerAction::ClearCache{}}, R"({"action":"clear_cache"})"},
  };
  for (const auto& t : trips) {
    EXPECT_EQ(to_compact(t.action), t.text);
    EXPECT_EQ(*runner_action_from_text(t.text), t.action);
    // Actions can also be read from a value that is already parsed, and both entries must give the
    // same result.
    EXPECT_EQ(*runner_action_from_value(nlohmann::json::parse(t.text)), t.action);
  }
  // An action without fields ignores extra keys, so the limit does no harm here. Actions that have
  // fields refuse unknown ones, as the fault table shows.
  EXPECT_EQ(*runner_action_from_text(R"({"action":"drain","limit":5})"), RunnerAction{RunnerAction::Drain{}});
  EXPECT_EQ(*runner_action_from_text(R"({"action":"prune_cache"})"), RunnerAction{RunnerAction::PruneCache{}});
  // The reader checks the type of the limit, not its range: 0 and 257 both pass, so a bound on the
  // limit has to be applied by whoever carries out the action.
  EXPECT_EQ(*runner_action_from_text(R"({"action":"set_limit","limit":0})"), RunnerAction{RunnerAction::SetLimit{0}});
  EXPECT_EQ(*runner_action_from_text(R"({"action":"set_limit","limit":257})"), RunnerAction{RunnerAction::SetLimit{257}});

  struct Case {
    std::string got;
    const char* message;
  };
  // Both helpers take the error at once, so the table holds plain strings. They may be used only
  // with input that must fail, because a successful result has no error to read.
  auto text = [](const char* t) { return runner_action_from_text(t).error(); };
  auto value = [](nlohmann::json v) { return runner_action_from_value(v).error(); };
  // Errors read from text end with a position when the fault is in the tag, and errors from a
  // value have none. Empty text is treated like `{}`, which is why it reports column 2. Null
  // differs between the entries: as text it is a wrong type, as a value it counts as an object
  // without an action.
  const Case cases[] = {
      {text(R"({"action":"set_limit"})"), "missing field `limit`"},
      {text(R"({"action":"set_limit","limit":1,"x":2})"), "unknown field `x`, expected `limit`"},
      {text(R"({"action":"set_limit","limit":-1})"), "invalid value: integer `-1`, expected usize"},
      {text(R"({"action":"set_limit","limit":2.5})"), "invalid type: floating point `2.5`, expected usize"},
      {text(R"({"action":"prune_cache","keep":1})"), "unknown field `keep`, expected `older_than_secs` or `max_bytes`"},
      {text(R"({"action":"prune_cache","max_bytes":-5})"), "invalid value: integer `-5`, expected u64"},
      {text("{}"), "missing field `action` at line 1 column 2"},
      {text(""), "missing field `action` at line 1 column 2"},
      {text("null"), "invalid type: null, expected internally tagged enum RunnerAction at line 1 column 4"},
      {text(R"({"action":"Drain"})"),
       "unknown variant `Drain`, expected one of `list`, `drain`, `resume`, `set_limit`, `prune_cache`, "
       "`cache_usage`, `clear_cache` at line 1 column 17"},
      {text(R"({"action":"list","action":"list"})"), "duplicate field `action` at line 1 column 25"},
      {text(R"({"action":true})"), "invalid type: boolean `true`, expected variant identifier at line 1 column 14"},
      {value(nlohmann::json::object()), "missing field `action`"},
      {value(nullptr), "missing field `action`"},
      {value(3), "invalid type: integer `3`, expected internally tagged enum RunnerAction"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.message);
}

}  // namespace
}  // namespace vorn_service::ci::wire
