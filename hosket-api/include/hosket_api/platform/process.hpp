#pragma once
// What the platform layer says about processes other than our own children:
// the decoded form of a wait status, how an exit was observed, why a process
// could not be inspected, and a process's identity (its pid together with
// its start time, which tells it apart from a later process reusing the pid).

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "vorn_base/io_error.hpp"

namespace hosket_api::platform::process {

using vorn_base::IoError;
using vorn_base::IoErrorKind;

// A decoded exit.
struct ProcessExitStatus {
  std::optional<std::int32_t> code;    // the exit code, when the process exited normally
  std::optional<std::int32_t> signal;  // the terminating signal, when a signal ended it
  std::int32_t raw_status = 0;         // the raw wait status

  // Decodes a raw wait status; a stopped process has neither code nor signal.
  static ProcessExitStatus from_raw(std::int32_t raw);
  bool operator==(const ProcessExitStatus&) const = default;
};

// How a watched process's exit was seen: with its status, or without one when
// the system did not report it (the status of a process that is not our
// child is not ours to read).
struct ProcessExitObservation {
  enum class Kind : std::uint8_t { Reported, Unreported };
  Kind kind = Kind::Unreported;
  ProcessExitStatus status;  // Reported only

  // An exit seen with status `s`.
  static ProcessExitObservation reported(ProcessExitStatus s) { return {Kind::Reported, s}; }
  // An exit seen without a status.
  static ProcessExitObservation unreported() { return {Kind::Unreported, {}}; }
  // Whether the status is there.
  bool is_reported() const { return kind == Kind::Reported; }
  bool operator==(const ProcessExitObservation&) const = default;
};

enum class ProcessInspectErrorKind : std::uint8_t {
  InvalidPid = 0,
  NotFound = 1,
  Unsupported = 2,
  Host = 3,
};

// The kind's name ("InvalidPid", "NotFound", "Unsupported", "Host").
const char* process_inspect_error_kind_name(ProcessInspectErrorKind kind);

// Why a process could not be inspected or watched, with the underlying error.
struct [[nodiscard]] ProcessInspectError {
  ProcessInspectErrorKind kind = ProcessInspectErrorKind::Host;
  IoError source;

  // "NotFound: No such process (os error 3)": the kind's name and the source.
  std::string text() const;
  // "ProcessInspectError { kind: NotFound, source: ... }".
  std::string debug() const;
  // The I/O form: invalid-input, not-found, unsupported or other, with this
  // error's display text.
  [[nodiscard]] IoError into_io() const;
  bool operator==(const ProcessInspectError&) const = default;
};

// A running process told apart from any later one that reuses its pid.
struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t start_seconds = 0;       // start time, seconds since the Unix epoch
  std::uint64_t start_microseconds = 0;  // and microseconds within that second
  bool operator==(const ProcessIdentity&) const = default;
};

// The outcome of looking a process up.
struct IdentityCapture {
  enum class Kind : std::uint8_t { Captured, NoSuchProcess, NotPermitted, LookupFailed };
  Kind kind = Kind::LookupFailed;
  ProcessIdentity identity;   // Captured
  std::optional<IoError> error;  // LookupFailed

  bool operator==(const IdentityCapture&) const = default;
};

// The text of the refusal to look up pid 0 (kind invalid-input).
inline constexpr const char* kPidZeroText = "PID zero has no process identity";

// Looks the process up: Captured (also for a process that has exited and
// not yet been reaped), NoSuchProcess, NotPermitted, or LookupFailed.
IdentityCapture capture_identity(std::uint32_t pid);

}  // namespace hosket_api::platform::process
