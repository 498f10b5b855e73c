// The run observer against a real runtime, its run table and a real
// log.jsonl; the line pump with an in-process line source and storage query
// (the engine's `df` cannot be made slow on demand here).

#include "vorn_service/ci/run_observer.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime_test.hpp"
#include "sample_record.hpp"
#include "vorn_service/ci/run_pump.hpp"
#include "vorn_service/ci/run_store.hpp"
#include "vorn_test/support.hpp"

namespace vorn_service::ci::observe {
namespace {

namespace ae = hosket_api::async_engine;
using namespace std::chrono_literals;
using engine::EngineLine;
using runtime::CiRuntime;
template <class T>
using Async = ae::Async<T>;

using vorn_test::read_file;

class RunObserverTest : public engine_test::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    if (HasFatalFailure()) return;
    runtime = rt->block_on([](std::filesystem::path dir) -> Async<CiRuntime> {
      co_return CiRuntime::start(dir, std::nullopt, nullptr, 4);
    }(state.path()));
    record = test_records::sample_record();
    record.state = wire::RunState::Running;
    {
      auto guard = runtime->lock();
      runtime->state().insert(record, 1);
    }
    ASSERT_TRUE(runtime->store().save_run(record));
  }
  void TearDown() override {
    runtime.reset();
    rt.reset();
  }
  // Runs `f` on the runtime, where the observer's detached saves can start.
  template <class F>
  void on_runtime(F f) {
    rt->block_on([](F f) -> Async<void> {
      f();
      co_return;
    }(std::move(f)));
  }
  RunObserver observer(std::vector<std::string> secrets = {}, std::optional<std::string> job = std::nullopt,
                       bool with_log = true) {
    auto log = with_log ? runtime->store().log_writer(record.id) : std::nullopt;
    if (with_log) {
      EXPECT_TRUE(log);
    }
    return RunObserver(*runtime, record.id, secrets::SecretMasker(std::move(secrets)), std::move(log), std::move(job));
  }
  std::vector<model::LogRecord> stored() {
    store::LogQuery q;
    q.limit = 1'000'000;
    q.max_bytes = UINT64_MAX;
    return runtime->store().read_log(record.id, 0, q).records;
  }
  runtime::RunSlot slot() {
    auto guard = runtime->lock();
    return runtime->state().runs.at(record.id);
  }

  vorn_test::TempDir state;
  std::optional<CiRuntime> runtime;
  wire::RunRecord record;
};

TEST_F(RunObserverTest, NotesAndActRecordsShareOneDenseNumbering) {
  on_runtime([&] {
    auto o = observer();
    o.note("starting");
    o.line(EngineLine::Stdout(R"({"job":"build","jobID":"build","msg":"⭐ Run Main Checkout","stepID":["0"],"stage":"Main","step":"Checkout"})"));
    // Only the step's end: no record, no number.
    o.line(EngineLine::Stdout(R"({"job":"build","jobID":"build","msg":"\u001evorn:eol\n","raw_output":true,"stepID":["0"],"stage":"Main"})"));
    o.line(EngineLine::Stderr("warning: on stderr"));
    o.line(EngineLine::Stdout("plain text"));
    EXPECT_EQ(o.seq(), 4u);
    o.publish();
  });
  const auto records = stored();
  ASSERT_EQ(records.size(), 4u);
  const std::pair<const char*, const char*> want[] = {
      {"vorn", "starting"}, {"stdout", "⭐ Run Main Checkout"}, {"stderr", "warning: on stderr"}, {"stdout", "plain text"}};
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].seq, i + 1);
    EXPECT_EQ(records[i].stream, want[i].first);
    EXPECT_EQ(records[i].text, want[i].second);
  }
  EXPECT_EQ(records[1].job, "build");
  const auto s = slot();
  EXPECT_EQ(s.record.log_records, 4u);
  ASSERT_EQ(s.record.tree.groups.size(), 1u);
  EXPECT_EQ(s.record.tree.groups[0].jobs.at(0).name, "build");
  EXPECT_GT(s.revision, 1u);
}

