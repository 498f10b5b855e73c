// The job table's hot paths: appending to a job's log ring (beside a bare
// bounded std::deque of the same lines), reading pages while a follower
// keeps up with the appends, and submitting and de-duplicating 10,000 jobs,
// in the table and through the job actor.
//
// Target: one ring append costs at most 2 times one bare deque append.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "hosket_api/async_engine.hpp"
#include "vorn_service/job_api.hpp"
#include "vorn_service/job_log.hpp"
#include "vorn_service/jobs.hpp"
#include "vorn_service/registry_api.hpp"
#include "timing.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace ae = hosket_api::async_engine;
namespace jobs = vorn_service::jobs;
namespace job_api = vorn_service::job_api;

constexpr std::size_t kLines = 200'000;
constexpr int kRounds = 7;
constexpr double kRingTarget = 2.0;
constexpr std::size_t kJobs = 10'000;

using vorn_bench::seconds_since;

std::vector<std::string> make_lines() {
  std::vector<std::string> lines;
  lines.reserve(kLines);
  for (std::size_t i = 0; i < kLines; ++i)
    lines.push_back("[stdout] step " + std::to_string(i) + " compiling module_" + std::to_string(i % 97) +
                    ".cpp with the usual flags");
  return lines;
}

}  // namespace

int main() {
  const auto lines = make_lines();
  std::size_t sink = 0;

  // Bare baseline: a deque bounded to the same capacity. The three passes
  // alternate round by round so that drift of the machine hits them alike.
  auto bare_pass = [&] {
    std::deque<std::string> q;
    const auto t = Clock::now();
    for (const auto& line : lines) {
      q.push_back(line);
      if (q.size() > jobs::kLogCapacity) q.pop_front();
    }
    const double s = seconds_since(t);
    sink += q.size();
    return s;
  };
  auto ring_pass = [&] {
    jobs::JobLog log;
    const auto t = Clock::now();
    for (const auto& line : lines) sink += log.append(line) & 1;
    return seconds_since(t);
  };
  // The table's append: length check, lookup and activity time as well.
  auto table_pass = [&] {
    jobs::Jobs logged;
    const auto id = logged.submit("/ws", "k", "d")->id;
    const auto t = Clock::now();
    for (const auto& line : lines) sink += logged.log(id, line).value() & 1;
    return seconds_since(t);
  };
  std::vector<double> bare_s, ring_s, table_s;
  for (int r = 0; r < kRounds; ++r) {
    bare_s.push_back(bare_pass());
    ring_s.push_back(ring_pass());
    table_s.push_back(table_pass());
  }
  const double bare = vorn_bench::median_of(bare_s), ring = vorn_bench::median_of(ring_s),
               table_log = vorn_bench::median_of(table_s);

  // A follower reads after its cursor while appends go on.
  jobs::Jobs followed;
  const auto fid = followed.submit("/ws", "k", "d")->id;
  std::uint64_t cursor = 0, pages = 0, read = 0;
  const auto tf = Clock::now();
  for (std::size_t i = 0; i < kLines; i += 16) {
    for (std::size_t j = i; j < std::min(i + 16, kLines); ++j) (void)followed.log(fid, lines[j]);
    auto page = followed.log_page(fid, cursor, 256).value();
    cursor = page.next;
    read += page.records.size();
    ++pages;
  }
  const double follow_s = seconds_since(tf);

  // Submissions and their duplicates in the table.
  jobs::Jobs table = jobs::Jobs::with_policy(4, 4);
  const auto ts = Clock::now();
  for (std::size_t i = 0; i < kJobs; ++i) (void)table.submit("/ws/" + std::to_string(i), "setup-prepare", "d");
  const double submit_s = seconds_since(ts);
  const auto td = Clock::now();
  std::size_t existing = 0;
  for (std::size_t i = 0; i < kJobs; ++i)
    existing += table.submit("/ws/" + std::to_string(i), "setup-prepare", "d")->kind ==
                jobs::Submission::Kind::Existing;
  const double dedupe_s = seconds_since(td);

  // The same through the actor: one command and one reply per submission.
  auto built = ae::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build();
  if (!built) return 1;
  double actor_submit = 0, actor_dedupe = 0;
  {
    auto rt = std::move(*built);
    auto run = [&]() -> ae::Async<void> {
      auto registry = vorn_service::registry_api::registry_channel();
      auto actor = job_api::spawn_job_actor_with_records(jobs::Jobs::with_policy(4, 4), job_api::SetupExecutors{},
                                                         registry.first, nullptr);
      const auto t1 = Clock::now();
      for (std::size_t i = 0; i < kJobs; ++i) {
        auto op = actor.handle.submit("/ws/" + std::to_string(i), "setup-prepare", "d");
        (void)co_await std::move(op);
      }
      actor_submit = seconds_since(t1);
      const auto t2 = Clock::now();
      for (std::size_t i = 0; i < kJobs; ++i) {
        auto op = actor.handle.submit("/ws/" + std::to_string(i), "setup-prepare", "d");
        (void)co_await std::move(op);
      }
      actor_dedupe = seconds_since(t2);
      auto stop = actor.handle.stop();
      co_await std::move(stop);
      auto joined = actor.task.join();
      (void)co_await std::move(joined);
    };
    rt.block_on(run());
  }

  const double per_bare = bare / kLines * 1e9, per_ring = ring / kLines * 1e9, per_table = table_log / kLines * 1e9;
  std::printf("log append, %zu lines of ~60 bytes, median of %d alternating rounds:\n", kLines, kRounds);
  std::printf("  bare bounded deque   %8.1f ns/line  %10.0f lines/s\n", per_bare, kLines / bare);
  std::printf("  job log ring         %8.1f ns/line  %10.0f lines/s\n", per_ring, kLines / ring);
  std::printf("  Jobs::log            %8.1f ns/line  %10.0f lines/s  ratio %.2f\n", per_table, kLines / table_log,
              per_table / per_bare);
  vorn_bench::verdict("job log ring append against a bare bounded deque", per_ring, per_bare, "ns/line", kRingTarget,
                      vorn_bench::Bound::AtMost);
  std::printf("follower: %llu pages (%llu lines) interleaved with appends in %.3f s: %.0f pages/s\n",
              static_cast<unsigned long long>(pages), static_cast<unsigned long long>(read), follow_s,
              pages / follow_s);
  std::printf("table: %zu submissions in %.3f s (%.0f/s); %zu duplicates answered in %.3f s (%.0f/s)\n", kJobs,
              submit_s, kJobs / submit_s, existing, dedupe_s, kJobs / dedupe_s);
  std::printf("actor: %zu submissions in %.3f s (%.0f/s); %zu duplicates in %.3f s (%.0f/s)\n", kJobs, actor_submit,
              kJobs / actor_submit, kJobs, actor_dedupe, kJobs / actor_dedupe);
  vorn_bench::print_target_summary();
  return sink == 42 ? 2 : 0;
}
