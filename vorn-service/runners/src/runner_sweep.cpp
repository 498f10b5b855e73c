/*
 * Cleans up what earlier runs left in Docker. For each orphaned run in the ledger it first ends
 * the processes in the run's container, provided the labels prove that container belongs to the
 * run, and then tears down the run's objects. Stray runs follow, skipping those already handled,
 * and the ledger is persisted last. Docker is reached through the `SweepDocker` interface, and a
 * null pointer to it means no Docker API is available: orphans are still reported, but nothing is
 * torn down.
 */
#include "vorn_service/runner_sweep.hpp"

#include <cstdio>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vorn_engine/docker_engine.hpp"
#include "vorn_service/wire.hpp"
#include "vorn_base/utf8.hpp"

namespace vorn_service::runner_sweep {

namespace {

// Ends in a separator because the teardown summary is appended directly after it, as with the
// other container notes.
constexpr std::string_view kNotRunning = "its container was not running; ";
constexpr std::string_view kTeardownSkipped = "teardown skipped: no Docker API socket";
// Bounds of the container inspection that precedes the process-ending step.
constexpr std::uint64_t kInspectOutputBytes = 65536;
constexpr std::chrono::seconds kInspectLimit{20};


// Inspection and process ending go through the docker command line, teardown through the API
// handle it owns. The first two report any failure as an empty optional, so one bad container does
// not stop the sweep.
class EnvironmentDocker final : public SweepDocker {
 public:
  explicit EnvironmentDocker(vorn_engine::DockerApi api) : api_(std::move(api)) {}

  std::optional<InspectedContainer> inspect_container(const std::string& name) const override {
    // Anything that is not a Docker name is rejected before it becomes a command argument; the
    // "--" below likewise keeps the name from being read as an option.
    if (!vorn_engine::is_docker_name(name)) return std::nullopt;
    auto engine = vorn_engine::DockerEngine::docker().with_args(
        {"container", "inspect", "--format", "{{.Id}} {{json .Config.Labels}}", "--", name});
    auto result = engine.capture({kInspectOutputBytes, kInspectLimit});
    if (!result || result->status != 0) return std::nullopt;
    const std::string& text = result->stdout;
    const auto space = text.find(' ');
    // The output must start with exactly 64 lowercase hex digits followed by a space. Both
    // searches have to stop at index 64, so a shorter id or a stray character is refused.
    if (space != 64 || text.find_first_not_of("0123456789abcdef") != 64) return std::nullopt;
    InspectedContainer out{text.substr(0, space), {}};
    try {
      auto labels = nlohmann::json::parse(text.substr(space + 1));
      // Null means the container has no labels. That is a successful inspection with an empty map,
      // which the ownership check then turns down.
      if (labels.is_null()) return out;
      if (!labels.is_object()) return std::nullopt;
      for (auto it = labels.begin(); it != labels.end(); ++it)
        if (it.value().is_string()) out.labels.emplace(it.key(), it.value().get<std::string>());
      return out;
    } catch (const nlohmann::json::exception&) {
      return std::nullopt;
    }
  }

  std::optional<std::string> end_processes(const std::string& id) const override {
    auto engine = vorn_engine::DockerEngine::docker().with_args(
        {"container", "exec", id, "sh", "-c", kProcessEndingScript});
    auto result = engine.capture({kProcessEndingOutputBytes, kProcessEndingLimit});
    if (!result || result->status != 0) return std::nullopt;
    // Task output may hold any bytes, so invalid sequences are replaced before the text is used in
    // messages.
    return vorn_base::lossy_utf8(result->stdout);
  }

  // Only what the listing shows as this run of this state directory.
  vorn_engine::Teardown teardown(const std::string& run, const std::string& daemon) const override {
    return api_.teardown_owned_run(run, runners::kDaemonLabel, daemon);
  }

