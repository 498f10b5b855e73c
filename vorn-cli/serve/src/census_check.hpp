#pragma once
// The local census check that `vorn scan` and `vorn doctor` share: the
// census of Docker objects this system does not own, taken without the
// daemon, whether its warning was already acknowledged, and the warning's
// lines on standard error.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vorn_service/unmanaged.hpp"

namespace vorn_native::scan {

using vorn_service::unmanaged::ByteCount;

// Objects younger than this are not eligible for removal.
inline constexpr double kDefaultTtlSeconds = 604'800.0;
// The warning's thresholds.
inline constexpr ByteCount kDefaultWarnBytes = ByteCount{5'368'709'120};
inline constexpr std::uint64_t kDefaultWarnObjects = 25;
// An acknowledgement covers the pile for this long, and while it has grown
// by at most this factor.
inline constexpr double kAckLifetimeSeconds = 2'592'000.0;
inline constexpr double kAckGrowthFactor = 1.25;

struct HostCensus {
  vorn_service::unmanaged::UnmanagedCensus census;
  std::optional<std::string> registry_id;
};

// The registry identifier of the state directory (none when its registry
// cannot be read) and the census over the `docker` tool with that identifier
// and the age limit. Changes nothing and never fails.
HostCensus scan_host(double ttl_seconds, const std::filesystem::path& state_dir);

// At least one Docker read failed or some object could not be measured.
bool partial(const vorn_service::unmanaged::UnmanagedCensus& census);
// Some object's size is not known, so byte totals are estimates.
bool bytes_approximate(const vorn_service::unmanaged::UnmanagedCensus& census);

// Whether the current pile counts as already acknowledged at `now` (seconds
// since the Unix epoch).
bool acknowledged(const vorn_service::unmanaged::UnmanagedCensus& census,
                  const std::optional<vorn_service::unmanaged::Acknowledgement>& ack, double now);

// A byte count as a JSON number. JSON has no 128-bit integers; counts that
// large do not occur, and are clamped to the signed 64-bit range if they ever
// do.
nlohmann::json bytes_json(ByteCount bytes);

// The current time in seconds since the Unix epoch (0 before it).
double now_seconds();

// The warning's lines on standard error; the first in yellow when standard
// error is a terminal, NO_COLOR is unset and TERM is not "dumb".
void print_warning(const vorn_service::unmanaged::CensusWarning& warning);

// The same decision on colour, from the three inputs.
bool use_colour(bool stderr_is_terminal, const char* no_color, const char* term);

}  // namespace vorn_native::scan
