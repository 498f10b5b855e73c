#pragma once
// Checks the request validators share with the collection and manifest code:
// the decoders of the preview tokens that clients hand back in apply
// requests, and the manifest path rule.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <initializer_list>

#include "vorn_service/transport_error.hpp"
#include "vorn_service/wire.hpp"

namespace vorn_service::wire_validate::detail {

// The three fields a preview token names.
struct TokenFields {
  std::string id;
  std::string name;
  std::string generation;
  bool operator==(const TokenFields&) const = default;
};

// Hex digits after a token's prefix: at most this many (12288 bytes).
inline constexpr std::size_t kMaxTokenHexDigits = 24576;
// Bytes of one token field.
inline constexpr std::size_t kMaxTokenFieldBytes = 8192;

// "sgc1-" then two hex digits (either case) per byte of id, name and
// generation, each 1..=8192 bytes of UTF-8 without NUL and each ended by one
// NUL, nothing after. Failures: Protocol("invalid setup gc candidate").
[[nodiscard]] std::expected<TokenFields, Error> parse_setup_gc_token(std::string_view token);
// The same encoding under "mvg1-", "mvr1-" and "srm1-".
[[nodiscard]] std::expected<TokenFields, Error> parse_manifest_volume_gc_token(std::string_view token);
[[nodiscard]] std::expected<TokenFields, Error> parse_manifest_volume_release_token(std::string_view token);
[[nodiscard]] std::expected<TokenFields, Error> parse_setup_reconcile_missing_token(std::string_view token);

// Bytes of a manifest path relative to its workspace.
inline constexpr std::size_t kMaxManifestPathBytes = 4096;

// True for 1..=4096 bytes without NUL or backslash, not starting with "/",
// whose components between slashes are all non-empty and neither "." nor "..".
bool safe_manifest_relative_path(std::string_view path);

// ---- shared request rules -------------------------------------------------

// Bytes of a workspace, a setup config locator or a manifest path.
inline constexpr std::size_t kMaxRequestTextBytes = 8192;
// Setup jobs: at most five minutes and 8 MiB of captured output.
inline constexpr std::uint64_t kMaxSetupDeadlineMs = 300'000;
inline constexpr std::uint32_t kMaxSetupOutputLimit = 8'388'608;
// Manifest jobs: at most four hours and 64 MiB of captured output.
inline constexpr std::uint64_t kMaxManifestDeadlineMs = 14'400'000;
inline constexpr std::uint32_t kMaxManifestOutputLimit = 67'108'864;
// Bytes of a task name and of a stack name.
inline constexpr std::size_t kMaxTaskNameBytes = 64;
inline constexpr std::size_t kMaxStackBytes = 128;
// Entries of a diagnostics or preview page.
inline constexpr std::uint32_t kMaxPageLimit = 64;
// A follow lease is 0 (none) or 1 s to 10 minutes.
inline constexpr std::uint64_t kMinFollowLeaseMs = 1'000;
inline constexpr std::uint64_t kMaxFollowLeaseMs = 600'000;
// The unmanaged apply's include list.
inline constexpr std::size_t kMaxUnmanagedIncludes = 1024;
inline constexpr std::size_t kMaxUnmanagedIncludeBytes = 8192;

// 1..=max bytes without a NUL byte.
bool request_text(std::string_view text, std::size_t max = kMaxRequestTextBytes);
// 1..=64 bytes; the first an ASCII letter or digit, the rest letters, digits,
// '-' or '_'.
bool task_name(std::string_view name);
// 1..=128 bytes, each an ASCII letter, digit, '-' or '_'.
bool stack_name(std::string_view stack);

// The Request fields that validators require to be empty.
enum class Field : std::uint8_t {
  Workspace, Stack, Digest, JobId, LogAfter, LogLimit, SetupConfig, SetupPolicy, SetupDeadlineMs,
  SetupOutputLimit, SetupTaskName, DiagnosticAfter, DiagnosticLimit, GcCandidateToken, GcConfirm,
  SetupDoneConfirm, SetupAdoptConfirm,
};

// True when every listed field is at its default (empty text, 0, false).
bool all_empty(const wire::Request& request, std::initializer_list<Field> fields);

// The fields a preview leaves empty, and those an apply leaves empty.
bool preview_list_empty(const wire::Request& request);
bool apply_list_empty(const wire::Request& request);

}  // namespace vorn_service::wire_validate::detail
