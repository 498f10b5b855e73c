// The CI records' JSON reader and writers against a generic DOM parse and dump
// of the same bytes with nlohmann-json in the same run: run.json of a run tree
// of 500 jobs x 20 sections, a list reply of 500 views in the daemon form, and
// 100,000 CI request texts decoded and re-encoded.
// Target: our reader at most 1.5 times the generic parse, our writers at most
// 1.5 times the generic dump.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vorn_service/ci/reply.hpp"
#include "vorn_service/ci/request.hpp"
#include "vorn_service/ci/wire.hpp"
#include "sample_record.hpp"
#include "timing.hpp"

namespace {

using namespace vorn_service::ci;
constexpr double kTarget = 1.5;

// Gives the mean wall time of one call, not a median as other benches do: the clock is read once
// around the whole batch and the total divided by `runs`, which must be above zero.
template <class Fn>
double seconds_per_run(Fn&& fn, int runs) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}

// Takes both times in seconds and prints them in microseconds. With ours 0.0028 and bare 0.002 it
// prints 2800.0 us and 2000.0 us, ratio 1.40, MET.
bool report(const char* what, std::size_t bytes, double ours, double bare) {
  const double ratio = ours / bare;
  const bool met = vorn_bench::count_target(what, ratio <= kTarget);
  std::printf("%-34s %9zu bytes  ours %10.1f us  generic %10.1f us  ratio %.2f (target <= %.2f) %s\n", what, bytes,
              ours * 1e6, bare * 1e6, ratio, kTarget, met ? "MET" : "MISSED");
  return met;
}

// Builds 5 groups of 100 jobs with 20 sections each, so 500 jobs and 10,000 sections on top of the
// sample record's own fields.
wire::RunRecord big_record() {
  wire::RunRecord r = test_records::sample_record();
  r.created_at = 1700000000.123456;
  for (int g = 0; g < 5; ++g) {
    model::Group group{std::to_string(g), {}};
    for (int j = 0; j < 100; ++j) {
      model::Job job;
      // The group number keeps keys apart between groups, since j restarts at 0 in each: the last
      // job is job-4-99.
      job.key = fmt::format("job-{}-{}", g, j);
      job.job_id = job.key;
      job.name = fmt::format("Build and test {} ({})", j, g);
      // nlohmann-json turns a list of pairs that each start with a string into an object, so this
      // is {"os": ..., "node": 0 to 3} and not an array of arrays.
      job.matrix = nlohmann::json{{"os", "ubuntu-latest"}, {"node", j % 4}};
      job.status = model::ItemStatus::Completed;
      job.conclusion = model::ItemConclusion::Success;
      for (int s = 0; s < 20; ++s) {
        model::Section sec;
        sec.id = std::to_string(s);
        sec.name = fmt::format("Run step number {} of the job", s);
        sec.stage = "Main";
        sec.status = model::ItemStatus::Completed;
        sec.conclusion = model::ItemConclusion::Success;
        // Ten sequence numbers a section, end inclusive and without gaps: section 3 covers 30 to
        // 39. Numbering restarts at 0 in each job.
        sec.first_seq = std::uint64_t(s * 10);
        sec.last_seq = std::uint64_t(s * 10 + 9);
        sec.duration_ms = 1234;
        sec.exit_code = 0;
        job.sections.push_back(std::move(sec));
      }
      group.jobs.push_back(std::move(job));
    }
    r.tree.groups.push_back(std::move(group));
  }
  return r;
}

}  // namespace