TEST_F(RunObserverTest, SecretsAreMaskedInEveryTextThatLeaves) {
  // A value with a quote appears escaped in act's JSON, so masking the raw
  // line alone would miss it in the decoded record, job and step names.
  const std::string secret = R"(pa"ss)";
  on_runtime([&] {
    auto o = observer({secret});
    o.note("a note quoting pa\"ss");
    o.line(EngineLine::Stderr("stderr pa\"ss"));
    o.line(EngineLine::Stdout("raw pa\"ss"));
    o.line(EngineLine::Stdout(
        R"({"job":"job pa\"ss","jobID":"build","msg":"⭐ Run Main step pa\"ss","stepID":["0"],"stage":"Main","step":"step pa\"ss"})"));
    o.line(EngineLine::Stdout(R"({"job":"job pa\"ss","jobID":"build","msg":"out pa\u0022ss","stepID":["0"],"stage":"Main","step":"step pa\"ss"})"));
    o.publish();
    const auto tree = o.take_tree();
    EXPECT_EQ(model::to_compact(tree).find("pa"), std::string::npos) << model::to_compact(tree);
  });
  const auto records = stored();
  ASSERT_EQ(records.size(), 5u);
  for (const auto& r : records) {
    EXPECT_EQ(r.text.find("pa"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("***"), std::string::npos) << r.text;
    if (r.job) {
      EXPECT_EQ(r.job->find("pa"), std::string::npos) << *r.job;
    }
  }
  EXPECT_EQ(read_file(runtime->store().log_path(record.id)).find("pa"), std::string::npos);
  EXPECT_EQ(model::to_compact(slot().record.tree).find("pa"), std::string::npos);
  EXPECT_EQ(read_file(state.path() / "ci" / "runs" / record.id / "run.json").find("pa\\\"ss"), std::string::npos);
}

