// The CI replies: both text forms, the readers' rules, the exit-code table,
// the presence rules of optional keys, the served limits and the run report
// built from a real log file.

#include "vorn_service/ci/reply.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "sample_record.hpp"
#include "vorn_test/support.hpp"

namespace vorn_service::ci::reply {
namespace {

using model::ItemConclusion;
using model::ItemStatus;
using wire::Conclusion;

// Turns a reply into its record text, where keys stand in a fixed written order. The result of
// `to_json` is dereferenced without a check, so call it just with values that must serialise.
// `daemon_text` gives the other form, with keys sorted by name, and most tests below feed both
// forms to the same reader.
template <class T>
std::string text_of(const T& r) {
  return *to_json(r);
}

using test_records::job;

// The sample record with short texts and no creation time or time limit.
wire::RunRecord record() {
  // Starts from the shared sample and overrides fields with short fixed values, so the expected
  // strings below can be spelled out. Tests that need jobs, a state or a conclusion set them on
  // the returned copy; as returned, its job counts are all zero.
  wire::RunRecord r = test_records::sample_record();
  r.id = "run-1";
  r.workspace = "/w";
  r.repository = "a/b";
  r.created_at = 0;
  r.act_version = "v";
  r.runner_image = "img";
  r.timeout_secs = 0;
  return r;
}

// Sets three fields and leaves the others at their defaults. PresenceRules relies on those
// defaults: zero running and queued, not drained, widget absent and no spare.
RunnerStatus status() {
  RunnerStatus s;
  s.limit = 2;
  s.engine = "act";
  s.act_version = "v";
  return s;
}

// Two tables: from a run's conclusion to its process exit code, and from an error code to its
// command line and HTTP statuses.
TEST(CiReplies, ExitCodesAndErrorStatuses) {
  struct Case {
    std::optional<Conclusion> conclusion;
    std::optional<std::int32_t> exit;
  };
  // Exit code 1 means the run was judged and failed or broke, 2 that it was stopped, 3 that it
  // gave no verdict. A run without a conclusion has no exit code at all, which must stay distinct
  // from 0, the code for success.
  const Case cases[] = {{Conclusion::Success, 0},   {Conclusion::Failure, 1},    {Conclusion::Error, 1},
                        {Conclusion::Cancelled, 2}, {Conclusion::TimedOut, 2},   {Conclusion::Incomplete, 3},
                        {Conclusion::Refused, 3},   {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(exit_code_of(c.conclusion), c.exit);
    wire::RunRecord r = record();
    r.conclusion = c.conclusion;
    // The view derives the same code from the record, so the two ways of asking cannot drift
    // apart.
    EXPECT_EQ(RunView::of(r, true).exit_code, c.exit);
  }
  struct Code {
    std::string_view code;
    int cli, http;
  };
  // The last row is a code the tables do not know. It gets the same statuses as `internal`, 1 and
  // 500, so a new error code still counts as a failure.
  const Code codes[] = {{"refused", 3, 400}, {"invalid_request", 3, 400}, {"not_found", 1, 404},
                        {"internal", 1, 500}, {"something_new", 1, 500}};
  for (const auto& c : codes) {
    EXPECT_EQ(cli_exit_status(c.code), c.cli) << c.code;
    EXPECT_EQ(http_status(c.code), c.http) << c.code;
  }
}

// Each clamp takes the asked value, or none for the default, and returns what is really served.
// They share one signature, so a function pointer in the table is enough to run them all.
TEST(CiReplies, ServedLimits) {
  struct Case {
    std::uint64_t (*clamp)(std::optional<std::uint64_t>);
    std::optional<std::uint64_t> asked;
    std::uint64_t served;
  };
  // Per clamp the rows give the default, a low value and a high one. `list_limit` lets 0 through,
  // as an empty list is a valid answer, while the log and tail clamps raise 0 to 1. For bytes, 1
  // is raised to 1024 and 1 << 30 is cut to 262144.
  const Case cases[] = {
      {list_limit, std::nullopt, 50},      {list_limit, 0, 0},           {list_limit, 501, 500},
      {logs_limit, std::nullopt, 500},     {logs_limit, 0, 1},           {logs_limit, 9000, 5000},
      {logs_max_bytes, std::nullopt, 49152}, {logs_max_bytes, 1, 1024},  {logs_max_bytes, 1 << 30, 262144},
      {report_tail, std::nullopt, 40},     {report_tail, 0, 1},          {report_tail, 1000, 500},
  };
  for (const auto& c : cases) EXPECT_EQ(c.clamp(c.asked), c.served);
}

TEST(CiReplies, ViewCountsAndForms) {
  wire::RunRecord r = record();
  r.tree.malformed_lines = 3;
  // Job b is still in progress yet already has a failed conclusion. That separates the two counts:
  // `completed` follows the status and `failed` follows the conclusion, so the totals are 3 jobs,
  // 1 completed (a) and 1 failed (b).
  r.tree.groups = {model::Group{"0", {job("a", ItemStatus::Completed, ItemConclusion::Success),
                                      job("b", ItemStatus::InProgress, ItemConclusion::Failure)}},
                   model::Group{"1", {job("c", ItemStatus::Queued, std::nullopt)}}};
  RunView full = RunView::of(r, true);
  // With `false` the view drops the groups of the tree but still counts their jobs, so a list can
  // show progress without carrying every job. The number of malformed lines stays in the record
  // too.
  RunView bare = RunView::of(r, false);
  EXPECT_EQ(full.jobs, (JobCounts{3, 1, 1}));
  EXPECT_EQ(bare.jobs, full.jobs);
  EXPECT_TRUE(bare.record.tree.groups.empty());
  EXPECT_EQ(bare.record.tree.malformed_lines, 3u);
  EXPECT_EQ(RunView::of(record(), true).jobs, (JobCounts{0, 0, 0}));

  SubmitReply reply{"run-1", false, 0, bare};
  const std::string record_text = text_of(reply);
  const std::string daemon = *daemon_text(to_value(reply));
  // `rfind(prefix, 0)` can match at position 0 alone, so comparing with 0 tests for a prefix. In
  // this form `run` comes first, while the daemon form below starts with `coalesced` because its
  // keys are sorted.
  EXPECT_EQ(record_text.rfind(R"({"run":"run-1","coalesced":false,"queue_position":0,"record":{"schema_version":1,)", 0),
            0u);
  // The exit code is written as null when there is none, rather than left out. The reader accepts
  // both, as the first edited case below shows.
  EXPECT_NE(record_text.find(R"("jobs":{"total":3,"completed":1,"failed":1},"exit_code":null}})"), std::string::npos);
  EXPECT_EQ(daemon.rfind(R"({"coalesced":false,"queue_position":0,"record":{"act_exit_code":null,)", 0), 0u);
  EXPECT_NE(daemon.find(R"("jobs":{"completed":1,"failed":1,"total":3},)"), std::string::npos);
  // One reader must take both forms, so it cannot depend on the order of keys.
  for (const auto& t : {record_text, daemon}) {
    auto back = from_text<SubmitReply>(t, read_submit_reply);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, reply);
  }

  struct Case {
    std::string text;
    std::string fault;  // empty: reads
  };
  std::string view = text_of(bare);
  // Replaces the first match of `from` in a valid view. The match must exist: otherwise `find`
  // returns npos and `replace` throws `std::out_of_range`, so a change of the written form makes
  // the test stop here instead of passing on unedited text.
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string s = view;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The reader skips unknown keys whatever their value, and takes a missing `exit_code` as none,
  // but it insists on `jobs`. 4294967296 is 2^32 and does not fit an i32. The two duplicate rows
  // cover a key of the view itself and a key of the record, whose fields are written at the same
  // level.
  const Case cases[] = {
      {edit(R"(,"exit_code":null)", ""), ""},
      {edit("{", R"({"future":[1,{"x":2}],)"), ""},
      {edit(R"("jobs":{"total":3,"completed":1,"failed":1},)", ""), "missing field `jobs`"},
      {edit(R"("exit_code":null)", R"("exit_code":4294967296)"), "invalid value: integer `4294967296`, expected i32"},
      {edit(R"("exit_code":null)", R"("exit_code":1,"exit_code":1)"), "duplicate field `exit_code`"},
      {edit(R"("id":"run-1",)", R"("id":"run-1","id":"run-1",)"), "duplicate field `id`"},
      {"[1]", "invalid type: sequence, expected struct RunView"},
  };
  for (const auto& c : cases) {
    auto got = from_text<RunView>(c.text, read_run_view);
    if (c.fault.empty()) {
      EXPECT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got) << c.text;
      // Only the start of the error is compared, since the reader adds the position of the fault
      // after the expected text.
      EXPECT_EQ(got.error().substr(0, c.fault.size()), c.fault) << got.error();
    }
  }
  // Three fields are missing here, `coalesced`, `queue_position` and `record`; the first of them
  // in written order is the one reported.
  auto missing = from_text<SubmitReply>(R"({"run":"r"})", read_submit_reply);
  EXPECT_EQ(missing.error().rfind("missing field `coalesced`", 0), 0u) << missing.error();
}

// Optional keys follow two rules: some are written as null when empty, others are left out. The
// expected texts pin which rule applies to which key, because readers of the text may depend on
// it.
TEST(CiReplies, PresenceRules) {
  // Without values, `pruned_runs` and `cache` are written as null, but `spare` inside `runners`
  // does not appear at all.
  RunnersReply plain{status(), std::nullopt, std::nullopt};
  EXPECT_EQ(text_of(plain),
            R"({"runners":{"limit":2,"running":0,"queued":0,"drained":false,"engine":"act","act_version":"v",)"
            R"("widget":"absent"},"pruned_runs":null,"cache":null})");
  RunnersReply full = plain;
  full.runners.spare = SpareStatus{"vorn-act-x", SpareState::Ready, 10};
  // An empty list is not the same as no list: it is written as [] and must read back as a list,
  // where the plain reply has null. The cache below likewise has a volume but an unknown size,
  // written as null bytes.
  full.pruned_runs = std::vector<std::string>{};
  full.cache = CacheUsage{"vorn-ci-cache-v1", std::nullopt};
  EXPECT_EQ(*daemon_text(to_value(full)),
            R"({"cache":{"bytes":null,"volume":"vorn-ci-cache-v1"},"pruned_runs":[],"runners":{"act_version":"v",)"
            R"("drained":false,"engine":"act","limit":2,"queued":0,"running":0,"spare":{"engine":"vorn-act-x",)"
            R"("state":"ready","storage_used":10},"widget":"absent"}})");
  // A spare that is still preparing has no storage figure, and the key is dropped instead of being
  // null.
  SpareStatus preparing{"vorn-act-y", SpareState::Preparing, std::nullopt};
  EXPECT_EQ(text_of(preparing), R"({"engine":"vorn-act-y","state":"preparing"})");
  // Two replies in two forms give four texts; each must read back as the value it came from, so a
  // null and a left-out key both return as none.
  for (const auto& r : {plain, full}) {
    for (const auto& t : {text_of(r), *daemon_text(to_value(r))}) EXPECT_EQ(*from_text<RunnersReply>(t, read_runners_reply), r);
  }
  // Readers also take a sequence with the fields in written order. Trailing optional fields may be
  // missing: the inner array stops before `spare` and the outer one before `cache`, and the result
  // still equals `plain`.
  auto array = from_text<RunnersReply>(
      R"([[2,0,0,false,"act","v","absent"],null])", read_runners_reply);
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, plain);
  // Variant names are matched by exact case. Columns count from 1 and point at the last character
  // read: the closing quote of "Ready" is character 29 of this text.
  EXPECT_EQ(from_text<SpareStatus>(R"({"engine":"e","state":"Ready"})", read_spare_status).error(),
            "unknown variant `Ready`, expected `preparing` or `ready` at line 1 column 29");

