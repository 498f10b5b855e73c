// act's JSON log lines read into the run tree, over the hand-written corpus
// under fixtures/act (one file per behaviour) and the leg-key rules.

#include "vorn_service/ci/act_log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "act_fixture.hpp"
#include "sample_record.hpp"
#include "vorn_service/ci/act_jobs.hpp"
#include "vorn_service/ci/wire.hpp"

namespace vorn_service::ci::model {
namespace {

using testing::feed_fixture;

// The expected state of one section. The optional numbers tell "none" from zero: a duration of 0
// is a step that reported a time, an empty one is a step that reported none.
struct Want {
  std::string stage, id, name;
  ItemStatus status;
  std::optional<ItemConclusion> conclusion;
  std::optional<std::uint64_t> first_seq, last_seq, duration_ms;
  std::optional<std::int32_t> exit_code;
};

void expect_sections(const Job& job, const std::vector<Want>& want) {
  // A wrong count ends this helper before it indexes past the shorter list. It returns only from
  // the helper, so the calling test goes on.
  ASSERT_EQ(job.sections.size(), want.size()) << job.key;
  for (std::size_t k = 0; k < want.size(); ++k) {
    const Section& s = job.sections[k];
    const Want& w = want[k];
    EXPECT_EQ(s.stage, w.stage) << k;
    EXPECT_EQ(s.id, w.id) << k;
    EXPECT_EQ(s.name, w.name) << k;
    EXPECT_EQ(s.status, w.status) << k;
    EXPECT_EQ(s.conclusion, w.conclusion) << k;
    EXPECT_EQ(s.first_seq, w.first_seq) << k;
    EXPECT_EQ(s.last_seq, w.last_seq) << k;
    EXPECT_EQ(s.duration_ms, w.duration_ms) << k;
    EXPECT_EQ(s.exit_code, w.exit_code) << k;
  }
}

// Keys in stored order, so a comparison also checks where each job was placed in its group.
std::vector<std::string> keys(const Group& g) {
  std::vector<std::string> out;
  for (const auto& j : g.jobs) out.push_back(j.key);
  return out;
}

constexpr auto Done = ItemStatus::Completed;
constexpr auto Running = ItemStatus::InProgress;
constexpr auto Ok = ItemConclusion::Success;

TEST(CiActLog, StagesStepsResultsAndTimes) {
  // The declared job is a placeholder that the first matching line takes over, which is why the
  // tree still has one job after the run.
  ActParser parser(RunTree::declared({{"build", "Build", 0}}));
  auto records = feed_fixture(parser, "run_stages.jsonl");
  const RunTree& tree = parser.tree();
  ASSERT_EQ(records.size(), 15u);
  ASSERT_EQ(tree.groups.size(), 1u);
  ASSERT_EQ(tree.groups[0].jobs.size(), 1u);
  const Job& job = tree.groups[0].jobs[0];
  EXPECT_EQ(job.key, "build");
  EXPECT_EQ(job.name, "Build");
  EXPECT_EQ(job.status, Done);
  EXPECT_EQ(job.conclusion, Ok);
  // Sequence numbers are those of the records, so each section covers a closed range, such as 6 to
  // 8 for "make". Nested step ids are joined with a slash, as in "2/1". The last section has no
  // step name to show and falls back to its id. Record 15 belongs to the job but to no section, so
  // the last range ends at 14.
  expect_sections(job, {
                           {"Setup", "--setup-job", "Set up job", Done, Ok, 1, 3, 1500, {}},
                           {"Main", "0", "Checkout", Done, Ok, 4, 5, 0, {}},
                           {"Main", "1", "make", Done, Ok, 6, 8, 2, {}},
                           {"Main", "2/1", "Compile \xE2\x80\xBA 1", Done, Ok, 9, 10, {}, {}},
                           {"Post", "0", "Checkout", Done, Ok, 11, 12, {}, {}},
                           {"Complete", "--complete-job", "--complete-job", Done, Ok, 13, 14, {}, {}},
                       });
  // The fields are number, stream, job, section and text; the section is the stage and step id
  // joined by a colon.
  EXPECT_EQ(records[0], (LogRecord{1, "stdout", "build", "Setup:--setup-job", "\xE2\xAD\x90 Run Set up job"}));
  EXPECT_EQ(records[5].text, "\xE2\xAD\x90 Run Main make");  // the trap is not shown
  EXPECT_EQ(records[6].text, "compiled");
  EXPECT_EQ(records[14], (LogRecord{15, "stdout", "build", std::nullopt, "\xF0\x9F\x8F\x81  Job succeeded"}));
  EXPECT_EQ(tree.malformed_lines, 0u);
}

TEST(CiActLog, RawOutputAndTheStepEndMarker) {
  ActParser parser;
  auto records = feed_fixture(parser, "raw_output.jsonl");
  std::vector<std::string> texts;
  for (const auto& r : records) texts.push_back(r.text);
  // The marker-only lines give no record and take no number.
  EXPECT_EQ(texts, (std::vector<std::string>{"\xE2\xAD\x90 Run Main eslint", "done", "a\n", "a\r", "x", "free"}));
  // A carriage return at the end of raw output is kept as part of the text. Index 3 holds number
  // 4, as the numbers start at 1 and have no gaps.
  EXPECT_EQ(records[3], (LogRecord{4, "stdout", "lint", "Main:0", "a\r"}));
  EXPECT_EQ(records[4], (LogRecord{5, "stdout", std::nullopt, std::nullopt, "x"}));
  EXPECT_FALSE(records[5].job);
  const RunTree& tree = parser.tree();
  ASSERT_EQ(tree.groups.size(), 1u);
  // With no declared tree there is no stage to go by, and the job is put in group "0".
  EXPECT_EQ(tree.groups[0].name, "0");
  // The section ends at 4 although records 5 and 6 follow, since those name no job. No result was
  // reported for it, so it is still running.
  expect_sections(tree.groups[0].jobs.at(0), {{"Main", "0", "eslint", Running, {}, 1, 4, {}, {}}});
}

TEST(CiActLog, ExitCodesAndResults) {
  ActParser parser;
  auto records = feed_fixture(parser, "exit_codes.jsonl");
  EXPECT_EQ(records.size(), 13u);
  EXPECT_EQ(records[1].text, "exitcode '2': failure");
  const auto& jobs = parser.tree().groups.at(0).jobs;
  EXPECT_EQ(keys(parser.tree().groups[0]), (std::vector<std::string>{"test", "neutral", "skip", "stop"}));
  EXPECT_EQ(jobs[0].conclusion, ItemConclusion::Failure);
  // The exit code is taken up apart from the result: "retry" has the code -1 while it is still
  // running and has no conclusion. The first step has both, and its code 2 is the one in the text
  // of record 2.
  expect_sections(jobs[0], {
                               {"Main", "0", "npm test", Done, ItemConclusion::Failure, 1, 3, 1, 2},
                               {"Main", "1", "retry", Running, {}, 4, 8, {}, -1},
                           });
  EXPECT_EQ(jobs[1].conclusion, ItemConclusion::Failure);  // any other word fails
  EXPECT_EQ(jobs[2].conclusion, ItemConclusion::Skipped);
  // A skipped job counts as completed, so nothing waits for it to finish.
  EXPECT_EQ(jobs[2].status, Done);
  EXPECT_EQ(jobs[3].conclusion, ItemConclusion::Cancelled);
}

TEST(CiActLog, MatrixLegsAndKeyClashes) {
  ActParser parser(RunTree::declared({{"build", "build", 0}, {"test", "Test", 1}}));
  feed_fixture(parser, "matrix_legs.jsonl");
  const RunTree& tree = parser.tree();
  ASSERT_EQ(tree.groups.size(), 2u);
  // Only the first leg keeps the declared stage; the later legs of "test" are in group "0". Where
  // two different matrices would lead to the same key, the later one gets its matrix appended as
  // JSON.
  EXPECT_EQ(keys(tree.groups[0]), (std::vector<std::string>{"build", "test (20, ubuntu)", "test ubuntu",
                                                            R"(test ubuntu {"extra":"","os":"ubuntu"})", "test-5"}));
  // The first leg took the declared placeholder's place, and its own name.
  ASSERT_EQ(keys(tree.groups[1]), std::vector<std::string>{"test (18, ubuntu)"});
  const Job& first = tree.groups[1].jobs[0];
  EXPECT_EQ(first.name, "test (18, ubuntu)");
  EXPECT_EQ(first.job_id, "test");
  // The node version stays a number, as act gave it, though the key shows it as text.
  EXPECT_EQ(first.matrix, (nlohmann::json{{"node", 18}, {"os", "ubuntu"}}));
  EXPECT_EQ(first.conclusion, Ok);
  // An empty matrix object is kept as such and is not the same as having no matrix. Such a leg has
  // no values to show, and its key keeps the number.
  EXPECT_EQ(tree.groups[0].jobs[4].matrix, nlohmann::json::object());
  expect_sections(tree.groups[0].jobs[2], {{"Main", "0", "0", Running, {}, 5, 5, {}, {}}});
}

TEST(CiActLog, ReusableWorkflowJobs) {
  ActParser parser(RunTree::declared({{"call", "call", 0}, {"deploy", "Deploy", 1}}));
  auto records = feed_fixture(parser, "reusable_call.jsonl");
  const RunTree& tree = parser.tree();
  // The declared "call" is gone from the group: the jobs of the called workflow stand in its
  // place, each with the caller's name in front of its key. The name shown for a job does not
  // carry that prefix.
  EXPECT_EQ(keys(tree.groups.at(0)), (std::vector<std::string>{"call/build", "call/check", "call/lint"}));
  EXPECT_EQ(tree.groups[0].jobs[0].name, "build");
  EXPECT_EQ(tree.groups[0].jobs[0].conclusion, Ok);
  // The live key differs from the declared job id, so the placeholder must have been matched by
  // job id; a match by key would leave a second job here.
  ASSERT_EQ(keys(tree.groups.at(1)), std::vector<std::string>{"deploy to pages"});
  EXPECT_EQ(tree.groups[1].jobs[0].name, "Deploy");  // kept from the job list
  EXPECT_EQ(tree.groups[1].jobs[0].job_id, "deploy");
  EXPECT_EQ(records[1].job, "call/lint");
}

TEST(CiActLog, UnsupportedPlatformAndRunnerGate) {
  ActParser parser;
  auto records = feed_fixture(parser, "unsupported.jsonl");
  // This refers into the parser's tree, which is complete by now as the whole fixture has been
  // fed.
  const auto& jobs = parser.tree().groups.at(0).jobs;
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].key, "mac");
  EXPECT_EQ(jobs[0].conclusion, ItemConclusion::Unsupported);  // a later success does not undo it
  EXPECT_EQ(jobs[1].key, "test (windows-latest)");
  EXPECT_EQ(jobs[1].conclusion, ItemConclusion::Unsupported);
  EXPECT_EQ(jobs[1].status, Done);
  EXPECT_EQ(records[3].text, "vorn: runs-on windows-latest is not a local runner; this leg is unsupported");
  // The gate's notice arrives as an ordinary step with an id of its own, so it can be found in the
  // log like any other section.
  EXPECT_EQ(records[3].section, "Main:vorn-unsupported-runner");
  EXPECT_EQ(parser.tree().unsupported_jobs(), (std::vector<std::string>{"mac", "test (windows-latest)"}));
}