TEST_F(RunObserverTest, ATokensEncodedAndSplitFormsAreMaskedInTheLog) {
  // The forms tools write a token in (encodings made with Python's base64
  // and urllib), as plain lines and inside act's JSON, where an escape
  // sequence that splits the token arrives as \u001b.
  const std::string token = "ghs_Tok3n/Value+0123=abc";
  const std::vector<std::string> forms = {"eC1hY2Nlc3MtdG9rZW46Z2hzX1RvazNuL1ZhbHVlKzAxMjM9YWJj",
                                          "Z2hzX1RvazNuL1ZhbHVlKzAxMjM9YWJj", "doc19Ub2szbi9WYWx1ZSswMTIzPWFiY",
                                          "naHNfVG9rM24vVmFsdWUrMDEyMz1hYm", "ghs_Tok3n%2FValue%2B0123%3Dabc"};
  on_runtime([&] {
    auto o = observer({token});
    o.line(EngineLine::Stdout("git -c http.extraheader=AUTHORIZATION: basic " + forms[0]));
    o.line(EngineLine::Stdout("Z2hzX1RvazNuL1ZhbHVlKzAxMjM9YWJjIQ== YWdoc19Ub2szbi9WYWx1ZSswMTIzPWFiYyE= "
                              "YWJnaHNfVG9rM24vVmFsdWUrMDEyMz1hYmMh"));
    o.line(EngineLine::Stderr("https://x:" + forms[4] + "@github.com/"));
    o.line(EngineLine::Stdout("split ghs_Tok\rr3n"));  // not the token: stays
    o.line(EngineLine::Stdout("split ghs_To\rk3n/Value+0123=abc"));
    o.line(EngineLine::Stdout(
        R"({"job":"build","jobID":"build","msg":"esc ghs_Tok3n\u001b[0m/Value+0123=abc","stepID":["0"],"stage":"Main","step":"s"})"));
    o.publish();
  });
  const auto records = stored();
  ASSERT_EQ(records.size(), 6u);
  const std::string log = read_file(runtime->store().log_path(record.id));
  for (const auto& form : forms) EXPECT_EQ(log.find(form), std::string::npos) << form;
  EXPECT_EQ(log.find("Value+0123"), std::string::npos) << log;
  EXPECT_EQ(records[0].text, "git -c http.extraheader=AUTHORIZATION: basic ***");
  EXPECT_EQ(records[1].text, "***IQ== YW***yE= YWJ***Mh");
  EXPECT_EQ(records[2].text, "https://x:***@github.com/");
  EXPECT_EQ(records[3].text, "split ghs_Tok\rr3n");
  EXPECT_EQ(records[4].text, "split ***");
  EXPECT_EQ(records[5].text, "esc ***");
}

TEST_F(RunObserverTest, TheLogIndexTakesOneCheckpointPer128WrittenRecords) {
  on_runtime([&] {
    auto o = observer();
    for (int i = 0; i < 300; ++i) o.note("note " + std::to_string(i));
    o.publish();
  });
  const auto index = slot().log_index;
  ASSERT_EQ(index.size(), 3u);
  const auto records = stored();
  const std::string log = read_file(runtime->store().log_path(record.id));
  for (const auto& [seq, i] : {std::pair{1u, 0u}, {129u, 1u}, {257u, 2u}}) {
    EXPECT_EQ(index[i].seq, seq);
    // The checkpoint's offset starts that record's line.
    const auto at = log.substr(index[i].offset);
    EXPECT_TRUE(at.starts_with("{\"seq\":" + std::to_string(seq) + ",")) << at.substr(0, 40);
  }
  EXPECT_EQ(records.size(), 300u);
}

TEST_F(RunObserverTest, WithoutALogRecordsAreStillNumberedAndPublished) {
  on_runtime([&] {
    auto o = observer({}, std::nullopt, false);
    for (int i = 0; i < 200; ++i) o.line(EngineLine::Stdout("x"));
    o.publish();
    EXPECT_EQ(o.failures(), 0u);
  });
  const auto s = slot();
  EXPECT_EQ(s.record.log_records, 200u);
  EXPECT_TRUE(s.log_index.empty());
}

TEST_F(RunObserverTest, ARunThatLeftTheTableIsNotPublished) {
  {
    auto guard = runtime->lock();
    runtime->state().runs.clear();
  }
  on_runtime([&] {
    auto o = observer();
    for (int i = 0; i < 200; ++i) o.note("n");
    o.publish();
  });
  EXPECT_EQ(stored().size(), 200u);
}

TEST_F(RunObserverTest, TheDeclaredListingHonoursTheJobFilter) {
  const std::string listing =
      "Stage  Job ID  Job name  Workflow name  Workflow file  Events\n"
      "0      build   Build     CI             ci.yml         push\n"
      "1      test    Test      CI             ci.yml         push\n";
  struct Case {
    std::optional<std::string> job;
    std::size_t jobs;
  };
  for (const auto& c : {Case{std::nullopt, 2}, Case{"test", 1}, Case{"nope", 0}}) {
    on_runtime([&] {
      auto o = observer({}, c.job);
      o.declared(listing);
    });
    std::size_t jobs = 0;
    for (const auto& g : slot().record.tree.groups) jobs += g.jobs.size();
    EXPECT_EQ(jobs, c.jobs) << c.job.value_or("(none)");
  }
}

TEST_F(RunObserverTest, TicksPublishOnlyOnceTheQuietPeriodPassed) {
  on_runtime([&] {
    auto o = observer();
    o.publish();
    const auto after_publish = slot().revision;
    o.tick();
    EXPECT_EQ(slot().revision, after_publish);
    std::this_thread::sleep_for(kPublishEvery + 20ms);
    o.tick();
    EXPECT_EQ(slot().revision, after_publish + 1);
  });
}

// ---- the line pump ----

// What the pump handed over, in order.
class RecordingObserver final : public EngineObserver {
 public:
  void note(std::string_view text) override { events.push_back("note:" + std::string(text)); }
  void declared(std::string_view) override {}
  void line(const EngineLine& line) override { events.push_back(line.text); }
  void tick() override { ++ticks; }
  std::vector<std::string> events;
  int ticks = 0;
};

storage::StorageUsage used_of_64(std::uint64_t used_gib) {
  return {64 * storage::kGiB, used_gib * storage::kGiB, (64 - used_gib) * storage::kGiB};
}

// Act's output as chunks, through the line cutter, masking, parsing and the
// writer, to the bytes of log.jsonl. Each case's chunks cut its lines where
// the case says; the log's bytes are compared whole, so the writer's escapes,
// the replacement of bad UTF-8 and masking across a cut show as they land.
TEST_F(RunObserverTest, TheLogBytesOfOutputCutAnywhere) {
  struct Case {
    const char* name;
    std::vector<std::pair<vorn_engine::OutputStream, std::string>> chunks;
    std::string log;  // the whole of log.jsonl
  };
  using S = vorn_engine::OutputStream;
  const std::string secret = "hunter2";
  const Case cases[] = {
      {"an act line cut inside its text",
       {{S::Stdout, R"({"job":"b","jobID":"b","msg":"hel)"}, {S::Stdout, "lo\"}\n"}},
       R"({"seq":1,"stream":"stdout","job":"b","text":"hello"})" "\n"},
      {"a cut between a line and the next",
       {{S::Stdout, "one\n"}, {S::Stdout, "two\nthr"}, {S::Stdout, "ee\n"}},
       R"({"seq":1,"stream":"stdout","text":"one"})" "\n" R"({"seq":2,"stream":"stdout","text":"two"})" "\n"
       R"({"seq":3,"stream":"stdout","text":"three"})" "\n"},
      {"a bad byte and a character cut by the chunks",
       {{S::Stdout, "bad \xFF byte \xE2\xAD"}, {S::Stdout, "\x90 star\n"}},
       "{\"seq\":1,\"stream\":\"stdout\",\"text\":\"bad \xEF\xBF\xBD byte \xE2\xAD\x90 star\"}\n"},
      {"a value cut across chunks, on both streams",
       {{S::Stdout, "token hunt"}, {S::Stderr, "err hun"}, {S::Stdout, "er2 end\n"}, {S::Stderr, "ter2\n"}},
       R"({"seq":1,"stream":"stdout","text":"token *** end"})" "\n" R"({"seq":2,"stream":"stderr","text":"err ***"})" "\n"},
      {"a value escaped inside act's JSON",
       {{S::Stdout, R"({"job":"b","jobID":"b","msg":"pw hunt\u0065r2 and \"hunter2\""})" "\n"}},
       R"({"seq":1,"stream":"stdout","job":"b","text":"pw *** and \"***\""})" "\n"},
      {"escapes written short, control characters as \\u00xx, a carriage return trimmed",
       {{S::Stdout, R"({"job":"b\\c","jobID":"b","msg":"tab\there \"q\" back\\slash \u0001 solidus\/ \u00e9"})" "\r\n"}},
       "{\"seq\":1,\"stream\":\"stdout\",\"job\":\"b\\\\c\",\"text\":\"tab\\there \\\"q\\\" back\\\\slash \\u0001 "
       "solidus/ \xC3\xA9\"}\n"},
      {"a plain line that is broken JSON, and an empty line",
       {{S::Stdout, "{\"msg\": \"open\n"}, {S::Stdout, "\n"}},
       R"({"seq":1,"stream":"stdout","text":"{\"msg\": \"open"})" "\n" R"({"seq":2,"stream":"stdout","text":""})" "\n"},
      {"the last line of each stream without a newline",
       {{S::Stderr, "err tail"}, {S::Stdout, "out tail"}},
       R"({"seq":1,"stream":"stdout","text":"out tail"})" "\n" R"({"seq":2,"stream":"stderr","text":"err tail"})" "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    record.id = fmt::format("00000000-0000-4000-8000-{:012}", static_cast<int>(&c - cases) + 100);
    {
      auto guard = runtime->lock();
      runtime->state().insert(record, 1);
    }
    ASSERT_TRUE(runtime->store().save_run(record));
    rt->block_on([](RunObserver o, const Case& c, std::string secret) -> Async<void> {
      auto [chunks_tx, chunks_rx] = ae::channel<vorn_engine::EngineEvent>(2);
      auto [lines_tx, lines_rx] = ae::channel<EngineLine>(2);
      auto pump = ae::spawn(
          engine::pump_lines(std::move(chunks_rx), std::move(lines_tx), secrets::SecretMasker(std::vector{secret})));
      auto source = ae::spawn([](ae::Sender<vorn_engine::EngineEvent> tx, const Case& c) -> Async<void> {
        for (const auto& [stream, bytes] : c.chunks) {
          vorn_engine::EngineEvent event{stream, bytes};
          if (!co_await tx.send(std::move(event))) co_return;
        }
      }(std::move(chunks_tx), c));
      StorageQuery df = []() -> Async<std::expected<storage::StorageUsage, std::string>> { co_return used_of_64(1); };
      SamplerState sampler;
      co_await pump_run(df, o, std::move(lines_rx), sampler);
      (void)co_await source.join();
      (void)co_await pump.join();
      o.publish();
    }(observer({secret}), c, secret));
    EXPECT_EQ(read_file(runtime->store().log_path(record.id)), c.log);
  }
}

