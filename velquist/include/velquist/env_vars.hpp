#pragma once
// The environment knobs of the process runner: each described once, with its
// kind, default and purpose, and read through that description.

#include <chrono>
#include <cstdint>
#include <string>

namespace velquist::env_vars {

enum class EnvKind : std::uint8_t {
  OwnedFlag,
  ForeignFlag,
  OptOutFlag,
  ExactValue,
  Path,
  Text,
  Number,
};

struct EnvVar {
  EnvKind kind = EnvKind::Text;
  const char* name = "";
  const char* default_text = "";  // the default, in words
  const char* description = "";
  const char* exact_value = "";       // for ExactValue
  bool zero_selects_default = false;  // for Number

  // The knob's value in milliseconds; the default when the knob is not a
  // number, unset, not a plain unsigned decimal (surrounding blanks and one
  // leading "+" allowed), beyond 64 bits, or zero with zero_selects_default.
  std::chrono::milliseconds millis_or(std::chrono::milliseconds fallback) const;
};

// How long kill() and the bounded run wait for output capture to drain.
inline constexpr EnvVar kKillDrainTimeoutMs{
    EnvKind::Number, "VELQUIST_KILL_DRAIN_TIMEOUT_MS", "two seconds",
    "How long `kill()` waits for output capture to drain, in milliseconds.", "", false};

// The file every spawned child's pid is appended to, one a line.
inline constexpr EnvVar kChildPidLogPath{
    EnvKind::Path, "VELQUIST_CHILD_PID_LOG_PATH", "unset (no log)",
    "Append the pid of every spawned child to this file, one per line.", "", false};

// The default drain timeout.
inline constexpr std::chrono::milliseconds kDefaultKillDrainTimeout{2000};

// The drain timeout, read afresh on every call.
std::chrono::milliseconds kill_drain_timeout();

}  // namespace velquist::env_vars
