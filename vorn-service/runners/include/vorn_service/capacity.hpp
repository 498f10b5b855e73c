#pragma once
// How much work the daemon takes on at once and how large each piece may be.
// Built once at start from machine defaults, `runners.toml`, the environment
// and the `daemon serve` flags, each layer overriding the one before.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorn_service {

// Upper bound of every count and of the CPU number.
inline constexpr std::uint64_t kMaxCapacityCount = 1024;
inline constexpr double kMaxRunnerCpus = 1024.0;
inline constexpr std::uint64_t kDefaultStallSeconds = 1800;
inline constexpr double kDefaultRunnerCpus = 4.0;
inline constexpr std::string_view kRunnersFileName = "runners.toml";

// The processors this process may run on (its CPU affinity), else the
// machine's hardware threads; none when neither can be read.
std::optional<std::uint64_t> usable_processors();

// The CPU limit a runner container gets: the configured share, but never more
// than the `processors` there are, which the engine refuses outright ("Range
// of CPUs is from 0.01 to 2.00") on a machine smaller than the share. A
// share of 0 (no limit) stays 0; unknown processors leave the share as it is.
[[nodiscard]] double applied_cpus(double configured, std::optional<std::uint64_t> processors);

struct RunnerCapacity {
  std::uint64_t slots = 2;
  std::uint64_t control_slots = 2;
  double cpus = kDefaultRunnerCpus;
  std::optional<std::uint64_t> memory;
  std::optional<std::chrono::seconds> stall_seconds = std::chrono::seconds(kDefaultStallSeconds);
  bool docker_proxy = false;

  // The defaults for a machine of `parallelism` hardware threads (nullopt: the
  // parallelism could not be read).
  static RunnerCapacity defaults(std::optional<std::uint64_t> parallelism);
  // The defaults for the processors this process may run on.
  static RunnerCapacity machine_defaults();

  // Defaults, then `<state_dir>/runners.toml` when present, then the VORN_*
  // environment. The error is a complete message text.
  [[nodiscard]] static std::expected<RunnerCapacity, std::string> load(const std::filesystem::path& state_dir);

  // Applies the text of a runners.toml in place; errors name the file and line.
  [[nodiscard]] std::expected<void, std::string> apply_file(std::string_view text);

  // Sets one setting by its key; errors name the key.
  [[nodiscard]] std::expected<void, std::string> set(std::string_view key, std::string_view value);

  // The one-line description printed at daemon start.
  std::string describe() const;

  bool operator==(const RunnerCapacity&) const = default;
};

// A whole number in 1..=1024, or the refusal text for `key`.
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_count(std::string_view key, std::string_view value);

// A byte count from a size such as 8g, 512MB or 1024, or the refusal text of `memory`.
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_bytes(std::string_view value);

}  // namespace vorn_service
