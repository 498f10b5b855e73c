// The blocking process runner against a bare posix_spawn and read loop, in
// the same run: the cost of starting and capturing a trivial child, and the
// throughput of capturing a child that writes 200 MB of lines.
//
// Targets: a bounded run of /bin/true costs at most 1.3 times the bare
// spawn; its capture runs at least 0.8 times the bare read loop's rate.
//
//   bench_process_runner [spawn-iterations]

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "timing.hpp"
#include "velquist/bounded_run.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t kFloodBytes = 200'000'000;
constexpr int kFloodRounds = 5;
constexpr int kDefaultSpawnIterations = 400;
constexpr double kSpawnTarget = 1.3;
constexpr double kCaptureTarget = 0.8;

// posix_spawn the argument vector with stdout and stderr on pipes, read both
// to end of file, reap; returns the captured bytes.
std::size_t bare_run(const std::vector<std::string>& argv) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) std::abort();
  ::posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  std::string captured;
  std::vector<char> buf(65536);
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (auto& f : fds) {
      if (f.fd < 0 || f.revents == 0) continue;
      ssize_t n = ::read(f.fd, buf.data(), buf.size());
      if (n > 0) {
        captured.append(buf.data(), static_cast<std::size_t>(n));
      } else {
        ::close(f.fd);
        f.fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return captured.size();
}

std::size_t runner_run(const std::vector<std::string>& argv, bool owner_death, std::uint64_t limit) {
  velquist::Command c(argv.front());
  c.args.assign(argv.begin() + 1, argv.end());
  velquist::BoundedRunOptions options;
  options.bounded_owner_death = owner_death;
  auto r = velquist::run_std_command_bounded_with_options(std::move(c), 60s, limit, options);
  if (!r) {
    std::fprintf(stderr, "bounded run failed: %s\n", r.error().text().c_str());
    std::exit(1);
  }
  return r->stdout.size() + r->stderr.size();
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using vorn_bench::median_of;

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(10, std::atoi(argv[1])) : kDefaultSpawnIterations;
  const std::vector<std::string> trivial = {"/bin/true"};

  // Warm up the page cache and the allocator.
  for (int i = 0; i < 20; ++i) {
    bare_run(trivial);
    runner_run(trivial, false, 1 << 20);
  }

  // Interleaved so that drift of the machine hits both sides alike.
  std::vector<double> bare, runner, bound;
  for (int i = 0; i < iterations; ++i) {
    auto t0 = Clock::now();
    bare_run(trivial);
    auto t1 = Clock::now();
    runner_run(trivial, false, 1 << 20);
    auto t2 = Clock::now();
    runner_run(trivial, true, 1 << 20);
    auto t3 = Clock::now();
    bare.push_back(seconds(t1 - t0));
    runner.push_back(seconds(t2 - t1));
    bound.push_back(seconds(t3 - t2));
  }
  const double b = median_of(bare), r = median_of(runner), o = median_of(bound);
  std::printf("spawn and capture of /bin/true, median of %d runs\n", iterations);
  std::printf("  bare posix_spawn + read loop : %8.1f us\n", b * 1e6);
  std::printf("  bounded run                  : %8.1f us\n", r * 1e6);
  std::printf("  bounded run, owner-bound     : %8.1f us   ratio %.2f\n", o * 1e6, o / b);
  vorn_bench::verdict("bounded run of /bin/true against bare posix_spawn", r * 1e6, b * 1e6, "us", kSpawnTarget,
                      vorn_bench::Bound::AtMost);

  const std::vector<std::string> flood = {"/bin/sh", "-c",
                                          "yes | head -c " + std::to_string(kFloodBytes)};
  std::vector<double> bare_rate, runner_rate;
  for (int i = 0; i < kFloodRounds; ++i) {
    auto t0 = Clock::now();
    std::size_t n1 = bare_run(flood);
    auto t1 = Clock::now();
    std::size_t n2 = runner_run(flood, false, kFloodBytes);
    auto t2 = Clock::now();
    if (n1 != kFloodBytes || n2 != kFloodBytes) {
      std::fprintf(stderr, "short capture: %zu / %zu bytes\n", n1, n2);
      return 1;
    }
    bare_rate.push_back(static_cast<double>(n1) / seconds(t1 - t0) / 1e6);
    runner_rate.push_back(static_cast<double>(n2) / seconds(t2 - t1) / 1e6);
  }
  const double br = median_of(bare_rate), rr = median_of(runner_rate);
  std::printf("capture of 200 MB of lines (yes | head), median of %d runs\n", kFloodRounds);
  std::printf("  bare posix_spawn + read loop : %8.1f MB/s\n", br);
  std::printf("  bounded run                  : %8.1f MB/s\n", rr);
  vorn_bench::verdict("bounded run capture against bare read loop", rr, br, "MB/s", kCaptureTarget,
                      vorn_bench::Bound::AtLeast);
  vorn_bench::print_target_summary();
  return 0;
}
