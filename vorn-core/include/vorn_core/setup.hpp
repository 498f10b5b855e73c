#pragma once
// Setup documents (one application container, its workspace mounts, tasks and
// companion files) read from TOML, and the locators that name them.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn_core::setup {

// The whole failure text shown to the user.
struct [[nodiscard]] SetupError {
  std::string message;
};

struct PinnedImage {
  std::string reference;  // name@sha256:<64 lowercase hex>
  bool operator==(const PinnedImage&) const = default;
};
struct InlineDockerfile {
  std::string text;
  bool operator==(const InlineDockerfile&) const = default;
};
using SetupSource = std::variant<PinnedImage, InlineDockerfile>;

struct WorkspaceMount {
  std::string source;  // safe workspace-relative path
  std::string target;  // normalized absolute container path
  bool readonly = false;
  bool operator==(const WorkspaceMount&) const = default;
};

struct SetupApp {
  SetupSource source;
  std::map<std::string, std::string> environment;
  std::optional<std::string> workdir;  // safe workspace-relative path
  std::optional<std::string> command;  // shell script
  std::vector<WorkspaceMount> mounts;
  bool operator==(const SetupApp&) const = default;
};

struct SetupTask {
  std::string command;
  std::optional<std::string> workdir;
  std::map<std::string, std::string> environment;
  bool operator==(const SetupTask&) const = default;
};

struct CompanionFile {
  std::string path;  // safe relative path below the generated asset root
  std::string content;
  bool operator==(const CompanionFile&) const = default;
};

struct SetupDocument {
  std::uint64_t version = 1;
  SetupApp app;
  std::map<std::string, SetupTask> tasks;
  std::vector<CompanionFile> files;
  bool operator==(const SetupDocument&) const = default;
};

// Limits of a setup document.
inline constexpr std::size_t kMaxDocumentBytes = 1'048'576;
inline constexpr std::size_t kMaxImageBytes = 512;
inline constexpr std::size_t kMaxDockerfileBytes = 524'288;
inline constexpr std::size_t kMaxCommandBytes = 16'384;
inline constexpr std::size_t kMaxEnvValueBytes = 16'384;
inline constexpr std::size_t kMaxFileContentBytes = 262'144;
inline constexpr std::size_t kMaxEntries = 128;  // environment entries, mounts, tasks, files each
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxTaskNameBytes = 64;
inline constexpr std::size_t kMaxLocatorBytes = 8192;

// Parses the text of a TOML setup document; the first fault is the error.
[[nodiscard]] std::expected<SetupDocument, SetupError> parse_setup_document_toml(std::string_view text);

struct LocalLocator {
  std::string path;
  bool operator==(const LocalLocator&) const = default;
};
struct HttpsLocator {
  std::string url;
  bool operator==(const HttpsLocator&) const = default;
};
using SetupConfigLocator = std::variant<LocalLocator, HttpsLocator>;

// Classifies a locator as a local path or an HTTPS URL, unchanged, or refuses it.
[[nodiscard]] std::expected<SetupConfigLocator, SetupError> parse_setup_config_locator(std::string_view text);

// Path and image rules shared with the Compose translation.
//
// A workspace-relative path: 1..=4096 bytes, no NUL or backslash, no leading
// "/", no drive prefix, no empty or ".." segment.
bool is_safe_relative_path(std::string_view value);
// A container path: 1..=4096 bytes, no NUL or backslash, leading "/", and
// after it no empty or ".." segment ("/" alone is accepted).
bool is_container_path(std::string_view value);
// Whether a path can stand inside a Docker `--mount` option without changing
// it: no ",", "=", '"' and no control character.
bool is_mount_option_safe(std::string_view value);
// Why an image reference is not pinned, or nothing when it is.
enum class ImageFault { TooLong, WhitespaceOrControl, LeadingDash, NotPinned };
// Pinned is "name@sha256:" and 64 lowercase hexadecimal digits, within the
// image byte bound, with no whitespace, control character or leading "-".
std::optional<ImageFault> check_pinned_image(std::string_view reference);
// A shell-identifier environment name.
bool is_environment_name(std::string_view name);

}  // namespace vorn_core::setup
