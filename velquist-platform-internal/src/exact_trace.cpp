/*
 * Refuses every exact-trace request with an Unsupported error; the command and both callbacks are
 * unnamed and ignored, so no process is started.
 */
#include "velquist/platform/exact_trace.hpp"

namespace velquist::platform {

std::expected<TracedChild, IoError> start_exact_trace(const Command&,
                                                      std::function<void(std::string)>,
                                                      std::function<void(std::string)>) {
  return std::unexpected(IoError::custom(IoErrorKind::Unsupported, kExactTraceUnavailable));
}

}  // namespace velquist::platform