TEST(CiActLog, UnreadableLinesAreCountedAndKept) {
  ActParser parser;
  auto records = feed_fixture(parser, "malformed.jsonl");
  const RunTree& tree = parser.tree();
  // An unreadable line still gives a record and takes a number, so the output stays whole; the
  // count of 13 only tells how many of the lines could not be read as act's.
  EXPECT_EQ(records.size(), 19u);
  EXPECT_EQ(tree.malformed_lines, 13u);
  EXPECT_EQ(records[0], (LogRecord{1, "stdout", std::nullopt, std::nullopt, "hello"}));
  EXPECT_EQ(records[1].text, "");
  EXPECT_EQ(records[2].text, "   ");
  EXPECT_EQ(records[3].text, "crlf");
  // The record keeps the invalid byte as it came. It is replaced only when the record is written
  // as JSON, as the last check of this test shows.
  EXPECT_EQ(records[4].text, "{\"msg\":\"\xff\"}");
  EXPECT_EQ(records[14], (LogRecord{15, "stdout", "arr", "Main:0", "hi"}));
  // The line names a step but does not start it, so the record has no section. The step is still
  // entered in the tree, which is why "Main:1" appears below as queued without any sequence
  // numbers.
  EXPECT_EQ(records[15], (LogRecord{16, "stdout", "arr", std::nullopt, "hi"}));
  EXPECT_EQ(records[16].job, "x");
  // Long lines are neither cut nor split, whether they are act lines or plain text.
  EXPECT_EQ(records[17].text.size(), 70000u);
  EXPECT_EQ(records[18].text.size(), 70000u);
  EXPECT_FALSE(records[18].job);
  EXPECT_EQ(keys(tree.groups.at(0)), (std::vector<std::string>{"arr", "x", "big"}));
  expect_sections(tree.groups[0].jobs[0], {{"Main", "0", "0", Done, Ok, 15, 15, 5, {}},
                                           {"Main", "1", "1", ItemStatus::Queued, {}, {}, {}, {}, {}}});
  // A record of an unreadable line still has a compact form.
  EXPECT_EQ(to_compact(records[4]), "{\"seq\":5,\"stream\":\"stdout\",\"text\":\"{\\\"msg\\\":\\\"\xEF\xBF\xBD\\\"}\"}");
}

