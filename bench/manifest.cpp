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
// a temporary state directory, the stacks already up) beside `docker-compose
// up -d` of three equivalent services that are already up. Target: at most
// 0.3 times its time. The converge is submitted with `vorn manifest
// converge`, and its end is read from the daemon over one client, as `vorn
// run` follows its jobs. It needs the `vorn` program (VORN_BIN, else bin/vorn
// beside this program's folder), the loopback test registry
// (VORN_TEST_REGISTRY_PORT, default 5055), the busybox test image
// (VORN_TEST_IMAGE) and Debian's docker-compose; without one of them the
// target is MISSED with the reason.
//
//   bench_manifest [converge]   (converge: the converge alone)

#include <sys/wait.h>
#include <unistd.h>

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

#include <fmt/format.h>

#include "hosket_api/async_engine.hpp"
#include "vorn_generation/collector.hpp"
#include "vorn_service/client.hpp"

namespace {

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 50'000;
constexpr int kRounds = 3;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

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

constexpr int kConvergeRounds = 5;
constexpr std::string_view kStacks[] = {"a", "b", "c"};

struct Converge {
  double vorn = 0, compose = 0;
  // Twelve docker processes in sequence, best of the rounds: what a no-op
  // converge of three stacks runs (pull, image inspect, container inspect,
  // image inspect per stack, one stack after another), so the least it can
  // take while its steps stay as they are.
  double floor = 0;
};
constexpr int kConvergeDockerSteps = 12;

// Both no-op passes, best of kConvergeRounds each; or why they could not run.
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
  std::expected<Converge, std::string> result = Converge{1e9, 1e9, 1e9};
  bool ready = run(up) == 0;
  for (auto s : kStacks)
    ready = ready && run(vorn + " run --stack " + std::string(s) + " --manifest " + (ws / "vorn.toml").string() +
                         common + quiet) == 0;
  if (!ready) result = std::unexpected(std::string("the stacks or the services did not come up"));
  auto runtime = hosket_api::async_engine::RuntimeBuilder::current_thread().enable_drivers().build();
  if (!runtime) result = std::unexpected(std::string("no client runtime"));
  const vorn_service::client::Client client(state);
  for (int round = 0; result && round < kConvergeRounds; ++round) {
    auto t0 = Clock::now();
    std::string submitted;
    if (run(vorn + " manifest converge --workspace " + ws.string() + " --manifest vorn.toml" + common +
                " --deadline-ms 600000 --output-limit 1048576 2>/dev/null",
            &submitted) != 0) {
      result = std::unexpected("converge not submitted: " + submitted);
      break;
    }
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
    if (status != "Succeeded") {
      result = std::unexpected("converge ended " + status);
      break;
    }
    result->vorn = std::min(result->vorn, took);
    t0 = Clock::now();
    if (run(up) != 0) {
      result = std::unexpected(std::string("docker-compose up -d failed"));
      break;
    }
    result->compose = std::min(result->compose, seconds_since(t0));
    t0 = Clock::now();
    for (int i = 0; i < kConvergeDockerSteps; ++i) run("docker image inspect --format '{{.Id}}' -- " + pinned + quiet);
    result->floor = std::min(result->floor, seconds_since(t0));
  }
  // Everything this pass made goes: the daemon, the stacks and their
  // volumes, the services, the image tags.
  run(vorn + " daemon stop" + common + quiet);
  run("docker-compose --project-directory " + compose.string() + " -p " + tag + " -f " +
      (compose / "docker-compose.yml").string() + " down -t 1" + quiet);
  run("docker ps -aq --filter ancestor=" + repo + ":1 | xargs -r docker rm -f" + quiet);
  run("docker image rm -f " + repo + ":1 " + pinned + quiet);
  fsys::remove_all(dir);
  return result;
}

// The no-op converge beside docker-compose, printed with its verdict.
void report_converge() {
  const auto converge = converge_beside_compose();
  if (!converge) {
    std::printf("no-op converge of three stacks beside docker-compose up -d (target <= 0.3): MISSED (not measured: "
                "%s)\n",
                converge.error().c_str());
    return;
  }
  const double converge_ratio = converge->vorn / converge->compose;
  std::printf("no-op converge of three stacks: %.3f s; docker-compose up -d of three services: %.3f s; ratio %.2f "
              "(target <= 0.3): %s\n",
              converge->vorn, converge->compose, converge_ratio, converge_ratio <= 0.3 ? "MET" : "MISSED");
  std::printf("  beside %d docker processes in sequence (the converge's own steps): %.3f s; their ratio %.2f\n",
              kConvergeDockerSteps, converge->floor, converge->floor / converge->compose);
}

}  // namespace

int main(int argc, char** argv) {
  // "converge" measures the converge alone, without the 50,000-file tree.
  if (argc > 1 && std::string_view(argv[1]) == "converge") {
    report_converge();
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
  std::printf("build-context selection and collection: %.3f s for %zu entries; git ls-files | tar -cf /dev/zero: %.3f s; "
              "ratio %.2f (target <= 1.5): %s\n",
              collect_best, entries, tar_best, ratio, ratio <= 1.5 ? "MET" : "MISSED");
  std::printf("  beside git ls-files | tar -cf /dev/null (reads no file): %.3f s; ratio %.2f\n", tar_stat_best,
              collect_best / tar_stat_best);
  report_converge();
  return 0;
}