  // This record has neither job nor section, and both keys are left out of its text.
  model::LogRecord bare{1, "vorn", std::nullopt, std::nullopt, "x"};
  LogsReply logs{"r", {bare}, 2, 2, false, true};
  EXPECT_EQ(text_of(logs),
            R"({"run":"r","records":[{"seq":1,"stream":"vorn","text":"x"}],"next_seq":2,"total_records":2,)"
            R"("more":false,"done":true})");
  EXPECT_EQ(*from_text<LogsReply>(*daemon_text(to_value(logs)), read_logs_reply), logs);

  ErrorReply err{"not_found", "no run x"};
  EXPECT_EQ(text_of(err), R"({"code":"not_found","message":"no run x"})");
  EXPECT_EQ(*from_text<ErrorReply>(R"(["refused","no"])", read_error_reply), (ErrorReply{"refused", "no"}));
  // A missing field is noticed when the object ends, so the column is that of the closing brace,
  // 12. For the short array below it is the closing bracket, 5.
  EXPECT_EQ(from_text<ErrorReply>(R"({"code":"x"})", read_error_reply).error(), "missing field `message` at line 1 column 12");
  EXPECT_EQ(from_text<ErrorReply>(R"(["x"])", read_error_reply).error(),
            "invalid length 1, expected struct ErrorReply with 2 elements at line 1 column 5");

