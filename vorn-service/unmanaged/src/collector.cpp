/*
 * Carries a removal request from the dispatch interface to the census and removal code, run on the
 * collector's own engine, and reduces the result to counts and texts for the reply.
 */
#include "vorn_service/unmanaged_collector.hpp"

namespace vorn_service::unmanaged {

dispatch::UnmanagedApplyOutcome to_dispatch_outcome(const UnmanagedApplyOutcome& outcome) {
  dispatch::UnmanagedApplyOutcome out;
  out.planned = outcome.plan.candidates.size();
  out.removed = outcome.removed;
  // The reply's byte count is unsigned: without this test a negative total would turn into a huge
  // number.
  out.removed_bytes = outcome.removed_bytes > 0 ? static_cast<unsigned __int128>(outcome.removed_bytes) : 0;
  out.failed = outcome.failed;
  out.failures = outcome.failures;
  out.refused = outcome.refused;
  return out;
}

dispatch::UnmanagedApplyOutcome DockerUnmanagedCollector::apply(std::optional<std::string> registry_id,
                                                                std::vector<std::string> include,
                                                                double min_age_seconds) {
  return to_dispatch_outcome(unmanaged_gc_apply(engine_, registry_id, include, min_age_seconds));
}

}  // namespace vorn_service::unmanaged
