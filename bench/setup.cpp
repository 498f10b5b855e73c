// `vorn setup ensure` beside `devcontainer up`, on the same local image: the
// first ensure (the container is created) beside the first `devcontainer up`,
// then the ensure of an environment whose container already exists and
// verifies beside `devcontainer up` on its existing container. vorn's time is
// from the submission to the job's end, through a real daemon that has
// finished its own start-up pass.
//
//   bench_setup [rounds]   (VORN_BIN overrides ../bin/vorn; DEVCONTAINER
//                           overrides the CLI that scripts/bench-setup.sh
//                           installs into build/bench-tools)
//
// Needs the Docker engine and the loopback registry of scripts/test-docker.sh.
// Targets: warm ensure at most 0.15 of warm `devcontainer up`; first ensure
// at most 0.5 of the first `devcontainer up`.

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

#include "hosket_api/async_engine.hpp"
#include "vorn_service/client.hpp"

namespace {

namespace ae = hosket_api::async_engine;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kDefaultRounds = 10;
constexpr double kWarmTarget = 0.15;
constexpr double kFirstTarget = 0.5;
// The docker processes an ensure runs, one after another: pull and image
// inspect, container inspect, then for an existing running container the
// image inspect of its verification; for a new one the creation, a second
// container inspect, the image inspect and the start.
constexpr int kWarmSteps = 4;
constexpr int kFirstSteps = 7;

std::filesystem::path build_dir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

std::filesystem::path vorn_binary() {
  if (const char* bin = std::getenv("VORN_BIN")) return bin;
  return build_dir() / "bin" / "vorn";
}

std::optional<std::filesystem::path> devcontainer_binary() {
  if (const char* bin = std::getenv("DEVCONTAINER")) return bin;
  auto p = build_dir() / "bench-tools" / "node_modules" / ".bin" / "devcontainer";
  if (std::filesystem::exists(p)) return p;
  return std::nullopt;
}

int sh(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
    if (out) out->append(buf, n);
  const int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Bench {
  std::filesystem::path dir;
  std::filesystem::path state;
  std::filesystem::path ws;
  std::string config;
  std::string pinned;
  pid_t daemon = -1;
  ae::Runtime rt = ae::RuntimeBuilder::current_thread().enable_drivers().build().value();

  // The ensure job's wall time, or nothing when it did not succeed.
  std::optional<double> ensure() {
    const vorn_service::client::Client client(state);
    const auto t0 = Clock::now();
    auto id = rt.block_on(client.submit_setup_ensure(ws, config, vorn_service::wire::SetupPolicy::Refresh, 120s, 1 << 20));
    if (!id) return std::nullopt;
    for (;;) {
      auto s = rt.block_on(client.job_status(*id));
      if (!s) return std::nullopt;
      if (s->state == "Succeeded") return seconds_since(t0);
      if (s->state != "Queued" && s->state != "Running") {
        std::fprintf(stderr, "ensure job ended %s: %s\n", s->state.c_str(), s->error.value_or("").c_str());
        return std::nullopt;
      }
      std::this_thread::sleep_for(2ms);
    }
  }
};

std::optional<double> devcontainer_up(const std::filesystem::path& cli, const std::filesystem::path& ws) {
  const auto t0 = Clock::now();
  const int rc = sh("'" + cli.string() + "' up --workspace-folder '" + ws.string() + "' >/dev/null 2>&1");
  if (rc != 0) return std::nullopt;
  return seconds_since(t0);
}

// Whether `pid` has a child process right now.
bool has_children(pid_t pid) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    std::string first;
    if (children >> first) return true;
  }
  return false;
}

// Waits until the daemon has run no child for half a second, at most 60 s.
void wait_until_quiet(pid_t daemon) {
  const auto give_up = Clock::now() + 60s;
  auto quiet_since = Clock::now();
  while (Clock::now() < give_up) {
    if (has_children(daemon)) quiet_since = Clock::now();
    else if (Clock::now() - quiet_since >= 500ms) return;
    std::this_thread::sleep_for(20ms);
  }
}

// `steps` docker processes in sequence: the least an ensure that runs that
// many steps one after another can take.
double docker_floor(int steps, const std::string& reference) {
  const auto t0 = Clock::now();
  for (int i = 0; i < steps; ++i) sh("docker image inspect --format '{{.Id}}' -- '" + reference + "' >/dev/null 2>&1");
  return seconds_since(t0);
}

void floor_line(int steps, double floor_s, std::optional<double> other_s) {
  if (!other_s) return;
  std::printf("  beside %d docker processes in sequence (its own steps): %.3f s; their ratio %.3f\n", steps, floor_s,
              floor_s / *other_s);
}