  // The `type` tag comes first and the fields of the variant follow at the same level. A run that
  // is still going has a null conclusion, not a missing key.
  RunEvent event{RunEvent::Run{"r", wire::RunState::Running, std::nullopt, 4, {1, 0, 0}, "dev", "/w"}};
  EXPECT_EQ(text_of(event), R"({"type":"run","run":"r","state":"running","conclusion":null,"log_records":4,)"
                            R"("jobs":{"total":1,"completed":0,"failed":0},"actor":"dev","workspace":"/w"})");
  EXPECT_EQ(text_of(RunEvent{RunEvent::Resync{3}}), R"({"type":"resync","skipped":3})");

  Plan plan;
  // The byte 0xFF is not valid UTF-8, which JSON text requires. The writer puts the replacement
  // character U+FFFD (EF BF BD) in its place, so serialising still succeeds and `text_of` has a
  // value to dereference.
  plan.workspace = "/w\xff";
  plan.engine = "act";
  // The payload is a generic JSON object that keeps its keys sorted, so z and a come out as a and
  // z even in the form with a fixed key order.
  plan.payload = nlohmann::json{{"z", 1}, {"a", 2}};
  std::string plan_text = text_of(plan);
  EXPECT_NE(plan_text.find("\"workspace\":\"/w\xEF\xBF\xBD\""), std::string::npos);  // never empty
  EXPECT_NE(plan_text.find(R"("payload":{"a":2,"z":1})"), std::string::npos);
  EXPECT_EQ(plan_text.find("params"), std::string::npos);
  // Default parameters are left out altogether, as checked just above. One input is enough to make
  // the key appear, at the very end of the plan.
  plan.params.inputs["k"] = "v";
  EXPECT_TRUE(text_of(plan).ends_with(R"("actor":"","params":{"inputs":{"k":"v"}}})"));

