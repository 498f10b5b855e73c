#pragma once
// The arguments of the collection forms that go through the daemon (`vorn gc
// preview` and `apply`), which the manifest volume collection shares: their
// option words, their parsers and the failure they answer with.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_native::gc {

// The option words of one form: values by name, flags by presence; only
// `--include` may repeat.
struct Words {
  std::optional<std::string> state_dir, workspace, after, limit, candidate, ttl;
  std::vector<std::string> include;
  bool json = false, apply = false, yes = false;
};

// Reads the words that `allowed` names; false on an unknown or repeated word
// or a missing value. Values are kept raw; their rules are the caller's.
bool read_words(std::span<const std::string> args, std::initializer_list<std::string_view> allowed, Words& w);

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

}  // namespace vorn_native::gc
