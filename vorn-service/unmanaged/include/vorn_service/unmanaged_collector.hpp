#pragma once
// The connection handler's unmanaged-collection port over the census
// service: a fresh census, then the re-inspected opt-in removals.

#include <optional>
#include <string>
#include <vector>

#include "vorn_engine/docker_engine.hpp"
#include "vorn_service/dispatch.hpp"
#include "vorn_service/unmanaged.hpp"

namespace vorn_service::unmanaged {

// The reply's view of an apply outcome: planned candidates, removals, bytes
// (negative totals, which a sane census never has, read as 0), failures and
// the refusal.
[[nodiscard]] dispatch::UnmanagedApplyOutcome to_dispatch_outcome(const UnmanagedApplyOutcome& outcome);

class DockerUnmanagedCollector final : public dispatch::UnmanagedCollector {
 public:
  explicit DockerUnmanagedCollector(vorn_engine::DockerEngine engine = vorn_engine::DockerEngine::docker())
      : engine_(std::move(engine)) {}

  // Blocking: runs the census and the removals on the calling thread.
  [[nodiscard]] dispatch::UnmanagedApplyOutcome apply(std::optional<std::string> registry_id, std::vector<std::string> include,
                                        double min_age_seconds) override;

 private:
  vorn_engine::DockerEngine engine_;
};

}  // namespace vorn_service::unmanaged