 private:
  vorn_engine::DockerApi api_;
};

std::string teardown_summary(const SweepDocker* docker, const std::string& run, const std::string& daemon) {
  if (!docker) return std::string(kTeardownSkipped);
  return docker->teardown(run, daemon).summary();
}

}  // namespace

// Returns null when the environment offers no Docker API; callers must test for that.
std::shared_ptr<const SweepDocker> docker_from_environment() {
  auto api = vorn_engine::DockerApi::from_environment();
  if (!api) return nullptr;
  return std::make_shared<EnvironmentDocker>(std::move(*api));
}

// Picks two counts out of free-form output, kept as text and not checked for being numbers.
// "signalled=3 left=1" gives "3" and "1"; a count that does not appear stays "?". The first
// occurrence of each wins, so later words cannot replace it.
std::pair<std::string, std::string> script_counts(std::string_view output) {
  std::string signalled = "?";
  std::string left = "?";
  bool have_signalled = false;
  bool have_left = false;
  std::istringstream words{std::string(output)};
  std::string word;
  while (words >> word) {
    if (!have_signalled && word.starts_with("signalled=")) {
      signalled = word.substr(std::string_view("signalled=").size());
      have_signalled = true;
    } else if (!have_left && word.starts_with("left=")) {
      left = word.substr(std::string_view("left=").size());
      have_left = true;
    }
  }
  return {signalled, left};
}

// Ends the container's processes if it is the run's own, and returns the text for the report. A
// run without a container yields an empty note. A null `docker`, a failed inspection and a failed
// script all yield the same note.
std::string container_note(const runners::RunRecord& record, const std::string& daemon_identity,
                           const SweepDocker* docker) {
  if (!record.container) return "";
  if (!docker) return std::string(kNotRunning);
  auto inspected = docker->inspect_container(*record.container);
  if (!inspected) return std::string(kNotRunning);
  const auto& labels = inspected->labels;
  auto run = labels.find(std::string(runners::kRunLabel));
  auto daemon = labels.find(std::string(runners::kDaemonLabel));
  // Both labels must match: the run, and the identity of this state directory. A container that
  // merely has the recorded name but belongs to something else is not touched.
  if (run == labels.end() || run->second != record.run || daemon == labels.end() ||
      daemon->second != daemon_identity)
    return fmt::format("its container {} does not carry this run's labels, so it was left alone; ",
                       *record.container);
  // Uses the id from the inspection and not the name, so the script runs in the very container
  // whose labels were checked, even if the name has since been reused.
  auto output = docker->end_processes(inspected->id);
  if (!output) return std::string(kNotRunning);
  auto [signalled, left] = script_counts(*output);
  return fmt::format("signalled {} task process(es), {} still running; ", signalled, left);
}

// Returns the reported lines and also passes each to `print` as it happens, so progress is visible
// before the sweep ends.
std::vector<std::string> reap_orphaned_runs(runners::Runners& ledger, const SweepDocker* docker,
                                            const std::function<void(const std::string&)>& print) {
  std::vector<std::string> lines;
  auto report = [&](std::string line) {
    print(line);
    lines.push_back(std::move(line));
  };
  const std::string& identity = ledger.state_identity();

  std::set<std::string> reaped;
  for (const auto& record : ledger.orphaned_runs()) {
    // Must come before the teardown, which may remove the container whose processes are to be
    // ended. Teardown follows whatever the note says, as it selects by run and daemon label
    // itself.
    std::string note = container_note(record, identity, docker);
    note += teardown_summary(docker, record.run, identity);
    report(fmt::format("reaped orphaned job {} ({} {} in {}): {}", record.job_id, record.stack, record.task,
                       record.workspace, note));
    // Remembered so that a run which the stray listing also returns is not torn down and reported
    // twice.
    reaped.insert(record.run);
  }

  // Without a way to remove them, stray objects are only left in place.
  if (docker) {
    auto strays = ledger.stray_runs();
    if (!strays) {
      // Printed but not added to the result, which holds only reaped runs. The failure does not
      // prevent the ledger from being persisted.
      print(fmt::format("stray-run sweep skipped: {}", strays.error().text()));
    } else {
      for (const auto& run : *strays) {
        if (reaped.contains(run)) continue;
        report(fmt::format("reaped stray run {}: {}", run, docker->teardown(run, identity).summary()));
      }
    }
  }

  // Reached whether or not Docker was available or the stray listing worked.
  ledger.persist();
  return lines;
}

// Variant for normal use: takes Docker from the environment and writes each line to standard
// error. The shared pointer stays in scope for the whole call, which borrows it as a raw pointer.
std::vector<std::string> reap_orphaned_runs(runners::Runners& ledger) {
  auto docker = docker_from_environment();
  return reap_orphaned_runs(ledger, docker.get(), [](const std::string& line) {
    std::fputs(fmt::format("vorn runners: {}\n", line).c_str(), stderr);
  });
}

}  // namespace vorn_service::runner_sweep
