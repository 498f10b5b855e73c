#pragma once
// The store of the secrets that the daemon hands to jobs: one owner-only file
// per secret in `<state>/secrets`, written by atomic replacement and read
// back only when it is a regular, non-linked, owner-only file. Plain
// synchronous functions shared by the daemon and the command line; every
// failure is a text ready to show, and no text ever holds a value.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn_service::secrets {

// Longest value; a stored file holds the value and one line feed.
inline constexpr std::size_t kMaxValueBytes = 4096;
// Why a value with a character outside visible ASCII is refused.
inline constexpr std::string_view kTokenCharsReason = "may hold only ASCII letters, digits and punctuation";

struct KnownSecret {
  std::string_view name;
  std::string_view env;
};
// Every secret the store knows, in its order.
inline constexpr KnownSecret kKnownSecrets[] = {{"github_token", "GITHUB_TOKEN"}};

enum class State { Missing, Present, Refused };

struct StatusRow {
  std::string name;
  State state = State::Missing;
  std::string reason;  // Refused only
};

// "missing", "present", "refused".
std::string_view state_word(State state);

std::filesystem::path secrets_dir(const std::filesystem::path& state_dir);
// Success for a known name, else "unknown secret \"NAME\"; known secrets: ...".
[[nodiscard]] std::expected<void, std::string> known(std::string_view name);
std::optional<std::string_view> secret_env_name(std::string_view name);

// The value with trailing CR and LF removed, or one of "is not UTF-8",
// "is empty", "is too large", "must be a single token without whitespace"
// (white space or a control character), kTokenCharsReason (any other
// character outside visible ASCII, U+0021 to U+007E).
[[nodiscard]] std::expected<std::string, std::string> validate_value(std::string_view bytes);

// The value, nothing when it is not stored, or why the stored file is refused.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_secret(const std::filesystem::path& state_dir,
                                                                   std::string_view name);
// Creates what is missing of the state directory and the secrets directory
// owner-only (0700) from the start, never wider first. The state directory
// must be the user's own, as the daemon requires (an existing one is made
// owner-only); one that another user owns, or that is sticky or writable by
// every user, is refused with the reason, and nothing is stored.
[[nodiscard]] std::expected<void, std::string> write_secret(const std::filesystem::path& state_dir, std::string_view name,
                                              std::string_view value);
// A secret that is not stored counts as removed; a secrets directory that is
// a link or not a directory is refused as on reading.
[[nodiscard]] std::expected<void, std::string> remove_secret(const std::filesystem::path& state_dir, std::string_view name);
std::vector<StatusRow> secret_status(const std::filesystem::path& state_dir);

// The row as one object: "env" (or null), "name", "reason" (null unless
// refused) and "status", in that order.
nlohmann::json status_json(const StatusRow& row);

}  // namespace vorn_service::secrets
