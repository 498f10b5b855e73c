#pragma once
// The values every docker, ssh and scp run of vorn shares: the bound of one
// run, the output of a run that completed, one chunk of streamed output, and
// the typed failure whose text every Docker caller reports.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "vorn_base/io_error.hpp"

namespace vorn_engine {

// The byte and time bound of one run; callers choose both per command.
struct CommandLimits {
  std::uint64_t max_bytes = 0;  // stdout and stderr together
  std::chrono::nanoseconds deadline{0};
};

// A run that completed. A non-zero status is not a failure at this level.
struct CommandResult {
  std::string stdout;
  std::string stderr;
  std::int32_t status = -1;  // exit code, or the negated signal number
  bool operator==(const CommandResult&) const = default;
};

enum class OutputStream : std::uint8_t { Stdout = 0, Stderr = 1 };

// One raw chunk of a streamed run's output, exactly as the session gave it.
struct EngineEvent {
  OutputStream stream = OutputStream::Stdout;
  std::string bytes;
  bool operator==(const EngineEvent&) const = default;
};

// The failure of a run. The supervised kinds (all but Spawn and Io) carry a
// cleanup record: whether the stopped child was killed and waited for, and
// why stopping it failed.
class [[nodiscard]] CommandError {
 public:
  enum class Kind : std::uint8_t {
    Spawn = 0,
    DeadlineExceeded = 1,
    Cancelled = 2,
    OutputLimitExceeded = 3,
    Incomplete = 4,
    ConsumerTooSlow = 5,
    ConsumerClosed = 6,
    Io = 7,
  };

  [[nodiscard]] static CommandError spawn(vorn_base::IoError error);
  [[nodiscard]] static CommandError io(vorn_base::IoError error);
  [[nodiscard]] static CommandError deadline_exceeded(bool reaped = false);
  [[nodiscard]] static CommandError cancelled(bool reaped = false);
  [[nodiscard]] static CommandError output_limit_exceeded(std::uint64_t limit, bool reaped = false);
  [[nodiscard]] static CommandError incomplete(std::string detail, bool reaped = false);
  [[nodiscard]] static CommandError consumer_too_slow(bool reaped = false);
  [[nodiscard]] static CommandError consumer_closed(bool reaped = false);

  Kind kind() const { return kind_; }
  bool supervised() const { return kind_ != Kind::Spawn && kind_ != Kind::Io; }
  bool reaped() const { return reaped_; }
  const std::optional<std::string>& cleanup_error() const { return cleanup_error_; }
  std::uint64_t limit() const { return limit_; }                            // OutputLimitExceeded
  const std::string& detail() const { return detail_; }                     // Incomplete
  const std::optional<vorn_base::IoError>& io_error() const { return io_; }  // Spawn, Io

  // "Docker CLI exceeded its deadline and was reaped", "Docker CLI could not
  // start: ...", or for Io the I/O error's own text.
  std::string text() const;
  bool operator==(const CommandError&) const = default;

  friend CommandError with_cleanup(CommandError error, std::optional<std::string> cleanup_error);

 private:
  // An error of `kind` that carries only whether the child was reaped.
  static CommandError of(Kind kind, bool reaped);

  Kind kind_ = Kind::Io;
  bool reaped_ = false;
  std::optional<std::string> cleanup_error_;
  std::uint64_t limit_ = 0;
  std::string detail_;
  std::optional<vorn_base::IoError> io_;
};

// Records how stopping the child went: for a supervised kind the cleanup text
// replaces an earlier one, and a text clears `reaped`; Spawn and Io come back
// unchanged and the text is dropped.
[[nodiscard]] CommandError with_cleanup(CommandError error, std::optional<std::string> cleanup_error);

}  // namespace vorn_engine
