#pragma once
// `vorn jobs`: the daemon's jobs view (capacity, lane load, one row per job),
// each running job enriched with its live Docker containers, as a table or
// as one JSON object. Never starts the daemon.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn_native::jobs {

inline constexpr std::string_view kUsage = "vorn jobs [--state-dir STATE_DIR] [--json]";
// The label that names the run a job's containers belong to.
inline constexpr std::string_view kRunLabel = "com.brannoc.vorn.run";
// Widest key and error shown in the table.
inline constexpr std::size_t kKeyWidth = 28;
inline constexpr std::size_t kErrorWidth = 160;

// The arguments after `jobs`; the exit status (0 on success).
int run(std::span<const std::string> args);

// Writes the text to standard output in one piece; errors are ignored.
void emit(std::string_view text);

// Prints "usage: vorn jobs [--state-dir STATE_DIR] [--json]"; status 2.
[[nodiscard]] int fail();

// 59s, 1m01s, 1h00m, 25h01m.
std::string duration(std::uint64_t seconds);

// The text, or its first max-1 characters (code points) and "~".
std::string truncate(std::string_view text, std::size_t max);

// The whole table of a jobs view; `now_ms` is the current time in
// milliseconds since the Unix epoch.
std::string table(const nlohmann::json& view, std::uint64_t now_ms);

// Adds "run"/"containers" to every job holding a runner, from the Docker
// Engine API; a job whose lookup fails is left as it was.
void enrich(nlohmann::json& view);

}  // namespace vorn_native::jobs
