// The MCP server's own cost, each figure against a baseline taken in the
// same run, against a real daemon (build/bin/vorn) on a seeded state
// directory. Run by hand: build/bench/bench_mcp [calls].
// - Round trip: p50 of tools/call vorn_status in one `vorn mcp` session
//   over pipes, against the daemon client's bare status(). Target <= 1.3.
// - CI tool: p50 of tools/call vorn_ci_status with the tree of a 50-job run,
//   against the bare ci_show. Target <= 1.3.
// - Start-up: exec of a new `vorn mcp` to its initialize answer, against
//   `vorn --version` from exec to exit; medians of 50 runs. Target <= 1.5.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "hosket_api/async_engine.hpp"
#include "sample_record.hpp"
#include "stored_runs.hpp"
#include "vorn_service/ci/ci_calls.hpp"
#include "vorn_service/ci/run_store.hpp"
#include "vorn_service/client.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ci = vorn_service::ci;
namespace ae = hosket_api::async_engine;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultCalls = 200;
constexpr int kStartups = 50;

// One finished run with 50 jobs of three steps; gives its identifier.
std::optional<std::string> seed(const fs::path& state) {
  auto store = ci::store::Store::open(state);
  if (!store) return std::nullopt;
  ci::wire::RunRecord r = ci::test_records::sample_record();
  r.id = "00000000-0000-4000-8000-000000000050";
  r.state = ci::wire::RunState::Done;
  r.conclusion = ci::wire::Conclusion::Success;
  r.tree = ci::test_records::stored_tree();
  if (!store->save_run(r)) return std::nullopt;
  return r.id;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double elapsed_ms(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void verdict(const char* what, double measured, const char* baseline, double base, double target) {
  const double ratio = measured / base;
  std::printf("%s: p50 %.3f ms; %s: p50 %.3f ms; ratio %.2f (target <= %.1f) %s\n", what, measured, baseline, base,
              ratio, target, ratio <= target ? "MET" : "MISSED");
}

// A `vorn mcp` child with pipes to its standard input and output.
class Server {
 public:
  Server(const fs::path& vorn, const fs::path& state) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string exe = vorn.string(), dir = state.string();
    const char* argv[] = {exe.c_str(), "mcp", "--state-dir", dir.c_str(), nullptr};
    ok_ = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, const_cast<char**>(argv), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Server() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  bool ok() const { return ok_; }

  // Sends one line and reads one answer line.
  bool exchange(const std::string& line, std::string& answer) {
    const std::string out = line + "\n";
    if (::write(to_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return false;
    answer.clear();
    for (;;) {
      const auto nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        answer = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return true;
      }
      char buf[65536];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return false;
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool ok_ = false;
  std::string buffered_;
};

const std::string kInitialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";

bool tool_ok(const std::string& answer) { return answer.find(R"("isError":false)") != std::string::npos; }

// Times `tool` and `bare` in turn, `calls` times each; gives both medians.
bool alternate(int calls, const std::function<bool()>& tool, const std::function<bool()>& bare, double& tool_p50,
               double& bare_p50) {
  std::vector<double> t, b;
  bool ok = tool() && bare();
  for (int i = 0; i < calls && ok; ++i) {
    auto t0 = Clock::now();
    ok = tool();
    t.push_back(elapsed_ms(t0));
    t0 = Clock::now();
    ok = ok && bare();
    b.push_back(elapsed_ms(t0));
  }
  tool_p50 = median(t);
  bare_p50 = median(b);
  return ok;
}

// Exec to exit of `vorn --version`, in milliseconds.
double version_run(const fs::path& vorn) {
  const std::string exe = vorn.string();
  const char* argv[] = {exe.c_str(), "--version", nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const auto t0 = Clock::now();
  const bool spawned = posix_spawn(&pid, exe.c_str(), &fa, nullptr, const_cast<char**>(argv), environ) == 0;
  posix_spawn_file_actions_destroy(&fa);
  if (spawned) ::waitpid(pid, nullptr, 0);
  return elapsed_ms(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultCalls;
  const fs::path vorn = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "vorn";
  char tmpl[] = "/tmp/vorn-bench-mcp-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path root = fs::canonical(tmpl);
  const fs::path state = root / "state";
  const auto tree_run = seed(state);
  if (!tree_run) return 1;
  std::ofstream(state / "config.toml") << "[engine]\nspares = 0\n";

  const std::string dir = state.string(), exe = vorn.string();
  const std::string log = (root / "daemon.log").string();
  const char* daemon_argv[] = {exe.c_str(), "daemon", "serve", "--state-dir", dir.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t daemon = -1;
  const bool spawned =
      posix_spawn(&daemon, exe.c_str(), &actions, nullptr, const_cast<char**>(daemon_argv), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!spawned) return 1;

  int status = 1;
  {
    auto runtime = ae::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build();
    if (!runtime) return 1;
    const vorn_service::client::Client client(state);
    bool up = false;
    for (int k = 0; k < 600 && !up; ++k) {
      up = runtime->block_on(client.ping()).has_value();
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bool ok = up;
    Server server(vorn, state);
    std::string answer;
    ok = ok && server.ok() && server.exchange(kInitialize, answer);
    int id = 1;
    const auto call = [&](const std::string& params) {
      const std::string line =
          fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{}}})", ++id, params);
      return server.exchange(line, answer) && tool_ok(answer);
    };
    double tool = 0, bare = 0;
    if (ok) {
      ok = alternate(
          calls, [&] { return call(R"({"name":"vorn_status"})"); },
          [&] { return runtime->block_on(client.status()).has_value(); }, tool, bare);
      if (ok) verdict("tools/call vorn_status over pipes", tool, "bare status()", bare, 1.3);
    }
    if (ok) {
      const std::string params =
          fmt::format(R"({{"name":"vorn_ci_status","arguments":{{"run":"{}","tree":true}}}})", *tree_run);
      ok = alternate(
          calls, [&] { return call(params); },
          [&] { return runtime->block_on(ci::client::ci_show(client, *tree_run, true)).has_value(); }, tool, bare);
      if (ok) verdict("tools/call vorn_ci_status with a 50-job tree", tool, "bare ci_show", bare, 1.3);
    }
    if (ok) {
      std::vector<double> starts, versions;
      for (int k = 0; k < kStartups && ok; ++k) {
        const auto t0 = Clock::now();
        Server fresh(vorn, state);
        ok = fresh.ok() && fresh.exchange(kInitialize, answer);
        starts.push_back(elapsed_ms(t0));
        versions.push_back(version_run(vorn));
      }
      if (ok)
        verdict("start-up to the initialize answer", median(starts), "vorn --version exec to exit", median(versions),
                1.5);
    }
    if (!ok) std::printf("a call failed (daemon log: %s); last answer: %.300s\n", log.c_str(), answer.c_str());
    if (ok) status = 0;
    if (up) (void)runtime->block_on(client.shutdown_and_wait(std::chrono::seconds(20)));
  }
  ::kill(daemon, SIGKILL);
  ::waitpid(daemon, nullptr, 0);
  if (status == 0) fs::remove_all(root);
  return status;
}