TEST(CiActLog, PlaceholdersAndTouchRules) {
  // A live job named apart from its job id takes the placeholder and keeps
  // the declared name; a start notice touches a section first seen quietly.
  ActParser parser(RunTree::declared({{"build", "Build project", 0}}));
  // The line names step 0 without a start notice or a result, so its record gets no section.
  auto r1 = parser.feed(1, R"({"job":"Build project","jobID":"build","msg":"m","stepID":["0"]})");
  EXPECT_EQ(r1, (LogRecord{1, "stdout", "Build project", std::nullopt, "m"}));
  auto r2 = parser.feed(2, R"({"job":"Build project","jobID":"build","msg":"⭐ Run Main x","stepID":["0"],"stage":"Pre"})");
  auto r3 = parser.feed(3, R"({"job":"Build project","jobID":"build","msg":"⭐ Run Main x","stepID":["0"]})");
  // A missing stage counts as Main. In the line before, the "stage" member says Pre and the text
  // says Main, and the member decides.
  EXPECT_EQ(r2->section, "Pre:0");
  EXPECT_EQ(r3->section, "Main:0");
  const Job& job = parser.tree().groups.at(0).jobs.at(0);
  EXPECT_EQ(job.key, "Build project");
  EXPECT_EQ(job.name, "Build project");
  EXPECT_EQ(job.job_id, "build");
  expect_sections(job, {{"Main", "0", "0", Running, {}, 3, 3, {}, {}}, {"Pre", "0", "0", Running, {}, 2, 2, {}, {}}});
  // Later result without a time clears the duration.
  (void)parser.feed(4, R"({"job":"Build project","jobID":"build","msg":"m","stepID":["0"],"stepResult":"success","executionTime":3000000})");
  (void)parser.feed(5, R"({"job":"Build project","jobID":"build","msg":"m","stepID":["0"],"stepResult":"success"})");
  EXPECT_FALSE(parser.tree().groups[0].jobs[0].sections[0].duration_ms);
  // Lines without both job and job id leave the tree alone.
  const RunTree before = parser.tree();
  // This line has a job but no job id. Its failure must not reach the tree, and the record loses
  // the job name as well, so that no record points to a job the tree does not have.
  auto r6 = parser.feed(6, R"({"job":"other","msg":"m","jobResult":"failure"})");
  EXPECT_EQ(r6, (LogRecord{6, "stdout", std::nullopt, std::nullopt, "m"}));
  EXPECT_EQ(parser.tree(), before);
  // The tree is handed over, not copied, which leaves the parser with an empty one. Read what is
  // needed from tree() before this call.
  EXPECT_EQ(parser.take_tree(), before);
  EXPECT_TRUE(parser.tree().groups.empty());
}

