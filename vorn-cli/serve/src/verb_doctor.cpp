#include "verb_doctor.hpp"

#include <chrono>
#include <set>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "census_check.hpp"
#include "cli_util.hpp"
#include "daemon_call.hpp"
#include "usage.hpp"
#include "vorn_core/resource_labels.hpp"
#include "vorn_engine/docker_engine.hpp"
#include "vorn_registry/registry.hpp"
#include "vorn_service/state_dir.hpp"
#include "verb_daemon.hpp"

namespace vorn_native::health {

namespace {

namespace un = vorn_service::unmanaged;
using nlohmann::json;
using vorn_service::client::Client;
using vorn_service::client::DoctorReport;

DoctorReport ask_daemon(const std::filesystem::path& state_dir) {
  auto r = cli::call_daemon(state_dir, [](const Client& c) { return c.doctor(); });
  if (!r) return DoctorReport::daemon_unavailable();
  return std::move(*r);
}

void census_check(const std::filesystem::path& state_dir) {
  const auto host = scan::scan_host(scan::kDefaultTtlSeconds, state_dir);
  const auto& census = host.census;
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

constexpr std::string_view kEngineNamespaceFilter = "label=com.brannoc.vorn.act.namespace=act-engine-v1";
constexpr std::string_view kRunIdLabel = "com.brannoc.vorn.act.run-id";

// One act engine container of this state directory's registry, as Docker
// lists it.
struct ListedEngine {
  std::string id, name, run_id, state;
};

// Every container that carries this registry's engine labels; nothing when
// Docker does not answer.
std::vector<ListedEngine> labelled_engines(const std::string& registry_id) {
  constexpr std::uint64_t kListMaxBytes = 1048576;
  constexpr std::chrono::seconds kListLimit{10};
  const auto listed =
      vorn_engine::DockerEngine::docker()
          .with_args({"container", "ls", "--all", "--no-trunc", "--filter",
                      fmt::format("label={}={}", vorn_core::kLabelRegistry, registry_id), "--filter",
                      std::string(kEngineNamespaceFilter), "--format",
                      fmt::format("{{{{.ID}}}}\t{{{{.Names}}}}\t{{{{.Label \"{}\"}}}}\t{{{{.State}}}}", kRunIdLabel)})
          .capture(vorn_engine::CommandLimits{kListMaxBytes, kListLimit});
  std::vector<ListedEngine> out;
  if (!listed || listed->status != 0) return out;
  std::istringstream lines(listed->stdout);
  for (std::string line; std::getline(lines, line);) {
    ListedEngine e;
    std::istringstream fields(line);
    if (!std::getline(fields, e.id, '\t') || !std::getline(fields, e.name, '\t') ||
        !std::getline(fields, e.run_id, '\t') || !std::getline(fields, e.state))
      continue;
    out.push_back(std::move(e));
  }
  return out;
}

// Whether the ledger accounts for the container: the record of the run its
// name names is still open, and it either has not learnt its engine's id
// yet (the daemon still looks for it) or knows this one.
bool accounted_for(vorn_registry::ReadOnlyRegistry& registry, const ListedEngine& e) {
  if (e.name != std::string(vorn_registry::kActEngineNamePrefix) + e.run_id) return false;
  if (!vorn_registry::canonical_run(e.run_id)) return false;
  auto record = registry.act_engine(e.run_id);
  if (!record || !*record) return false;
  const auto& r = **record;
  if (r.state == vorn_registry::ActEngineState::Terminal) return false;
  return !r.engine_id || *r.engine_id == e.id;
}

// The act engines of this state directory's registry that need a word: an
// engine the daemon could not remove because it no longer matched its
// intent is stopped and kept for recovery (its record waits in the ledger),
// and an engine that no record accounts for (a create that landed after
// its record was closed, or whose record is gone) is named as such, so
// that a privileged engine left behind is never silent.
void engines_needing_a_word(const std::filesystem::path& state_dir) {
  const auto registry_id = un::read_registry_id(state_dir);
  if (!registry_id) return;
  const auto engines = labelled_engines(*registry_id);
  if (engines.empty()) return;
  auto registry = vorn_registry::Registry::open_read_only(state_dir / vorn_service::kRegistryFileName);
  for (const auto& e : engines) {
    if (!registry || !accounted_for(*registry, e)) {
      cli::write_err(fmt::format(
          "act engine {} ({}) is not accounted for by any open record of this state directory's registry: the "
          "daemon's maintenance removes it within the hour, `docker container rm --force --volumes {}` now\n",
          e.name, e.state, e.name));
    } else if (e.state == "exited") {
      cli::write_err(fmt::format("act engine {} is stopped and kept for recovery: its removal was refused (see the "
                                 "daemon's log)\n",
                                 e.name));
    }
  }
}

// The setup and stack containers and the stack volumes that carry this
// state directory's registry label, as Docker lists them (act engines and
// the CI caches have their own word above); nothing when Docker does not
// answer.
struct LabelledObject {
  vorn_registry::ResourceKind kind;
  std::string name;
};
std::vector<LabelledObject> labelled_objects(const std::string& registry_id) {
  constexpr std::uint64_t kListMaxBytes = 1048576;
  constexpr std::chrono::seconds kListLimit{10};
  const std::string filter = fmt::format("label={}={}", vorn_core::kLabelRegistry, registry_id);
  std::vector<LabelledObject> out;
  const auto containers =
      vorn_engine::DockerEngine::docker()
          .with_args({"container", "ls", "--all", "--no-trunc", "--filter", filter, "--format",
                      fmt::format("{{{{.Names}}}}\t{{{{.Label \"com.brannoc.vorn.setup-managed\"}}}}\t{{{{.Label \"{}\"}}}}",
                                  vorn_core::kLabelStack)})
          .capture(vorn_engine::CommandLimits{kListMaxBytes, kListLimit});
  if (containers && containers->status == 0) {
    std::istringstream lines(containers->stdout);
    for (std::string line; std::getline(lines, line);) {
      std::string name, managed, stack;
      std::istringstream fields(line);
      if (!std::getline(fields, name, '\t') || !std::getline(fields, managed, '\t')) continue;
      std::getline(fields, stack);
      if (managed == "v1" || (!stack.empty() && stack != "act"))
        out.push_back({vorn_registry::ResourceKind::Container, std::move(name)});
    }
  }
  const auto volumes = vorn_engine::DockerEngine::docker()
                           .with_args({"volume", "ls", "--filter", filter, "--format",
                                       fmt::format("{{{{.Name}}}}\t{{{{.Label \"{}\"}}}}", vorn_core::kLabelStack)})
                           .capture(vorn_engine::CommandLimits{kListMaxBytes, kListLimit});
  if (volumes && volumes->status == 0) {
    std::istringstream lines(volumes->stdout);
    for (std::string line; std::getline(lines, line);) {
      std::string name, stack;
      std::istringstream fields(line);
      if (!std::getline(fields, name, '\t')) continue;
      std::getline(fields, stack);
      if (!stack.empty() && stack != "act" && !name.starts_with("vorn-cache-"))
        out.push_back({vorn_registry::ResourceKind::Volume, std::move(name)});
    }
  }
  return out;
}

// Names every setup or stack container and stack volume with this
// registry's label that no record of the registry accounts for (a create
// the engine carried out for a daemon that was killed before it could
// record it, or a record removed by hand): setup done and the collection
// never reach such an object, so it is never silent.
void objects_no_record_accounts_for(const std::filesystem::path& state_dir) {
  const auto registry_id = un::read_registry_id(state_dir);
  if (!registry_id) return;
  const auto objects = labelled_objects(*registry_id);
  if (objects.empty()) return;
  auto registry = vorn_registry::Registry::open_read_only(state_dir / vorn_service::kRegistryFileName);
  if (!registry) return;
  // What the registry records, read a bounded number of pages.
  constexpr std::uint32_t kPage = 1000;
  constexpr int kMaxPages = 64;
  std::set<std::pair<vorn_registry::ResourceKind, std::string>> recorded;
  std::optional<std::string> after;
  for (int page = 0; page < kMaxPages; ++page) {
    auto rows = registry->resources(after, kPage);
    if (!rows) return;
    for (const auto& r : rows->items) recorded.emplace(r.kind, r.name);
    after = rows->next;
    if (!after) break;
  }
  if (after) return;  // more than it reads: it says nothing rather than something wrong
  std::optional<std::string> intent_after;
  for (int page = 0; page < kMaxPages; ++page) {
    auto intents = registry->volume_creation_intents(intent_after, kPage);
    if (!intents) return;
    for (const auto& v : intents->items) recorded.emplace(vorn_registry::ResourceKind::Volume, v.name);
    intent_after = intents->next;
    if (!intent_after) break;
  }
  for (const auto& o : objects) {
    if (recorded.contains({o.kind, o.name})) continue;
    const bool container = o.kind == vorn_registry::ResourceKind::Container;
    cli::write_err(fmt::format(
        "{} {} carries this state directory's registry label but no record of its registry accounts for it: setup "
        "done and the collection do not reach it; `docker {} rm --force {}` removes it\n",
        container ? "container" : "volume", o.name, container ? "container" : "volume", o.name));
  }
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
    for (const auto& [key, value] : report.items()) {
      if (key == "action") continue;
      text += fmt::format("{}: {}\n", key, value.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    cli::write_out(text);
  }
  census_check(a->state_dir);
  engines_needing_a_word(a->state_dir);
  objects_no_record_accounts_for(a->state_dir);
  return 0;
}

}  // namespace vorn_native::health
