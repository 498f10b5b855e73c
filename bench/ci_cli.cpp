// Whole-process times of the CI verbs, each beside a baseline measured in
// the same run. Run by hand: build/bench/bench_ci_cli [runs]; the query and
// log figures need the Docker engine (the image is VORN_TEST_IMAGE, else
// vorn-test-busybox:1).
// - Queries: p50 of `vorn ci show RUN` on a 50-job run and of `vorn ci list`
//   with 200 stored runs, against `docker version --format
//   '{{.Server.Version}}'`. Targets: show at most 0.3 times, list 0.5 times.
// - Log dump: `vorn ci logs RUN` printing 100,000 records, against `docker
//   logs` of a container that printed the same 100,000 lines. Target: at most
//   1 time.
// - Adapter plan: `vorn ci plan --adapter` on a repository with 10
//   workflows, against the same git calls issued directly. Target: at most
//   1.3 times.
// The stored runs (the CI test support's seeded store) are written into the
// daemon's run store before the daemon starts (the first verb starts it).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "stored_runs.hpp"
#include "timing.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultRuns = 30;
constexpr int kWorkflows = 10;
constexpr double kTarget = 1.3;
constexpr int kLogRecords = 100000;
constexpr double kShowTarget = 0.3;
constexpr double kListTarget = 0.5;
constexpr double kLogTarget = 1.0;
// Log dumps are long; fewer of them give a stable median.
constexpr int kLogRunsDivisor = 5;

// Runs the program with its standard output into `out` (created or
// emptied), its other streams on the null device; its exit status.
int run_to(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& cwd,
           const fs::path& out) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the program with its output on the null device; its exit status.
int run_quiet(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& cwd) {
  return run_to(args, env, cwd, "/dev/null");
}

std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

using vorn_bench::median_of;

std::string workflow_path(int k) { return ".github/workflows/w" + std::to_string(k) + ".yml"; }

// The adapter document: every workflow under pull_request and push, the
// first under release, one cell.
std::string adapter_text() {
  const std::string digest = "\"sha256:" + std::string(64, 'a') + "\"";
  std::string list;
  for (int k = 0; k < kWorkflows; ++k) list += (k ? "," : "") + ("\"" + workflow_path(k) + "\"");
  return "{\"schema_version\":1,\"repository\":{\"owner\":\"brannoc\",\"name\":\"vorn\"},\"default_branch\":\"main\","
         "\"pins\":{\"interface_schema\":1,\"act_version\":\"0.2.89-quor.2\",\"act_binary_digest\":" + digest +
         ",\"engine_manifest_digest\":" + digest + ",\"engine_config_digest\":" + digest +
         ",\"runner_manifest_digest\":" + digest + ",\"runner_config_digest\":" + digest +
         "},\"workflows\":{\"pull_request\":[" + list + "],\"push\":[" + list + "],\"release\":[\"" + workflow_path(0) +
         "\"]},\"cells\":[{\"id\":\"a\",\"workflow\":\"" + workflow_path(0) +
         "\",\"job\":\"build\",\"runner\":\"ubuntu-latest\",\"proof_scope\":\"local_linux\"},{\"id\":\"b\",\"workflow\":\"" +
         workflow_path(1) + "\",\"job\":\"build\",\"runner\":\"ubuntu-latest\",\"proof_scope\":\"local_linux\"}],"
         "\"tiers\":{\"minimal\":[\"a\"],\"test\":[\"a\",\"b\"],\"full\":[\"a\",\"b\"]},"
         "\"release_inputs\":{\"candidate_sha\":\"sha\",\"full_mode\":\"tier\",\"full_mode_value\":\"full\"},"
         "\"permitted_secrets\":[]}";
}

