// Build-context selection and collection over a generated 50,000-file git
// tree, beside `git ls-files -z | tar --null -T - -cf ARCHIVE` of the same
// files in the same run. Target: at most 1.5 times the tar pass. GNU tar
// never opens a file when its archive is /dev/null (it takes that for a size
// estimate), while the collection reads every selected file; so the target
// is judged against an archive on /dev/zero, which discards what is written
// as /dev/null does but makes tar read every file. The /dev/null figure is
// printed beside it.
//
// Then a no-op converge of a manifest with three stacks (through a daemon on
// a temporary state directory, the stacks already up) beside exactly the
// Docker CLI commands that converge ran, replayed bare in the same order,
// alternating with it. Target: at most 1.10 times their time (our own time
// around Docker is printed beside the ratio). The commands
// are recorded once, by a daemon with a logging `docker` first on its PATH;
// the timed daemon runs on the same state without it. `docker-compose up -d`
// of three equivalent services that are already up is printed beside it as
// a figure. The converge is submitted with `vorn manifest converge`, and its
// end is read from the daemon over one client, as `vorn run` follows its
// jobs. It needs the `vorn` program (VORN_BIN, else bin/vorn beside this
// program's folder), the loopback test registry (VORN_TEST_REGISTRY_PORT,
// default 5055), the busybox test image (VORN_TEST_IMAGE) and Debian's
// docker-compose; without one of them the target is MISSED with the reason.
//
//   bench_manifest [converge]   (converge: the converge alone)

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "docker_steps.hpp"
#include "hosket_api/async_engine.hpp"
#include "vorn_generation/collector.hpp"
#include "vorn_service/client.hpp"
#include "timing.hpp"

