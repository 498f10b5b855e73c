#pragma once
// The application container of a setup: its creation profile derived from
// the plan, the workspace and the prepared image (named by a digest of the
// profile itself), the six Docker steps that inspect, create and start it,
// the proof of an existing container against Docker's own inspection, the
// ensure pipeline and adoption. Nothing existing is ever repaired, replaced
// or removed here.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_setup/plan.hpp"
#include "vorn_setup/prepare.hpp"

namespace vorn_setup {

inline constexpr std::size_t kMaxInspectBytes = 262'144;
inline constexpr std::size_t kMaxProfileBytes = 2'097'152;
inline constexpr std::size_t kMaxCreationEntries = 128;
inline constexpr std::string_view kContainerNamePrefix = "vorn-setup-v2-";

inline constexpr std::string_view kLabelManaged = "com.brannoc.vorn.setup-managed";
inline constexpr std::string_view kLabelContent = "com.brannoc.vorn.setup-content-sha256";
inline constexpr std::string_view kLabelContainer = "com.brannoc.vorn.setup-container";
inline constexpr std::string_view kLabelProfile = "com.brannoc.vorn.setup-creation-profile";

class [[nodiscard]] SetupEnsureError {
 public:
  enum class Kind : std::uint8_t { Invalid, NotExpectedApp, Cancelled, DeadlineExceeded, Engine, Failed, Protocol };
  [[nodiscard]] static SetupEnsureError invalid(std::string text) { return SetupEnsureError(Kind::Invalid, std::move(text)); }
  [[nodiscard]] static SetupEnsureError not_expected() { return SetupEnsureError(Kind::NotExpectedApp, {}); }
  [[nodiscard]] static SetupEnsureError cancelled() { return SetupEnsureError(Kind::Cancelled, {}); }
  [[nodiscard]] static SetupEnsureError deadline() { return SetupEnsureError(Kind::DeadlineExceeded, {}); }
  [[nodiscard]] static SetupEnsureError protocol(std::string text) { return SetupEnsureError(Kind::Protocol, std::move(text)); }
  [[nodiscard]] static SetupEnsureError failed(std::string op, std::string detail);
  [[nodiscard]] static SetupEnsureError from_command(CommandError error);
  Kind kind() const { return kind_; }
  const std::string& text() const { return a_; }
  std::string message() const;

 private:
  SetupEnsureError(Kind kind, std::string a) : kind_(kind), a_(std::move(a)) {}
  Kind kind_;
  std::string a_, b_;
  std::optional<CommandError> engine_;
};

// ---- path and reference checks ------------------------------------------------

std::string lexical_container_path(std::string_view path);
[[nodiscard]] std::expected<void, SetupEnsureError> validate_container_path(std::string_view path);
[[nodiscard]] std::expected<void, SetupEnsureError> validate_workspace_relative(const std::optional<std::string>& path);
[[nodiscard]] std::expected<std::filesystem::path, SetupEnsureError> canonical_workspace(const std::filesystem::path& path);
[[nodiscard]] std::expected<std::filesystem::path, SetupEnsureError> canonical_workspace_member(const std::filesystem::path& root,
                                                                                  std::string_view relative);
// Whether a text can stand inside a `--mount` value unchanged: no comma, no
// double quote, no control character.
bool mount_text_safe(std::string_view text);

// ---- creation profile --------------------------------------------------------------

struct SetupEnsureMount {
  std::string source;
  std::string target;
  bool read_only = false;
  bool operator==(const SetupEnsureMount&) const = default;
};

// The settings of a macOS guest container: environment values of the guest
// image and its two published loopback ports.
struct SetupEnsureMacosGuest {
  std::string version;
  std::string ram_size;
  std::string disk_size;
  std::uint16_t ssh_port = 0;
  std::uint16_t web_port = 0;
  std::uint16_t cpu_cores = 0;
  bool operator==(const SetupEnsureMacosGuest&) const = default;
};

// The repository of the fixed outside macOS guest image, and the host names
// of its registry (Docker Hub) that may stand in front of it.
inline constexpr std::string_view kMacosGuestRepository = "vornhq/macos-guest";
inline constexpr std::string_view kMacosGuestRegistryHosts[] = {"docker.io", "index.docker.io", "registry-1.docker.io"};
// A digest-pinned reference of that image, with or without a tag.
bool valid_macos_guest_image(std::string_view reference);
// 1 to 128 bytes without NUL, line feed, carriage return or "=".
bool valid_guest_env_value(std::string_view text);

struct DerivedEnsure {
  std::string name;
  std::string image_id;
  std::vector<SetupEnsureMount> mounts;
  std::vector<SetupNamedVolume> volumes;
  std::vector<SetupTmpfs> tmpfs;
  std::optional<std::string> workdir;
  std::optional<std::string> command;
  std::optional<SetupHostDockerSocket> host_docker_socket;
  std::optional<SetupEnsureMacosGuest> macos_guest;
  std::map<std::string, std::string> environment;
  std::map<std::string, std::string> labels;
  bool operator==(const DerivedEnsure&) const = default;

