// The census of unmanaged objects on an engine holding 500 containers and
// 500 volumes that this benchmark creates (and removes at the end), beside
// its own Docker steps run bare: the very commands the census runs, same
// arguments, same order, one after another through the same command handle
// and limits, timed alternating with the census in the same run. The
// commands are captured first by a `docker` wrapper put first on PATH that
// logs each argv and hands over to the real client.
//
//   bench_census [objects] [rounds]

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vorn_service/unmanaged.hpp"
#include "docker_steps.hpp"
#include "timing.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vorn_engine::CommandLimits;
using vorn_engine::DockerEngine;
namespace um = vorn_service::unmanaged;

constexpr int kDefaultObjects = 500;
// Medians of at least 21 alternating rounds: the census and its bare steps
// each move by several percent from round to round with the engine.
constexpr int kDefaultRounds = 21;
constexpr int kCreateParallelism = 8;
constexpr double kTarget = 1.1;
constexpr CommandLimits kCensusLimits{um::kCensusReadBytes, um::kCensusReadTime};

int shell(const std::string& command) { return std::system(command.c_str()); }

using vorn_bench::median_of;

// This process's own CPU time so far (its threads, not its children).
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

using vorn_bench::seconds_since;

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The argv of every `docker` the census runs, in order, as a wrapper first
// on PATH logged them (each record: the count, then the arguments, each
// NUL-terminated).
std::vector<std::vector<std::string>> captured_steps(const DockerEngine& docker) {
  const std::string real = output_of("command -v docker");
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("vorn-bench-census-path-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto log = dir / "argv.log";
  const auto wrapper = dir / "docker";
  {
    std::ofstream w(wrapper);
    w << "#!/bin/sh\n{ printf '%s\\0' \"$#\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } >> "
      << vorn_bench::shell_word(log.string()) << "\nexec " << vorn_bench::shell_word(real) << " \"$@\"\n";
  }
  ::chmod(wrapper.c_str(), 0755);
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", fmt::format("{}:{}", dir.string(), saved).c_str(), 1);
  (void)um::unmanaged_census(docker, std::nullopt, um::kMaintenanceTtlSeconds);
  ::setenv("PATH", saved.c_str(), 1);

  std::ifstream in(log, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<std::string> fields = vorn_bench::nul_fields(text);
  std::vector<std::vector<std::string>> steps;
  for (std::size_t i = 0; i < fields.size();) {
    const std::size_t n = std::stoul(fields[i++]);
    steps.emplace_back(fields.begin() + static_cast<std::ptrdiff_t>(i),
                       fields.begin() + static_cast<std::ptrdiff_t>(std::min(i + n, fields.size())));
    i += n;
    // A disk-usage read the engine refused as busy is the same command
    // again: the census's steps are those of a round that was not refused.
    if (steps.size() > 1 && steps.back() == steps[steps.size() - 2]) steps.pop_back();
  }
  std::filesystem::remove_all(dir);
  return steps;
}

// The engine makes one disk-usage report at a time and refuses a second
// caller with this; the census waits the other out (a pause, then the same
// command again), and so does its bare step, or a busy engine (a daemon
// starting beside, another census) would make the floor fail fast.
bool disk_usage_busy(const vorn_engine::CommandResult& result) {
  return result.status != 0 && result.stdout.empty() &&
         result.stderr.find("a disk usage operation is already running") != std::string::npos;
}

// The steps bare: each run to its end before the next, as the census runs
// them; `busy` counts the disk-usage refusals waited out.
bool run_bare(const DockerEngine& docker, const std::vector<std::vector<std::string>>& steps, int& busy) {
  bool ok = true;
  for (const auto& argv : steps) {
    const auto until = Clock::now() + kCensusLimits.deadline;
    for (;;) {
      auto result = docker.with_args(argv).capture(kCensusLimits);
      if (result && disk_usage_busy(*result) && Clock::now() + std::chrono::milliseconds(100) < until) {
        ++busy;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      ok = ok && result.has_value();
      break;
    }
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int objects = argc > 1 ? std::atoi(argv[1]) : kDefaultObjects;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : kDefaultRounds;
  if (objects <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: bench_census [objects] [rounds]\n");
    return 2;
  }
  const char* image_env = std::getenv("VORN_TEST_IMAGE");
  const std::string image = image_env ? image_env : "vorn-test-busybox:1";
  const std::string prefix = fmt::format("vorn-bench-census-{}", ::getpid());
  const std::string label = fmt::format("vorn-bench.census={}", prefix);

  const auto setup_start = Clock::now();
  const int created =
      shell(fmt::format("seq {} | xargs -P {} -I N docker create --name {}-c-N --label {} {} true >/dev/null", objects,
                        kCreateParallelism, prefix, label, image)) |
      shell(fmt::format("seq {} | xargs -P {} -I N docker volume create --label {} {}-v-N >/dev/null", objects,
                        kCreateParallelism, label, prefix));
  std::printf("created %d containers and %d volumes in %.1f s\n", objects, objects, seconds_since(setup_start));

  int status = 0;
  if (created != 0) {
    std::fprintf(stderr, "could not create the objects\n");
    std::printf("census against its bare steps: not measured MISSED\n");
    vorn_bench::count_target("census against its bare steps", false);
    status = 1;
  } else {
    const DockerEngine docker = DockerEngine::docker();
    const auto steps = captured_steps(docker);
    std::printf("the census runs %zu docker commands:", steps.size());
    for (const auto& argv : steps) std::printf(" [docker %s%s]", argv.empty() ? "" : argv[0].c_str(),
                                               argv.size() > 1 ? (" " + argv[1] + " ...").c_str() : "");
    std::printf("\n");
    std::vector<double> bare, census, bare_cpu, census_cpu;
    std::size_t artifacts = 0;
    bool complete = true;
    int busy = 0;
    for (int round = 0; round < rounds; ++round) {
      auto start = Clock::now();
      double cpu = cpu_seconds();
      if (!run_bare(docker, steps, busy)) status = 1;
      bare.push_back(seconds_since(start));
      bare_cpu.push_back(cpu_seconds() - cpu);

      start = Clock::now();
      cpu = cpu_seconds();
      const auto c = um::unmanaged_census(docker, std::nullopt, um::kMaintenanceTtlSeconds);
      census.push_back(seconds_since(start));
      census_cpu.push_back(cpu_seconds() - cpu);
      artifacts = c.artifacts.size();
      complete = complete && c.failures.empty();
    }
    const double bare_s = median_of(bare);
    const double census_s = median_of(census);
    const double ratio = census_s / bare_s;
    const bool met = vorn_bench::count_target("census against its bare steps", complete && ratio <= kTarget);
    std::printf("census (%zu artifacts, %s) against its %zu docker steps run bare: census %.3f s, bare %.3f s "
                "(medians of %d alternating rounds), our own %.1f ms over the bare steps, ratio %.2f (target at most "
                "%.2f) %s\n",
                artifacts, complete ? "complete" : "INCOMPLETE", steps.size(), census_s, bare_s, rounds,
                (census_s - bare_s) * 1e3, ratio, kTarget, met ? "MET" : "MISSED");
    std::printf("this process's own CPU: census %.1f ms, bare steps %.1f ms (medians)\n", median_of(census_cpu) * 1e3,
                median_of(bare_cpu) * 1e3);
    if (busy > 0) std::printf("the bare disk-usage step found the engine busy %d times and waited it out\n", busy);
  }

  const std::string filter = fmt::format("--filter label={}", label);
  shell(fmt::format("docker ps -aq {} | xargs -r docker rm -f >/dev/null", filter));
  shell(fmt::format("docker volume ls -q {} | xargs -r docker volume rm -f >/dev/null", filter));
  vorn_bench::print_target_summary();
  return status;
}
