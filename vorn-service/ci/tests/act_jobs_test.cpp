// act's job list, the declared tree, stage order and the completion of a
// finished tree.

#include "vorn_service/ci/act_jobs.hpp"

#include <gtest/gtest.h>

#include "act_fixture.hpp"
#include "vorn_service/ci/workflow.hpp"

namespace vorn_service::ci::model {
namespace {

using testing::act_fixture;

// Names come out in tree order, so comparing the result checks where a group stands as well as
// that it exists.
std::vector<std::string> group_names(const RunTree& t) {
  std::vector<std::string> out;
  for (const auto& g : t.groups) out.push_back(g.name);
  return out;
}

// The stage is part of each key because one step id can occur under several stages, as "Main:2"
// and "Post:2" do below.
std::vector<std::string> section_keys(const Job& j) {
  std::vector<std::string> out;
  for (const auto& s : j.sections) out.push_back(s.stage + ":" + s.id);
  return out;
}

TEST(CiActJobs, JobListTables) {
  struct Case {
    const char* fixture;
    std::vector<DeclaredJob> want;
  };
  const Case cases[] = {
      {"list_basic.txt", {{"build", "Build", 0}, {"test", "test", 1}}},
      // CRLF lines, noise before the header, "+" and zero-padded stages,
      // rows cut short or running past their column, unreadable stages.
      {"list_ragged.txt",
       {{"b", "Bee", 10}, {"c", "Sea Job Name That R", 2}, {"a", "a", 2}, {"seven", "Seven", 7}}},
      {"list_no_workflow.txt", {}},
  };
  // The fixture name is streamed in because a failing table row would otherwise not tell which
  // list it came from.
  for (const auto& c : cases) EXPECT_EQ(parse_act_list(act_fixture(c.fixture)), c.want) << c.fixture;
  EXPECT_TRUE(parse_act_list("").empty());
  // Columns go by position, not by spaces: under this header the job id starts at byte 8, and the
  // row is only 7 bytes long, so it yields no job although splitting on spaces would find one.
  EXPECT_TRUE(parse_act_list(" Stage  Job ID  Job name  Workflow name\n0 a b c\n").empty());
  // A column start inside a multi-byte character: the stage cut unreadable
  // skips the row, a name cut empty falls back to the job id.
  const std::string head = "Stage  Job ID  Job name  Workflow name\n";
  // The job id column starts at byte 7, between the two bytes of the character at 6 and 7, so the
  // stage cell holds six zeros and a stray byte and is no number.
  EXPECT_TRUE(parse_act_list(head + "000000\xC3\xA9x       y         CI\n").empty());
  // Here the job name column starts at byte 15, and the character occupies bytes 14 and 15.
  EXPECT_TRUE(parse_act_list(head + "0      x      \xC3\xA9y         CI\n").empty());
  // One more space moves the character to bytes 15 and 16, wholly inside the name column, and the
  // row is kept with its name intact.
  EXPECT_EQ(parse_act_list(head + "0      x       \xC3\xA9y       CI\n"), (std::vector<DeclaredJob>{{"x", "\xC3\xA9y", 0}}));

  // The list gives stages 10, 2, 2, 7, while the tree has them in numeric order; sorted as text,
  // "10" would come first. Within stage 2, "a" stands before "c" although its row comes later.
  RunTree tree = RunTree::declared(parse_act_list(act_fixture("list_ragged.txt")));
  EXPECT_EQ(group_names(tree), (std::vector<std::string>{"2", "7", "10"}));
  EXPECT_EQ(tree.groups[0].jobs[0].key, "a");
  EXPECT_EQ(tree.groups[0].jobs[1].key, "c");
  EXPECT_EQ(tree.groups[0].jobs[1].status, ItemStatus::Queued);
  EXPECT_FALSE(tree.groups[0].jobs[1].matrix);
  // Rows are not de-duplicated.
  EXPECT_EQ(RunTree::declared({{"a", "A", 0}, {"a", "B", 0}}).groups[0].jobs.size(), 2u);
}

TEST(CiActJobs, BytesThatAreNoTextShowAsReplacementCharacters) {
  // A row's columns are cut by byte position; bytes in them that are not
  // UTF-8 show as U+FFFD, so the declared tree's text reads back as that tree.
  const std::string head = "Stage  Job ID  Job name  Workflow name\n";
  // Pads the cells to the header's column widths: 7, 8 and 10 bytes put the columns at 0, 7, 15
  // and 25. The resize counts bytes, so multi-byte characters keep the columns aligned, but a
  // longer cell would be cut.
  auto row = [](std::string stage, std::string id, std::string name) {
    stage.resize(7, ' ');
    id.resize(8, ' ');
    name.resize(10, ' ');
    return stage + id + name + "CI\n";
  };
  const std::string bad = "\xEF\xBF\xBD";
  struct Case {
    std::string row;
    DeclaredJob want;
  };
  // The third row holds the first three bytes of a four-byte character, which become one
  // replacement character, not three. Its name is empty, so the job id, already replaced, stands
  // in for it.
  const Case cases[] = {
      {row("5", "\xF7", "Build"), {bad, "Build", 5}},
      {row("0", "a\xFF" "b", "x\xC3"), {"a" + bad + "b", "x" + bad, 0}},
      {row("1", "\xF0\x9F\x8F", ""), {bad, bad, 1}},
      {row("2", "\xC3\xA9t\xC3\xA9", "\xE2\xAD\x90 ok"), {"\xC3\xA9t\xC3\xA9", "\xE2\xAD\x90 ok", 2}},
  };
  for (const auto& c : cases) {
    const auto jobs = parse_act_list(head + c.row);
    EXPECT_EQ(jobs, std::vector<DeclaredJob>{c.want}) << c.row;
    const RunTree tree = RunTree::declared(jobs);
    for (const std::string& text : {to_compact(tree), to_indented(tree)}) {
      // Both text forms must give an equal tree. An invalid byte kept in the tree would break
      // this, since JSON text has to be UTF-8.
      auto back = tree_from_text(text);
      ASSERT_TRUE(back) << c.row << ": " << back.error();
      EXPECT_EQ(*back, tree) << c.row;
    }
  }
}

TEST(CiActJobs, StageOrderAndGroups) {
  EXPECT_EQ(stage_order("007"), stage_order("7"));
  EXPECT_EQ(stage_order("+7"), stage_order("7"));
  // This is 2^64 - 1, the largest stage that still counts as a number. The next value no longer
  // fits 64 bits and is ordered with the text stages, after every number.
  EXPECT_LT(stage_order("18446744073709551615"), stage_order(""));
  EXPECT_EQ(stage_order("18446744073709551616").kind, 1);
  for (const char* odd : {"", "+", "-", "-1", "1a"}) EXPECT_EQ(stage_order(odd).kind, 1) << odd;
  EXPECT_LT(stage_order("2"), stage_order("10"));
  EXPECT_LT(stage_order("10"), stage_order("a"));

  RunTree tree;
  // The groups start in order, since group_mut places a new name relative to those already there.
  tree.groups = {Group{"1", {}}, Group{"build", {}}};
  tree.group_mut("0");
  tree.group_mut("extra");
  // An existing name gives back its own group and adds none. It is at index 1 by now because "0"
  // went in before it. The address is compared at once, as a later insertion may move the groups.
  Group& one = tree.group_mut("1");
  EXPECT_EQ(&one, &tree.groups[1]);
  EXPECT_EQ(group_names(tree), (std::vector<std::string>{"0", "1", "build", "extra"}));
  tree.group_mut("+1");  // the same key as "1": after it
  EXPECT_EQ(group_names(tree), (std::vector<std::string>{"0", "1", "+1", "build", "extra"}));
}

Section section(std::string stage, std::string id) {
  Section s;
  s.stage = std::move(stage);
  s.id = std::move(id);
  s.status = ItemStatus::Completed;
  s.conclusion = ItemConclusion::Success;
  return s;
}

// One id serves as key, job id and name. Passing no conclusion makes a job that is still in
// progress.
Job job(std::string id, std::optional<ItemConclusion> c, std::vector<Section> sections = {}) {
  Job j;
  j.key = j.job_id = j.name = std::move(id);
  j.status = c ? ItemStatus::Completed : ItemStatus::InProgress;
  j.conclusion = c;
  j.sections = std::move(sections);
  return j;
}

TEST(CiActJobs, CompletionOfAFinishedTree) {
  using workflow::DeclaredStep;
  RunTree tree;
  tree.groups = {Group{"0",
                       {job("a", ItemConclusion::Success, {section("Setup", "--setup-job"), section("Main", "0"), section("Post", "2")}),
                        job("b", ItemConclusion::Failure, {section("Main", "0"), section("Main", "3")}),
                        job("c", ItemConclusion::Skipped), job("d", std::nullopt), job("e", ItemConclusion::Success)}}};
  // Job "e" has no entry, so the call also meets a finished job without declared steps.
  const std::map<std::string, std::vector<DeclaredStep>> steps = {
      {"a", {{"0", "zero"}, {"1", "one"}, {"2", "two"}}},
      {"b", {{"0", "zero"}, {"1", "one"}, {"2", "two"}, {"3", "three"}}},
      {"c", {{"0", "zero"}}},
      {"d", {{"0", "zero"}}},
  };
  tree.add_skipped_steps(steps);
  // This refers into the tree, so the checks after mark_remote_only see its changes without
  // fetching the jobs again.
  const auto& jobs = tree.groups[0].jobs;
  // "Post:2" does not count as step 2 having run, so "Main:2" is added as well, and both new
  // sections go after "Main:0" and before the Post stage.
  EXPECT_EQ(section_keys(jobs[0]), (std::vector<std::string>{"Setup:--setup-job", "Main:0", "Main:1", "Main:2", "Post:2"}));
  EXPECT_EQ(jobs[0].sections[2].name, "one");
  EXPECT_EQ(jobs[0].sections[2].conclusion, ItemConclusion::Skipped);
  EXPECT_EQ(jobs[0].sections[2].status, ItemStatus::Completed);
  EXPECT_FALSE(jobs[0].sections[2].first_seq);
  // A failed job is completed too: steps 1 and 2 fill the gap between the two that ran.
  EXPECT_EQ(section_keys(jobs[1]), (std::vector<std::string>{"Main:0", "Main:1", "Main:2", "Main:3"}));
  // A skipped job and one still running get no sections, although steps are declared for both.
  EXPECT_TRUE(jobs[2].sections.empty());
  EXPECT_TRUE(jobs[3].sections.empty());

  // Only the successful job takes the mark. A failure keeps its conclusion and gets no reason, and
  // an unfinished job stays without a conclusion.
  tree.mark_remote_only({{"a", "needs the hosted Pages"}, {"b", "never"}, {"d", "never"}});
  EXPECT_EQ(jobs[0].conclusion, ItemConclusion::RemoteOnly);
  EXPECT_EQ(jobs[0].reason, "needs the hosted Pages");
  EXPECT_EQ(jobs[0].status, ItemStatus::Completed);
  EXPECT_EQ(jobs[1].conclusion, ItemConclusion::Failure);
  EXPECT_FALSE(jobs[1].reason);
  EXPECT_FALSE(jobs[3].conclusion);

  EXPECT_EQ(tree.skipped_jobs(), std::vector<std::string>{"c"});
  EXPECT_TRUE(tree.unsupported_jobs().empty());
  // Job "a" comes first but is now remote only, which is no failure, so "b" is found.
  auto failure = tree.first_failure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->job, &jobs[1]);
  EXPECT_EQ(failure->section, nullptr);  // no failed section

  // A failed section under a successful job is no failure of the run.
  RunTree quiet;
  Section failed = section("Main", "0");
  failed.conclusion = ItemConclusion::Failure;
  quiet.groups = {Group{"0", {job("x", ItemConclusion::Success, {failed})}}};
  EXPECT_FALSE(quiet.first_failure());
  quiet.groups[0].jobs.push_back(job("y", ItemConclusion::Failure, {section("Main", "0"), failed}));
  // The result points into the tree, so the addresses are compared. The successful section at
  // index 0 is passed over for the failed one at index 1.
  EXPECT_EQ(quiet.first_failure()->section, &quiet.groups[0].jobs[1].sections[1]);
}

}  // namespace
}  // namespace vorn_service::ci::model
