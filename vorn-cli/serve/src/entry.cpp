#include "entry.hpp"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <span>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "usage.hpp"
#include "verb_act.hpp"
#include "ci/adapter.hpp"
#include "ci/verbs.hpp"
#include "verb_ci.hpp"
#include "verb_daemon.hpp"
#include "verb_doctor.hpp"
#include "verb_gc.hpp"
#include "verb_job.hpp"
#include "verb_jobs.hpp"
#include "verb_registry.hpp"
#include "verb_manifest.hpp"
#include "verb_run.hpp"
#include "verb_scan.hpp"
#include "verb_secret.hpp"
#include "verb_setup.hpp"
#include "verb_widget.hpp"
#include "vorn_service/compose_plan_command.hpp"
#include "vorn_service/mcp/server.hpp"
#include "vorn_service/mcp/state_dir.hpp"

namespace vorn_native {

namespace {

using VerbArgs = std::span<const std::string>;
using VerbEntry = std::function<int(VerbArgs)>;

// `vorn mcp [--state-dir STATE_DIR]`: the MCP server on standard input and
// output until the agent closes its input. It never starts a daemon.
int run_mcp(VerbArgs rest) {
  if (!rest.empty()) {
    if (rest[0] != "--state-dir" || rest.size() != 2) return usage();
  }
  std::filesystem::path state_dir =
      rest.empty() ? vorn_service::mcp::default_state_dir() : std::filesystem::path(rest[1]);
  if (auto served = vorn_service::mcp::serve_stdio(std::move(state_dir)); !served) {
    std::fputs(fmt::format("vorn mcp: {}\n", served.error().display()).c_str(), stderr);
    return 1;
  }
  return 0;
}

// `vorn compose plan --file COMPOSE_YAML [--json]`.
int run_compose(VerbArgs rest) {
  if (rest.empty() || rest[0] != "plan") return usage();
  const int status = vorn_service::run_compose_plan(rest.subspan(1), std::cout, std::cerr);
  std::cout.flush();
  if (status == 2) return usage();
  return status;
}

const std::unordered_map<std::string_view, VerbEntry>& dispatch_table() {
  static const std::unordered_map<std::string_view, VerbEntry> table = {
      {"act", act::run},
      {"ci", [](VerbArgs rest) { return ci::run(rest, &ci::adapter::plan); }},
      {"ui", [](VerbArgs rest) {
         auto status = ci::run_ui(rest);
         return status ? *status : ci::refuse(status.error());
       }},
      {"setup", setup::run_setup},
      {"manifest", manifest::run_manifest},
      {"registry", registry::run_registry},
      {"gc", gc::run_gc},
      {"run", run::run_run},
      {"job", job::run_job},
      {"jobs", jobs::run},
      {"doctor", health::run_doctor},
      {"scan", scan::run_scan},
      // `daemon serve` is routed inside run_daemon to the daemon's own entry.
      {"daemon", daemon::run_daemon},
      {"widget", widget::run},
      {"secret", secret::run},
      {"mcp", run_mcp},
      {"compose", run_compose},
  };
  return table;
}

}  // namespace

int main(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  if (args[0] == "-V" || args[0] == "--version") {
    std::fputs(fmt::format("vorn {}\n", kRelease).c_str(), stdout);
    return 0;
  }
  // Verbs are ASCII, so comparing bytes is the same as comparing the lossy
  // UTF-8 form: an argument with invalid bytes never matches.
  const auto& table = dispatch_table();
  const auto it = table.find(args[0]);
  if (it == table.end()) return usage();
  return it->second(VerbArgs(args).subspan(1));
}

}  // namespace vorn_native
