// act's log parser plus the log-record encode, per line, against a bare
// parse of the same lines with nlohmann-json in the same run, on two logs:
// a 200,000-line synthetic act log (50 jobs x 30 sections, 20 of the jobs
// matrix legs) and a worst case of 200,000 lines over 2,000 distinct legs.
// Targets: at most 2 times the bare parse per line; the worst case at most 3
// times the common case per line.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "timing.hpp"
#include "vorn_service/ci/act_jobs.hpp"
#include "vorn_service/ci/act_log.hpp"

namespace {

using namespace vorn_service::ci;
constexpr double kParseTarget = 2.0;
constexpr double kWorstTarget = 3.0;
constexpr std::size_t kLines = 200000;

struct Job {
  std::string name;
  std::string id;
  std::string matrix;  // the JSON member, or empty
};

// One job's lines: per section a start notice, raw output lines ending in the
// step-end marker, plain lines and the step result.
void job_lines(std::vector<std::string>& out, const Job& job, std::size_t sections, std::size_t per_section) {
  const std::string head = fmt::format(R"("job":"{}","jobID":"{}"{})", job.name, job.id, job.matrix);
  out.push_back(fmt::format(R"({{"level":"info",{},"msg":"\u2b50 Run Set up job","stepid":["--setup-job"],"time":"2026-01-01T00:00:00Z"}})", head));
  for (std::size_t s = 0; s < sections; ++s) {
    out.push_back(fmt::format(R"({{"level":"info",{},"msg":"\u2b50 Run Main step {}","stage":"Main","step":"step {}","stepID":["{}"],"time":"2026-01-01T00:00:00Z"}})",
                              head, s, s, s));
    for (std::size_t k = 2; k < per_section; ++k) {
      if (k % 4 == 0)
        out.push_back(fmt::format(R"({{"level":"info",{},"msg":"  | compiling module {} of the project","stage":"Main","step":"step {}","stepID":["{}"]}})",
                                  head, k, s, s));
      else
        out.push_back(fmt::format(R"({{"level":"info",{},"msg":"line {} of the step output\u001evorn:eol\n","raw_output":true,"stage":"Main","step":"step {}","stepID":["{}"]}})",
                                  head, k, s, s));
    }
    out.push_back(fmt::format(R"({{"level":"info",{},"msg":"  \u2705  Success - Main step {}","stage":"Main","stepID":["{}"],"stepResult":"success","executionTime":123456789}})",
                              head, s, s));
  }
  out.push_back(fmt::format(R"({{"level":"info",{},"msg":"\ud83c\udfc1  Job succeeded","jobResult":"success"}})", head));
}

struct Log {
  std::vector<std::string> lines;
  model::RunTree declared;
  std::size_t bytes = 0;
};

Log make_log(std::size_t jobs, std::size_t legs, std::size_t sections) {
  std::vector<Job> all;
  std::vector<model::DeclaredJob> list;
  for (std::size_t j = 0; j < jobs - legs; ++j) {
    all.push_back({fmt::format("job{}", j), fmt::format("job{}", j), ""});
    list.push_back({all.back().id, all.back().name, std::uint32_t(j % 3)});
  }
  list.push_back({"test", "test", 1});
  for (std::size_t l = 0; l < legs; ++l)
    all.push_back({fmt::format("test-{}", l + 1), "test",
                   fmt::format(R"(,"matrix":{{"os":"ubuntu-latest","node":{}}})", l)});
  // Lines per section so that the whole log has kLines lines.
  const std::size_t per_job = kLines / jobs;
  const std::size_t per_section = std::max<std::size_t>(3, (per_job - 2) / sections);
  std::vector<std::vector<std::string>> by_job(all.size());
  for (std::size_t j = 0; j < all.size(); ++j) job_lines(by_job[j], all[j], sections, per_section);
  // Jobs of one stage run side by side: interleave their lines.
  Log log;
  for (std::size_t k = 0; log.lines.size() < kLines; ++k) {
    bool any = false;
    for (auto& lines : by_job)
      if (k < lines.size()) {
        log.lines.push_back(lines[k]);
        any = true;
      }
    if (!any) break;
  }
  while (log.lines.size() < kLines) log.lines.push_back(log.lines[log.lines.size() % 1000]);
  log.lines.resize(kLines);
  for (const auto& l : log.lines) log.bytes += l.size();
  log.declared = model::RunTree::declared(list);
  return log;
}

using vorn_bench::seconds;

struct Figures {
  double ours = 0;
  double bare = 0;
  std::size_t jobs = 0;
};

Figures measure(const Log& log) {
  Figures f;
  std::size_t sink = 0;
  for (int round = 0; round < 3; ++round) {
    model::ActParser parser(log.declared);
    const double ours = seconds([&] {
      std::uint64_t seq = 1;
      for (const auto& line : log.lines)
        if (auto record = parser.feed(seq, line)) {
          sink += model::to_compact(*record).size();
          ++seq;
        }
    });
    const double bare = seconds([&] {
      for (const auto& line : log.lines) sink += nlohmann::json::parse(line).size();
    });
    if (round == 0 || ours < f.ours) f.ours = ours;
    if (round == 0 || bare < f.bare) f.bare = bare;
    f.jobs = 0;
    for (const auto& g : parser.tree().groups) f.jobs += g.jobs.size();
  }
  if (sink == 0) std::puts("");
  return f;
}

}  // namespace

int main() {
  const Log common = make_log(50, 20, 30);
  const Log worst = make_log(2000, 2000, 1);
  const Figures c = measure(common);
  const Figures w = measure(worst);
  const double per_line = 1e9 / double(kLines);
  std::printf("%-28s %7zu lines %9zu bytes %5zu jobs  ours %7.1f ns/line  bare %7.1f ns/line\n", "common (50 jobs x 30)",
              common.lines.size(), common.bytes, c.jobs, c.ours * per_line, c.bare * per_line);
  std::printf("%-28s %7zu lines %9zu bytes %5zu jobs  ours %7.1f ns/line  bare %7.1f ns/line\n", "worst (2,000 legs)",
              worst.lines.size(), worst.bytes, w.jobs, w.ours * per_line, w.bare * per_line);
  const double ratio = c.ours / c.bare;
  const double worst_ratio = w.ours / c.ours;
  const bool met_parse = vorn_bench::count_target("feed + encode vs bare parse, common", ratio <= kParseTarget);
  const bool met_parse_worst =
      vorn_bench::count_target("feed + encode vs bare parse, worst", w.ours / w.bare <= kParseTarget);
  const bool met_worst = vorn_bench::count_target("worst case vs common case per line", worst_ratio <= kWorstTarget);
  std::printf("feed + encode vs bare parse, common  ratio %.2f (target <= %.2f) %s\n", ratio, kParseTarget,
              met_parse ? "MET" : "MISSED");
  std::printf("feed + encode vs bare parse, worst   ratio %.2f (target <= %.2f) %s\n", w.ours / w.bare, kParseTarget,
              met_parse_worst ? "MET" : "MISSED");
  std::printf("worst case vs common case per line   ratio %.2f (target <= %.2f) %s\n", worst_ratio, kWorstTarget,
              met_worst ? "MET" : "MISSED");
  vorn_bench::print_target_summary();
  return met_parse && met_worst ? 0 : 1;
}