void verdict(const char* what, double vorn_s, std::optional<double> other_s, double target) {
  if (!other_s) {
    std::printf("%-34s vorn %.3f s; devcontainer not measured  MISSED (no baseline)\n", what, vorn_s);
    return;
  }
  const double ratio = vorn_s / *other_s;
  std::printf("%-34s vorn %.3f s, devcontainer %.3f s, ratio %.3f (target <= %.2f)  %s\n", what, vorn_s, *other_s,
              ratio, target, ratio <= target ? "MET" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRounds;
  const char* port_env = std::getenv("VORN_TEST_REGISTRY_PORT");
  const std::string port = port_env ? port_env : "5055";
  const char* image_env = std::getenv("VORN_TEST_IMAGE");
  const std::string image = image_env ? image_env : "vorn-test-busybox:1";
  if (sh("docker info >/dev/null 2>&1") != 0 || sh("docker image inspect " + image + " >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "bench_setup: needs the engine and %s (bash scripts/test-docker.sh up)\n", image.c_str());
    return 1;
  }

  Bench b;
  char tmpl[] = "/tmp/vorn-bench-setup-XXXXXX";
  b.dir = ::mkdtemp(tmpl);
  b.state = b.dir / "state";
  b.ws = b.dir / "ws";
  std::filesystem::create_directories(b.ws / ".devcontainer");

  // The same local image for both, pinned by its registry digest.
  const std::string repo = "127.0.0.1:" + port + "/vorn-bench-setup-" + std::to_string(::getpid());
  std::string digest;
  sh("docker tag " + image + " " + repo + ":1 && docker push " + repo +
         ":1 2>&1 | sed -n 's/.*digest: \\(sha256:[0-9a-f]*\\).*/\\1/p'",
     &digest);
  while (!digest.empty() && digest.back() == '\n') digest.pop_back();
  if (digest.size() != 71) {
    std::fprintf(stderr, "bench_setup: push to the loopback registry failed\n");
    return 1;
  }
  b.pinned = repo + "@" + digest;
  b.config = (b.ws / "setup.toml").string();
  std::ofstream(b.config) << "version = 1\n[app]\nimage = \"" << b.pinned
                          << "\"\ncommand = \"sleep 3600\"\n[[app.mount]]\nsource = \".\"\ntarget = \"/work\"\n";
  std::ofstream(b.ws / ".devcontainer" / "devcontainer.json")
      << "{\"image\": \"" << b.pinned << "\", \"overrideCommand\": true, \"updateRemoteUserUID\": false}\n";

  const auto bin = vorn_binary();
  b.daemon = ::fork();
  if (b.daemon == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(bin.c_str(), "vorn", "daemon", "serve", "--state-dir", b.state.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const vorn_service::client::Client client(b.state);
  for (int i = 0; i < 300 && !b.rt.block_on(client.ping()); ++i) std::this_thread::sleep_for(20ms);
  // The daemon's start-up pass (the census of unmanaged objects, the runner
  // sweep) runs docker beside the first job; the first ensure is timed once
  // that pass has ended, as it would be on a daemon that is already up.
  wait_until_quiet(b.daemon);

  const auto cli = devcontainer_binary();
  if (!cli) std::fprintf(stderr, "bench_setup: no devcontainer CLI (bash scripts/bench-setup.sh installs it)\n");

  auto first = b.ensure();
  std::optional<double> dc_first = cli ? devcontainer_up(*cli, b.ws) : std::nullopt;
  std::vector<double> warm, dc_warm, floors;
  for (int i = 0; first && i < rounds; ++i) {
    if (auto t = b.ensure()) warm.push_back(*t);
    if (cli)
      if (auto t = devcontainer_up(*cli, b.ws)) dc_warm.push_back(*t);
    floors.push_back(docker_floor(kWarmSteps, b.pinned));
  }
  const double first_floor = docker_floor(kFirstSteps, b.pinned);

  std::printf("bench_setup: %d rounds on %s\n", rounds, b.pinned.c_str());
  if (!first || warm.empty()) {
    std::printf("%-34s failed  MISSED\n", "vorn setup ensure");
  } else {
    verdict("first ensure (container created)", *first, dc_first, kFirstTarget);
    floor_line(kFirstSteps, first_floor, dc_first);
    std::optional<double> dc_warm_median;
    if (!dc_warm.empty()) dc_warm_median = median(dc_warm);
    verdict("ensure of an existing container", median(warm), dc_warm_median, kWarmTarget);
    floor_line(kWarmSteps, median(floors), dc_warm_median);
  }

  (void)b.rt.block_on(client.shutdown_and_wait(10s));
  ::kill(b.daemon, SIGTERM);
  ::waitpid(b.daemon, nullptr, 0);
  // Everything the benchmark made goes again.
  sh("docker ps -aq --filter label=com.brannoc.vorn.setup-managed --filter label=devcontainer.local_folder=" +
     b.ws.string() + " | xargs -r docker rm -f >/dev/null 2>&1");
  sh("docker ps -aq --filter label=devcontainer.local_folder=" + b.ws.string() +
     " | xargs -r docker rm -f >/dev/null 2>&1");
  std::string plan;
  sh("'" + bin.string() + "' setup plan --state-dir '" + b.state.string() + "' --workspace '" + b.ws.string() +
         "' --config '" + b.config + "' --offline --json | sed -n 's/.*\"content_sha256\":\"\\([0-9a-f]*\\)\".*/\\1/p'",
     &plan);
  while (!plan.empty() && plan.back() == '\n') plan.pop_back();
  if (!plan.empty())
    sh("docker ps -aq --filter label=com.brannoc.vorn.setup-content-sha256=" + plan +
       " | xargs -r docker rm -f >/dev/null 2>&1");
  sh("docker image rm -f " + repo + ":1 " + b.pinned + " >/dev/null 2>&1");
  std::filesystem::remove_all(b.dir);
  return 0;
}
