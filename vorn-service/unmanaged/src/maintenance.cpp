// The daemon's hourly look at unmanaged Docker objects, and the warning text
// it shares with the command line's scan and doctor verbs.

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "vorn_registry/registry.hpp"
#include "vorn_service/state_dir.hpp"
#include "vorn_service/unmanaged.hpp"

namespace vorn_service::unmanaged {
namespace {

constexpr std::string_view kMaintenancePrefix = "vorn maintenance: ";

std::string int128_text(ByteCount value) {
  const bool negative = value < 0;
  // Work on the magnitude as unsigned so the most negative value is exact.
  unsigned __int128 magnitude = negative ? ~static_cast<unsigned __int128>(value) + 1 : static_cast<unsigned __int128>(value);
  std::string digits;
  // The body runs once even for zero, which gives "0" and not an empty text.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  return negative ? "-" + digits : digits;
}

}  // namespace

std::string human_bytes(ByteCount bytes) {
  constexpr ByteCount kKiB = 1024;
  // Negative values take this branch too, so they are printed as exact bytes, for example -5 as
  // "-5B".
  if (bytes < kKiB) return int128_text(bytes) + "B";
  struct Unit {
    ByteCount size;
    std::string_view name;
  };
  static constexpr Unit kUnits[] = {
      {ByteCount{1} << 50, "PiB"}, {ByteCount{1} << 40, "TiB"}, {ByteCount{1} << 30, "GiB"},
      {ByteCount{1} << 20, "MiB"}, {ByteCount{1} << 10, "KiB"},
  };
  // The units run from largest to smallest, so the first one not above the value wins: 1536 skips
  // down to KiB and gives "1.5KiB". Beyond the last unit the number just grows, as 2^60 gives
  // "1024.0PiB".
  for (const Unit& unit : kUnits) {
    if (unit.size > bytes) continue;
    // fmt rounds the exact binary value to the nearest tenth, an exact tie
    // to the even digit.
    return fmt::format("{:.1f}{}", static_cast<double>(bytes) / static_cast<double>(unit.size), unit.name);
  }
  return int128_text(bytes) + "B";
}

// Adds a block for each thing the warning holds, with the incomplete banner first. The silencing
// hint closes the list in every case, so the result is never empty.
std::vector<std::string> warning_lines(const CensusWarning& warning) {
  std::vector<std::string> lines;
  if (warning.incomplete)
    lines.emplace_back("UNMANAGED DOCKER ARTIFACTS COULD NOT BE FULLY MEASURED \xE2\x80\x94 THIS MACHINE IS NOT KNOWN TO BE CLEAN");
  if (warning.reclaimable_objects > 0) {
    lines.push_back(fmt::format("{} UNMANAGED DOCKER OBJECTS ARE RECLAIMABLE ({})", warning.reclaimable_objects,
                                human_bytes(warning.reclaimable_bytes)));
    lines.emplace_back("  see them:  vorn gc --unmanaged");
    lines.emplace_back("  remove:    vorn gc --unmanaged --apply --yes");
  }
  if (warning.build_cache_bytes > 0)
    lines.push_back(fmt::format("  build cache holds {} with no per-object removal, so vorn never sweeps it",
                                human_bytes(warning.build_cache_bytes)));
  if (warning.review_objects > 0)
    lines.push_back(fmt::format(
        "  review {} items ({}) needing judgment: listed by the preview, opt one in with --include <id>",
        warning.review_objects, human_bytes(warning.review_bytes)));
  lines.emplace_back("  silence:   vorn scan --ack");
  return lines;
}

// Every failure to open or read the registry becomes nullopt without a message. The census then
// runs without an identifier, and fully labelled objects count as another registry's.
std::optional<std::string> read_registry_id(const std::filesystem::path& state_dir) {
  auto registry = vorn_registry::Registry::open_read_only(state_dir / kRegistryFileName);
  if (!registry) return std::nullopt;
  auto id = registry->registry_id();
  if (!id) return std::nullopt;
  return std::move(*id);
}

// Takes the census and measures its summary against the maintenance thresholds. An absent warning
// means there is nothing to tell; the census is returned in both cases.
MaintenanceReport maintenance_pass(const std::filesystem::path& state_dir, double ttl_seconds,
                                   const vorn_engine::DockerEngine& engine) {
  MaintenanceReport report;
  report.census = unmanaged_census(engine, read_registry_id(state_dir), ttl_seconds);
  report.warning =
      vorn_core::unmanaged::warning(report.census.summary, kMaintenanceWarnBytes, kMaintenanceWarnObjects);
  return report;
}

std::vector<std::string> maintenance_lines(const std::optional<CensusWarning>& warning) {
  std::vector<std::string> lines;
  if (!warning) return lines;
  // The prefix goes in front of each line's own indentation, so indented lines stay indented in
  // the log.
  for (const std::string& line : warning_lines(*warning)) lines.push_back(std::string(kMaintenancePrefix) + line);
  return lines;
}

// Only reports, on standard error, and removes nothing. Each line is passed as an argument and not
// as the format, so a percent sign in it is printed as it is.
void run_maintenance(const std::filesystem::path& state_dir, const vorn_engine::DockerEngine& engine) {
  const MaintenanceReport report = maintenance_pass(state_dir, kMaintenanceTtlSeconds, engine);
  for (const std::string& line : maintenance_lines(report.warning)) std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace vorn_service::unmanaged
