// Inside an engine, against the bare docker commands in the same run:
//   execute: 200 MB of act output (mixed line lengths) streamed through
//     docker exec into the line channel, beside `docker exec <engine> cat`
//     of the same bytes to /dev/null. Targets: at least 0.8 times its
//     throughput, and this process's peak memory during the run at most
//     64 MiB above idle.
//   preparation: prepare_engine and prepare_run with a warm cache, beside
//     the same scripts, free-space looks and copies run by docker exec
//     directly. Target: at most 1.2 times.
// The engine is the test-only stand-in engine, started as a shadow by the
// fake docker program (where privileged engines cannot start), so this
// bench needs the loopback registry of scripts/test-docker.sh and a build
// with tests.
//   bench_engine_exec [execute]   "execute" measures the streaming only
//     (after one cold preparation), for a profiler to look at.
// The backend runs on a runtime of the daemon's shape (its worker count).
// Each streaming round also prints this process's CPU time and context
// switches per MB (all its threads: the runtime's, the process runner's,
// the memory sampler's), figures that move far less with the machine's load
// than the ratio does.
// The exit status is 1 when a target is missed, so a fall of the streaming
// below its target fails a scripted run as well as printing MISSED.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "hosket_api/async_engine.hpp"
#include "vorn_service/ci/act_engine_create.hpp"
#include "vorn_service/ci/backend.hpp"
#include "vorn_service/ci/pins.hpp"
#include "vorn_service/ci/runner_image.hpp"
#include "vorn_service/ci/runner_tools.hpp"
#include "vorn_service/daemon_serve.hpp"
#include "docker_steps.hpp"
#include "timing.hpp"

namespace {

namespace ae = vorn_service::ci::act_engine;
namespace eng = vorn_service::ci::engine;
namespace hae = hosket_api::async_engine;
using Clock = std::chrono::steady_clock;

constexpr double kThroughputTarget = 0.8;
constexpr double kMemoryTargetMiB = 64;
constexpr double kPrepareTarget = 1.2;
constexpr std::uint64_t kStreamBytes = 200'000'000;
constexpr int kRounds = 3;
const std::string kRoot(eng::kRunRoot);

using vorn_bench::median_of;
using vorn_bench::seconds_since;

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

using vorn_bench::shell_word;

// CPU time (user and system) and context switches (voluntary and not) of
// every thread of this process so far.
struct Usage {
  double cpu_s = 0;
  long switches = 0;
};
Usage usage() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {seconds(u.ru_utime) + seconds(u.ru_stime), u.ru_nvcsw + u.ru_nivcsw};
}

// Resident memory of this process in bytes.
std::uint64_t rss() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Mixed line lengths, from a few bytes to past the 65,536-byte cut.
void write_output(const std::filesystem::path& file) {
  std::string block;
  const std::size_t lengths[] = {12, 80, 200, 1500, 9, 4000, 70000, 300, 45, 16000};
  for (int i = 0; i < 40; ++i)
    for (std::size_t n : lengths) block += std::string(n, static_cast<char>('a' + i % 26)) + "\n";
  std::ofstream out(file, std::ios::binary);
  for (std::uint64_t written = 0; written < kStreamBytes; written += block.size()) out << block;
}

hae::Async<eng::Result<eng::ExecEnd>> drain(const eng::DockerActBackend* backend, std::string container,
                                            std::uint64_t* bytes) {
  hae::CancellationSource never;
  eng::ActInvocation inv;
  inv.event = "push";
  inv.workflow = ".github/workflows/ci.yml";
  inv.cache_namespace = "bench";
  auto lines = hae::channel<eng::EngineLine>(512);
  auto running = hae::spawn(
      backend->execute(std::move(container), std::move(inv), std::chrono::minutes(10), never.token(), std::move(lines.first)));
  for (;;) {
    auto receiving = lines.second.recv();
    auto line = co_await std::move(receiving);
    if (!line) break;
    *bytes += line->text.size() + 1;
  }
  auto joining = running.join();
  auto joined = co_await std::move(joining);
  if (!joined) co_return std::unexpected(std::string("the execute task failed"));
  co_return std::move(*joined);
}

