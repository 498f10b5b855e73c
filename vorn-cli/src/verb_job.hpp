#pragma once
// `vorn job status|logs|cancel`: one request about one job of a running
// daemon, printed as text or as one JSON object. Never starts the daemon.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorn_native::job {

// Page size of `job logs` without --limit, and the largest one accepted.
inline constexpr std::uint32_t kDefaultLogLimit = 64;
inline constexpr std::uint32_t kMaxLogLimit = 256;

struct BaseArguments {
  std::filesystem::path state_dir;
  std::uint64_t job_id = 0;
  bool json = false;
};

// The arguments after `job`; the exit status: 0 after a successful request,
// 2 for a usage error, 1 when the request failed.
int run_job(std::span<const std::string> args);

// `--state-dir` (required, non-empty), `--job-id` (required, not 0) and
// `--json`, each once, in any order; nothing when any rule is broken.
std::optional<BaseArguments> parse_job_base_arguments(std::span<const std::string> args);

// Prints "vorn job SUB: request failed", then ": " and `detail` when there
// is one (or the JSON object on standard output, without the detail);
// status 1.
[[nodiscard]] int job_failure(std::string_view sub_verb, bool json, std::string_view detail = {});

}  // namespace vorn_native::job
