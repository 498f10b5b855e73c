/*
 * Decodes raw wait statuses, names and converts process inspection errors, and captures what
 * identifies a running process. capture_identity reads the process table first and falls back to a
 * signal 0 probe when the table yields no entry. The functions share no state, so no call order is
 * needed.
 */
#include "hosket_api/platform/process.hpp"

#include <signal.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "velquist/process_table.hpp"

namespace hosket_api::platform::process {

// The low seven bits decide: 0 is a normal exit with its code in bits 8 to 15, and 0x7F leaves
// both code and signal unset. So 0x0300 gives code 3, while 0x89 gives signal 9, the 0x80 bit
// being masked off.
ProcessExitStatus ProcessExitStatus::from_raw(std::int32_t raw) {
  ProcessExitStatus s;
  s.raw_status = raw;
  const std::int32_t t = raw & 0x7F;
  if (t == 0) s.code = (raw >> 8) & 0xFF;
  else if (t != 0x7F) s.signal = t;
  return s;
}

const char* process_inspect_error_kind_name(ProcessInspectErrorKind kind) {
  switch (kind) {
    case ProcessInspectErrorKind::InvalidPid: return "InvalidPid";
    case ProcessInspectErrorKind::NotFound: return "NotFound";
    case ProcessInspectErrorKind::Unsupported: return "Unsupported";
    case ProcessInspectErrorKind::Host: return "Host";
  }
  return "Host";
}

std::string ProcessInspectError::text() const {
  return fmt::format("{}: {}", process_inspect_error_kind_name(kind), source.text());
}

std::string ProcessInspectError::debug() const {
  return fmt::format("ProcessInspectError {{ kind: {}, source: {} }}", process_inspect_error_kind_name(kind),
                     source.text());
}

// Only the kind and the formatted text are handed on, so the source's errno survives just as words
// in the message.
IoError ProcessInspectError::into_io() const {
  IoErrorKind io_kind = IoErrorKind::Other;
  switch (kind) {
    case ProcessInspectErrorKind::InvalidPid: io_kind = IoErrorKind::InvalidInput; break;
    case ProcessInspectErrorKind::NotFound: io_kind = IoErrorKind::NotFound; break;
    case ProcessInspectErrorKind::Unsupported: io_kind = IoErrorKind::Unsupported; break;
    case ProcessInspectErrorKind::Host: io_kind = IoErrorKind::Other; break;
  }
  return IoError::custom(io_kind, text());
}

IdentityCapture capture_identity(std::uint32_t pid) {
  IdentityCapture out;
  if (pid == 0) {
    out.kind = IdentityCapture::Kind::LookupFailed;
    out.error = IoError::custom(IoErrorKind::InvalidInput, kPidZeroText);
    return out;
  }
  // No process can carry an id beyond pid_t; a negative id would name a group.
  if (pid > static_cast<std::uint32_t>(INT_MAX)) {
    out.kind = IdentityCapture::Kind::NoSuchProcess;
    return out;
  }
  const auto native = static_cast<pid_t>(pid);
  if (auto entry = velquist::read_process_info(native)) {
    out.kind = IdentityCapture::Kind::Captured;
    // The start time goes with the pid because the system reuses pids; the number alone could
    // later match another process.
    out.identity = {pid, entry->start_time_sec, entry->start_time_usec};
    return out;
  }
  // The process table gave nothing: tell a missing process from one we may
  // not look at.
  if (::kill(native, 0) == 0) {
    out.kind = IdentityCapture::Kind::NotPermitted;
    return out;
  }
  // errno is copied at once, before a later call can overwrite it.
  const int err = errno;
  if (err == ESRCH) out.kind = IdentityCapture::Kind::NoSuchProcess;
  else if (err == EPERM || err == EACCES) out.kind = IdentityCapture::Kind::NotPermitted;
  else {
    out.kind = IdentityCapture::Kind::LookupFailed;
    out.error = IoError::from_errno(err);
  }
  return out;
}

}  // namespace hosket_api::platform::process
