#pragma once
// The process runner's error: every operation of a blocking or asynchronous
// child fails with one of these, each with a fixed text.

#include <cstdint>
#include <optional>
#include <string>

#include "vorn_base/io_error.hpp"

namespace velquist {
using vorn_base::IoError;
using vorn_base::IoErrorKind;
}  // namespace velquist

namespace velquist::types {

// The kinds in their fixed order; the order is part of the C interface.
enum class ProcessErrorKind : std::uint8_t {
  AlreadyStarted = 0,
  NotRunning = 1,
  RuntimeContext = 2,
  StdinUnavailable = 3,
  Spawn = 4,
  Io = 5,
  Timeout = 6,
  OutputLimitExceeded = 7,
};

struct [[nodiscard]] ProcessError {
  ProcessErrorKind kind = ProcessErrorKind::NotRunning;
  std::optional<IoError> io;  // Spawn and Io
  std::uint64_t limit = 0;    // OutputLimitExceeded

  // The process was started before.
  [[nodiscard]] static ProcessError already_started() { return {ProcessErrorKind::AlreadyStarted, {}, 0}; }
  // There is no running process (not started, or gone).
  [[nodiscard]] static ProcessError not_running() { return {ProcessErrorKind::NotRunning, {}, 0}; }
  // A blocking call made from inside the asynchronous runtime.
  [[nodiscard]] static ProcessError runtime_context() { return {ProcessErrorKind::RuntimeContext, {}, 0}; }
  // The child's standard input is not piped or was taken.
  [[nodiscard]] static ProcessError stdin_unavailable() { return {ProcessErrorKind::StdinUnavailable, {}, 0}; }
  // The spawn failed with `e`.
  [[nodiscard]] static ProcessError spawn(IoError e) { return {ProcessErrorKind::Spawn, std::move(e), 0}; }
  // An operation on the child failed with `e`.
  [[nodiscard]] static ProcessError io_error(IoError e) { return {ProcessErrorKind::Io, std::move(e), 0}; }
  // The wait's time ran out.
  [[nodiscard]] static ProcessError timeout() { return {ProcessErrorKind::Timeout, {}, 0}; }
  // The captured output grew beyond `limit` bytes.
  [[nodiscard]] static ProcessError output_limit_exceeded(std::uint64_t limit) {
    return {ProcessErrorKind::OutputLimitExceeded, {}, limit};
  }

  // The display text ("process already started", "failed to spawn process: ...").
  std::string text() const;
  // The debug form: the kind's name, the I/O error in parentheses for Spawn
  // and Io, "OutputLimitExceeded { limit: N }".
  std::string debug() const;
  bool operator==(const ProcessError&) const = default;
};

// The kind's name ("AlreadyStarted", ...).
const char* process_error_kind_name(ProcessErrorKind kind);

}  // namespace velquist::types

namespace velquist {
using types::ProcessError;
using types::ProcessErrorKind;
}  // namespace velquist
