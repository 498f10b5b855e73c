/*
 * Prints the daemon's health report to standard output, then runs two local checks that write to
 * standard error. The report is built even when no daemon answers, so the same keys are printed
 * either way, as one JSON line or as text. The census and kept-engine checks come after it, read
 * the same state directory and return nothing: once the arguments parse, the exit status is 0
 * whatever they find.
 */
#include "verb_doctor.hpp"

#include <chrono>
#include <sstream>

#include <fmt/format.h>

#include "census_check.hpp"
#include "cli_util.hpp"
#include "hosket_api/async_engine.hpp"
#include "usage.hpp"
#include "vorn_core/resource_labels.hpp"
#include "vorn_engine/docker_engine.hpp"
#include "verb_daemon.hpp"

namespace vorn_native::health {

namespace {

namespace ae = hosket_api::async_engine;
namespace un = vorn_service::unmanaged;
using nlohmann::json;
using vorn_service::client::DoctorReport;

// A failed runtime build and a failed request both become the unavailable report, so the caller
// needs no error path.
DoctorReport ask_daemon(const std::filesystem::path& state_dir) {
  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build();
  if (!rt) return DoctorReport::daemon_unavailable();
  const vorn_service::client::Client client(state_dir);
  auto r = rt->block_on(client.doctor());
  if (!r) return DoctorReport::daemon_unavailable();
  return std::move(*r);
}

void census_check(const std::filesystem::path& state_dir) {
  const auto host = scan::scan_host(scan::kDefaultTtlSeconds, state_dir);
  const auto& census = host.census;
  // Failures with no category counted leave nothing to judge, so that is said. A census with some
  // categories goes on to the thresholds even if parts of it failed.
  if (census.summary.categories.empty() && !census.failures.empty()) {
    cli::write_err("unmanaged artifacts: census unavailable (is the Docker engine reachable?)\n");
    return;
  }
  const auto warning =
      vorn_core::unmanaged::warning(census.summary, scan::kDefaultWarnBytes, scan::kDefaultWarnObjects);
  if (!warning) return;
  if (scan::acknowledged(census, un::read_acknowledgement(state_dir), scan::now_seconds())) return;
  scan::print_warning(*warning);
}

// An act engine the daemon could not remove because it no longer matched
// its intent is stopped and kept for recovery (its record waits in the
// ledger). Every exited engine of this state directory's registry is
// named, so that a privileged engine left behind is never silent.
void kept_engines(const std::filesystem::path& state_dir) {
  const auto registry_id = un::read_registry_id(state_dir);
  // Without a registry id the listing could not be narrowed to this state directory, so nothing is
  // listed.
  if (!registry_id) return;
  constexpr std::uint64_t kListMaxBytes = 1048576;
  constexpr std::chrono::seconds kListLimit{10};
  // Docker applies the filters together: a container has to match both labels and the status. The
  // format gives one name a line, which the loop below splits on.
  const auto listed = vorn_engine::DockerEngine::docker()
                          .with_args({"container", "ls", "--all", "--filter",
                                      fmt::format("label={}={}", vorn_core::kLabelRegistry, *registry_id), "--filter",
                                      "label=com.brannoc.vorn.act.namespace=act-engine-v1", "--filter",
                                      "status=exited", "--format", "{{.Names}}"})
                          .capture(vorn_engine::CommandLimits{kListMaxBytes, kListLimit});
  if (!listed || listed->status != 0) return;
  std::istringstream names(listed->stdout);
  for (std::string name; std::getline(names, name);)
    if (!name.empty())
      cli::write_err(fmt::format("act engine {} is stopped and kept for recovery: its removal was refused (see the "
                                 "daemon's log)\n",
                                 name));
}

}  // namespace

json report_object(const DoctorReport& r) {
  return json{{"action", "doctor"},
              {"client_version", r.client_version ? json(*r.client_version) : json(nullptr)},
              {"daemon", r.daemon},
              {"engine", r.engine},
              {"registry", r.registry},
              {"server_version", r.server_version ? json(*r.server_version) : json(nullptr)}};
}

int run_doctor(std::span<const std::string> args) {
  const auto a = daemon::parse_daemon_client_arguments(args);
  if (!a) return usage();
  const json report = report_object(ask_daemon(a->state_dir));
  if (a->json) {
    cli::write_out(cli::json_line(report));
  } else {
    std::string text = "doctor\n";
    // The object iterates in key order, so the lines come out alphabetically. Values are in JSON
    // form: strings keep their quotes, a missing version reads null, and bytes that are not UTF-8
    // are replaced where dump would otherwise throw.
    for (const auto& [key, value] : report.items()) {
      if (key == "action") continue;
      text += fmt::format("{}: {}\n", key, value.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    cli::write_out(text);
  }
  census_check(a->state_dir);
  kept_engines(a->state_dir);
  return 0;
}

}  // namespace vorn_native::health
