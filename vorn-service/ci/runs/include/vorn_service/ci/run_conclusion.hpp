#pragma once
// The verdict on an executed run: from how the run on its engine ended, the
// run tree the observer built and the declared workflow, close every job and
// section still open and decide the run's conclusion and reason. (The
// report of a stored run is `reply::RunReport::build`.)

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "vorn_service/ci/model.hpp"
#include "vorn_service/ci/storage.hpp"
#include "vorn_service/ci/wire.hpp"
#include "vorn_service/ci/workflow.hpp"

namespace vorn_service::ci::report {

// How the execution of act ended.
struct ExecutionEnd {
  struct Exited {
    std::int32_t status = 0;
  };
  struct TimedOut {};
  struct Cancelled {};
  struct Failed {
    std::string message;
  };
  std::variant<Exited, TimedOut, Cancelled, Failed> value;
};

// What the conclusion reads of the run on an engine.
struct EngineReport {
  ExecutionEnd end;
  std::optional<storage::StorageUsage> storage_peak;
  std::optional<std::string> cleanup_error;
  // The Docker id of the engine, once one was created or claimed.
  std::optional<std::string> engine_id;
};

// Either the planning's error text (no engine work happened) or the report.
using EngineOutcome = std::variant<std::string, EngineReport>;

inline constexpr std::string_view kTimedOutReason = "the run exceeded its timeout";
inline constexpr std::string_view kUnsupportedReason = "some jobs need runners vorn cannot supervise";
inline constexpr std::string_view kNoJobReason = "no job ran for this trigger";

// Changes `tree` (closes open items, adds never-run steps, marks remote-only
// jobs) and gives the conclusion with its reason. Never fails.
[[nodiscard]] std::pair<wire::Conclusion, std::optional<std::string>> conclude(const EngineOutcome& outcome,
                                                                               model::RunTree& tree,
                                                                               const workflow::Declared& declared);

}  // namespace vorn_service::ci::report
