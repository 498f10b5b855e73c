/*
 * Takes a census of unmanaged Docker objects and decides how its warning is shown and whether an
 * earlier acknowledgement still covers it. The caller passes the census from scan_host to the
 * predicates, with the time from now_seconds for the acknowledgement. Nothing is kept between
 * calls.
 */
#include "census_check.hpp"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "cli_util.hpp"

namespace vorn_native::scan {

namespace {

namespace un = vorn_service::unmanaged;

constexpr ByteCount kByteMax = ~(ByteCount{1} << 127);
constexpr ByteCount kByteMin = ByteCount{1} << 127;

// A finite double cut toward zero into the byte-count range, saturating.
ByteCount to_bytes(double v) {
  if (std::isnan(v)) return 0;
  // The limit lies just under 2^127, about 1.7014e38, so whatever passes both checks fits the
  // cast, which would be undefined out of range.
  if (v >= 1.7e38) return kByteMax;
  if (v <= -1.7e38) return kByteMin;
  return static_cast<ByteCount>(std::trunc(v));
}

std::uint64_t to_count(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  // The literal rounds to 2^64 as a double, one more than the type holds, so equality must
  // saturate too.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

HostCensus scan_host(double ttl_seconds, const std::filesystem::path& state_dir) {
  HostCensus out;
  out.registry_id = un::read_registry_id(state_dir);
  out.census = un::unmanaged_census(vorn_engine::DockerEngine::docker(), out.registry_id, ttl_seconds);
  return out;
}

bool partial(const un::UnmanagedCensus& census) { return census.summary.incomplete || !census.failures.empty(); }

bool bytes_approximate(const un::UnmanagedCensus& census) {
  for (const auto& a : census.artifacts)
    if (!a.size) return true;
  return false;
}

bool acknowledged(const un::UnmanagedCensus& census, const std::optional<un::Acknowledgement>& ack, double now) {
  if (!ack) return false;
  if (!std::isfinite(now) || !std::isfinite(ack->at) || ack->at > now) return true;
  // An acknowledgement exactly kAckLifetimeSeconds old has already lapsed.
  if (now - ack->at >= kAckLifetimeSeconds) return false;
  // Both limits are cut down to whole numbers and are inclusive: 25 acknowledged objects allow
  // 31.25, so 31 are still covered and 32 are not. Growth in either bytes or objects alone ends
  // the cover.
  const ByteCount allowed_bytes = to_bytes(static_cast<double>(ack->bytes) * kAckGrowthFactor);
  const std::uint64_t allowed_objects = to_count(static_cast<double>(ack->objects) * kAckGrowthFactor);
  return census.summary.reclaimable_bytes <= allowed_bytes && census.summary.reclaimable_objects <= allowed_objects;
}

nlohmann::json bytes_json(ByteCount b) {
  constexpr ByteCount kMax = std::numeric_limits<std::int64_t>::max();
  constexpr ByteCount kMin = std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(b > kMax ? kMax : b < kMin ? kMin : b);
}

double now_seconds() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0.0;
  return std::chrono::duration<double>(d).count();
}

bool use_colour(bool stderr_is_terminal, const char* no_color, const char* term) {
  // Only presence counts, so an empty NO_COLOR also turns colour off.
  if (no_color != nullptr) return false;
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return stderr_is_terminal;
}

void print_warning(const un::CensusWarning& warning) {
  const bool colour = use_colour(::isatty(STDERR_FILENO) == 1, std::getenv("NO_COLOR"), std::getenv("TERM"));
  std::string text;
  bool first = true;
  for (const auto& line : un::warning_lines(warning)) {
    if (first && colour) text += fmt::format("\x1b[33m{}\x1b[0m\n", line);
    else text += line + "\n";
    first = false;
  }
  cli::write_err(text);
}

}  // namespace vorn_native::scan
