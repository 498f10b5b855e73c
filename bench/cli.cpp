// Whole-process time of `vorn daemon status` against a running daemon, beside
// `docker version --format '{{.Server.Version}}'` in the same run: what a
// person waits for when asking each tool the simplest question of its daemon.
// Run by hand: build/bench/bench_cli [runs]. Target: vorn at most 0.1 of docker
// (agents and scripts call the program in loops).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultRuns = 50;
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

struct Figures {
  double median_ms = 0, mean_ms = 0, min_ms = 0;
};

Figures time_runs(const std::vector<std::string>& args, int runs, bool& all_ok) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    if (run_quiet(args) != 0) all_ok = false;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  Figures f;
  f.median_ms = ms[ms.size() / 2];
  f.min_ms = ms.front();
  for (double v : ms) f.mean_ms += v;
  f.mean_ms /= static_cast<double>(ms.size());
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
  bool vorn_ok = true, docker_ok = true;
  const Figures v = time_runs(status, runs, vorn_ok);
  const Figures d = time_runs({"docker", "version", "--format", "{{.Server.Version}}"}, runs, docker_ok);
  run_quiet({vorn, "daemon", "stop", "--state-dir", state});
  fs::remove_all(tmpl);
  std::printf("runs: %d each\n", runs);
  std::printf("vorn daemon status : median %7.2f ms  mean %7.2f ms  min %7.2f ms%s\n", v.median_ms, v.mean_ms, v.min_ms,
              vorn_ok ? "" : "  (some runs failed)");
  std::printf("docker version     : median %7.2f ms  mean %7.2f ms  min %7.2f ms%s\n", d.median_ms, d.mean_ms, d.min_ms,
              docker_ok ? "" : "  (some runs failed)");
  const double ratio = v.median_ms / d.median_ms;
  std::printf("ratio (median vorn / docker): %.3f  (target <= %.1f)  %s\n", ratio, kTarget,
              vorn_ok && docker_ok && ratio <= kTarget ? "MET" : "MISSED");
  return 0;
}
