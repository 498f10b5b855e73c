#pragma once
// `vorn gc`: collection of what the system leaves behind. `preview` and
// `apply` page through and remove retired setup and manifest containers
// through the daemon, one token at a time; `--unmanaged` previews Docker
// objects that carry none of the system's labels on this machine, and with
// `--apply --yes` has the daemon take its own census and remove them. No
// form starts a daemon.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace vorn_native::gc {

// Previews hold at most this many candidates.
inline constexpr std::uint32_t kMaxPreviewLimit = 64;

// The options shared by every collection preview (`gc preview`, the
// manifest volume previews and the setup reconcile preview).
struct PreviewArguments {
  std::filesystem::path state_dir;
  std::string workspace;  // the raw argument
  std::uint64_t after = 0;
  std::uint32_t limit = kMaxPreviewLimit;
  bool json = false;
};

// The arguments after the word `preview`: `--state-dir` and `--workspace`
// (required, non-empty), `--after`, `--limit` (1..=64) and `--json`, each at
// most once. Nothing for an empty list or any fault; the caller answers that
// with the usage text.
std::optional<PreviewArguments> parse_gc_preview_arguments(std::span<const std::string> args);

// The options of every token apply (`gc apply` and the manifest volume
// applies).
struct ApplyArguments {
  std::filesystem::path state_dir;
  std::string workspace;  // the raw argument
  std::string candidate;
  bool json = false;
};

// The arguments after the word `apply`: `--state-dir`, `--workspace` and
// `--candidate` (required, non-empty, the token UTF-8), `--apply` and `--yes`
// (both required) and `--json`, each at most once. Nothing for any fault.
std::optional<ApplyArguments> parse_gc_apply_arguments(std::span<const std::string> args);

// The collection verbs' daemon failure: "vorn gc preview: daemon unavailable
// or request failed" on standard error, or with `json` its object on
// standard output. Gives the exit status, 1.
int gc_failure(bool json);

// The arguments after `gc`; the exit status.
int run_gc(std::span<const std::string> args);

}  // namespace vorn_native::gc