int main() {
  bool all = true;

  const wire::RunRecord record = big_record();
  const std::string run_json = wire::to_indented(record);
  // The round trip is checked before anything is timed, because a reader that lost fields would do
  // less work and its time would mean nothing. A failure ends the run before any target is
  // counted.
  if (auto back = wire::run_record_from_text(run_json); !back || !(*back == record)) {
    std::fputs("run.json does not read back\n", stderr);
    return 1;
  }
  constexpr int kTreeRuns = 10;
  const double read_ours = seconds_per_run([&] { (void)wire::run_record_from_text(run_json); }, kTreeRuns);
  // Collects a value from each generic parse, so that its result is used; the end of main reads
  // it.
  std::size_t dom_size = 0;
  const double read_bare = seconds_per_run([&] { dom_size += nlohmann::json::parse(run_json).size(); }, kTreeRuns);
  // `&=` still calls report after an earlier miss, where a short-circuiting && would drop the
  // remaining lines and their targets.
  all &= report("run.json read (500x20)", run_json.size(), read_ours, read_bare);
  // Parsed outside the timing, so the generic side pays for the dump alone, just as our writer
  // starts from a record already in memory.
  const nlohmann::json run_dom = nlohmann::json::parse(run_json);
  const double write_ours = seconds_per_run([&] { (void)wire::to_indented(record); }, kTreeRuns);
  const double write_bare = seconds_per_run([&] { (void)run_dom.dump(2); }, kTreeRuns);
  all &= report("run.json write (500x20)", run_json.size(), write_ours, write_bare);

  reply::ListReply list;
  wire::RunRecord small = record;
  small.tree.groups.clear();
  for (int k = 0; k < 500; ++k) {
    // The counter fills the last twelve hex digits, so each view has its own id: k = 499 ends in
    // 0000000001f3.
    small.id = fmt::format("0f8e2a34-5b6c-4d7e-8f90-{:012x}", k);
    list.runs.push_back(reply::RunView::of(small, false));
  }
  list.runners.engine = "act";
  list.runners.act_version = "1.0.0";
  // Both sides serialise this one value, so the cost of building it from the reply counts for
  // neither.
  const nlohmann::json list_value = reply::to_value(list);
  const std::string list_text = *reply::daemon_text(list_value);
  constexpr int kListRuns = 20;
  const double list_ours = seconds_per_run([&] { (void)reply::daemon_text(list_value); }, kListRuns);
  const double list_bare = seconds_per_run([&] { (void)list_value.dump(); }, kListRuns);
  all &= report("list reply, 500 views (daemon form)", list_text.size(), list_ours, list_bare);

  std::vector<std::string> requests;
  requests.reserve(100000);
  for (int k = 0; k < 100000; ++k) {
    // The four kinds take turns, 25,000 texts each: k = 5 makes a Logs request for run-5, k = 6 a
    // Show for run-6.
    switch (k % 4) {
      case 0: requests.push_back(wire::to_compact(wire::CiRequest{wire::CiRequest::List{"/w", wire::RunState::Done, 50}})); break;
      case 1: requests.push_back(wire::to_compact(wire::CiRequest{wire::CiRequest::Logs{fmt::format("run-{}", k), "build", "Main:1", std::uint64_t(k), 500, {}}})); break;
      case 2: requests.push_back(wire::to_compact(wire::CiRequest{wire::CiRequest::Show{fmt::format("run-{}", k), true}})); break;
      default: requests.push_back(wire::to_compact(wire::CiRequest{wire::CiRequest::Runners{{wire::RunnerAction::PruneCache{3600, {}}}}})); break;
    }
  }
  std::size_t request_bytes = 0;
  for (const auto& r : requests) request_bytes += r.size();
  std::size_t sink = 0;
  // One run is enough, as it already loops over every text. The reported time is for the whole
  // batch, not for one request.
  const double req_ours = seconds_per_run(
      [&] {
        for (const auto& text : requests) {
          auto r = wire::ci_request_from_text(text);
          if (r) sink += wire::to_compact(*r).size();
        }
      },
      1);
  const double req_bare = seconds_per_run(
      [&] {
        for (const auto& text : requests) sink += nlohmann::json::parse(text).dump().size();
      },
      1);
  all &= report("100,000 CI requests decode+encode", request_bytes, req_ours, req_bare);
  // Reading both sums here gives the timed work a visible use, so the compiler can't treat the
  // totals as dead.
  if (sink + dom_size == 0) std::puts("");
  vorn_bench::print_target_summary();
  return all ? 0 : 1;
}
