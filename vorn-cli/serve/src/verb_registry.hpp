#pragma once
// `vorn registry`: the daemon's registry pages (`resources`,
// `setup-ensure-events`), read-only and without starting a daemon, and the
// offline move of a legacy version-4 state directory (`import-v4`, then
// `reconcile-v4 preview|apply` against the local Docker engine).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorn_native::registry {

// Pages hold at most this many records.
inline constexpr std::uint32_t kMaxPageLimit = 64;

// The options of both page verbs.
struct PageArguments {
  std::filesystem::path state_dir;
  std::uint64_t after = 0;
  std::uint32_t limit = kMaxPageLimit;
  bool json = false;
};

// `--state-dir` (required, non-empty), `--after`, `--limit` (1..=64) and
// `--json`, each at most once; nothing on any fault.
std::optional<PageArguments> parse_registry_arguments(std::span<const std::string> args);

// The page verbs' failure: the text on standard error, or with `json` the
// error object on standard output. Gives the exit status, 1.
int registry_failure(bool json, std::string_view subverb);

// The arguments after `registry`; the exit status (2 after the usage text).
int run_registry(std::span<const std::string> args);

}  // namespace vorn_native::registry
