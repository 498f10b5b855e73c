#pragma once
// What the Docker host offers an engine, the reader of the Linux memory
// report that tells how much of its memory is free, and the sizing of an
// engine from the `[engine]` settings and the host. Everything here is pure.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorn_service/ci/act_engine_create.hpp"
#include "vorn_service/ci/config.hpp"

namespace vorn_service::ci::limits {

struct HostResources {
  std::optional<std::uint64_t> disk_free;  // free bytes of the data root's file system
  std::uint64_t memory_total = 0;
  std::uint64_t memory_available = 0;
  std::uint64_t cpus = 0;
  bool operator==(const HostResources&) const = default;
};

// Values of the report at or above this many kB are not believed.
inline constexpr std::uint64_t kMeminfoCeilingKb = 1ULL << 54;

struct Meminfo {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  // "MemTotal" and "MemAvailable" of /proc/meminfo; nothing when either is
  // missing or unreadable.
  static std::optional<Meminfo> parse(std::string_view text);
  bool operator==(const Meminfo&) const = default;
};

// An unsigned 64-bit decimal: digits only after one optional "+", no
// overflow.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

inline constexpr std::uint64_t kGiB = 1ULL << 30;
inline constexpr std::uint64_t kMiB = 1ULL << 20;
// Disk kept free on the Docker host beside every disk-backed engine.
inline constexpr std::uint64_t kDiskMargin = 16 * kGiB;
// The default disk budget: at least this much room after the margin, at
// most the ceiling, in whole steps; the budget when the free disk is unknown.
inline constexpr std::uint64_t kMinDefaultDisk = 24 * kGiB;
inline constexpr std::uint64_t kMaxDefaultDisk = 128 * kGiB;
inline constexpr std::uint64_t kDiskStep = 8 * kGiB;
inline constexpr std::uint64_t kUnknownDiskBudget = 64 * kGiB;
// Default memory and CPUs.
inline constexpr std::uint64_t kMinDefaultMemory = 4 * kGiB;
inline constexpr std::uint64_t kMaxDefaultMemory = 48 * kGiB;
inline constexpr std::uint64_t kMaxDefaultCpus = 8;
inline constexpr std::uint64_t kDefaultPids = 4096;
// A default memory-backed storage leaves this much of the memory free and is
// at least the floor.
inline constexpr std::uint64_t kMemoryStorageKeep = 2 * kGiB;
inline constexpr std::uint64_t kMinMemoryStorage = 1 * kGiB;
// The largest `memory_gib` or `storage_gib` whose byte count fits.
inline constexpr std::uint64_t kMaxGib = (1ULL << 34) - 1;

// How much disk an engine may use: `requested` when the size was given (and
// the free disk after the margin holds it), else the default budget.
std::expected<std::uint64_t, std::string> disk_budget(std::optional<std::uint64_t> free, bool size_given,
                                                      std::uint64_t requested);

// The bounded limits of an engine for these settings on this host, or the
// refusal naming the `[engine]` key the host cannot meet. A set value is
// never lowered.
std::expected<act_engine::ActEngineLimits, std::string> size_engine(const HostResources& host,
                                                                    const config::EngineConfig& config);

}  // namespace vorn_service::ci::limits