TEST(RunPump, OneLowWarningAndThePeakIsTheMostUsed) {
  SamplerState sampler;
  std::vector<std::string> warnings;
  for (auto gib : {10u, 20u, 62u, 63u}) {
    if (auto w = take_sample(sampler, used_of_64(gib))) warnings.push_back(*w);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], storage::low_warning(used_of_64(62)));
  EXPECT_EQ(sampler.peak, used_of_64(63));
  EXPECT_FALSE(take_sample(sampler, std::unexpected(std::string("first"))));
  (void)take_sample(sampler, std::unexpected(std::string("second")));
  EXPECT_EQ(sampler.first_error, "first");
  EXPECT_EQ(sampler.peak, used_of_64(63));
}

using RunPumpRuntime = engine_test::RuntimeTest;

TEST_F(RunPumpRuntime, ASlowSampleNeverHoldsUpAHighLineRate) {
  // A line source far faster than a `df` that takes 2 s: the lines must all
  // arrive, in order, long before the sample answers, and its low warning
  // still reaches the log once it does.
  constexpr int kLines = 50'000;
  RecordingObserver observer;
  SamplerState sampler;
  auto took = rt->block_on([](RecordingObserver& observer, SamplerState& sampler) -> Async<std::chrono::milliseconds> {
    auto [tx, rx] = ae::channel<EngineLine>(64);
    auto start = std::chrono::steady_clock::now();
    auto lines_done = std::make_shared<std::atomic<long long>>(0);
    auto source = ae::spawn([](ae::Sender<EngineLine> tx, std::shared_ptr<std::atomic<long long>> done,
                               std::chrono::steady_clock::time_point start) -> Async<void> {
      for (int i = 0; i < kLines; ++i) {
        if (!co_await tx.send(EngineLine::Stdout(std::to_string(i)))) co_return;
      }
      done->store(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
      // The execution ends a little after its output.
      co_await ae::sleep(2500ms);
    }(std::move(tx), lines_done, start));
    StorageQuery slow_df = []() -> Async<std::expected<storage::StorageUsage, std::string>> {
      co_await ae::sleep(2s);
      co_return used_of_64(62);
    };
    co_await pump_run(slow_df, observer, std::move(rx), sampler, PumpTiming{10s, 250ms});
    (void)co_await source.join();
    co_return std::chrono::milliseconds(lines_done->load());
  }(observer, sampler));
  EXPECT_LT(took, 2000ms) << "the line source waited for the sample";
  ASSERT_EQ(observer.events.size(), kLines + 1u);
  int next = 0;
  for (const auto& e : observer.events) {
    if (e.starts_with("note:")) {
      EXPECT_EQ(e, "note:" + storage::low_warning(used_of_64(62)));
      continue;
    }
    ASSERT_EQ(e, std::to_string(next++));
  }
  EXPECT_EQ(observer.events.back(), "note:" + storage::low_warning(used_of_64(62)));
  EXPECT_EQ(sampler.peak, used_of_64(62));
  EXPECT_GE(observer.ticks, 1);  // the quiet end of the run still ticked
}

TEST_F(RunPumpRuntime, ARunThatEndsBeforeTheFirstSampleWaitsForIt) {
  // The output is over long before the first `df` answers: the pump still
  // ends with that sample, so the run can note its engine's storage peak.
  RecordingObserver observer;
  SamplerState sampler;
  rt->block_on([](RecordingObserver& observer, SamplerState& sampler) -> Async<void> {
    auto [tx, rx] = ae::channel<EngineLine>(8);
    (void)co_await tx.send(EngineLine::Stdout("only"));
    { auto closed = std::move(tx); }
    StorageQuery slow_df = []() -> Async<std::expected<storage::StorageUsage, std::string>> {
      co_await ae::sleep(300ms);
      co_return used_of_64(10);
    };
    co_await pump_run(slow_df, observer, std::move(rx), sampler, PumpTiming{10s, 250ms});
  }(observer, sampler));
  EXPECT_EQ(observer.events, std::vector<std::string>{"only"});
  EXPECT_EQ(sampler.peak, used_of_64(10));
  EXPECT_EQ(sampler.first_error, std::nullopt);
}

TEST_F(RunPumpRuntime, ASilentRunTicksAndAFailingSampleIsKeptNotFatal) {
  RecordingObserver observer;
  SamplerState sampler;
  auto calls = std::make_shared<std::atomic<int>>(0);
  rt->block_on([](RecordingObserver& observer, SamplerState& sampler, std::shared_ptr<std::atomic<int>> calls) -> Async<void> {
    auto [tx, rx] = ae::channel<EngineLine>(8);
    auto source = ae::spawn([](ae::Sender<EngineLine> tx) -> Async<void> {
      co_await ae::sleep(700ms);
      (void)co_await tx.send(EngineLine::Stderr("late"));
    }(std::move(tx)));
    StorageQuery failing = [calls]() -> Async<std::expected<storage::StorageUsage, std::string>> {
      co_return std::unexpected("unexpected df output: \"#" + std::to_string(++*calls) + "\"");
    };
    co_await pump_run(failing, observer, std::move(rx), sampler, PumpTiming{100ms, 100ms});
  }(observer, sampler, calls));
  EXPECT_GE(observer.ticks, 4);
  EXPECT_GE(calls->load(), 3);  // sampling went on after the failures
  EXPECT_EQ(sampler.first_error, "unexpected df output: \"#1\"");
  EXPECT_EQ(observer.events, std::vector<std::string>{"late"});
}

TEST_F(RunPumpRuntime, MaskingSurvivesTheLineCut) {
  // A value straddling the 65,536-byte cut of a line without a newline is
  // masked in the stream before the cut, so neither half reaches the log.
  const std::string secret = "s3cr3t-value";
  RecordingObserver observer;
  SamplerState sampler;
  rt->block_on([](RecordingObserver& observer, SamplerState& sampler, std::string secret) -> Async<void> {
    auto [chunks_tx, chunks_rx] = ae::channel<vorn_engine::EngineEvent>(4);
    auto [lines_tx, lines_rx] = ae::channel<EngineLine>(4);
    auto pump = ae::spawn(engine::pump_lines(std::move(chunks_rx), std::move(lines_tx), secrets::SecretMasker(std::vector{secret})));
    auto source = ae::spawn([](ae::Sender<vorn_engine::EngineEvent> tx, std::string secret) -> Async<void> {
      std::string bytes(engine::kLineLimit - 5, 'x');
      bytes += secret + "tail\n";
      for (std::size_t at = 0; at < bytes.size(); at += 8192) {
        vorn_engine::EngineEvent event;
        event.stream = vorn_engine::OutputStream::Stdout;
        event.bytes = bytes.substr(at, 8192);
        if (!co_await tx.send(std::move(event))) co_return;
      }
    }(std::move(chunks_tx), secret));
    StorageQuery df = []() -> Async<std::expected<storage::StorageUsage, std::string>> { co_return used_of_64(1); };
    co_await pump_run(df, observer, std::move(lines_rx), sampler);
    (void)co_await source.join();
    (void)co_await pump.join();
  }(observer, sampler, secret));
  std::string all;
  for (const auto& e : observer.events) all += e;
  EXPECT_EQ(all.find("s3cr"), std::string::npos);
  EXPECT_EQ(all.find("value"), std::string::npos);
  EXPECT_NE(all.find("***"), std::string::npos);
}

}  // namespace
}  // namespace vorn_service::ci::observe