TEST(CiActLog, LegHelpers) {
  struct Strip {
    const char* name;
    const char* want;
  };
  // Only one final dash followed by digits is removed: "x-12-3" loses "-3" and keeps "-12", while
  // "build-" has no digits and "a-1-b" does not end in any.
  for (const Strip& c : {Strip{"build-2", "build"}, Strip{"a-1-b", "a-1-b"}, Strip{"build-", "build-"},
                         Strip{"build", "build"}, Strip{"x-12-3", "x-12"}})
    EXPECT_EQ(legs::strip_leg_number(c.name), c.want) << c.name;
  // A string is shown without quotes, other values as JSON with sorted keys, so the order in which
  // act lists the members does not alter a key.
  EXPECT_EQ(legs::display(nlohmann::json("ubuntu")), "ubuntu");
  EXPECT_EQ(legs::display(nlohmann::json(18)), "18");
  EXPECT_EQ(legs::display(nlohmann::json(true)), "true");
  EXPECT_EQ(legs::display(nlohmann::json{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})");
  EXPECT_EQ(legs::namespace_of("call/build/x"), "call");
  EXPECT_FALSE(legs::namespace_of("build"));

  ActParser parser;
  // All lines go through one parser, so a key also depends on the legs seen before it; the order
  // of the checks below matters. The number 0 is a dummy, as only the job is looked at.
  auto key = [&](std::string line) { return parser.feed(0, line)->job.value_or("-"); };
  // "-2" is cut off, leaving "test ubuntu". That name already shows the value "ubuntu", so only 18
  // is added in brackets.
  EXPECT_EQ(key(R"({"job":"test ubuntu-2","jobID":"test","matrix":{"os":"ubuntu","node":18},"msg":""})"), "test ubuntu (18)");
  EXPECT_EQ(key(R"({"job":"  spaced  ","jobID":" s ","msg":""})"), "spaced");
  EXPECT_EQ(key(R"({"job":"n-1","jobID":"n","matrix":{"v":"x"},"msg":""})"), "n (x)");
  // Another leg number with an equal matrix is the same leg and gets the same key, so the number
  // itself does not tell legs apart.
  EXPECT_EQ(key(R"({"job":"n-2","jobID":"n","matrix":{"v":"x"},"msg":""})"), "n (x)");
  // The empty "w" adds nothing to the name, which again gives "n (x)". That key belongs to a
  // different matrix, so the JSON is added to keep the two legs apart.
  EXPECT_EQ(key(R"({"job":"n-3","jobID":"n","matrix":{"w":"","v":"x"},"msg":""})"), R"(n (x) {"v":"x","w":""})");
  // 18 and 18.0 are different matrix values.
  EXPECT_EQ(key(R"({"job":"p 18.0-1","jobID":"p","matrix":{"v":18},"msg":""})"), "p 18.0");
  // Without the number the name is "p 18.0", which the leg with 18 already holds, so 18.0 gets the
  // longer key. The next line shows that the first leg still finds its own key afterwards.
  EXPECT_EQ(key(R"({"job":"p 18.0-2","jobID":"p","matrix":{"v":18.0},"msg":""})"), R"(p 18.0 {"v":18.0})");
  EXPECT_EQ(key(R"({"job":"p 18.0-3","jobID":"p","matrix":{"v":18},"msg":""})"), "p 18.0");
}

TEST(CiActLog, HostileOutputIsCapped) {
  ActParser parser;
  std::uint64_t seq = 0;
  // Fills the tree to exactly its limit of jobs; none of these lines may count as unreadable.
  for (std::size_t k = 0; k < kMaxParsedJobs; ++k)
    (void)parser.feed(++seq, fmt::format(R"({{"job":"j{}","jobID":"id","msg":"m"}})", k));
  EXPECT_EQ(parser.tree().malformed_lines, 0u);
  // Past the limit the text is still kept as a record, but without a job, and the line is added to
  // the malformed count. Output is not lost, only its place in the tree.
  auto over = parser.feed(++seq, R"({"job":"one more","jobID":"id","msg":"m"})");
  EXPECT_EQ(over, (LogRecord{seq, "stdout", std::nullopt, std::nullopt, "m"}));
  EXPECT_EQ(parser.tree().malformed_lines, 1u);
  // Known jobs still take their lines.
  EXPECT_EQ(parser.feed(++seq, R"({"job":"j7","jobID":"id","msg":"m"})")->job, "j7");
  // The loop runs one step past the limit on purpose: the last start notice gets no section and
  // raises the malformed count from 1 to 2.
  for (std::size_t k = 0; k <= kMaxParsedSections; ++k)
    (void)parser.feed(++seq, fmt::format(R"({{"job":"j1","jobID":"id","msg":"⭐ Run","stepID":["{}"]}})", k));
  EXPECT_EQ(parser.tree().groups[0].jobs[1].sections.size(), kMaxParsedSections);
  EXPECT_EQ(parser.tree().malformed_lines, 2u);
}

TEST(CiActLog, EveryTreeItBuildsReadsBack) {
  // A matrix is kept as act gives it and travels on inside the tree's text
  // and the run record's, a few levels further down than in act's line;
  // whatever nesting a line holds, what the parser keeps must read back.
  for (std::size_t depth = 2; depth <= json::kMaxDepth + 1; ++depth) {
    std::string value = "0";
    // Adds depth - 2 arrays, because the matrix object and the line's own object make up the other
    // two levels. For depth 4 the value is [[0]], and the line is four levels deep. The last round
    // goes one level past kMaxDepth.
    for (std::size_t k = 2; k < depth; ++k) value = "[" + value + "]";
    // Each depth gets a new parser, so that the malformed count is 0 or 1 for this line alone.
    ActParser parser;
    const std::string matrix = fmt::format(R"({{"v":{}}})", value);
    auto record = parser.feed(1, fmt::format(R"({{"job":"deep","jobID":"deep","matrix":{},"msg":"m"}})", matrix));
    const RunTree& tree = parser.tree();
    // Either the leg is there with its matrix, or the line counts as unreadable.
    ASSERT_TRUE(record);
    // The depth at which the parser gives up is not fixed here; it may refuse a matrix, but then
    // no part of the leg may be left in the tree.
    if (record->job) {
      ASSERT_EQ(tree.groups.at(0).jobs.at(0).matrix, nlohmann::json::parse(matrix)) << depth;
      EXPECT_EQ(tree.malformed_lines, 0u) << depth;
    } else {
      EXPECT_EQ(tree.malformed_lines, 1u) << depth;
      EXPECT_TRUE(tree.groups.empty()) << depth;
    }
    for (const std::string& text : {to_compact(tree), to_indented(tree)}) {
      auto back = tree_from_text(text);
      // The assertion stops the test before an empty result is dereferenced below, and names the
      // depth that failed.
      ASSERT_TRUE(back) << depth << ": " << back.error();
      EXPECT_EQ(*back, tree) << depth;
    }
    // run.json holds the tree one level further down.
    wire::RunRecord run = test_records::sample_record();
    // The deeper nesting inside the run record is the stricter case: a matrix that the tree's own
    // text can hold could still be too deep here.
    run.tree = tree;
    for (const std::string& text : {wire::to_compact(run), wire::to_indented(run)}) {
      auto back = wire::run_record_from_text(text);
      ASSERT_TRUE(back) << depth << ": " << back.error();
      EXPECT_EQ(*back, run) << depth;
    }
    // Everyday matrices, nested a few dozen levels, keep their leg.
    if (depth <= 64) {
      // Without this bound a parser that refused every matrix would pass all the checks above.
      EXPECT_TRUE(record->job) << depth;
    }
  }
}

}  // namespace
}  // namespace vorn_service::ci::model
