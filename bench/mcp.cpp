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
#include <vector>

#include <fmt/format.h>

#include "bench_daemon.hpp"
#include "sample_record.hpp"
#include "stored_runs.hpp"
#include "vorn_service/ci/ci_calls.hpp"
#include "vorn_service/ci/run_store.hpp"
#include "vorn_service/client.hpp"

namespace {

namespace fs = std::filesystem;
namespace ci = vorn_service::ci;
using Clock = std::chrono::steady_clock;
using vorn_bench::elapsed_ms;
using vorn_bench::median_of;

// The p50 of 200 calls moved the tool call's ratio by a tenth from one run to
// the next, across its target; of 1,000 it holds within a few hundredths.
constexpr int kDefaultCalls = 1000;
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

void verdict(const char* what, double measured, const char* baseline, double base, double target) {
  const double ratio = measured / base;
  const bool met = vorn_bench::count_target(what, ratio <= target);
  std::printf("%s: p50 %.3f ms; %s: p50 %.3f ms; ratio %.2f (target <= %.1f) %s\n", what, measured, baseline, base,
              ratio, target, met ? "MET" : "MISSED");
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
    // Each byte is looked at once for the line feed, as a client reading
    // the answer would: an answer of many reads is not searched anew after
    // each.
    std::size_t searched = 0;
    for (;;) {
      const auto nl = buffered_.find('\n', searched);
      if (nl != std::string::npos) {
        answer.assign(buffered_, 0, nl);
        buffered_.erase(0, nl + 1);
        return true;
      }
      searched = buffered_.size();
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
  const fs::path vorn = vorn_bench::vorn_program();
  char tmpl[] = "/tmp/vorn-bench-mcp-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path root = fs::canonical(tmpl);
  const fs::path state = root / "state";
  const auto tree_run = seed(state);
  if (!tree_run) return 1;
  std::ofstream(state / "config.toml") << "[engine]\nspares = 0\n";

  int status = 1;
  {
    vorn_bench::Daemon daemon(vorn, state, root / "daemon.log");
    bool ok = daemon.up();
    std::string answer;
    if (ok) {
      auto& runtime = daemon.runtime();
      const auto& client = daemon.client();
      Server server(vorn, state);
      ok = server.ok() && server.exchange(kInitialize, answer);
      int id = 1;
      const auto call = [&](const std::string& params) {
        const std::string line =
            fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{}}})", ++id, params);
        return server.exchange(line, answer) && tool_ok(answer);
      };
      if (ok) {
        const auto p50 = vorn_bench::alternate(
            calls, [&] { return call(R"({"name":"vorn_status"})"); },
            [&] { return runtime.block_on(client.status()).has_value(); });
        ok = p50.has_value();
        if (ok) verdict("tools/call vorn_status over pipes", p50->measured, "bare status()", p50->bare, 1.3);
      }
      if (ok) {
        const std::string params =
            fmt::format(R"({{"name":"vorn_ci_status","arguments":{{"run":"{}","tree":true}}}})", *tree_run);
        const auto p50 = vorn_bench::alternate(
            calls, [&] { return call(params); },
            [&] { return runtime.block_on(ci::client::ci_show(client, *tree_run, true)).has_value(); });
        ok = p50.has_value();
        if (ok) verdict("tools/call vorn_ci_status with a 50-job tree", p50->measured, "bare ci_show", p50->bare, 1.3);
      }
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
        verdict("start-up to the initialize answer", median_of(starts), "vorn --version exec to exit", median_of(versions),
                1.5);
    }
    if (!ok) {
      std::printf("a call failed (daemon log: %s); last answer: %.300s  MISSED\n", daemon.log().c_str(),
                  answer.c_str());
      vorn_bench::count_target("the MCP server's calls", false);
    }
    if (ok) status = 0;
  }
  vorn_bench::print_target_summary();
  if (status == 0) fs::remove_all(root);
  return status;
}
