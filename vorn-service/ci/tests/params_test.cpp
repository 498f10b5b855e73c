// Run parameters: command-line values, validation in its order, act
// arguments, the summary, ordering and the JSON form.

#include "vorn_service/ci/params.hpp"

#include <gtest/gtest.h>

namespace vorn_service::ci::params {
namespace {

using provider::Trigger;

// Each option splits at its first separator, so "a=b=c" becomes key "a" with value "b=c", and an
// empty value is accepted while an empty key is not.
TEST(CiRunParams, OptionValues) {
  RunParams p;
  ASSERT_TRUE(p.add_input("K="));
  ASSERT_TRUE(p.add_input("a=b=c"));
  EXPECT_EQ(p.inputs, (ParamMap{{"K", ""}, {"a", "b=c"}}));
  EXPECT_EQ(p.add_input("=V").error(), R"(--input takes K=V, not "=V")");
  EXPECT_EQ(p.add_matrix("os=linux").error(), R"(--matrix takes K:V, not "os=linux")");
  EXPECT_EQ(p.add_env("plain").error(), R"(--env takes K=V, not "plain")");
  // A repeated key is reported, yet the map already holds the newer value, so a caller must stop
  // on the error and not rely on the first value still being there.
  EXPECT_EQ(p.add_input("a=2").error(), "--input a given twice");
  EXPECT_EQ(p.inputs.at("a"), "2");
  ASSERT_TRUE(p.add_env("a=1"));  // the same key in another map
  // Adding keeps everything after the first ':' as the value, here "linux:arm". The colon is
  // refused only later by validate, so a successful add does not mean the parameters are valid.
  ASSERT_TRUE(p.add_matrix("os:linux:arm"));
  EXPECT_EQ(p.validate(Trigger::WorkflowDispatch).error(), "--matrix os: a value cannot contain ':'");
}

std::string many(char c, std::size_t n) { return std::string(n, c); }

TEST(CiRunParams, ValidationRulesInOrder) {
  // The maps are held as lists of pairs so that one row can spell out keys the add functions would
  // refuse, such as an empty one.
  struct Case {
    std::vector<std::pair<std::string, std::string>> inputs, matrix, env;
    Trigger trigger;
    std::string message;  // empty: passes
  };
  // Keys k0 to k31 fill a map to exactly the limit of 32, and k99 makes the 33rd entry that goes
  // over it.
  std::vector<std::pair<std::string, std::string>> full_map;
  for (int k = 0; k < 32; ++k) full_map.push_back({"k" + std::to_string(k), "v"});
  auto over_map = full_map;
  over_map.push_back({"k99", "v"});
  const std::string key_rule = "must start with a letter or '_' and hold only letters, digits, '_' and '-' (at most 100)";
  const std::string reserved =
      ": secrets and runner-owned names never travel through --env (use --github-token for the daemon-owned token)";
  // Rows sit on both sides of each limit. The third row has a bad input key and an oversized
  // matrix, and the input fault wins, so inputs are checked before the matrix. Value length counts
  // bytes: 2048 two-byte characters make 4096 and pass. U+0085 is refused as a control character,
  // while U+00A0 and U+200B pass. Reserved names match in either letter case, and SECRETARY is
  // caught for containing SECRET. ACTOR, ACTIONS and RUNNER pass because the reserved prefixes
  // include the underscore.
  const Case cases[] = {
      {full_map, full_map, full_map, Trigger::WorkflowDispatch, ""},
      {{}, over_map, {}, Trigger::Push, "at most 32 --matrix entries"},
      {{{"1a", "x"}}, over_map, {}, Trigger::WorkflowCall, "--input key \"1a\" " + key_rule},
      {{{many('k', 100), "x"}}, {}, {}, Trigger::WorkflowCall, ""},
      {{{many('k', 101), "x"}}, {}, {}, Trigger::WorkflowCall, "--input key \"" + many('k', 101) + "\" " + key_rule},
      {{}, {{"_", "1"}, {"_1", "1"}, {"a-b", "1"}}, {}, Trigger::Push, ""},
      {{}, {{"-a", "1"}}, {}, Trigger::Push, "--matrix key \"-a\" " + key_rule},
      {{}, {{"a.b", "1"}}, {}, Trigger::Push, "--matrix key \"a.b\" " + key_rule},
      {{}, {{"", "1"}}, {}, Trigger::Push, "--matrix key \"\" " + key_rule},
      {{}, {}, {{"V", many('x', 4096)}}, Trigger::Push, ""},
      {{}, {}, {{"V", many('x', 4097)}}, Trigger::Push, "--env V: a value is at most 4096 bytes with no control characters"},
      {{}, {}, {{"V", [] { std::string s; for (int k = 0; k < 2048; ++k) s += "\xC3\xA9"; return s; }()}}, Trigger::Push, ""},
      {{}, {}, {{"V", "a\tb"}}, Trigger::Push, "--env V: a value is at most 4096 bytes with no control characters"},
      {{}, {}, {{"V", "a\x7f"}}, Trigger::Push, "--env V: a value is at most 4096 bytes with no control characters"},
      {{}, {}, {{"V", "a\xC2\x85"}}, Trigger::Push, "--env V: a value is at most 4096 bytes with no control characters"},
      {{}, {}, {{"V", "a\xC2\xA0\xE2\x80\x8B"}}, Trigger::Push, ""},
      {{}, {}, {{"MY-VAR", "1"}}, Trigger::Push, "--env MY-VAR: an environment name is letters, digits and '_'"},
      {{}, {}, {{"github_path", "1"}}, Trigger::Push, "--env github_path" + reserved},
      {{}, {}, {{"Api_Token", "1"}}, Trigger::Push, "--env Api_Token" + reserved},
      {{}, {}, {{"SECRETARY", "1"}}, Trigger::Push, "--env SECRETARY" + reserved},
      {{}, {}, {{"MY_PASSWD_FILE", "1"}}, Trigger::Push, "--env MY_PASSWD_FILE" + reserved},
      {{}, {}, {{"ACT_X", "1"}}, Trigger::Push, "--env ACT_X" + reserved},
      {{}, {}, {{"ACTIONS_STEP_DEBUG", "1"}}, Trigger::Push, "--env ACTIONS_STEP_DEBUG" + reserved},
      {{}, {}, {{"ACTOR", "1"}, {"ACTIONS", "1"}, {"RUNNER", "1"}}, Trigger::Push, ""},
      {{{"a", "1"}}, {}, {}, Trigger::Push, "--input needs --event workflow_dispatch or workflow_call, not push"},
      {{{"a", "1"}}, {}, {}, Trigger::Pr, "--input needs --event workflow_dispatch or workflow_call, not pr"},
      {{{"a", "1"}}, {}, {}, Trigger::Release, "--input needs --event workflow_dispatch or workflow_call, not release"},
  };
  for (const auto& c : cases) {
    RunParams p;
    // Filling the maps directly bypasses the add functions, so validate alone has to catch the bad
    // keys and values.
    p.inputs.insert(c.inputs.begin(), c.inputs.end());
    p.matrix.insert(c.matrix.begin(), c.matrix.end());
    p.env.insert(c.env.begin(), c.env.end());
    auto got = p.validate(c.trigger);
    // The streamed error is evaluated only when the expectation fails, so a passing result is
    // never asked for its error. In the other branch, a row that wrongly passes shows up as
    // "passed" in the mismatch.
    if (c.message.empty()) EXPECT_TRUE(got) << got.error();
    else EXPECT_EQ(got ? std::string("passed") : got.error(), c.message);
  }
}

TEST(CiRunParams, ArgsSummaryAndOrder) {
  RunParams p;
  // The entries are written b before a but come out a first, because arguments follow the key
  // order of the map and not the order of insertion.
  p.inputs = {{"b", "2"}, {"a", "1"}};
  p.env = {{"X", "y"}};
  EXPECT_EQ(p.act_args(), (std::vector<std::string>{"--input", "a=1", "--input", "b=2", "--env", "X=y"}));
  RunParams d;
  d.inputs = {{"a", "1"}, {"b", "2"}};
  d.matrix = {{"os", "linux"}};
  // The summary keeps each option's own separator, '=' for inputs and ':' for the matrix, and has
  // no section for the empty env.
  EXPECT_EQ(d.describe(), "inputs: a=1, b=2; matrix: os:linux");
  EXPECT_EQ(RunParams{}.describe(), std::nullopt);
  EXPECT_TRUE(RunParams{}.act_args().empty());

  // Maps compare entry by entry. "b" against "a" settles the first pair although the other side
  // has more entries, a map that is a prefix of another is less, and values decide only between
  // equal keys.
  RunParams b1, a9z0, a1, a1b1, env1, env2;
  b1.inputs = {{"b", "1"}};
  a9z0.inputs = {{"a", "9"}, {"z", "0"}};
  a1.inputs = {{"a", "1"}};
  a1b1.inputs = {{"a", "1"}, {"b", "1"}};
  env1.env = {{"E", "1"}};
  env2.env = {{"E", "2"}};
  EXPECT_EQ(b1.cmp(a9z0), std::strong_ordering::greater);
  EXPECT_EQ(a1.cmp(a1b1), std::strong_ordering::less);
  EXPECT_EQ(env1.cmp(env2), std::strong_ordering::less);
  EXPECT_TRUE(a1.eq(a1));
  EXPECT_FALSE(a1.eq(a1b1));
}

// Empty maps are left out of the written form, so default parameters become "{}". The compact form
// puts inputs before env, while the sorted dump orders the fields by name, and reading either form
// back gives equal parameters.
TEST(CiRunParams, JsonForms) {
  EXPECT_EQ(to_compact(RunParams{}), "{}");
  RunParams p;
  p.env = {{"B", "2"}, {"A", "1"}};
  p.inputs = {{"x", "y"}};
  EXPECT_EQ(to_compact(p), R"({"inputs":{"x":"y"},"env":{"A":"1","B":"2"}})");
  EXPECT_EQ(json::dump_sorted(to_value(p)), R"({"env":{"A":"1","B":"2"},"inputs":{"x":"y"}})");
  EXPECT_EQ(*params_from_text(to_compact(p)), p);
  EXPECT_EQ(*params_from_value(to_value(p)), p);

  struct Case {
    const char* text;
    const char* result;  // the compact form read, or the fault
  };
  // A repeated key inside a map keeps the last value, but a repeated field is a fault. An array is
  // read by position as inputs, matrix, env and may stop early; in the row with four elements,
  // column 11 is where the fourth begins. For an unknown or duplicate field the column is that of
  // the key's closing quote.
  const Case cases[] = {
      {"{}", "{}"},
      {R"({"inputs":{}})", "{}"},
      {R"({"inputs":{"a":"1","a":"2"}})", R"({"inputs":{"a":"2"}})"},
      {R"([{"a":"1"},{},{"E":"x"}])", R"({"inputs":{"a":"1"},"env":{"E":"x"}})"},
      {R"([{"a":"1"}])", R"({"inputs":{"a":"1"}})"},
      {R"([{},{},{},{}])", "trailing characters at line 1 column 11"},
      {R"({"input":{}})", "unknown field `input`, expected one of `inputs`, `matrix`, `env` at line 1 column 8"},
      {R"({"params":{}})", "unknown field `params`, expected one of `inputs`, `matrix`, `env` at line 1 column 9"},
      {R"({"env":{},"env":{}})", "duplicate field `env` at line 1 column 15"},
      {R"({"inputs":{"a":1}})", "invalid type: integer `1`, expected a string at line 1 column 16"},
      {R"({"inputs":null})", "invalid type: null, expected a map at line 1 column 14"},
      {"null", "invalid type: null, expected struct RunParams at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto got = params_from_text(c.text);
    EXPECT_EQ(got ? to_compact(*got) : got.error(), c.result) << c.text;
  }
}

}  // namespace
}  // namespace vorn_service::ci::params
