// Whole-process time of `vorn daemon status` against a running daemon, beside
// `docker version --format '{{.Server.Version}}'` in the same run, the two in
// turn: what a person waits for when asking each tool the simplest question of
// its daemon. Each run is timed from outside, spawn to exit, with its output
// read through a pipe, as a shell or hyperfine sees it.
// Run by hand: build/bench/bench_cli [runs]. Target: the median of vorn at most
// 0.1 of docker's (agents and scripts call the program in loops).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "timing.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultRuns = 60;
constexpr double kTarget = 0.1;
constexpr auto kStartDeadline = std::chrono::seconds(30);

// Runs the program with its output on the null device; its exit status.
int run_quiet(const std::vector<std::string>& args, bool wait = true) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  if (!wait) return 0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One run timed from outside, as a shell or hyperfine sees it: from the
// spawn to the exit, its standard output read to the end through a pipe.
// The milliseconds, or a negative figure when it failed.
double timed_run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const auto t0 = Clock::now();
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return -1;
  }
  char buf[4096];
  std::size_t got = 0;
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && got > 0 ? ms : -1;
}

struct Figures {
  double median_ms = 0, mean_ms = 0, min_ms = 0;
  bool all_ok = true;
};

Figures figures(std::vector<double> ms, bool all_ok) {
  std::sort(ms.begin(), ms.end());
  Figures f;
  f.median_ms = ms[ms.size() / 2];
  f.min_ms = ms.front();
  for (double v : ms) f.mean_ms += v;
  f.mean_ms /= static_cast<double>(ms.size());
  f.all_ok = all_ok;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRuns;
  const fs::path vorn = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "vorn";
  if (!fs::exists(vorn)) {
    std::fprintf(stderr, "bench_cli: %s not found; build the vorn target first\n", vorn.c_str());
    return 1;
  }
  char tmpl[] = "/tmp/vorn-bench-cli-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string state = std::string(tmpl) + "/state";
  run_quiet({vorn, "daemon", "serve", "--state-dir", state}, false);
  const std::vector<std::string> status{vorn, "daemon", "status", "--state-dir", state};
  const auto deadline = Clock::now() + kStartDeadline;
  while (run_quiet(status) != 0) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "bench_cli: the daemon did not answer within 30 s\n");
      return 1;
    }
    ::usleep(100'000);
  }
  // Run in turn, which one goes first alternating, so both meet the same
  // load on the machine.
  const std::vector<std::string> docker{"docker", "version", "--format", "{{.Server.Version}}"};
  std::vector<double> vorn_ms, docker_ms;
  bool vorn_ok = true, docker_ok = true;
  auto one = [](const std::vector<std::string>& args, std::vector<double>& into, bool& ok) {
    const double ms = timed_run(args);
    if (ms < 0) ok = false;
    else into.push_back(ms);
  };
  for (int i = 0; i < runs; ++i) {
    if (i % 2 == 0) {
      one(status, vorn_ms, vorn_ok);
      one(docker, docker_ms, docker_ok);
    } else {
      one(docker, docker_ms, docker_ok);
      one(status, vorn_ms, vorn_ok);
    }
  }
  if (vorn_ms.empty() || docker_ms.empty()) {
    run_quiet({vorn, "daemon", "stop", "--state-dir", state});
    fs::remove_all(tmpl);
    std::fprintf(stderr, "bench_cli: %s failed every run\n", vorn_ms.empty() ? "vorn daemon status" : "docker version");
    return 1;
  }
  const Figures v = figures(vorn_ms, vorn_ok);
  const Figures d = figures(docker_ms, docker_ok);
  run_quiet({vorn, "daemon", "stop", "--state-dir", state});
  fs::remove_all(tmpl);
  std::printf("runs: %d each, in turn, timed from outside (spawn to exit, output read through a pipe)\n", runs);
  std::printf("vorn daemon status : median %7.2f ms  mean %7.2f ms  min %7.2f ms%s\n", v.median_ms, v.mean_ms, v.min_ms,
              vorn_ok ? "" : "  (some runs failed)");
  std::printf("docker version     : median %7.2f ms  mean %7.2f ms  min %7.2f ms%s\n", d.median_ms, d.mean_ms, d.min_ms,
              docker_ok ? "" : "  (some runs failed)");
  const double ratio = v.median_ms / d.median_ms;
  const bool met = vorn_bench::count_target("vorn daemon status against docker version",
                                            vorn_ok && docker_ok && ratio <= kTarget);
  std::printf("ratio (median vorn / docker): %.3f  (target <= %.1f)  %s\n", ratio, kTarget, met ? "MET" : "MISSED");
  vorn_bench::print_target_summary();
  return 0;
}
