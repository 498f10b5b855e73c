// The CI tools' own cost: each tool call through ci::mcp::call with a
// ClientCi, against the bare daemon-client call on the same runtime, in the
// same run, against a real daemon (build/bin/vorn) on a seeded state
// directory. Run by hand: build/bench/bench_ci_tools [calls].
// - vorn_ci_status with its tree on a 50-job run, against ci_show;
// - vorn_ci_list with limit 50 of 500 stored runs, against ci_list;
// - vorn_ci_logs with a full 49,152-byte page, against ci_logs.
// Target: p50 at most 1.2 times the bare call for each, which bounds the
// cost of reading the arguments and of writing, measuring and parsing back
// the reply.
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
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hosket_api/async_engine.hpp"
#include "stored_runs.hpp"
#include "vorn_service/ci/ci_calls.hpp"
#include "vorn_service/ci/mcp/backend.hpp"
#include "vorn_service/ci/mcp/dispatch.hpp"
#include "vorn_service/client.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ci = vorn_service::ci;
namespace ae = hosket_api::async_engine;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultCalls = 200;
// Enough records of this size to fill more than one 49,152-byte page.
constexpr int kLogRecords = 2000;
constexpr std::size_t kLogTextBytes = 80;
constexpr double kTarget = 1.2;

std::string log_text(std::uint64_t seq) {
  std::string text = fmt::format("bench log line {} ", seq);
  text.resize(kLogTextBytes, 'x');
  return text;
}

double median_ms(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms.empty() ? 0 : ms[ms.size() / 2];
}

double elapsed_ms(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Times the tool call and the bare call in turn, `calls` times each.
bool compare(const char* what, int calls, const std::function<bool()>& tool, const std::function<bool()>& bare) {
  std::vector<double> tool_ms, bare_ms;
  bool ok = tool() && bare();  // warm both roads
  for (int i = 0; i < calls && ok; ++i) {
    auto t0 = Clock::now();
    ok = tool();
    tool_ms.push_back(elapsed_ms(t0));
    t0 = Clock::now();
    ok = ok && bare();
    bare_ms.push_back(elapsed_ms(t0));
  }
  if (!ok) {
    std::printf("%s: a call failed\n", what);
    return false;
  }
  const double t = median_ms(tool_ms), b = median_ms(bare_ms);
  const double ratio = t / b;
  std::printf("%s: p50 %.3f ms; bare daemon-client call: p50 %.3f ms; ratio %.2f (target <= %.1f) %s\n", what, t, b,
              ratio, kTarget, ratio <= kTarget ? "MET" : "MISSED");
  return true;
}

bool replied(const ci::mcp::Outcome& out, const char* what) {
  if (std::holds_alternative<nlohmann::json>(out)) return true;
  if (const auto* e = std::get_if<ci::mcp::ToolError>(&out)) std::printf("%s: %s\n", what, e->text.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultCalls;
  const fs::path vorn = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "vorn";
  char tmpl[] = "/tmp/vorn-bench-ci-tools-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path root = fs::canonical(tmpl);
  const fs::path state = root / "state";
  const auto seeded = ci::test_records::seed_stored_runs(state, kLogRecords, log_text);
  if (!seeded) return 1;
  const std::string log_run = seeded->log_run, tree_run = seeded->tree_run;
  std::ofstream(state / "config.toml") << "[engine]\nspares = 0\n";

  const std::string dir = state.string();
  const std::string log = (root / "daemon.log").string();
  const char* daemon_argv[] = {vorn.c_str(), "daemon", "serve", "--state-dir", dir.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t daemon = -1;
  const bool spawned =
      posix_spawn(&daemon, vorn.c_str(), &actions, nullptr, const_cast<char**>(daemon_argv), environ) == 0;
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
    const ci::mcp::ClientCi backend(*runtime, client);
    const nlohmann::json status_args = {{"run", tree_run}, {"tree", true}};
    const nlohmann::json list_args = {{"limit", 50}};
    const nlohmann::json logs_args = {{"run", log_run}, {"limit", 5000}};
    bool ok = up;
    if (ok) {
      auto page = runtime->block_on(ci::client::ci_logs(client, log_run, std::nullopt, std::nullopt, 0, 5000, 49152));
      auto shown = runtime->block_on(ci::client::ci_show(client, tree_run, true));
      auto listed = runtime->block_on(ci::client::ci_list(client, std::nullopt, std::nullopt, 50));
      ok = page && shown && listed;
      if (ok)
        std::printf("reply sizes: status %zu bytes, list %zu bytes (%zu runs), logs %zu bytes (%zu records)\n",
                    ci::reply::to_json(*shown)->size(), ci::reply::to_json(*listed)->size(), listed->runs.size(),
                    ci::reply::to_json(*page)->size(), page->records.size());
    }
    ok = ok && compare(
                   "vorn_ci_status with the tree of a 50-job run", calls,
                   [&] { return replied(ci::mcp::call("vorn_ci_status", status_args, backend), "vorn_ci_status"); },
                   [&] { return runtime->block_on(ci::client::ci_show(client, tree_run, true)).has_value(); });
    ok = ok && compare(
                   "vorn_ci_list, 50 of 500 stored runs", calls,
                   [&] { return replied(ci::mcp::call("vorn_ci_list", list_args, backend), "vorn_ci_list"); },
                   [&] {
                     return runtime->block_on(ci::client::ci_list(client, std::nullopt, std::nullopt, 50)).has_value();
                   });
    ok = ok && compare(
                   "vorn_ci_logs, a full 49,152-byte page", calls,
                   [&] { return replied(ci::mcp::call("vorn_ci_logs", logs_args, backend), "vorn_ci_logs"); },
                   [&] {
                     return runtime
                         ->block_on(ci::client::ci_logs(client, log_run, std::nullopt, std::nullopt, 0, 5000, 49152))
                         .has_value();
                   });
    if (!up) std::printf("the daemon did not answer; see %s\n", log.c_str());
    if (ok) status = 0;
    if (up) (void)runtime->block_on(client.shutdown_and_wait(std::chrono::seconds(20)));
  }
  ::kill(daemon, SIGKILL);
  ::waitpid(daemon, nullptr, 0);
  if (status == 0) fs::remove_all(root);
  return status;
}
