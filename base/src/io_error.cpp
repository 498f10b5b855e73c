/*
 * Turns errno values and the program's own failures into one error value with a kind, an optional
 * system code and a text. from_errno derives the kind through the mapping below and keeps the
 * code; custom takes the kind as given.
 */
#include "vorn_base/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vorn_base {

// No default case, so a compiler can warn when a new enumerator has no name; the return after the
// switch serves values outside the enumerators.
std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "not-found";
    case IoErrorKind::PermissionDenied: return "permission-denied";
    case IoErrorKind::AlreadyExists: return "already-exists";
    case IoErrorKind::InvalidInput: return "invalid-input";
    case IoErrorKind::InvalidData: return "invalid-data";
    case IoErrorKind::TimedOut: return "timed-out";
    case IoErrorKind::BrokenPipe: return "broken-pipe";
    case IoErrorKind::FileTooLarge: return "file-too-large";
    case IoErrorKind::WouldBlock: return "would-block";
    case IoErrorKind::UnexpectedEof: return "unexpected-eof";
    case IoErrorKind::Interrupted: return "interrupted";
    case IoErrorKind::Unsupported: return "unsupported";
    case IoErrorKind::ConnectionRefused: return "connection-refused";
    case IoErrorKind::AddressInUse: return "address-in-use";
    case IoErrorKind::WriteZero: return "write-zero";
    case IoErrorKind::Other: return "other";
  }
  return "other";
}

// InvalidData, UnexpectedEof and WriteZero have no errno here and arise only when a caller names
// them.
IoErrorKind io_error_kind_from_errno(int err) {
  switch (err) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EFBIG: return IoErrorKind::FileTooLarge;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case EADDRINUSE: return IoErrorKind::AddressInUse;
    // The kind is lost here, but from_errno still keeps the number in the error.
    default: return IoErrorKind::Other;
  }
}

IoError IoError::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  // ENOENT on Linux gives NotFound, code 2 and "No such file or directory (os error 2)".
  return IoError{io_error_kind_from_errno(err), err, fmt::format("{} (os error {})", text, err)};
}

IoError IoError::custom(IoErrorKind kind, std::string message) {
  return IoError{kind, std::nullopt, std::move(message)};
}

}  // namespace vorn_base