bool report(const char* what, double ratio, double target, bool at_least, const std::string& figures) {
  const bool met = vorn_bench::count_target(what, at_least ? ratio >= target : ratio <= target);
  std::printf("%-12s %s  ratio %.2f (target %s %.2f) %s\n", what, figures.c_str(), ratio, at_least ? ">=" : "<=", target,
              met ? "MET" : "MISSED");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  const bool only_execute = argc > 1 && std::string_view(argv[1]) == "execute";
  const auto pins = vorn_service::ci::pins::engine_image();
  const auto tools = vorn_service::ci::pins::runner_tools();
  const auto runner = vorn_service::ci::pins::runner_image();
  auto tag = vorn_service::ci::pins::runner_tag();
  if (!pins || !tools || !runner || !tag || !eng::builtin_act_release()) {
    std::fprintf(stderr, "bench_engine_exec: linked without the stand-in pins\n");
    return 1;
  }
  const std::string reference = ae::engine_image_reference(pins->registry_host, pins->manifest_digest);
  if (sh(fmt::format("bash {}/push-image.sh {} {} >/dev/null && docker pull -q {} >/dev/null", VORN_CI_STANDIN_TOOLS,
                     VORN_CI_STANDIN_DIR, pins->registry_host, reference)) != 0) {
    std::fprintf(stderr, "bench_engine_exec: the stand-in engine image could not be had from %s "
                         "(scripts/test-docker.sh up)\n",
                 std::string(pins->registry_host).c_str());
    return 1;
  }
  const unsigned pid = static_cast<unsigned>(::getpid());
  const std::string label = fmt::format("com.brannoc.vorn.bench=engine-exec-{}", pid);
  const std::string fake = std::string(VORN_CI_STANDIN_TOOLS) + "/fake-docker";
  const std::string engine = fmt::format("vorn-act-{:08x}-bench-exec", pid);
  const std::string shadow = fmt::format("vorn-shadow-{:08x}-bench-exec", pid);
  const std::string cache = fmt::format("vorn-bench-exec-cache-{}", pid);
  ::setenv("VORN_FAKE_DOCKER_LABEL", label.c_str(), 1);
  char dir_template[] = "/tmp/vorn-bench-engine-exec-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dir_template);
  int status = 0;
  bool all = true;
  if (sh(fmt::format("docker volume create --label {0} {1} >/dev/null && docker create --name {2} --label {0} "
                     "--network none --tmpfs /run:rw,nosuid,nodev,size=67108864 --tmpfs /tmp:rw,nosuid,nodev,size=67108864 "
                     "--mount type=volume,source={1},target=/vorn/cache {3} >/dev/null && {4} start {2} >/dev/null",
                     label, cache, engine, reference, fake)) != 0) {
    std::fprintf(stderr, "bench_engine_exec: the stand-in engine did not start\n");
    status = 1;
  } else {
    auto runtime = std::move(
        *hae::RuntimeBuilder::multi_thread().worker_threads(vorn_service::kDaemonWorkerThreads).enable_drivers().build());
    const eng::DockerActBackend backend{vorn_engine::DockerEngine::from_parts(fake, {})};
    const auto run_dir = dir / "run";
    std::filesystem::create_directories(run_dir / "source" / ".github" / "workflows");
    std::filesystem::create_directories(run_dir / "overlay" / ".github" / "workflows");
    for (const char* tree : {"source", "overlay"})
      std::ofstream(run_dir / tree / ".github" / "workflows" / "ci.yml") << "on: push\njobs: {}\n";
    std::ofstream(run_dir / "event.json") << "{}";
    auto prepare = [&] {
      auto engine_ready = runtime.block_on(backend.prepare_engine(engine, eng::builtin_act_release()));
      if (!engine_ready) return engine_ready;
      return runtime.block_on(backend.prepare_run(engine, run_dir / "source", run_dir / "event.json"));
    };
    // The same scripts and copies, each one docker exec issued directly,
    // each copy after the look at the engine's free space that precedes it.
    const std::string exec = fake + " exec " + engine + " sh -ec ";
    const std::string space = exec + shell_word(fmt::format("df -Pk {}", eng::kEngineStorage)) + " >/dev/null && ";
    const std::string bare_prepare =
        exec + shell_word("docker info >/dev/null 2>&1") + " && " +
        exec + shell_word(fmt::format("mkdir -p {0}/bin {0}/src {0}/overlay {0}/artifacts {0}/home/.cache {0}/home/.config {0}/tmp",
                                  kRoot)) + " >/dev/null && " +
        exec + "'uname -m' >/dev/null && " +
        exec + shell_word(eng::act_install_script(*eng::builtin_act_release())) + " >/dev/null && " +
        exec + shell_word(eng::load_runner_script(runner->reference, *tag)) + " >/dev/null && " +
        fake + " exec " + engine + " docker image inspect " + *tag + " >/dev/null && " +
        exec + shell_word("mkdir -p /vorn/cache/toolcache && docker volume create act-toolcache >/dev/null && "
                      "cp -a /vorn/cache/toolcache/. /var/lib/docker/volumes/act-toolcache/_data/") + " && " +
        exec + shell_word(eng::runner_tools::prepare_script(*tag, *tools)) + " >/dev/null && " +
        "tar -C " + (run_dir / "source").string() + " -cf " + (dir / "src.tar").string() + " . && " + space +
        fake + " exec -i " + engine + " sh -ec " + shell_word("tar -xf - -C " + kRoot + "/src") + " <" + (dir / "src.tar").string() + " && " +
        "tar -C " + (run_dir / "overlay").string() + " -cf " + (dir / "overlay.tar").string() + " . && " + space +
        fake + " exec -i " + engine + " sh -ec " + shell_word("tar -xf - -C " + kRoot + "/overlay") + " <" + (dir / "overlay.tar").string() + " && " +
        fake + " exec -i " + engine + " sh -ec " + shell_word("cat > " + kRoot + "/event.json") + " <" + (run_dir / "event.json").string();

    // A cold preparation fills the cache volume; then warm rounds.
    auto cold = prepare();
    auto saved = cold ? runtime.block_on(backend.save_toolcache(engine)) : eng::Result<void>{};
    if (!cold || !saved) {
      std::fprintf(stderr, "bench_engine_exec: preparation failed: %s\n", (!cold ? cold : saved).error().c_str());
      status = 1;
    } else {
      std::vector<double> ours, bare;
      // Each round is a run on an engine whose tool volume is still empty,
      // as every run's own engine has it.
      const std::string fresh_tools = exec + shell_word("rm -rf /var/lib/docker/volumes/act-toolcache");
      for (int round = 0; round < (only_execute ? 0 : kRounds) && status == 0; ++round) {
        (void)sh(fresh_tools);
        auto t = Clock::now();
        auto prepared = prepare();
        ours.push_back(seconds_since(t));
        (void)sh(fresh_tools);
        t = Clock::now();
        const int direct = sh(bare_prepare);
        bare.push_back(seconds_since(t));
        if (!prepared || direct != 0) {
          std::fprintf(stderr, "bench_engine_exec: a warm preparation failed: %s\n",
                       prepared ? "the bare commands" : prepared.error().c_str());
          status = 1;
        }
      }
      if (status == 0 && !ours.empty()) {
        const double o = median_of(ours), b = median_of(bare);
        all = report("preparation", o / b, kPrepareTarget, false,
                     fmt::format("ours {:7.1f} ms  bare docker exec {:7.1f} ms", o * 1e3, b * 1e3)) && all;
      }
    }

    // Streaming: act is a program that prints the prepared output.
    const auto output = dir / "output";
    write_output(output);
    const std::string data = "/var/lib/docker/bench-output";
    if (status == 0 &&
        sh(fmt::format("docker exec -i {0} sh -ec {1} <{2} && docker exec {0} sh -ec {3}", shadow,
                       shell_word("cat > " + data), output.string(),
                       shell_word(fmt::format("printf '#!/bin/sh\\nexec cat {}\\n' > {}/bin/act && chmod +x {}/bin/act", data,
                                          kRoot, kRoot)))) != 0) {
      std::fprintf(stderr, "bench_engine_exec: the output could not be placed in the engine\n");
      status = 1;
    }
    if (status == 0) {
      const eng::DockerActBackend direct{vorn_engine::DockerEngine::docker()};
      std::vector<double> ours, bare;
      double peak_mib = 0;
      for (int round = 0; round < 3 && status == 0; ++round) {
        const std::uint64_t idle = rss();
        std::atomic<bool> done = false;
        std::uint64_t peak = idle;
        std::thread sampler([&] {
          while (!done) {
            peak = std::max(peak, rss());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        });
        std::uint64_t bytes = 0;
        const Usage before = usage();
        auto t = Clock::now();
        auto end = runtime.block_on(drain(&direct, shadow, &bytes));
        ours.push_back(seconds_since(t));
        const Usage after = usage();
        done = true;
        sampler.join();
        peak_mib = std::max(peak_mib, static_cast<double>(peak - idle) / (1 << 20));
        if (!end || *end != eng::ExecEnd{eng::Exited{0}} || bytes < kStreamBytes) {
          std::fprintf(stderr, "bench_engine_exec: the streamed run failed: %s (%llu bytes)\n",
                       end ? "its status" : end.error().c_str(), static_cast<unsigned long long>(bytes));
          status = 1;
        }
        t = Clock::now();
        if (sh(fmt::format("docker exec {} cat {} >/dev/null", shadow, data)) != 0) status = 1;
        bare.push_back(seconds_since(t));
        // Each round's own ratio, so one slow round (or a fall of the road
        // itself) shows beside the median.
        if (status == 0) {
          const double mb = static_cast<double>(bytes) / 1e6;
          std::printf("execute round %d: ours %.2f s  bare %.2f s  ratio %.2f%s  (ours: %.2f ms CPU, %.0f switches a MB)\n",
                      round + 1, ours.back(), bare.back(), bare.back() / ours.back(),
                      bare.back() / ours.back() < kThroughputTarget ? "  below target" : "",
                      (after.cpu_s - before.cpu_s) * 1e3 / mb, static_cast<double>(after.switches - before.switches) / mb);
        }
      }
      if (status == 0) {
        const double mb = static_cast<double>(std::filesystem::file_size(output)) / 1e6;
        const double o = mb / median_of(ours), b = mb / median_of(bare);
        all = report("execute", o / b, kThroughputTarget, true,
                     fmt::format("ours {:6.1f} MB/s  bare docker exec cat {:6.1f} MB/s", o, b)) && all;
        const bool met = vorn_bench::count_target("memory", peak_mib <= kMemoryTargetMiB);
        std::printf("%-12s peak %.1f MiB above idle (target <= %.0f MiB) %s\n", "memory", peak_mib, kMemoryTargetMiB,
                    met ? "MET" : "MISSED");
        all = met && all;
      }
    }
  }
  vorn_bench::print_target_summary();
  (void)sh(fmt::format("{} rm -f -v {} >/dev/null 2>&1; docker ps -aq --filter label={} | xargs -r docker rm -f -v "
                       ">/dev/null 2>&1; docker volume rm -f {} >/dev/null 2>&1",
                       fake, engine, label, cache));
  std::filesystem::remove_all(dir);
  return status != 0 ? status : (all ? 0 : 1);
}
