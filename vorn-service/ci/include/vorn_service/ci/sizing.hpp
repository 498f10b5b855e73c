#pragma once
// What the Docker host offers an engine, and the reader of the Linux memory
// report that tells how much of its memory is free.

#include <cstdint>
#include <optional>
#include <string_view>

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

}  // namespace vorn_service::ci::limits
