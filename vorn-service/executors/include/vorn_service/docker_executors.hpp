#pragma once
// The two executors that look at Docker without changing anything: the
// engine probe of the doctor report and the inspection of one recorded
// setup container for the setup reconciliation. Both are stateless apart
// from their engine handle and bound every docker command by bytes and time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorn_engine/docker_engine.hpp"
#include "vorn_service/dispatch.hpp"
#include "vorn_service/executors.hpp"

namespace vorn_service::executors {

// Bounds of the container inspection.
inline constexpr std::uint64_t kInspectOutputLimit = 4096;
inline constexpr std::chrono::seconds kInspectDuration{3};
// Longest name, image and label field an inspection accepts.
inline constexpr std::size_t kInspectFieldLimit = 1024;

// The inspection template: name, running state, image and the three setup
// ownership labels, separated by tabs.
inline constexpr std::string_view kSetupInspectTemplate =
    "{{.Name}}\t{{.State.Running}}\t{{.Image}}\t"
    "{{index .Config.Labels \"com.brannoc.vorn.setup-managed\"}}\t"
    "{{index .Config.Labels \"com.brannoc.vorn.setup-content-sha256\"}}\t"
    "{{index .Config.Labels \"com.brannoc.vorn.setup-container\"}}";

// The reconcile failure text, for every kind of failure.
inline constexpr std::string_view kInspectError = "inspect_error";

// Why an inspection gave no answer; the cause is not kept.
struct InspectionFailed {
  bool operator==(const InspectionFailed&) const = default;
};
using Inspection = std::expected<std::optional<SetupReconcileObserved>, InspectionFailed>;

// Reads the outcome of the inspection command: a run failure fails; exit
// status 1 with the engine's own "no such container/object" answer is no
// container (exit 1 alone is also what an unreachable engine gives, and
// fails); any other status fails; status 0 must give six valid fields.
Inspection read_setup_inspection(const vorn_engine::RunResult& outcome);

// Runs the inspection of `name` on `engine` under its bounds.
Async<Inspection> inspect_setup_container(vorn_engine::DockerEngine engine, std::string name);

// The engine probe's report as the connection handler's doctor operation
// carries it.
dispatch::DockerDoctorReport doctor_port_report(const vorn_engine::RunResult& probe);

class DockerDoctorExecutor final : public DoctorExecutor {
 public:
  // The default engine handle, `DockerEngine::docker`.
  DockerDoctorExecutor();
  // Probes through `engine` instead.
  explicit DockerDoctorExecutor(vorn_engine::DockerEngine engine);
  // Runs the engine probe under its byte and time bounds; a probe that
  // fails is reported in the report, never as an error.
  Async<dispatch::DockerDoctorReport> doctor() override;

 private:
  vorn_engine::DockerEngine engine_;
};

class DockerSetupReconcileExecutor final : public SetupReconcileExecutor {
 public:
  // Inspects through the default engine handle, `DockerEngine::docker`.
  DockerSetupReconcileExecutor();
  // Inspects through `engine` instead.
  explicit DockerSetupReconcileExecutor(vorn_engine::DockerEngine engine);
  // The container, none when Docker has none of that name, or "inspect_error".
  Async<Outcome<std::optional<SetupReconcileObserved>>> inspect(std::string name) override;

 private:
  vorn_engine::DockerEngine engine_;
};

}  // namespace vorn_service::executors