namespace {

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 50'000;
constexpr int kRounds = 3;

using vorn_bench::seconds_since;

void make_tree(const fsys::path& root) {
  for (int d = 0; d < 500; ++d) {
    const fsys::path dir = root / fmt::format("pkg{}/src", d);
    fsys::create_directories(dir);
    for (int f = 0; f < kFiles / 500; ++f) std::ofstream(dir / fmt::format("f{}.txt", f)) << "content " << d << ' ' << f << '\n';
  }
  std::ofstream(root / "Dockerfile") << "FROM base@sha256:" << std::string(64, 'a') << "\nCOPY . /src\n";
  std::ofstream(root / ".dockerignore") << "**/*.tmp\n";
}

// The command's exit status and its standard output.
int run(const std::string& command, std::string* out = nullptr) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
  const int status = ::pclose(pipe);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (out) *out = std::move(text);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// A converge's time moves by 5% and more from round to round with the
// engine and the registry, as much as the target allows: medians of seven
// rounds put the same build anywhere from 0.98 to 1.11 over six runs, of 21
// rounds from 1.045 to 1.079 over four.
constexpr int kConvergeRounds = 21;
constexpr std::string_view kStacks[] = {"a", "b", "c"};
constexpr double kConvergeTarget = 1.10;

struct Converge {
  // Median of the rounds each: the converge, its own Docker steps run bare,
  // and `docker-compose up -d`.
  double vorn = 0, floor = 0, compose = 0;
  std::vector<vorn_bench::DockerStep> steps;
};
// What a no-op converge of three stacks runs: pull, image inspect, container
// inspect, image inspect per stack, one stack after another.
constexpr std::size_t kConvergeDockerSteps = 12;

using vorn_bench::median_of;

// Starts `vorn daemon serve` on `state`, with `path_front` first on its PATH
// when given, and waits until it answers and its start-up pass has ended.
pid_t start_daemon(const std::string& vorn, const fsys::path& state, const std::optional<fsys::path>& path_front,
                   hosket_api::async_engine::Runtime& runtime) {
  const pid_t pid = vorn_bench::fork_daemon(vorn, state, path_front);
  const vorn_service::client::Client client(state);
  for (int i = 0; i < 300 && !runtime.block_on(client.ping()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  vorn_bench::wait_until_quiet(pid);
  return pid;
}

void stop_daemon(pid_t pid, const fsys::path& state, hosket_api::async_engine::Runtime& runtime) {
  const vorn_service::client::Client client(state);
  (void)runtime.block_on(client.shutdown_and_wait(std::chrono::seconds(10)));
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// The no-op converge, its bare steps and docker-compose, alternating, median
// of kConvergeRounds each; or why they could not run.
std::expected<Converge, std::string> converge_beside_compose() {
  const std::string vorn =
      env_or("VORN_BIN", (fsys::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin/vorn").c_str());
  if (!fsys::exists(vorn)) return std::unexpected("no vorn program at " + vorn);
  if (run("docker-compose version >/dev/null 2>&1") != 0) return std::unexpected(std::string("no docker-compose"));
  const std::string tag = fmt::format("vorn-bench-converge-{}", ::getpid());
  const std::string repo = "127.0.0.1:" + env_or("VORN_TEST_REGISTRY_PORT", "5055") + "/" + tag;
  std::string digest;
  // An image of this pass's own (one label more), so that its containers
  // are told apart from everyone else's by their image.
  run("printf 'FROM " + env_or("VORN_TEST_IMAGE", "vorn-test-busybox:1") + "\\nLABEL vorn.bench=" + tag +
          "\\n' | docker build -q -t " + repo + ":1 - >/dev/null 2>&1 && docker push " + repo +
          ":1 2>&1 | sed -n 's/.*digest: \\(sha256:[0-9a-f]*\\).*/\\1/p'",
      &digest);
  if (digest.size() != 71) return std::unexpected(std::string("no pinned image in the loopback registry"));
  const std::string pinned = repo + "@" + digest;
  const fsys::path dir = fsys::temp_directory_path() / tag;
  const fsys::path ws = dir / "ws", state = dir / "state", compose = dir / "compose";
  fsys::create_directories(ws);
  fsys::create_directories(compose);
  {
    std::ofstream manifest(ws / "vorn.toml");
    std::ofstream services(compose / "docker-compose.yml");
    services << "version: \"2\"\nservices:\n";
    for (auto s : kStacks) {
      manifest << "[stack." << s << "]\nimage = \"" << pinned << "\"\n";
      services << "  " << s << ":\n    image: " << pinned << "\n    command: [\"sh\", \"-c\", \"trap 'exit 0' TERM; while :; do sleep 3600 & wait $$!; done\"]\n";
    }
  }
  const std::string common = " --state-dir " + state.string();
  const std::string quiet = " >/dev/null 2>&1";
  const std::string up = "docker-compose --project-directory " + compose.string() + " -p " + tag + " -f " +
                         (compose / "docker-compose.yml").string() + " up -d" + quiet;
  std::expected<Converge, std::string> result = Converge{};
  auto runtime = hosket_api::async_engine::RuntimeBuilder::current_thread().enable_drivers().build();
  if (!runtime) return std::unexpected(std::string("no client runtime"));
  const auto docker = vorn_bench::real_docker();
  if (!docker) return std::unexpected(std::string("no docker on PATH"));
  // The stacks come up through a daemon that records its Docker commands;
  // it records one converge, and the timed daemon then runs on its state.
  const auto recorder = vorn_bench::install_docker_recorder(dir / "recorder", *docker);
  pid_t daemon = start_daemon(vorn, state, recorder, *runtime);
  bool ready = run(up) == 0;
  for (auto s : kStacks)
    ready = ready && run(vorn + " run --stack " + std::string(s) + " --manifest " + (ws / "vorn.toml").string() +
                         common + quiet) == 0;
  if (!ready) result = std::unexpected(std::string("the stacks or the services did not come up"));
  const vorn_service::client::Client client(state);
  // The converge's wall time, from its submission to its end; or why not.
  const auto converge = [&]() -> std::expected<double, std::string> {
    auto t0 = Clock::now();
    std::string submitted;
    if (run(vorn + " manifest converge --workspace " + ws.string() + " --manifest vorn.toml" + common +
                " --deadline-ms 600000 --output-limit 1048576 2>/dev/null",
            &submitted) != 0)
      return std::unexpected("converge not submitted: " + submitted);
    const std::string id = submitted.substr(submitted.rfind(' ') + 1);
    // The job's end is read over one client of the daemon's socket: a
    // `vorn job status` process per look would cost more than the wait.
    std::string status;
    for (;;) {
      auto op = client.job_status(std::stoull(id));
      auto seen = runtime->block_on(std::move(op));
      status = seen ? seen->state : "unknown (" + seen.error().display() + ")";
      if (status != "Queued" && status != "Running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double took = seconds_since(t0);
    if (status != "Succeeded") return std::unexpected("converge ended " + status);
    return took;
  };
  if (result) {
    (void)vorn_bench::take_recorded(dir / "recorder");
    if (auto once = converge(); !once) result = std::unexpected(once.error());
    else result->steps = vorn_bench::take_recorded(dir / "recorder");
  }
  stop_daemon(daemon, state, *runtime);
  daemon = start_daemon(vorn, state, std::nullopt, *runtime);
  std::vector<double> ours, floors, composes;
  for (int round = 0; result && round < kConvergeRounds; ++round) {
    auto took = converge();
    if (!took) {
      result = std::unexpected(took.error());
      break;
    }
    ours.push_back(*took);
    auto bare = vorn_bench::replay(result->steps, *docker);
    if (!bare) {
      result = std::unexpected(std::string("a replayed Docker step failed"));
      break;
    }
    floors.push_back(*bare);
    auto t0 = Clock::now();
    if (run(up) != 0) {
      result = std::unexpected(std::string("docker-compose up -d failed"));
      break;
    }
    composes.push_back(seconds_since(t0));
  }
  if (result) {
    result->vorn = median_of(ours);
    result->floor = median_of(floors);
    result->compose = median_of(composes);
  }
  stop_daemon(daemon, state, *runtime);
  // Everything this pass made goes: the daemon, the stacks and their
  // volumes, the services, the image tags.
  run("docker-compose --project-directory " + compose.string() + " -p " + tag + " -f " +
      (compose / "docker-compose.yml").string() + " down -t 1" + quiet);
  run("docker ps -aq --filter ancestor=" + repo + ":1 | xargs -r docker rm -f" + quiet);
  run("docker image rm -f " + repo + ":1 " + pinned + quiet);
  fsys::remove_all(dir);
  return result;
}

// The no-op converge beside its own steps, printed with its verdict, and
// beside docker-compose as a figure.
void report_converge() {
  const auto converge = converge_beside_compose();
  if (!converge) {
    std::printf("no-op converge of three stacks against its bare Docker steps (target <= %.2f): MISSED (not "
                "measured: %s)\n",
                kConvergeTarget, converge.error().c_str());
    vorn_bench::count_target("no-op converge", false);
    return;
  }
  std::printf("  the converge ran %zu docker steps (expected %zu):\n%s", converge->steps.size(), kConvergeDockerSteps,
              vorn_bench::describe(converge->steps).c_str());
  const double ratio = converge->vorn / converge->floor;
  const bool whole = converge->steps.size() == kConvergeDockerSteps;
  const bool met = vorn_bench::count_target("no-op converge", whole && ratio <= kConvergeTarget);
  std::printf("no-op converge of three stacks: %.1f ms; its %zu Docker steps run bare: %.1f ms; our own %.1f ms over "
              "them; ratio %.3f (target <= %.2f, medians of %d alternating rounds): %s\n",
              converge->vorn * 1e3, converge->steps.size(), converge->floor * 1e3,
              (converge->vorn - converge->floor) * 1e3, ratio, kConvergeTarget, kConvergeRounds,
              met ? "MET" : (whole ? "MISSED" : "MISSED (not its expected steps)"));
  std::printf("  beside docker-compose up -d of three services: %.1f ms; ratio %.3f, its bare steps' %.3f (figures)\n",
              converge->compose * 1e3, converge->vorn / converge->compose, converge->floor / converge->compose);
}

}  // namespace

int main(int argc, char** argv) {
  // "converge" measures the converge alone, without the 50,000-file tree.
  if (argc > 1 && std::string_view(argv[1]) == "converge") {
    report_converge();
    vorn_bench::print_target_summary();
    return 0;
  }
  const fsys::path root = fsys::temp_directory_path() / fmt::format("vorn-bench-manifest-{}", ::getpid());
  make_tree(root);
  const std::string quiet = " >/dev/null 2>&1";
  // The repository lives beside the tree, so that the context holds only
  // the 50,000 files and their directories.
  const std::string git = "git --git-dir=" + root.string() + ".git --work-tree=" + root.string();
  if (std::system((git + " init -q && " + git + " add -A" + quiet).c_str()) != 0) {
    std::puts("git unavailable");
    fsys::remove_all(root);
    return 1;
  }
  double tar_best = 1e9, tar_stat_best = 1e9, collect_best = 1e9;
  std::size_t entries = 0;
  const auto tar_into = [&](const char* archive) {
    const auto t0 = Clock::now();
    const std::string command = "cd " + root.string() + " && " + git + " ls-files -z | tar --null -T - -cf " + archive;
    return std::system(command.c_str()) == 0 ? seconds_since(t0) : -1.0;
  };
  for (int round = 0; round < kRounds; ++round) {
    const double tar = tar_into("/dev/zero");
    const double tar_stat = tar_into("/dev/null");
    if (tar < 0 || tar_stat < 0) return 1;
    tar_best = std::min(tar_best, tar);
    tar_stat_best = std::min(tar_stat_best, tar_stat);
    const auto t0 = Clock::now();
    auto seen = vorn_generation::collector::collect_context(root, std::string("Dockerfile"),
                                                            vorn_generation::collector::kManifestContextLimits);
    collect_best = std::min(collect_best, seconds_since(t0));
    if (!seen) {
      std::printf("collection failed: %s\n", seen.error().message().c_str());
      fsys::remove_all(root);
      fsys::remove_all(root.string() + ".git");
      return 1;
    }
    entries = seen->entries.size();
  }
  fsys::remove_all(root);
  fsys::remove_all(root.string() + ".git");
  const double ratio = collect_best / tar_best;
  const bool met = vorn_bench::count_target("build-context selection and collection", ratio <= 1.5);
  std::printf("build-context selection and collection: %.3f s for %zu entries; git ls-files | tar -cf /dev/zero: %.3f s; "
              "ratio %.2f (target <= 1.5): %s\n",
              collect_best, entries, tar_best, ratio, met ? "MET" : "MISSED");
  std::printf("  beside git ls-files | tar -cf /dev/null (reads no file): %.3f s; ratio %.2f\n", tar_stat_best,
              collect_best / tar_stat_best);
  report_converge();
  vorn_bench::print_target_summary();
  return 0;
}
