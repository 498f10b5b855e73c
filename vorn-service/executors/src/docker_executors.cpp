/*
 * Runs the docker client to look at one setup container or to probe the engine, and turns the
 * captured output into typed answers. An inspection prints one line of tab-separated fields under
 * output and time limits, and read_setup_inspection sorts the outcome into a container seen, a
 * container absent, or a failed look. The doctor's probe goes through the engine library's report
 * and is then copied into the port's own type. Parsing is kept apart from running, so both readers
 * work on a RunResult alone.
 */
#include "vorn_service/docker_executors.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "vorn_engine/census_reads.hpp"
#include "vorn_engine/doctor.hpp"

namespace vorn_service::executors {

namespace {

// Fields in the order they are read: name, running flag, image, then the three setup values. Any
// other count fails the inspection.
constexpr std::size_t kInspectFields = 6;

bool contains_ci(std::string_view hay, std::string_view needle) {
  // Only `hay` is folded, so `needle` must already be lower case. The cast keeps bytes above 127
  // from reaching tolower as negative values, which is undefined.
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return it != hay.end();
}

// The engine's own answer for a container it does not have ("No such
// container: x" from `container inspect`, "No such object: x" from the
// generic inspect).
bool says_no_such_container(std::string_view stderr_text) {
  return contains_ci(stderr_text, "no such container") || contains_ci(stderr_text, "no such object");
}

}  // namespace

Inspection read_setup_inspection(const vorn_engine::RunResult& outcome) {
  if (!outcome) return std::unexpected(InspectionFailed{});
  const auto& result = *outcome;
  // Absence is a successful answer holding an empty optional. It needs both status 1 and the
  // engine's wording, so an engine that cannot be reached is reported as failed and not as a
  // missing container.
  if (result.status == 1 && says_no_such_container(result.stderr)) return std::optional<SetupReconcileObserved>();
  if (result.status != 0) return std::unexpected(InspectionFailed{});
  std::string_view out = result.stdout;
  if (!vorn_engine::is_valid_utf8(out)) return std::unexpected(InspectionFailed{});
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.remove_suffix(1);
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  // Empty fields are kept: "a", "true" and four empty values still split into six, so a container
  // without the setup values is observed with empty strings.
  for (;;) {
    auto tab = out.find('\t', start);
    fields.push_back(out.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (fields.size() != kInspectFields) return std::unexpected(InspectionFailed{});
  if (fields[1] != "true" && fields[1] != "false") return std::unexpected(InspectionFailed{});
  // Field 1 is left out because the check above already limits it to two words.
  for (std::size_t i : {0u, 2u, 3u, 4u, 5u})
    if (fields[i].size() > kInspectFieldLimit) return std::unexpected(InspectionFailed{});
  SetupReconcileObserved observed;
  observed.name = std::string(fields[0]);
  observed.running = fields[1] == "true";
  observed.image = std::string(fields[2]);
  observed.setup_managed = std::string(fields[3]);
  observed.setup_content_sha256 = std::string(fields[4]);
  observed.setup_container = std::string(fields[5]);
  return std::optional<SetupReconcileObserved>(std::move(observed));
}

Async<Inspection> inspect_setup_container(vorn_engine::DockerEngine engine, std::string name) {
  // "--" keeps a recorded name that begins with "-" from reading as an option.
  auto command = engine.with_args({"container", "inspect", "--format", kSetupInspectTemplate, "--", name});
  vorn_engine::CommandLimits limits{kInspectOutputLimit, kInspectDuration};
  vorn_engine::RunResult outcome = co_await command.capture_async(limits);
  co_return read_setup_inspection(outcome);
}

dispatch::DockerDoctorReport doctor_port_report(const vorn_engine::RunResult& probe) {
  vorn_engine::DockerDoctorReport report = vorn_engine::doctor_report(probe);
  dispatch::DockerDoctorReport out;
  out.status = std::string(vorn_engine::engine_status_word(report.status));
  out.client_version = std::move(report.client_version);
  out.server_version = std::move(report.server_version);
  return out;
}

DockerDoctorExecutor::DockerDoctorExecutor() : engine_(vorn_engine::DockerEngine::docker()) {}
DockerDoctorExecutor::DockerDoctorExecutor(vorn_engine::DockerEngine engine) : engine_(std::move(engine)) {}

Async<dispatch::DockerDoctorReport> DockerDoctorExecutor::doctor() {
  auto command = engine_.with_args(vorn_engine::doctor_probe_args());
  vorn_engine::CommandLimits limits{vorn_engine::kDoctorProbeBytes, vorn_engine::kDoctorProbeTime};
  vorn_engine::RunResult probe = co_await command.capture_async(limits);
  co_return doctor_port_report(probe);
}

DockerSetupReconcileExecutor::DockerSetupReconcileExecutor() : engine_(vorn_engine::DockerEngine::docker()) {}
DockerSetupReconcileExecutor::DockerSetupReconcileExecutor(vorn_engine::DockerEngine engine)
    : engine_(std::move(engine)) {}

Async<Outcome<std::optional<SetupReconcileObserved>>> DockerSetupReconcileExecutor::inspect(std::string name) {
  Inspection inspection = co_await inspect_setup_container(engine_, std::move(name));
  // The cause is dropped here; callers see one fixed text for a failed look, while an absent
  // container passes through as an empty optional.
  if (!inspection) co_return std::unexpected(Failure(kInspectError));
  co_return std::move(*inspection);
}

}  // namespace vorn_service::executors
