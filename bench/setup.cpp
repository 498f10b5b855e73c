// `vorn setup ensure` through a real daemon that has finished its own
// start-up pass, from the submission to the job's end, each beside exactly
// the Docker CLI commands that ensure ran, replayed bare in the same order
// and alternating with it: the first ensure (its container was removed, so
// it is created again; the bare side's container is removed the same way
// before each replay), and the ensure of an environment whose container
// already exists, for two environments: a pinned image and the README's
// example (an image built from an inline Dockerfile, its base renamed to a
// tag of this run). The commands are recorded once by a daemon with a
// logging `docker` first on its PATH; the timed daemon runs on the same
// state without it.
//
//   bench_setup [rounds]   (VORN_BIN overrides ../bin/vorn)
//
// Needs the Docker engine and the loopback registry of scripts/test-docker.sh.
// Targets: each ensure at most 1.10 of its bare steps, medians of the
// alternating rounds; our own time around Docker is printed beside it.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "docker_steps.hpp"
#include "hosket_api/async_engine.hpp"
#include "vorn_service/client.hpp"
#include "timing.hpp"

namespace {

namespace ae = hosket_api::async_engine;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A warm ensure moves by several percent from round to round with the
// engine: medians of ten rounds put one build between 1.03 and 1.10 of its
// bare steps, of 30 rounds between 1.035 and 1.067. No fewer than 21.
constexpr int kDefaultRounds = 30;
constexpr int kLeastRounds = 21;
constexpr double kTarget = 1.10;
// The docker processes a warm ensure runs, one after another: for a pinned
// image the pull, its image inspect, the container inspect and the image
// inspect of the verification; for a built image the build in their place.
constexpr std::size_t kWarmSteps = 4;
constexpr std::size_t kBuiltWarmSteps = 5;

// The README's example environment (examples/workspace/setup.toml), with
// its base image named by the caller.
std::string readme_example(const std::string& base) {
  return "version = 1\n\n[app]\ndockerfile = \"\"\"\nFROM " + base +
         "\nRUN echo 'built by vorn setup prepare' > /etc/motd\n\"\"\"\ncommand = \"sleep 3600\"\n\n"
         "[app.environment]\nGREETING = \"hello from the application container\"\n\n"
         "[[app.mount]]\nsource = \".\"\ntarget = \"/work\"\nreadonly = true\n\n"
         "[task.hello]\ncommand = \"cat /etc/motd; echo 'the workspace holds:'; ls /work\"\n\n"
         "[task.greet]\ncommand = \"echo \\\"$GREETING\\\"\"\n";
}

std::filesystem::path build_dir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

std::filesystem::path vorn_binary() {
  if (const char* bin = std::getenv("VORN_BIN")) return bin;
  return build_dir() / "bin" / "vorn";
}

using vorn_bench::sh;

using vorn_bench::median_of;

using vorn_bench::seconds_since;

struct Environment {
  std::filesystem::path ws;
  std::string config;
};

struct Bench {
  std::filesystem::path state;
  pid_t daemon = -1;
  ae::Runtime rt = ae::RuntimeBuilder::current_thread().enable_drivers().build().value();

  // Starts `vorn daemon serve`, with `path_front` first on its PATH when
  // given, and waits until it answers and its start-up pass has ended.
  bool start(const std::filesystem::path& bin, const std::optional<std::filesystem::path>& path_front) {
    daemon = vorn_bench::fork_daemon(bin, state, path_front);
    const vorn_service::client::Client client(state);
    bool up = false;
    for (int i = 0; i < 300 && !(up = rt.block_on(client.ping()).has_value()); ++i) std::this_thread::sleep_for(20ms);
    // The daemon's start-up pass (the census of unmanaged objects, the
    // runner sweep) runs docker; the jobs are timed once it has ended, as
    // on a daemon that is already up.
    vorn_bench::wait_until_quiet(daemon);
    return up;
  }

  void stop() {
    if (daemon < 0) return;
    const vorn_service::client::Client client(state);
    (void)rt.block_on(client.shutdown_and_wait(10s));
    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
    daemon = -1;
  }

