// Whole-process time of the offline fleet adapter plan, `vorn ci plan
// --adapter`, on a repository with 10 workflows, beside the same git calls
// issued directly in the same run: what the plan costs on top of the git
// observations it is made of. Run by hand: build/bench/bench_ci_cli [runs].
// Target: the plan at most 1.3 times the bare git calls.
//
// The query and log-dump figures of the CI verbs need the daemon's run verbs,
// which this build does not carry yet; they are not measured here.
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
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultRuns = 30;
constexpr int kWorkflows = 10;
constexpr double kTarget = 1.3;

// Runs the program with its output on the null device; its exit status.
int run_quiet(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& cwd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

double median_ms(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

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

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRuns;
  const fs::path vorn = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "vorn";
  char tmpl[] = "/tmp/vorn-bench-ci-cli-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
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
    return 1;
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
    std::printf("adapter plan: a run failed\n");
    return 1;
  }
  const double p = median_ms(plan_ms);
  const double g = median_ms(git_ms);
  const double ratio = p / g;
  std::printf("adapter plan: p50 %.1f ms; the same %zu git calls: p50 %.1f ms; ratio %.2f (target <= %.1f) %s\n", p,
              calls.size(), g, ratio, kTarget, ratio <= kTarget ? "MET" : "MISSED");
  return 0;
}
