/*
 * Builds the failure values of a docker CLI run and words them for people. The static constructors
 * set only the fields their kind uses, with_cleanup() later records how getting rid of the child
 * went, and text() joins both into one sentence. census_read() judges a run that did finish and
 * yields either its standard output or a refusal text.
 */
#include "vorn_engine/command.hpp"

#include <fmt/format.h>

#include "vorn_engine/census_reads.hpp"
#include "vorn_base/utf8.hpp"

namespace vorn_engine {

namespace {

// Reaped without an error gives " and was reaped"; not reaped with error "x" gives "; cleanup
// failed: x".
std::string cleanup_suffix(bool reaped, const std::optional<std::string>& cleanup_error) {
  std::string base = reaped ? " and was reaped" : "";
  if (!cleanup_error) return base;
  return fmt::format("{}; cleanup failed: {}", base, *cleanup_error);
}

}  // namespace

CommandError CommandError::of(Kind kind, bool reaped) {
  CommandError e;
  e.kind_ = kind;
  e.reaped_ = reaped;
  return e;
}

CommandError CommandError::spawn(vorn_base::IoError error) {
  // A child that never started cannot have been reaped, hence the fixed false.
  CommandError e = of(Kind::Spawn, false);
  e.io_ = std::move(error);
  return e;
}

CommandError CommandError::io(vorn_base::IoError error) {
  CommandError e = of(Kind::Io, false);
  e.io_ = std::move(error);
  return e;
}

CommandError CommandError::deadline_exceeded(bool reaped) { return of(Kind::DeadlineExceeded, reaped); }

CommandError CommandError::cancelled(bool reaped) { return of(Kind::Cancelled, reaped); }

CommandError CommandError::output_limit_exceeded(std::uint64_t limit, bool reaped) {
  CommandError e = of(Kind::OutputLimitExceeded, reaped);
  e.limit_ = limit;
  return e;
}

CommandError CommandError::incomplete(std::string detail, bool reaped) {
  CommandError e = of(Kind::Incomplete, reaped);
  e.detail_ = std::move(detail);
  return e;
}

CommandError CommandError::consumer_too_slow(bool reaped) { return of(Kind::ConsumerTooSlow, reaped); }

CommandError CommandError::consumer_closed(bool reaped) { return of(Kind::ConsumerClosed, reaped); }

// Spawn and Io carry no cleanup suffix. A reaped run over a limit of 16384 reads "Docker CLI
// output exceeded 16384 bytes and was reaped".
std::string CommandError::text() const {
  const std::string suffix = cleanup_suffix(reaped_, cleanup_error_);
  switch (kind_) {
    case Kind::Spawn: return fmt::format("Docker CLI could not start: {}", io_ ? io_->text() : std::string());
    case Kind::DeadlineExceeded: return "Docker CLI exceeded its deadline" + suffix;
    case Kind::Cancelled: return "Docker CLI was cancelled" + suffix;
    case Kind::OutputLimitExceeded: return fmt::format("Docker CLI output exceeded {} bytes{}", limit_, suffix);
    case Kind::Incomplete: return fmt::format("Docker CLI output did not complete cleanly: {}{}", detail_, suffix);
    case Kind::ConsumerTooSlow: return "Docker CLI output consumer was too slow" + suffix;
    case Kind::ConsumerClosed: return "Docker CLI output consumer closed" + suffix;
    case Kind::Io: return io_ ? io_->text() : std::string();
  }
  return {};
}

// An error that is not supervised comes back unchanged. A cleanup error clears reaped_, so the
// text cannot claim both outcomes.
CommandError with_cleanup(CommandError error, std::optional<std::string> cleanup_error) {
  if (!error.supervised()) return error;
  if (cleanup_error) error.reaped_ = false;
  error.cleanup_error_ = std::move(cleanup_error);
  return error;
}

std::string ReadFailure::text() const {
  if (const auto* e = run_failure()) return e->text();
  // Relies on the failure holding a refusal whenever it holds no run failure; the pointer is not
  // checked.
  return *refusal();
}

bool is_valid_utf8(std::string_view s) { return vorn_base::is_utf8(s); }

std::expected<std::string, std::string> census_read(std::string_view label, const CommandResult& result) {
  // Status comes before encoding, so a failed run reports its exit code even if its output is not
  // UTF-8.
  if (result.status != 0) return std::unexpected(fmt::format("{} exited with {}", label, result.status));
  if (!is_valid_utf8(result.stdout)) return std::unexpected(fmt::format("{} returned non-UTF-8 output", label));
  return result.stdout;
}

}  // namespace vorn_engine
