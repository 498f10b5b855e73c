/*
 * Checks a session's queue and chunk limits, reporting the first broken rule as an InvalidInput
 * I/O error.
 */
#include "velquist/session_options.hpp"

namespace velquist {

namespace {
std::unexpected<ProcessError> invalid(const char* text) {
  return std::unexpected(ProcessError::io_error(IoError::custom(IoErrorKind::InvalidInput, text)));
}
}  // namespace

std::expected<void, ProcessError> validate_session_options(const SessionOptions& options) {
  const std::uint64_t chunks = options.max_queued_chunks;
  const std::uint64_t bytes = options.max_chunk_bytes;
  if (chunks == 0) return invalid("max_queued_chunks must be greater than zero");
  if (chunks > kMaxSessionQueueCapacity)
    return invalid("max_queued_chunks exceeds the runtime's bounded-queue capacity");
  if (bytes == 0) return invalid("max_chunk_bytes must be greater than zero");
  std::uint64_t bound = 0;
  // The capacity check above must come first: it bounds chunks before the addition, whose
  // wraparound the builtin would not notice. With 4 extra chunks, 2^32 - 5 chunks of 2^32 + 1
  // bytes give exactly 2^64 - 1.
  if (__builtin_mul_overflow(chunks + kSessionExtraChunks, bytes, &bound) ||
      bound > static_cast<std::uint64_t>(SIZE_MAX))
    return invalid("session output byte bound overflows the unsigned machine-size type");
  return {};
}

}  // namespace velquist
