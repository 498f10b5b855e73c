/*
 * Turns process errors into text: a bare kind name, a readable message, and a debug form that adds
 * the I/O error or byte limit where the kind carries one.
 */
#include "velquist/types.hpp"

#include <fmt/format.h>

namespace velquist::types {

const char* process_error_kind_name(ProcessErrorKind kind) {
  switch (kind) {
    case ProcessErrorKind::AlreadyStarted: return "AlreadyStarted";
    case ProcessErrorKind::NotRunning: return "NotRunning";
    case ProcessErrorKind::RuntimeContext: return "RuntimeContext";
    case ProcessErrorKind::StdinUnavailable: return "StdinUnavailable";
    case ProcessErrorKind::Spawn: return "Spawn";
    case ProcessErrorKind::Io: return "Io";
    case ProcessErrorKind::Timeout: return "Timeout";
    case ProcessErrorKind::OutputLimitExceeded: return "OutputLimitExceeded";
  }
  // Reached only by a kind with no case above; text() falls back to the same meaning, so keep the
  // two in step.
  return "NotRunning";
}

std::string ProcessError::text() const {
  // io may be absent; the Spawn and Io messages then end right after their colon and space.
  const std::string io_text = io ? io->text() : std::string();
  switch (kind) {
    case ProcessErrorKind::AlreadyStarted: return "process already started";
    case ProcessErrorKind::NotRunning: return "process is not running";
    case ProcessErrorKind::RuntimeContext:
      return "the blocking process adapter cannot run inside the asynchronous runtime";
    case ProcessErrorKind::StdinUnavailable: return "process stdin is not available";
    case ProcessErrorKind::Spawn: return fmt::format("failed to spawn process: {}", io_text);
    case ProcessErrorKind::Io: return fmt::format("failed to read process output: {}", io_text);
    case ProcessErrorKind::Timeout: return "process timed out";
    case ProcessErrorKind::OutputLimitExceeded:
      return fmt::format("captured process output exceeded the {}-byte limit", limit);
  }
  return "process is not running";
}

std::string ProcessError::debug() const {
  switch (kind) {
    case ProcessErrorKind::Spawn:
    case ProcessErrorKind::Io:
      // An io text of "no slot free" under Spawn gives "Spawn(no slot free)"; without io the
      // parentheses stay empty.
      return fmt::format("{}({})", process_error_kind_name(kind), io ? io->text() : std::string());
    case ProcessErrorKind::OutputLimitExceeded:
      // Doubled braces are fmt's escape for literal ones: a limit of 10 prints
      // "OutputLimitExceeded { limit: 10 }".
      return fmt::format("OutputLimitExceeded {{ limit: {} }}", limit);
    default: return process_error_kind_name(kind);
  }
}

}  // namespace velquist::types
