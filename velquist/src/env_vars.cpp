/*
 * Reads settings from environment variables as whole milliseconds, falling back to a given default
 * when the variable is unset or its text is not a plain decimal number. The environment is read
 * again on each call.
 */
#include "velquist/env_vars.hpp"

#include <cstdlib>
#include <limits>
#include <string_view>

namespace velquist::env_vars {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// " +250 " gives 250 ms, while "+", "-5", "1.5" and "10ms" give the fallback.
std::chrono::milliseconds EnvVar::millis_or(std::chrono::milliseconds fallback) const {
  if (kind != EnvKind::Number) return fallback;
  const char* raw = std::getenv(name);
  if (raw == nullptr) return fallback;
  std::string_view v(raw);
  while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return fallback;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return fallback;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying: 18446744073709551615 is accepted, and
    // 18446744073709551616 gives the fallback.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return fallback;
    n = n * 10 + digit;
  }
  if (n == 0 && zero_selects_default) return fallback;
  // There is no upper bound, but a duration cannot hold every 64-bit count.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  // Counts that fit 64 bits but not the signed duration are clamped to its maximum, not rejected.
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(n > kMax ? kMax : n));
}

std::chrono::milliseconds kill_drain_timeout() { return kKillDrainTimeoutMs.millis_or(kDefaultKillDrainTimeout); }

}  // namespace velquist::env_vars
