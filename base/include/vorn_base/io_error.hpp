#pragma once
// The input/output error that every layer of vorn passes around: a kind, the
// operating-system error code when there was one, and a display text.

#include <optional>
#include <string>
#include <string_view>

namespace vorn_base {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  TimedOut,
  BrokenPipe,
  FileTooLarge,
  WouldBlock,
  UnexpectedEof,
  Interrupted,
  Unsupported,
  ConnectionRefused,
  AddressInUse,
  WriteZero,
  Other,
};

// The kind's name in lower case with hyphens ("not-found", "timed-out", ...).
[[nodiscard]] std::string_view io_error_kind_name(IoErrorKind kind);

// The kind an errno value belongs to.
[[nodiscard]] IoErrorKind io_error_kind_from_errno(int err);

struct [[nodiscard]] IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::optional<int> os_code;
  std::string message;

  // An error of the operating system, passed on unchanged: its text is the
  // system's description followed by "(os error N)".
  [[nodiscard]] static IoError from_errno(int err);
  // An error of our own with a fixed text.
  [[nodiscard]] static IoError custom(IoErrorKind kind, std::string message);

  // The display text.
  [[nodiscard]] const std::string& text() const { return message; }
  bool operator==(const IoError&) const = default;
};

}  // namespace vorn_base
