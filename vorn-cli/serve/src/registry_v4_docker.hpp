#pragma once
// How the offline reconciliation of an imported legacy registry looks at
// Docker: one `docker <kind> inspect` per resource, bounded, read into the
// object's id, name and labels. Runs in the command-line process, without
// the daemon, one inspection at a time.

#include <string_view>

#include "vorn_engine/docker_engine.hpp"
#include "vorn_service/python_v4.hpp"

namespace vorn_native::registry {

// Bounds of one inspection.
inline constexpr std::uint64_t kInspectMaxBytes = 16384;
inline constexpr std::chrono::seconds kInspectDeadline{3};

inline constexpr std::string_view kInspectFailed = "inspect failed";
inline constexpr std::string_view kInvalidInspect = "invalid inspect";
inline constexpr std::string_view kInvalidInspectLabels = "invalid inspect labels";

// The reading of one finished inspection: absent only when Docker said that
// no object of that kind has the name (an engine that cannot be reached
// exits 1 too, and is an "inspect failed" error); otherwise the three
// tab-separated fields of the template, the third a JSON object of strings.
vorn_service::python_v4::PythonV4Inspection read_inspection(vorn_registry::ResourceKind kind,
                                                            const vorn_engine::RunResult& run);

class OfflinePythonV4Docker final : public vorn_service::python_v4::PythonV4ReconcileExecutor {
 public:
  explicit OfflinePythonV4Docker(vorn_engine::DockerEngine docker = vorn_engine::DockerEngine::docker())
      : docker_(std::move(docker)) {}

  // A builder is never looked up (absent, nothing run); the name goes after
  // "--", so a recorded name that begins with a dash stays a name.
  vorn_service::python_v4::PythonV4Inspection inspect(vorn_registry::ResourceKind kind,
                                                      std::string_view name) override;

 private:
  vorn_engine::DockerEngine docker_;
};

}  // namespace vorn_native::registry
