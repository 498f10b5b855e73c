// The CI tools' own cost: each tool call through ci::mcp::call with a
// ClientCi, against the bare daemon-client call on the same runtime, in the
// same run, against a real daemon (build/bin/vorn) on a seeded state
// directory. Run by hand: build/bench/bench_ci_tools [calls].
// - vorn_ci_status with its tree on a 50-job run, against ci_show;
// - vorn_ci_list with limit 50 of 200 stored runs, against ci_list;
// - vorn_ci_logs with a full 49,152-byte page, against ci_logs.
// Target: p50 at most 1.2 times the bare call for each, which bounds the
// cost of reading the arguments and of writing, measuring and parsing back
// the reply.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_daemon.hpp"
#include "timing.hpp"
#include "stored_runs.hpp"
#include "vorn_service/ci/ci_calls.hpp"
#include "vorn_service/ci/mcp/backend.hpp"
#include "vorn_service/ci/mcp/dispatch.hpp"

namespace {

namespace fs = std::filesystem;
namespace ci = vorn_service::ci;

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

// Times the tool call and the bare call in turn and prints their medians.
bool compare(const char* what, int calls, const std::function<bool()>& tool, const std::function<bool()>& bare) {
  const auto p50 = vorn_bench::alternate(calls, tool, bare);
  if (!p50) {
    std::printf("%s: a call failed MISSED\n", what);
    vorn_bench::count_target(what, false);
    return false;
  }
  const double ratio = p50->measured / p50->bare;
  const bool met = vorn_bench::count_target(what, ratio <= kTarget);
  std::printf("%s: p50 %.3f ms; bare daemon-client call: p50 %.3f ms; ratio %.2f (target <= %.1f) %s\n", what,
              p50->measured, p50->bare, ratio, kTarget, met ? "MET" : "MISSED");
  return true;
}

bool replied(const ci::mcp::Outcome& out, const char* what) {
  if (std::holds_alternative<ci::mcp::Reply>(out)) return true;
  if (const auto* e = std::get_if<ci::mcp::ToolError>(&out)) std::printf("%s: %s\n", what, e->text.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultCalls;
  char tmpl[] = "/tmp/vorn-bench-ci-tools-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path root = fs::canonical(tmpl);
  const fs::path state = root / "state";
  const auto seeded = ci::test_records::seed_stored_runs(state, kLogRecords, log_text);
  if (!seeded) return 1;
  const std::string log_run = seeded->log_run, tree_run = seeded->tree_run;
  std::ofstream(state / "config.toml") << "[engine]\nspares = 0\n";

  int status = 1;
  {
    vorn_bench::Daemon daemon(vorn_bench::vorn_program(), state, root / "daemon.log");
    bool ok = daemon.up();
    if (ok) {
      auto& runtime = daemon.runtime();
      const auto& client = daemon.client();
      const ci::mcp::ClientCi backend(runtime, client);
      const nlohmann::json status_args = {{"run", tree_run}, {"tree", true}};
      const nlohmann::json list_args = {{"limit", 50}};
      const nlohmann::json logs_args = {{"run", log_run}, {"limit", 5000}};
      auto page = runtime.block_on(ci::client::ci_logs(client, log_run, std::nullopt, std::nullopt, 0, 5000, 49152));
      auto shown = runtime.block_on(ci::client::ci_show(client, tree_run, true));
      auto listed = runtime.block_on(ci::client::ci_list(client, std::nullopt, std::nullopt, 50));
      ok = page && shown && listed;
      if (ok)
        std::printf("reply sizes: status %zu bytes, list %zu bytes (%zu runs), logs %zu bytes (%zu records)\n",
                    ci::reply::to_json(*shown)->size(), ci::reply::to_json(*listed)->size(), listed->runs.size(),
                    ci::reply::to_json(*page)->size(), page->records.size());
      ok = ok && compare(
                     "vorn_ci_status with the tree of a 50-job run", calls,
                     [&] { return replied(ci::mcp::call("vorn_ci_status", status_args, backend), "vorn_ci_status"); },
                     [&] { return runtime.block_on(ci::client::ci_show(client, tree_run, true)).has_value(); });
      ok = ok && compare(
                     "vorn_ci_list, 50 of 200 stored runs", calls,
                     [&] { return replied(ci::mcp::call("vorn_ci_list", list_args, backend), "vorn_ci_list"); },
                     [&] {
                       return runtime.block_on(ci::client::ci_list(client, std::nullopt, std::nullopt, 50)).has_value();
                     });
      ok = ok && compare(
                     "vorn_ci_logs, a full 49,152-byte page", calls,
                     [&] { return replied(ci::mcp::call("vorn_ci_logs", logs_args, backend), "vorn_ci_logs"); },
                     [&] {
                       return runtime
                           .block_on(ci::client::ci_logs(client, log_run, std::nullopt, std::nullopt, 0, 5000, 49152))
                           .has_value();
                     });
    } else {
      std::printf("the daemon did not answer; see %s\n", daemon.log().c_str());
    }
    if (ok) status = 0;
  }
  vorn_bench::print_target_summary();
  if (status == 0) fs::remove_all(root);
  return status;
}