template <class F>
double p50_of(int runs, bool& ok, F&& once) {
  std::vector<double> ms;
  for (int i = 0; i < runs && ok; ++i) {
    const auto t0 = Clock::now();
    ok = once();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return ms.empty() ? 0 : median_of(std::move(ms));
}

void verdict(const char* what, double ms, const char* baseline, double base_ms, double target) {
  const double ratio = ms / base_ms;
  const bool met = vorn_bench::count_target(what, ratio <= target);
  std::printf("%s: p50 %.1f ms; %s: p50 %.1f ms; ratio %.2f (target <= %.1f) %s\n", what, ms, baseline, base_ms,
              ratio, target, met ? "MET" : "MISSED");
}

namespace ci = vorn_service::ci;

std::string log_text(std::uint64_t seq) { return fmt::format("bench log line {} of the stored run", seq); }

// The query and log-dump figures; false when a step failed.
bool daemon_verbs(const fs::path& vorn, int runs) {
  char tmpl[] = "/tmp/vorn-bench-ci-cli-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return false;
  const fs::path root = fs::canonical(tmpl);
  const std::string state = (root / "state").string();
  const auto seeded = ci::test_records::seed_stored_runs(root / "state", kLogRecords, log_text);
  bool ok = seeded.has_value();
  const std::string log_run = seeded ? seeded->log_run : "", tree_run = seeded ? seeded->tree_run : "";
  const char* image_env = std::getenv("VORN_TEST_IMAGE");
  const std::string image = image_env ? image_env : "vorn-test-busybox:1";
  const std::string container = fmt::format("vorn-bench-ci-cli-{}", ::getpid());
  // The same lines as the stored log, printed by a container once.
  ok = ok && std::system(fmt::format("docker run --name {} --label vorn.bench=ci_cli {} sh -c 'i=1; while [ $i -le {} ]; "
                                     "do echo \"bench log line $i of the stored run\"; i=$((i+1)); done' >/dev/null",
                                     container, image, kLogRecords)
                             .c_str()) == 0;
  const std::vector<std::string> show = {vorn.string(), "ci", "show", tree_run, "--state-dir", state};
  const std::vector<std::string> list = {vorn.string(), "ci", "list", "--state-dir", state};
  const std::vector<std::string> logs = {vorn.string(), "ci", "logs", log_run, "--state-dir", state};
  const std::vector<std::string> version = {"docker", "version", "--format", "{{.Server.Version}}"};
  const std::vector<std::string> docker_logs = {"docker", "logs", container};
  ok = ok && run_quiet(list, {}, root) == 0;  // starts the daemon
  const double show_ms = p50_of(runs, ok, [&] { return run_quiet(show, {}, root) == 0; });
  const double list_ms = p50_of(runs, ok, [&] { return run_quiet(list, {}, root) == 0; });
  const double version_ms = p50_of(runs, ok, [&] { return run_quiet(version, {}, root) == 0; });
  const int log_runs = std::max(1, runs / kLogRunsDivisor);
  const double logs_ms = p50_of(log_runs, ok, [&] { return run_quiet(logs, {}, root) == 0; });
  const double docker_logs_ms = p50_of(log_runs, ok, [&] { return run_quiet(docker_logs, {}, root) == 0; });
  // A faster dump must print the same bytes: the stored texts, one a line.
  bool same_lines = false;
  if (ok && run_to(logs, {}, root, root / "logs.out") == 0) {
    std::string expected;
    for (std::uint64_t seq = 1; seq <= kLogRecords; ++seq) expected += log_text(seq) + "\n";
    std::ifstream in(root / "logs.out", std::ios::binary);
    const std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    same_lines = printed == expected;
  }
  (void)run_quiet({vorn.string(), "daemon", "stop", "--state-dir", state}, {}, root);
  (void)std::system(fmt::format("docker rm -f {} >/dev/null 2>&1", container).c_str());
  fs::remove_all(root);
  if (!ok) {
    std::printf("queries and log dump: a run failed MISSED\n");
    for (const char* what : {"show of a 50-job run", "list with 200 stored runs", "logs of 100,000 records"})
      vorn_bench::count_target(what, false);
    return false;
  }
  verdict("show of a 50-job run", show_ms, "docker version", version_ms, kShowTarget);
  verdict("list with 200 stored runs", list_ms, "docker version", version_ms, kListTarget);
  if (same_lines) {
    verdict("logs of 100,000 records", logs_ms, "docker logs of the same lines", docker_logs_ms, kLogTarget);
  } else {
    std::printf("logs of 100,000 records: the printed lines differ from the stored texts MISSED\n");
    vorn_bench::count_target("logs of 100,000 records", false);
  }
  return true;
}

bool adapter_plan(const fs::path& vorn, int runs) {
  char tmpl[] = "/tmp/vorn-bench-ci-cli-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return false;
  const fs::path root = fs::canonical(tmpl);
  const fs::path ws = root / "ws";
  fs::create_directories(ws / ".github/workflows");
  fs::create_directories(ws / "ci");
  for (int k = 0; k < kWorkflows; ++k)
    std::ofstream(ws / workflow_path(k)) << "on: [push]\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n      - run: echo " << k << "\n";
  std::ofstream(ws / "ci/adapter.json") << adapter_text();
  const std::string in_ws = "cd '" + ws.string() + "' && ";
  const std::string quiet_git = "HOME='" + root.string() + "' GIT_CONFIG_NOSYSTEM=1 git -c user.name=b -c user.email=b@example.invalid ";
  if (std::system((in_ws + quiet_git + "init -q -b main . && " + quiet_git + "add -A && " + quiet_git +
                   "commit -q -m bench").c_str()) != 0)
    return false;
  const std::string sha = capture(in_ws + "git rev-parse HEAD");

  // The git calls of one plan, in its order, as the plan issues them.
  const char* path = std::getenv("PATH");
  const std::vector<std::string> env = {std::string("PATH=") + (path ? path : ""), "GIT_CONFIG_NOSYSTEM=1",
                                        "GIT_CONFIG_GLOBAL=/dev/null"};
  const std::vector<std::string> prefix = {"git", "-c", "core.fsmonitor=false", "-c", "core.untrackedCache=false",
                                           "--no-optional-locks"};
  std::vector<std::vector<std::string>> calls;
  auto add = [&](std::vector<std::string> args) {
    std::vector<std::string> full = prefix;
    full.insert(full.end(), args.begin(), args.end());
    calls.push_back(std::move(full));
  };
  auto checkout = [&] {
    add({"rev-parse", "--show-toplevel"});
    add({"rev-parse", "HEAD"});
    add({"status", "--porcelain", "--untracked-files=all"});
    add({"ls-files", "-v", "-z"});
  };
  auto committed = [&](const std::string& file) {
    const std::string blob = capture(in_ws + "git rev-parse HEAD:" + file);
    add({"rev-parse", "--verify", "HEAD:" + file});
    add({"cat-file", "-s", blob});
    add({"cat-file", "blob", blob});
  };
  checkout();
  committed("ci/adapter.json");
  for (int list = 0; list < 2; ++list)
    for (int k = 0; k < kWorkflows; ++k) committed(workflow_path(k));
  committed(workflow_path(0));
  checkout();

  const std::vector<std::string> plan = {vorn.string(), "ci", "plan", "--adapter", "ci/adapter.json", "--workspace",
                                         ws.string(), "--event", "push", "--mode", "minimal", "--sha", sha,
                                         "--repo-owner", "brannoc", "--repo-name", "vorn", "--base-sha",
                                         std::string(40, 'b')};
  bool ok = run_quiet(plan, {}, ws) == 0;
  std::vector<double> plan_ms, git_ms;
  for (int i = 0; i < runs && ok; ++i) {
    auto t0 = Clock::now();
    ok = run_quiet(plan, {}, ws) == 0;
    plan_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    t0 = Clock::now();
    for (const auto& call : calls) ok = ok && run_quiet(call, env, ws) == 0;
    git_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  fs::remove_all(root);
  if (!ok) {
    std::printf("adapter plan: a run failed MISSED\n");
    vorn_bench::count_target("adapter plan", false);
    return false;
  }
  const std::string baseline = fmt::format("the same {} git calls", calls.size());
  verdict("adapter plan", median_of(plan_ms), baseline.c_str(), median_of(git_ms), kTarget);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRuns;
  const fs::path vorn = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "vorn";
  const bool queries = daemon_verbs(vorn, runs);
  const bool plan = adapter_plan(vorn, runs);
  vorn_bench::print_target_summary();
  return queries && plan ? 0 : 1;
}