  // The ensure job's wall time, or nothing when it did not succeed. Its end
  // is seen by polling, which adds half a pause on average to a time whose
  // bare steps are timed to their exit: the pause is kept short (a status
  // poll costs the daemon about 0.2 ms) so that it blurs the end by a
  // quarter of a millisecond instead of one.
  std::optional<double> ensure(const Environment& env) {
    const vorn_service::client::Client client(state);
    const auto t0 = Clock::now();
    auto id = rt.block_on(
        client.submit_setup_ensure(env.ws, env.config, vorn_service::wire::SetupPolicy::Refresh, 120s, 1 << 20));
    if (!id) return std::nullopt;
    for (;;) {
      auto s = rt.block_on(client.job_status(*id));
      if (!s) return std::nullopt;
      if (s->state == "Succeeded") return seconds_since(t0);
      if (s->state != "Queued" && s->state != "Running") {
        std::fprintf(stderr, "ensure job ended %s: %s\n", s->state.c_str(), s->error.value_or("").c_str());
        return std::nullopt;
      }
      std::this_thread::sleep_for(500us);
    }
  }
};

// Removes the containers an environment's plan names.
void remove_containers(const std::string& label_filter) {
  if (!label_filter.empty()) sh("docker ps -aq " + label_filter + " | xargs -r docker rm -f >/dev/null 2>&1");
}

// The container a recorded ensure inspected.
std::string container_of(const std::vector<vorn_bench::DockerStep>& steps) {
  for (const auto& step : steps)
    if (step.argv.size() >= 2 && step.argv[0] == "container" && step.argv[1] == "inspect") return step.argv.back();
  return std::string();
}

// The filter that finds an environment's container: its plan's content digest.
std::string content_filter(const std::filesystem::path& bin, const Bench& b, const Environment& env) {
  std::string plan;
  sh("'" + bin.string() + "' setup plan --state-dir '" + b.state.string() + "' --workspace '" + env.ws.string() +
         "' --config '" + env.config + "' --offline --json | sed -n 's/.*\"content_sha256\":\"\\([0-9a-f]*\\)\".*/\\1/p'",
     &plan);
  while (!plan.empty() && plan.back() == '\n') plan.pop_back();
  return plan.empty() ? std::string() : "--filter label=com.brannoc.vorn.setup-content-sha256=" + plan;
}

void ratio_line(const char* what, double ours, std::optional<double> base) {
  if (!base) {
    vorn_bench::count_target(what, false);
    std::printf("%-44s vorn %.1f ms; bare steps not measured  MISSED (no baseline)\n", what, ours * 1e3);
    return;
  }
  const double ratio = ours / *base;
  const bool met = vorn_bench::count_target(what, ratio <= kTarget);
  std::printf("%-44s vorn %.1f ms, bare steps %.1f ms, our own %.1f ms over them, ratio %.3f (target <= %.2f)  %s\n",
              what, ours * 1e3, *base * 1e3, (ours - *base) * 1e3, ratio, kTarget, met ? "MET" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(kLeastRounds, std::atoi(argv[1])) : kDefaultRounds;
  const char* port_env = std::getenv("VORN_TEST_REGISTRY_PORT");
  const std::string port = port_env ? port_env : "5055";
  const char* image_env = std::getenv("VORN_TEST_IMAGE");
  const std::string image = image_env ? image_env : "vorn-test-busybox:1";
  const auto docker = vorn_bench::real_docker();
  if (!docker || sh("docker info >/dev/null 2>&1") != 0 || sh("docker image inspect " + image + " >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "bench_setup: needs the engine and %s (bash scripts/test-docker.sh up)\n", image.c_str());
    return 1;
  }

  Bench b;
  char tmpl[] = "/tmp/vorn-bench-setup-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  b.state = dir / "state";
  Environment pinned{dir / "ws", (dir / "ws" / "setup.toml").string()};
  Environment built{dir / "example", (dir / "example" / "setup.toml").string()};
  std::filesystem::create_directories(pinned.ws);
  std::filesystem::create_directories(built.ws);
  std::ofstream(built.ws / "README") << "the example's workspace\n";

  // The same local image for both, pinned by its registry digest.
  const std::string tag = "vorn-bench-setup-" + std::to_string(::getpid());
  const std::string repo = "127.0.0.1:" + port + "/" + tag;
  const std::string base = tag + "-base:1";
  std::string digest;
  sh("docker tag " + image + " " + base + " && docker tag " + image + " " + repo + ":1 && docker push " + repo +
         ":1 2>&1 | sed -n 's/.*digest: \\(sha256:[0-9a-f]*\\).*/\\1/p'",
     &digest);
  while (!digest.empty() && digest.back() == '\n') digest.pop_back();
  if (digest.size() != 71) {
    std::fprintf(stderr, "bench_setup: push to the loopback registry failed\n");
    return 1;
  }
  const std::string reference = repo + "@" + digest;
  std::ofstream(pinned.config) << "version = 1\n[app]\nimage = \"" << reference
                               << "\"\ncommand = \"sleep 3600\"\n[[app.mount]]\nsource = \".\"\ntarget = \"/work\"\n";
  std::ofstream(built.config) << readme_example(base);

  const auto bin = vorn_binary();

  // The commands, recorded once: a first and a warm ensure of each.
  const auto recorder = vorn_bench::install_docker_recorder(dir / "recorder", *docker);
  std::vector<vorn_bench::DockerStep> first_steps, warm_steps, built_steps;
  bool recorded = b.start(bin, recorder);
  (void)vorn_bench::take_recorded(dir / "recorder");
  recorded = recorded && b.ensure(pinned).has_value();
  first_steps = vorn_bench::take_recorded(dir / "recorder");
  recorded = recorded && b.ensure(pinned).has_value();
  warm_steps = vorn_bench::take_recorded(dir / "recorder");
  // What each timed first ensure runs: the one after its container was removed.
  const std::string container = container_of(warm_steps);
  sh("docker rm -f -- '" + container + "' >/dev/null 2>&1");
  recorded = recorded && !container.empty() && b.ensure(pinned).has_value();
  const auto again_steps = vorn_bench::take_recorded(dir / "recorder");
  recorded = recorded && b.ensure(built).has_value();
  (void)vorn_bench::take_recorded(dir / "recorder");
  recorded = recorded && b.ensure(built).has_value();
  built_steps = vorn_bench::take_recorded(dir / "recorder");
  b.stop();
  // Once an ensure has cached their configs, the plans name their containers.
  const std::string pinned_filter = content_filter(bin, b, pinned);
  const std::string built_filter = content_filter(bin, b, built);
  recorded = recorded && b.start(bin, std::nullopt);

  std::vector<double> first, first_floor, warm, warm_floor, example, example_floor;
  bool replayed = true, first_replayed = true;
  // Both sides of a first ensure start with the container gone: the daemon
  // finds it missing and creates it, the replay creates it by the same name.
  for (int i = 0; recorded && i < rounds; ++i) {
    sh("docker rm -f -- '" + container + "' >/dev/null 2>&1");
    if (auto t = b.ensure(pinned)) first.push_back(*t);
    sh("docker rm -f -- '" + container + "' >/dev/null 2>&1");
    if (auto t = vorn_bench::replay(again_steps, *docker)) first_floor.push_back(*t);
    else first_replayed = false;
  }
  // The last replay's container is not the daemon's: it goes, and one
  // ensure makes the daemon's own before the warm rounds.
  sh("docker rm -f -- '" + container + "' >/dev/null 2>&1");
  recorded = recorded && b.ensure(pinned).has_value();
  for (int i = 0; recorded && i < rounds; ++i) {
    if (auto t = b.ensure(pinned)) warm.push_back(*t);
    if (auto t = vorn_bench::replay(warm_steps, *docker)) warm_floor.push_back(*t);
    else replayed = false;
    if (auto t = b.ensure(built)) example.push_back(*t);
    if (auto t = vorn_bench::replay(built_steps, *docker)) example_floor.push_back(*t);
    else replayed = false;
  }
  b.stop();

  std::printf("bench_setup: %d alternating rounds each on %s\n", rounds, reference.c_str());
  std::printf("  first ensure ran %zu docker steps (after its container was removed: %zu):\n%s", first_steps.size(),
              again_steps.size(), vorn_bench::describe(again_steps).c_str());
  std::printf("  warm ensure of the pinned image %zu (expected %zu):\n%s", warm_steps.size(), kWarmSteps,
              vorn_bench::describe(warm_steps).c_str());
  std::printf("  warm ensure of the README's example %zu (expected %zu):\n%s", built_steps.size(), kBuiltWarmSteps,
              vorn_bench::describe(built_steps).c_str());
  if (!recorded || first.empty() || warm.empty() || example.empty()) {
    std::printf("%-44s failed  MISSED\n", "vorn setup ensure");
    for (const char* what : {"first ensure, pinned image, against steps", "warm ensure, pinned image, against its steps",
                             "warm ensure, README example, against steps"})
      vorn_bench::count_target(what, false);
  } else {
    const auto med = [](const std::vector<double>& v) -> std::optional<double> {
      if (v.empty()) return std::nullopt;
      return median_of(v);
    };
    if (!replayed || !first_replayed) std::printf("  a replayed step failed: its floor is not measured\n");
    ratio_line("first ensure, pinned image, against steps", median_of(first),
               first_replayed ? med(first_floor) : std::nullopt);
    ratio_line("warm ensure, pinned image, against its steps", median_of(warm),
               replayed && warm_steps.size() == kWarmSteps ? med(warm_floor) : std::nullopt);
    ratio_line("warm ensure, README example, against steps", median_of(example),
               replayed && built_steps.size() == kBuiltWarmSteps ? med(example_floor) : std::nullopt);
  }
  vorn_bench::print_target_summary();

  // Everything the benchmark made goes again: the containers and the built
  // image its ensures named, also when a plan did not name them.
  remove_containers(pinned_filter);
  remove_containers(built_filter);
  for (const auto* steps : {&warm_steps, &built_steps})
    for (const auto& step : *steps) {
      const auto& a = step.argv;
      if (a.size() >= 2 && a[0] == "container" && a[1] == "inspect")
        sh("docker rm -f -- '" + a.back() + "' >/dev/null 2>&1");
      if (!a.empty() && a[0] == "build")
        for (std::size_t i = 0; i + 1 < a.size(); ++i)
          if (a[i] == "--tag") sh("docker image rm -f -- '" + a[i + 1] + "' >/dev/null 2>&1");
    }
  sh("docker image rm -f " + repo + ":1 " + reference + " " + base + " >/dev/null 2>&1");
  std::filesystem::remove_all(dir);
  return 0;
}