  std::vector<std::string> create_args() const;
};

[[nodiscard]] std::expected<DerivedEnsure, SetupEnsureError> derive_creation(const SetupPlan& plan, const std::filesystem::path& workspace,
                                                               const PreparedImage& image);
[[nodiscard]] std::expected<std::string, SetupEnsureError> setup_container_name(const SetupPlan& plan,
                                                                  const std::filesystem::path& workspace,
                                                                  const PreparedImage& image);
std::string creation_digest(std::string_view workspace, const std::vector<std::string>& profile);
std::string tmpfs_docker_value(const SetupTmpfs& tmpfs);
// Strict JSON: at most 256 KiB, one value, no duplicate member names.
std::optional<nlohmann::json> bounded_json(std::string_view bytes);
// The five arguments of a login-shell run of `command`, keeping the image's
// search path in front.
std::vector<std::string> login_shell_args(std::string_view command);
std::vector<std::string> shell_args(std::string_view wrapper, std::string_view command);
// The checks shared with task commands.
[[nodiscard]] std::expected<std::string, SetupEnsureError> resolve_workdir(const std::string& workdir,
                                                             const std::vector<vorn_core::setup::WorkspaceMount>& mounts,
                                                             const std::filesystem::path& root);
[[nodiscard]] std::expected<std::vector<SetupEnsureMount>, SetupEnsureError> derive_mounts(
    const std::filesystem::path& root, const std::vector<vorn_core::setup::WorkspaceMount>& mounts);
// Receipt checks of the plan against its document (content hash, task
// names, application source).
[[nodiscard]] std::expected<void, SetupEnsureError> check_plan_receipt(const SetupPlan& plan);
[[nodiscard]] std::expected<void, SetupEnsureError> validate_prepared_image(const SetupPlan& plan, const PreparedImage& image);

// ---- inspection ---------------------------------------------------------------------

struct SetupEnsureObservedContainer {
  std::string id;
  std::string image;
  nlohmann::json document;
  std::map<std::string, std::string> labels;
  bool running = false;
};

[[nodiscard]] std::expected<SetupEnsureObservedContainer, CommandError> parse_inspection(std::string_view stdout_bytes);
bool is_absent_container(const CommandResult& result);
[[nodiscard]] std::expected<std::string, SetupEnsureError> parse_created_id(std::string_view stdout_bytes);
[[nodiscard]] std::expected<void, SetupEnsureError> validate_observed(const SetupEnsureObservedContainer& observed,
                                                        const DerivedEnsure& profile);
[[nodiscard]] std::expected<void, SetupEnsureError> verify_actual_configuration(const SetupEnsureObservedContainer& observed,
                                                                  const DerivedEnsure& profile,
                                                                  const nlohmann::json& image);
[[nodiscard]] std::expected<void, SetupEnsureError> verify_volume_observation(const SetupNamedVolume& volume,
                                                                const nlohmann::json& object,
                                                                const std::optional<std::string>& mountpoint);

// ---- ensure and adoption ------------------------------------------------------------

struct SetupEnsureRequest {
  std::filesystem::path workspace;
  std::uint64_t output_limit = 0;
  std::chrono::nanoseconds timeout{0};
  const SetupPlan* plan = nullptr;
  const PreparedImage* image = nullptr;
  CancellationToken cancellation;
  EventSender events;
};

struct SetupEnsureResult {
  std::string container_name;
  std::string container_id;
  std::string image;
  bool created = false;
  bool started = false;
  bool running = false;
  bool operator==(const SetupEnsureResult&) const = default;
};

Async<std::expected<SetupEnsureResult, SetupEnsureError>> ensure_setup_app(DockerEngine engine, SetupEnsureRequest request);
Async<std::expected<SetupEnsureResult, SetupEnsureError>> adopt_setup_app(DockerEngine engine, SetupEnsureRequest request);

struct PreparedSetupEnsure {
  PreparedImage image;
  SetupEnsureResult result;
};

using LogSender = hosket_api::async_engine::Sender<std::string>;

// Prepares the image, then ensures the container; failures are the job's
// message text.
Async<std::expected<PreparedSetupEnsure, std::string>> execute_setup_ensure_pipeline(
    DockerEngine engine, std::filesystem::path workspace, const SetupPlan& plan, hosket_api::async_engine::Deadline deadline,
    std::uint64_t prepare_budget, std::uint64_t ensure_budget, CancellationToken cancellation, EventSender events,
    LogSender log);

}  // namespace vorn_setup