  // Covers a command without arguments and one with a path. Both are written as objects with a
  // `command` tag, so the list stays uniform for its reader.
  WidgetReply widget{WidgetPresence::Connected, true, {{wire::WidgetCommand::Toggle{}}, {wire::WidgetCommand::Open{"/p"}}}};
  EXPECT_EQ(*daemon_text(to_value(widget)),
            R"({"allowed":true,"commands":[{"command":"toggle"},{"command":"open","path":"/p"}],"presence":"connected"})");
  EXPECT_EQ(*from_text<WidgetReply>(*daemon_text(to_value(widget)), read_widget_reply), widget);
  CancelReply cancel{"r", true, wire::RunState::Done};
  EXPECT_EQ(*from_text<CancelReply>(text_of(cancel), read_cancel_reply), cancel);
  ListReply list{{RunView::of(record(), false)}, status()};
  EXPECT_EQ(*from_text<ListReply>(*daemon_text(to_value(list)), read_list_reply), list);
  EXPECT_EQ(*from_text<UiGrantReply>(R"({"url":"u"})", read_ui_grant_reply), UiGrantReply{"u"});
}

// A log page's daemon text is written straight from its records: the same
// bytes as the generic value gives, and read back by the page reader as the
// general reader reads them, in either text form.
TEST(CiReplies, LogPagesInBothForms) {
  // Bytes 0x01 to 0x1F may not stand raw inside a JSON string, so each must be escaped. Placed in
  // a record text below, they run through every such escape that the direct writer needs.
  std::string controls;
  for (int b = 1; b < 0x20; ++b) controls += static_cast<char>(b);
  // The pages cover an empty list, quotes in the run id, records with and without job and section,
  // quotes, backslashes and slashes, multi-byte characters, an invalid byte, and the largest
  // 64-bit number, which a signed integer or a double could not hold exactly.
  const LogsReply pages[] = {
      {"r", {}, 0, 0, false, false},
      {"run-\"1\"", {{1, "vorn", std::nullopt, std::nullopt, "staged"}}, 1, 3, true, false},
      {"r",
       {{7, "stdout", "build", "main:1", "a\"b\\c/" + controls},
        {8, "stderr", std::nullopt, "post:2", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {9, "stdout", "j", std::nullopt, "bad \xFF byte"},
        {18446744073709551615ULL, "vorn", std::nullopt, std::nullopt, ""}},
       18446744073709551615ULL, 18446744073709551615ULL, false, true},
  };
  for (const auto& page : pages) {
    const std::string daemon = daemon_text(page);
    // The direct writer is held to the generic one byte by byte. A change of key order, escaping
    // or presence rules in one must therefore be made in the other as well.
    EXPECT_EQ(daemon, *daemon_text(to_value(page)));
    for (const auto& text : {daemon, text_of(page)}) {
      auto fast = logs_reply_from_text(text);
      auto general = from_text<LogsReply>(text, read_logs_reply);
      ASSERT_TRUE(fast) << fast.error();
      ASSERT_TRUE(general) << general.error();
      // The readers are compared with each other and not with `page`, since text with an invalid
      // byte need not come back as the bytes that went in.
      EXPECT_EQ(*fast, *general) << text;
    }
  }
  // Any other text is the general reader's, faults and all.
  const std::string others[] = {
      R"({"run":"r","done":true,"more":false,"next_seq":1,"total_records":1,"records":[]})",
      R"({"done":true,"more":false,"next_seq":1,"records":[{"seq":1,"stream":"vorn","text":"x","job":"j"}],"run":"r","total_records":1})",
      R"({"done":true,"more":false,"next_seq":1,"records":[],"run":"r","total_records":1} )",
      R"({"done":true,"more":false,"next_seq":1,"records":[{"seq":1,"stream":"vorn"}],"run":"r","total_records":1})",
      R"({"done":true,"more":false,"next_seq":1,"records":[],"run":"r"})",
      R"({"done":1,"more":false,"next_seq":1,"records":[],"run":"r","total_records":1})",
      R"({"done":true,"more":false,"next_seq":1,"records":[],"run":"r","total_records":1}x)",
  };
  for (const auto& text : others) {
    auto fast = logs_reply_from_text(text);
    auto general = from_text<LogsReply>(text, read_logs_reply);
    // Agreement on success is asserted first, because the branches below read the value or the
    // error of both results and need them to be in the same state.
    ASSERT_EQ(fast.has_value(), general.has_value()) << text;
    if (fast) EXPECT_EQ(*fast, *general) << text;
    else EXPECT_EQ(fast.error(), general.error()) << text;
  }
}

TEST(CiRunReport, BuiltFromTheRecordAndItsLog) {
  vorn_test::TempDir dir;
  const auto log = dir.path() / "log.jsonl";
  {
    // The inner block closes the stream before the report is built; otherwise lines could still
    // sit in its buffer and be missing from the log.
    std::ofstream out(log, std::ios::binary);
    auto line = [&](std::uint64_t seq, std::optional<std::string> j, std::optional<std::string> s, std::string text) {
      out << model::to_compact(model::LogRecord{seq, "stdout", j, s, text}) << "\n";
    };
    line(1, "test", "Main:2", "first");
    line(2, "other", "Main:2", "not this job");
    // A line that does not parse is passed over. It must not end the reading, as later lines
    // belong to the expected tail.
    out << "not a record\n";
    line(3, "test", "Main:1", "not this section");
    // The next two lines test the limit of 2048 bytes per tail line. The 3000 x are cut to 2048.
    // The second text has 2047 + 2 = 2049 bytes, and a cut at 2048 would split its last character,
    // so it ends at 2047.
    line(4, "test", "Main:2", std::string(3000, 'x'));
    line(5, "test", "Main:2", std::string(2047, 'y') + "\xC3\xA9");
    line(6, "test", std::nullopt, "no section");
  }
  wire::RunRecord r = record();
  r.state = wire::RunState::Done;
  r.conclusion = Conclusion::Failure;
  model::Job failing = job("test", ItemStatus::Completed, ItemConclusion::Failure);
  model::Section ok;
  ok.id = "1";
  ok.stage = "Main";
  ok.conclusion = ItemConclusion::Success;
  // Copied from the passing section, so stage and status match it. Stage "Main" and id "2"
  // together form "Main:2", the name by which log records refer to this section.
  model::Section bad = ok;
  bad.id = "2";
  bad.name = "Run tests";
  bad.conclusion = ItemConclusion::Failure;
  failing.sections = {ok, bad};
  model::Job remote = job("deploy", ItemStatus::Completed, ItemConclusion::RemoteOnly);
  // The order matters: a cancelled job stands before the failing one and must not be taken for the
  // first failure, and the failed job in the next group comes too late to be it, though it still
  // adds to the count of failed jobs.
  r.tree.groups = {
      model::Group{"0", {job("lint", ItemStatus::Completed, ItemConclusion::Cancelled), failing}},
      model::Group{"1", {job("later", ItemStatus::Completed, ItemConclusion::Failure), remote,
                         job("skip", ItemStatus::Completed, ItemConclusion::Skipped)}}};

  RunReport rep = RunReport::build(r, log, "http://127.0.0.1:1", std::nullopt);
  EXPECT_EQ(rep.exit_code, 1);
  ASSERT_TRUE(rep.first_failure);
  EXPECT_EQ(rep.first_failure->job, "test");
  EXPECT_EQ(rep.first_failure->section, "Main:2");
  EXPECT_EQ(rep.first_failure->step, "Run tests");
  EXPECT_FALSE(rep.first_failure->exit_code);
  ASSERT_EQ(rep.first_failure->tail.size(), 3u);
  EXPECT_EQ(rep.first_failure->tail[0], "first");
  EXPECT_EQ(rep.first_failure->tail[1], std::string(2048, 'x'));
  EXPECT_EQ(rep.first_failure->tail[2], std::string(2047, 'y'));
  EXPECT_EQ(rep.jobs.failed, 2u);
  EXPECT_EQ(rep.jobs.cancelled, 1u);
  EXPECT_EQ(rep.jobs.skipped, std::vector<std::string>{"skip"});
  EXPECT_EQ(rep.jobs.remote_only, (std::vector<RemoteOnlyJob>{{"deploy", ""}}));
  // Neither the cancelled, the skipped nor the remote-only job makes the coverage incomplete; the
  // next test shows that an unsupported one does.
  EXPECT_TRUE(rep.coverage_complete);
  EXPECT_EQ(rep.ui_url, "http://127.0.0.1:1/ci/runs/run-1");
  EXPECT_EQ(rep.logs_command, "vorn ci logs run-1");

  // A tail of 0 is raised to 1, so the newest matching line alone is returned.
  EXPECT_EQ(RunReport::build(r, log, std::nullopt, 0).first_failure->tail, std::vector<std::string>{std::string(2047, 'y')});
  // A log that cannot be found gives an empty tail, and the rest of the failure is still reported.
  EXPECT_TRUE(RunReport::build(r, dir.path() / "missing.jsonl", std::nullopt, 5).first_failure->tail.empty());
  EXPECT_FALSE(RunReport::build(r, log, std::nullopt, 5).ui_url);

  for (const auto& t : {text_of(rep), *daemon_text(to_value(rep))}) {
    auto back = from_text<RunReport>(t, read_run_report);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, rep);
  }
  std::string text = text_of(rep);
  auto without_remote = text;
  // `remote_only` may be missing and then reads as an empty list. The leading comma is part of the
  // removed text, so what remains is valid JSON.
  const std::string remote_key = R"(,"remote_only":[{"job":"deploy","reason":""}])";
  without_remote.replace(without_remote.find(remote_key), remote_key.size(), "");
  EXPECT_TRUE(from_text<RunReport>(without_remote, read_run_report)->jobs.remote_only.empty());
  auto null_jobs = text;
  // 8 is the length of the text up to and including the opening brace. The old object becomes the
  // value of the unknown key `x`, which the reader skips, so the braces still match and the null
  // is the one fault left.
  null_jobs.replace(null_jobs.find(R"("jobs":{)"), 8, R"("jobs":null,"x":{)");
  EXPECT_EQ(from_text<RunReport>(null_jobs, read_run_report).error().rfind("invalid type: null, expected struct JobOutcomes", 0), 0u);
}

