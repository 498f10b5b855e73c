// The run tree's JSON forms: writers in both key orders, the text reader with
// positions, the collected-value reader, array forms and the refusals.

#include "vorn_service/ci/model.hpp"

#include <gtest/gtest.h>

namespace vorn_service::ci::model {
namespace {

// Matrix, conclusion and reason stay unset and the status keeps its default, queued, so tests can
// set just the members they are about.
Job queued_job() {
  Job j;
  j.key = "build";
  j.job_id = "build";
  j.name = "Build";
  return j;
}

// The sequence numbers, duration and exit code stay unset, which the writers show as null.
Section bare_section() {
  Section s;
  s.id = "1";
  s.name = "Run tests";
  s.stage = "Main";
  return s;
}

// One tree gathers the forms most easily lost in a round trip: a matrix mixing text and number,
// the largest unsigned 64-bit number, a negative exit code, an empty group, and optional members
// both set and unset.
RunTree sample_tree() {
  RunTree t;
  Job a = queued_job();
  a.matrix = nlohmann::json{{"os", "linux"}, {"node", 20}};
  a.status = ItemStatus::Completed;
  a.conclusion = ItemConclusion::RemoteOnly;
  a.reason = "deploys to production";
  Section s = bare_section();
  s.status = ItemStatus::Completed;
  s.conclusion = ItemConclusion::Failure;
  s.first_seq = 3;
  s.last_seq = 18446744073709551615ULL;
  s.duration_ms = 1250;
  s.exit_code = -1;
  a.sections = {s, bare_section()};
  t.groups.push_back(Group{"0", {a, queued_job()}});
  t.groups.push_back(Group{"1", {}});
  t.malformed_lines = 7;
  return t;
}

// Unset members are not treated alike: matrix and conclusion are written as null, while reason is
// left out altogether. When it is set, it stands between conclusion and sections.
TEST(CiRunTree, CompactFormsOfTheExamples) {
  EXPECT_EQ(to_compact(RunTree{}), R"({"groups":[],"malformed_lines":0})");
  json::Writer w;
  write(w, queued_job());
  EXPECT_EQ(w.text(), R"({"key":"build","job_id":"build","name":"Build","matrix":null,"status":"queued",)"
                      R"("conclusion":null,"sections":[]})");
  Job remote = queued_job();
  remote.status = ItemStatus::Completed;
  remote.conclusion = ItemConclusion::RemoteOnly;
  remote.reason = "why";
  json::Writer w2;
  write(w2, remote);
  EXPECT_EQ(w2.text(), R"({"key":"build","job_id":"build","name":"Build","matrix":null,"status":"completed",)"
                       R"("conclusion":"remote_only","reason":"why","sections":[]})");
  json::Writer w3;
  write(w3, bare_section());
  EXPECT_EQ(w3.text(), R"({"id":"1","name":"Run tests","stage":"Main","status":"queued","conclusion":null,)"
                       R"("first_seq":null,"last_seq":null,"duration_ms":null,"exit_code":null})");
  Job legs = queued_job();
  legs.matrix = nlohmann::json{{"os", "linux"}, {"node", "20"}};
  json::Writer w4;
  write(w4, legs);
  // The matrix is a generic JSON object that keeps its keys sorted, so node comes before os
  // although it was given second. The search looks at that part alone.
  EXPECT_NE(w4.text().find(R"("matrix":{"node":"20","os":"linux"})"), std::string::npos);
}

TEST(CiRunTree, IndentedForm) {
  RunTree t;
  t.groups.push_back(Group{"0", {}});
  // An empty array stays on one line as [] even in the indented form.
  EXPECT_EQ(to_indented(t),
            "{\n  \"groups\": [\n    {\n      \"name\": \"0\",\n      \"jobs\": []\n    }\n  ],\n"
            "  \"malformed_lines\": 0\n}");
}

// The generic value loses the declared order of the members, so this text differs from the compact
// form while holding the same data.
TEST(CiRunTree, GenericValueSortsKeys) {
  Section s = bare_section();
  EXPECT_EQ(json::dump_sorted(to_value(s)),
            R"({"conclusion":null,"duration_ms":null,"exit_code":null,"first_seq":null,"id":"1",)"
            R"("last_seq":null,"name":"Run tests","stage":"Main","status":"queued"})");
}

TEST(CiRunTree, EveryWriterReadsBackByEitherReader) {
  const RunTree t = sample_tree();
  // Three spellings meet two readers, six round trips in all. They differ in spacing and key
  // order, so neither reader may depend on these.
  for (const std::string& text : {to_compact(t), to_indented(t), json::dump_sorted(to_value(t))}) {
    auto from_text = tree_from_text(text);
    ASSERT_TRUE(from_text) << from_text.error();
    EXPECT_EQ(*from_text, t);
    auto from_value = tree_from_value(nlohmann::json::parse(text));
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(*from_value, t);
  }
}

TEST(CiRunTree, ReaderAcceptsTheseForms) {
  struct Case {
    const char* text;
    Section want;
  };
  Section completed = bare_section();
  completed.status = ItemStatus::Completed;
  Section minus = bare_section();
  minus.exit_code = -1;
  // Members that can be null may also be missing, and an unknown one is skipped. An enum may be
  // given as a map with its name as the single key and null as the value. An array is read by
  // position in the order the members are declared, nine values for a section.
  const Case cases[] = {
      {R"({"id":"1","name":"Run tests","stage":"Main","status":"queued"})", bare_section()},
      {R"({"stage":"Main","status":{"completed":null},"id":"1","name":"Run tests"})", completed},
      {R"({"id":"1","name":"Run tests","stage":"Main","status":"queued","exit_code":-1,"x":[1,{"a":[]}]})", minus},
      {R"(["1","Run tests","Main","queued",null,null,null,null,null])", bare_section()},
  };
  for (const auto& c : cases) {
    json::Value parsed = *json::parse(c.text);
    auto got = read_section(parsed, json::Source::Text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // An explicit null for reason and a missing matrix both read as unset.
  auto job = json::read_text<Job>(R"({"key":"k","job_id":"k","name":"n","status":"queued","sections":[],"reason":null})",
                                  read_job);
  ASSERT_TRUE(job) << job.error();
  EXPECT_FALSE(job->reason);
  EXPECT_FALSE(job->matrix);
}

TEST(CiRunTree, TextReaderFaults) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Scalars are reported at their last byte, so -1 in columns 32 and 33 gives 33. A container of
  // the wrong type is reported one byte before it opens: the map in place of groups starts at
  // column 11 and the message says 10. A line break restarts the column, and empty input gives
  // column 0.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"groups":[]})", "missing field `malformed_lines` at line 1 column 13"},
      {R"({"groups":[],"malformed_lines":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 33"},
      {R"({"groups":[],"malformed_lines":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 34"},
      {R"({"groups":[],"malformed_lines":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 34"},
      {R"({"groups":[],"groups":[],"malformed_lines":0})", "duplicate field `groups` at line 1 column 21"},
      {R"({"groups":{},"malformed_lines":0})", "invalid type: map, expected a sequence at line 1 column 10"},
      {R"({"groups":["x"],"malformed_lines":0})", "invalid type: string \"x\", expected struct Group at line 1 column 14"},
      {R"({"groups":[{"name":"0"}],"malformed_lines":0})", "missing field `jobs` at line 1 column 23"},
      {R"({"groups":[["0"]],"malformed_lines":0})",
       "invalid length 1, expected struct Group with 2 elements at line 1 column 16"},
      {R"({"groups":[["0",[],1]],"malformed_lines":0})", "trailing characters at line 1 column 20"},
      {R"([[]])", "invalid length 1, expected struct RunTree with 2 elements at line 1 column 4"},
      {"7", "invalid type: integer `7`, expected struct RunTree at line 1 column 1"},
      {"{\"groups\":[],\n\"malformed_lines\":0}x", "trailing characters at line 2 column 21"},
  };
  for (const auto& c : cases) {
    auto got = tree_from_text(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error(), c.message) << c.text;
  }
}

TEST(CiRunTree, FieldValueFaults) {
  struct Case {
    const char* section_tail;  // appended to a section's required members
    const char* message;
  };
  // The integers lie one past either end of the 32-bit signed range. A floating point number is
  // refused for a whole-number field even when its value is whole, as 2.0 shows.
  const Case cases[] = {
      {R"(,"exit_code":2147483648)", "invalid value: integer `2147483648`, expected i32"},
      {R"(,"exit_code":-2147483649)", "invalid value: integer `-2147483649`, expected i32"},
      {R"(,"first_seq":-1)", "invalid value: integer `-1`, expected u64"},
      {R"(,"first_seq":"1")", "invalid type: string \"1\", expected u64"},
      {R"(,"first_seq":1.5)", "invalid type: floating point `1.5`, expected u64"},
      {R"(,"first_seq":2.0)", "invalid type: floating point `2.0`, expected u64"},
      {R"(,"conclusion":"passed")",
       "unknown variant `passed`, expected one of `success`, `failure`, `cancelled`, `skipped`, `unsupported`, "
       "`remote_only`"},
  };
  for (const auto& c : cases) {
    std::string text = std::string(R"({"id":"1","name":"n","stage":"Main","status":"queued")") + c.section_tail + "}";
    json::Value parsed = *json::parse(text);
    // A collected value no longer knows where it stood in the text, so these messages carry no
    // line or column.
    auto got = read_section(parsed, json::Source::Collected);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST(CiRunTree, EnumFaultsDifferByReader) {
  struct Case {
    const char* status;
    const char* text_message;
    const char* value_message;  // nullptr: the collected reader accepts it
  };
  // The text reader stops at the first byte that cannot continue, while the collected reader sees
  // the finished map and can judge its number of keys. With two keys the text reader fails at
  // column 24, the end of the first null, where only a closing brace could follow. An empty map as
  // the value of queued is refused by the text reader alone.
  const Case cases[] = {
      {R"("running")",
       "unknown variant `running`, expected one of `queued`, `in_progress`, `completed` at line 1 column 19",
       "unknown variant `running`, expected one of `queued`, `in_progress`, `completed`"},
      {"7", "expected value at line 1 column 11", "invalid type: integer `7`, expected string or map"},
      {"{}", "expected value at line 1 column 12", "invalid value: map, expected map with a single key"},
      {R"({"queued":null,"completed":null})", "expected value at line 1 column 24",
       "invalid value: map, expected map with a single key"},
      {R"({"queued":1})", "invalid type: integer `1`, expected unit at line 1 column 21",
       "invalid type: integer `1`, expected unit"},
      {R"({"queued":{}})", "invalid type: map, expected unit at line 1 column 20", nullptr},
  };
  for (const auto& c : cases) {
    // Status comes first so that its value starts at column 11 in each row, which keeps the
    // expected columns easy to work out.
    std::string text = std::string(R"({"status":)") + c.status + R"(,"id":"1","name":"n","stage":"s"})";
    auto from_text = json::read_text<Section>(text, read_section);
    ASSERT_FALSE(from_text) << text;
    EXPECT_EQ(from_text.error(), c.text_message) << text;
    auto from_value = json::read_collected<Section>(*json::parse(text), read_section);
    // Both outcomes are asserted, so a collected reader that turned stricter would fail the test
    // just as one that turned looser.
    if (c.value_message) {
      ASSERT_FALSE(from_value) << text;
      EXPECT_EQ(from_value.error(), c.value_message) << text;
    } else {
      EXPECT_TRUE(from_value) << text;
    }
  }
}

TEST(CiRunTree, NestingIsBounded) {
  // The 200 arrays sit in an unknown member, which shows that the depth limit also holds for
  // values that are merely skipped.
  std::string deep = R"({"groups":[],"malformed_lines":0,"x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  auto got = tree_from_text(deep);
  ASSERT_FALSE(got);
  // A match at position 0 means the message starts with this text; the exact column is left open.
  EXPECT_EQ(got.error().rfind("recursion limit exceeded at line 1 column", 0), 0u) << got.error();
}

}  // namespace
}  // namespace vorn_service::ci::model
