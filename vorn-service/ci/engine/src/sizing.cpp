/*
 * Turns the host's resources and the user's engine settings into the storage, memory, CPU and
 * process limits for the engine. The order matters: the storage backing is settled first, since
 * memory sizing depends on it, and the default size of memory-backed storage is then taken from
 * the memory limit. Configured values take precedence over the automatic ones, and the finished
 * set must pass one last bounds check. The meminfo parser turns kB lines into byte counts for
 * total and available memory.
 */
#include "vorn_service/ci/sizing.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vorn_service::ci::limits {

// One leading plus sign is allowed, so "+7" is 7, while "", "+" and "++7" give no value. Overflow
// is refused rather than wrapped: 18446744073709551615 is accepted and 18446744073709551616 is
// not.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

namespace {

// The first qualifying line of `key` in kB, as bytes.
std::optional<std::uint64_t> lookup(std::string_view text, std::string_view key) {
  // A line that fails a test is skipped rather than ending the search, so a later line with the
  // same key can still supply the value. "MemTotal: 16384 kB" gives 16777216.
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The length test guards the index after it, and the colon keeps a longer name that merely
    // starts with the key from matching.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::string rest = act_engine::trimmed(line.substr(key.size() + 1));
    if (rest.size() < 2 || !std::string_view(rest).ends_with("kB")) continue;
    std::string number = act_engine::trimmed(std::string_view(rest).substr(0, rest.size() - 2));
    auto v = parse_decimal(number);
    // The ceiling is tested in kB, before the multiplication by 1024.
    if (!v || *v >= kMeminfoCeilingKb) continue;
    return *v * 1024;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Meminfo> Meminfo::parse(std::string_view text) {
  auto total = lookup(text, "MemTotal");
  if (!total) return std::nullopt;
  auto available = lookup(text, "MemAvailable");
  if (!available) return std::nullopt;
  return Meminfo{*total, *available};
}

namespace {

// Stops at the largest value instead of wrapping, so a huge sum cannot turn into a small one that
// passes the later comparison with host memory.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
std::string out_of_range(std::string_view key) { return fmt::format("[engine] {} is out of range", key); }

}  // namespace

// Gives the bytes the engine may use on disk, or the reason the disk will not do. With free space
// unknown nothing can be compared, so the request or a fixed default is returned as it is.
std::expected<std::uint64_t, std::string> disk_budget(std::optional<std::uint64_t> free, bool size_given,
                                                      std::uint64_t requested) {
  if (!free) return size_given ? requested : kUnknownDiskBudget;
  // The subtraction is unsigned, so free space at or below the margin has to be turned into zero
  // room here.
  const std::uint64_t room = *free > kDiskMargin ? *free - kDiskMargin : 0;
  if (size_given) {
    if (requested > room)
      return std::unexpected(fmt::format(
          "[engine] storage_gib = {} needs {} GiB of free disk on the Docker host (with a {} GiB margin), which has "
          "{} GiB",
          requested / kGiB, requested / kGiB + kDiskMargin / kGiB, kDiskMargin / kGiB, *free / kGiB));
    return requested;
  }
  if (room < kMinDefaultDisk)
    return std::unexpected(
        fmt::format("the Docker host has {} GiB of free disk, under the {} GiB a disk-backed engine needs with a {} "
                    "GiB margin",
                    *free / kGiB, (kMinDefaultDisk + kDiskMargin) / kGiB, kDiskMargin / kGiB));
  // The cap is applied before rounding down to a whole number of steps, so the result exceeds
  // neither the room nor the cap.
  return std::min(room, kMaxDefaultDisk) / kDiskStep * kDiskStep;
}

std::expected<act_engine::ActEngineLimits, std::string> size_engine(const HostResources& host,
                                                                    const config::EngineConfig& config) {
  using act_engine::EngineStorage;
  using config::StorageBacking;
  // The range is tested before the value is multiplied into bytes below.
  if (config.storage_gib && *config.storage_gib > kMaxGib) return std::unexpected(out_of_range("storage_gib"));
  // Kept apart from the amount because an unset size also yields 0 in requested.
  const bool size_given = config.storage_gib.has_value();
  const std::uint64_t requested = config.storage_gib.value_or(0) * kGiB;

  act_engine::ActEngineLimits limits;
  std::uint64_t budget = 0;
  if (config.storage == StorageBacking::Memory) {
    limits.storage = EngineStorage::Memory;
  } else {
    auto b = disk_budget(host.disk_free, size_given, requested);
    // Unset backing falls back to memory whenever the disk cannot take the
    // engine; only a backing the user chose is refused.
    if (!b && config.storage == StorageBacking::Disk) return std::unexpected(b.error());
    limits.storage = b ? EngineStorage::Disk : EngineStorage::Memory;
    budget = b.value_or(0);
  }

  // Takes the smaller of half the total and three quarters of the available memory, then clamps
  // it. With 16 GiB in total and 8 GiB available the candidates are 8 and 6, so 6 GiB goes into
  // the clamp. Dividing before multiplying avoids overflow.
  const std::uint64_t automatic = std::clamp(std::min(host.memory_total / 2, host.memory_available / 4 * 3),
                                             kMinDefaultMemory, kMaxDefaultMemory);
  if (config.memory_gib) {
    if (*config.memory_gib > kMaxGib) return std::unexpected(out_of_range("memory_gib"));
    limits.memory_bytes = *config.memory_gib * kGiB;
  } else if (limits.storage == EngineStorage::Memory && size_given) {
    // Adding a third makes the requested storage three quarters of the memory, the same share the
    // default below allows: 12 GiB of storage asks for 16 GiB of memory.
    limits.memory_bytes = std::max(automatic, saturating_add(requested, requested / 3));
    // The memory this size needs must exist: never promise a tmpfs larger
    // than the host could ever back.
    if (limits.memory_bytes > host.memory_total)
      return std::unexpected(fmt::format(
          "[engine] storage_gib = {} needs {} GiB of memory on the Docker host for memory-backed storage, which has "
          "{} GiB",
          requested / kGiB, (limits.memory_bytes + kGiB - 1) / kGiB, host.memory_total / kGiB));
  } else {
    limits.memory_bytes = automatic;
  }

  if (limits.storage == EngineStorage::Disk) {
    limits.storage_bytes = budget;
  } else if (size_given) {
    limits.storage_bytes = requested;
  } else {
    // Storage is limited both by the fixed amount kept back and by three quarters of the memory,
    // whichever leaves less. The minimum is applied last and wins over both.
    const std::uint64_t m = limits.memory_bytes;
    limits.storage_bytes =
        std::max(std::min(m > kMemoryStorageKeep ? m - kMemoryStorageKeep : 0, m / 4 * 3), kMinMemoryStorage);
  }

  // A host that reports 0 CPUs counts as 1, and the default cap does not apply to a configured
  // number. Four CPUs become 4000000000.
  limits.nano_cpus = saturating_mul(config.cpus ? *config.cpus : std::min(std::max<std::uint64_t>(host.cpus, 1),
                                                                           kMaxDefaultCpus),
                                    1000000000ULL);
  limits.pids = config.pids.value_or(kDefaultPids);
  // Configured CPU and process counts have had no range test before this point.
  if (!act_engine::within_bounds(limits))
    return std::unexpected(
        fmt::format("[engine] limits {}: {}", act_engine::debug_text(limits), act_engine::kInvalidLimits));
  return limits;
}

}  // namespace vorn_service::ci::limits