TEST(CiRunReport, EdgeCasesOfTheBuild) {
  vorn_test::TempDir dir;
  const auto log = dir.path() / "log.jsonl";
  {
    std::ofstream out(log, std::ios::binary);
    // Each text is its own sequence number, 0 to 599, so the first and last tail lines show
    // exactly which part of the log was taken.
    for (std::uint64_t k = 0; k < 600; ++k)
      out << model::to_compact(model::LogRecord{k, "stdout", "t", "Main:0", std::to_string(k)}) << "\n";
  }
  model::Section failed_step =
      test_records::section("0", "Build", "Main", ItemStatus::Completed, ItemConclusion::Failure);
  failed_step.exit_code = 2;

  // No failing job: no failure, exit code from the conclusion.
  wire::RunRecord clean = record();
  clean.state = wire::RunState::Done;
  clean.conclusion = Conclusion::Success;
  clean.tree.groups = {model::Group{"0", {job("a", ItemStatus::Completed, ItemConclusion::Success),
                                          job("r", ItemStatus::Completed, ItemConclusion::RemoteOnly),
                                          job("s", ItemStatus::Completed, ItemConclusion::Skipped)}}};
  // A successful conclusion gives exit code 0, and without a failed job there is no failure to
  // describe, although the log has lines.
  RunReport ok = RunReport::build(clean, log, std::nullopt, std::nullopt);
  EXPECT_FALSE(ok.first_failure);
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.jobs.succeeded, 1u);
  EXPECT_TRUE(ok.coverage_complete);  // skipped and remote-only jobs do not count
  EXPECT_FALSE(ok.ui_url);

  // One unsupported job makes the coverage incomplete.
  wire::RunRecord partial = clean;
  partial.tree.groups[0].jobs.push_back(job("mac", ItemStatus::Completed, ItemConclusion::Unsupported));
  RunReport part = RunReport::build(partial, log, std::nullopt, std::nullopt);
  EXPECT_FALSE(part.coverage_complete);
  EXPECT_EQ(part.jobs.unsupported, std::vector<std::string>{"mac"});

  // A failing job without a failed section.
  wire::RunRecord no_step = record();
  no_step.conclusion = Conclusion::Error;
  no_step.tree.groups = {model::Group{"0", {job("t", ItemStatus::Completed, ItemConclusion::Failure)}}};
  RunReport ns = RunReport::build(no_step, log, std::nullopt, std::nullopt);
  ASSERT_TRUE(ns.first_failure);
  EXPECT_EQ(ns.exit_code, 1);
  EXPECT_EQ(ns.first_failure->job_name, "Job t");
  EXPECT_FALSE(ns.first_failure->section);
  EXPECT_FALSE(ns.first_failure->step);
  EXPECT_FALSE(ns.first_failure->exit_code);
  // The log does hold lines for job t, but without a failed section there is nothing to select
  // them by, so the tail stays empty.
  EXPECT_TRUE(ns.first_failure->tail.empty());

  // A failed section with its exit code; the tail counts are clamped.
  wire::RunRecord running = no_step;
  // The run has not ended, so the report has neither conclusion nor exit code. The failed job is
  // already described, with the section's own exit code 2, which is separate from that of the run.
  running.state = wire::RunState::Running;
  running.conclusion.reset();
  running.tree.groups[0].jobs[0].sections = {failed_step};
  struct Tail {
    std::optional<std::uint64_t> asked;
    std::size_t lines;
    const char* oldest;
  };
  // From 600 lines, the default of 40 starts at 600 - 40 = 560. Asking for 1000 or 600 is cut to
  // 500 and starts at 100, and 0 becomes 1, leaving 599. The newest line is last in each case.
  const Tail tails[] = {{std::nullopt, 40, "560"}, {0, 1, "599"}, {1000, 500, "100"}, {600, 500, "100"}, {3, 3, "597"}};
  for (const auto& t : tails) {
    RunReport rep = RunReport::build(running, log, std::nullopt, t.asked);
    EXPECT_FALSE(rep.conclusion);
    EXPECT_FALSE(rep.exit_code);
    ASSERT_TRUE(rep.first_failure);
    EXPECT_EQ(rep.first_failure->section, "Main:0");
    EXPECT_EQ(rep.first_failure->exit_code, 2);
    ASSERT_EQ(rep.first_failure->tail.size(), t.lines);
    EXPECT_EQ(rep.first_failure->tail.front(), t.oldest);
    EXPECT_EQ(rep.first_failure->tail.back(), "599");
  }
}

// All cases are edits of one valid text, so each result can be traced to a single change.
TEST(CiRunReport, ReaderRules) {
  RunReport rep;
  rep.run = "r";
  rep.sha = std::string(40, 'a');
  rep.workflow = "ci.yml";
  rep.actor = "dev";
  rep.logs_command = "vorn ci logs r";
  rep.first_failure = FailureReport{"t", "Test", "Main:1", "Run", 1, {"x"}};
  rep.jobs.failed = 1;
  const std::string text = text_of(rep);
  ASSERT_EQ(from_text<RunReport>(text, read_run_report), rep);

  // Changes the first match in a copy of the text. `what` must occur in it, or `replace` throws.
  auto replaced = [&](std::string_view what, std::string_view with) {
    std::string t = text;
    t.replace(t.find(what), what.size(), with);
    return t;
  };
  struct Case {
    std::string text;
    std::string want;  // "" reads like `rep`
  };
  // Removes a required key with its leading comma. A missing field is reported at the closing
  // brace of its own object, so the expected column is found by searching for that brace, plus 1
  // because columns count from 1.
  const std::string tail_less = replaced(R"(,"tail":["x"])", "");
  const std::string skipped_less = replaced(R"(,"skipped":[])", "");
  // The second `run` key is the fault. The search from offset 30 passes over the first one, and
  // adding 5, the length of the quoted key, gives the column of its closing quote.
  const std::string twice = replaced(R"("run":"r")", R"("run":"r","run":"r")");
  const Case cases[] = {
      {replaced(R"("actor":"dev")", R"("actor":"dev","future":{"a":[1,2]})"), ""},
      {R"({"failed":1,"succeeded":0,"cancelled":0,"skipped":[],"unsupported":[]})", ""},
      {tail_less, "missing field `tail` at line 1 column " + std::to_string(tail_less.find("},\"jobs\"") + 1)},
      {skipped_less,
       "missing field `skipped` at line 1 column " + std::to_string(skipped_less.find("},\"coverage") + 1)},
      {twice, "duplicate field `run` at line 1 column " + std::to_string(twice.find("\"run\"", 30) + 5)},
  };
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const auto& c = cases[k];
    // The second row is a JobOutcomes text, not a whole report, with its keys in another order and
    // no `remote_only`. The index is tied to the table, so moving rows means changing it here.
    if (k == 1) {
      auto outcomes = from_text<JobOutcomes>(c.text, read_job_outcomes);
      ASSERT_TRUE(outcomes) << outcomes.error();
      EXPECT_EQ(*outcomes, rep.jobs);
      continue;
    }
    auto got = from_text<RunReport>(c.text, read_run_report);
    if (c.want.empty())
      EXPECT_EQ(got, rep) << c.text;
    else
      EXPECT_EQ(got ? std::string("read") : got.error(), c.want) << c.text;
  }

  // The array forms: every position, JobOutcomes may stop after five.
  const std::string array =
      R"([1,"r","queued",null,null,null,")" + std::string(40, 'a') +
      R"(",null,"ci.yml","push","minimal","dev",null,["t","Test","Main:1","Run",1,["x"]],[0,1,0,[],[]],true,null,"vorn ci logs r"])";
  // The array must hold all 18 fields in written order, with null for the empty ones. Its inner
  // jobs array has five elements and leaves out `remote_only`, which then reads as empty.
  auto from_array = from_text<RunReport>(array, read_run_report);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(*from_array, rep);
  // Drops the null before the last element, leaving 17. The final string stays, so the fault is in
  // the length and is reported at the closing bracket.
  const std::string short_array = array.substr(0, array.rfind(",null,")) + R"(,"vorn ci logs r"])";
  EXPECT_EQ(from_text<RunReport>(short_array, read_run_report).error(),
            "invalid length 17, expected struct RunReport with 18 elements at line 1 column " +
                std::to_string(short_array.size()));
  EXPECT_EQ(from_text<RemoteOnlyJob>(R"(["j"])", read_remote_only_job).error(),
            "invalid length 1, expected struct RemoteOnlyJob with 2 elements at line 1 column 5");
  EXPECT_EQ(from_text<FailureReport>(R"(["j","n",null,null,null])", read_failure_report).error(),
            "invalid length 5, expected struct FailureReport with 6 elements at line 1 column 24");
  // The message names all 6 fields although five are accepted. Four are too few, since
  // `unsupported` is required.
  EXPECT_EQ(from_text<JobOutcomes>(R"([0,0,0,[]])", read_job_outcomes).error(),
            "invalid length 4, expected struct JobOutcomes with 6 elements at line 1 column 10");
  // A missing `remote_only` is fine but a null one is not: the default stands in for an absent
  // key, not for a wrong type.
  EXPECT_EQ(from_text<JobOutcomes>(R"({"succeeded":0,"failed":0,"cancelled":0,"skipped":[],"unsupported":[],"remote_only":null})",
                                   read_job_outcomes)
                .error(),
            "invalid type: null, expected a sequence at line 1 column 88");
}

}  // namespace
}  // namespace vorn_service::ci::reply
