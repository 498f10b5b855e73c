#pragma once
// The application container of a setup: its creation profile derived from
// the plan, the request's workspace (which must still be the plan's) and the
// prepared image (named by a digest of the profile itself), the Docker steps
// that inspect, create and start it,
// the proof of an existing container against Docker's own inspection, the
// ensure pipeline and adoption. Nothing existing is ever repaired, replaced
// or removed here; only a container that the ensure itself created and that
// failed before anything could record it is removed again.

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

#include "vorn_core/resource_labels.hpp"
#include "vorn_setup/plan.hpp"
#include "vorn_setup/prepare.hpp"
#include "vorn_setup/setup_steps.hpp"

namespace vorn_setup {

inline constexpr std::size_t kMaxInspectBytes = 262'144;
inline constexpr std::size_t kMaxProfileBytes = 2'097'152;
inline constexpr std::size_t kMaxCreationEntries = 128;
// The removal of a created container that failed has bounds of its own: it
// runs after the ensure's budget, deadline or cancellation may be spent.
inline constexpr std::uint64_t kRemoveOutputLimit = 16384;
inline constexpr std::chrono::seconds kRemoveTimeLimit{30};
inline constexpr std::string_view kContainerNamePrefix = "vorn-setup-v2-";

inline constexpr std::string_view kLabelManaged = "com.brannoc.vorn.setup-managed";
inline constexpr std::string_view kLabelContent = "com.brannoc.vorn.setup-content-sha256";
inline constexpr std::string_view kLabelContainer = "com.brannoc.vorn.setup-container";
inline constexpr std::string_view kLabelProfile = "com.brannoc.vorn.setup-creation-profile";

class [[nodiscard]] SetupEnsureError {
 public:
  enum class Kind : std::uint8_t { Invalid, NotExpectedApp, Cancelled, DeadlineExceeded, Engine, Failed, Protocol, NotOwned };
  [[nodiscard]] static SetupEnsureError invalid(std::string text) { return SetupEnsureError(Kind::Invalid, std::move(text)); }
  [[nodiscard]] static SetupEnsureError not_expected() { return SetupEnsureError(Kind::NotExpectedApp, {}); }
  [[nodiscard]] static SetupEnsureError cancelled() { return SetupEnsureError(Kind::Cancelled, {}); }
  [[nodiscard]] static SetupEnsureError deadline() { return SetupEnsureError(Kind::DeadlineExceeded, {}); }
  [[nodiscard]] static SetupEnsureError protocol(std::string text) { return SetupEnsureError(Kind::Protocol, std::move(text)); }
  // An existing container or volume this state directory does not own; the
  // text names it and says whose it is, and is shown as it is.
  [[nodiscard]] static SetupEnsureError not_owned(std::string text) { return SetupEnsureError(Kind::NotOwned, std::move(text)); }
  [[nodiscard]] static SetupEnsureError failed(std::string op, std::string detail);
  [[nodiscard]] static SetupEnsureError from_command(CommandError error);
  Kind kind() const { return kind_; }
  const std::string& text() const { return a_; }
  // The engine run's own failure, for the Engine kind.
  const std::optional<CommandError>& engine_error() const { return engine_; }
  // The display text of the kind with its details. Never fails.
  std::string message() const;

 private:
  SetupEnsureError(Kind kind, std::string a) : kind_(kind), a_(std::move(a)) {}
  Kind kind_;
  std::string a_, b_;
  std::optional<CommandError> engine_;
};

// What a failure over an output budget adds to its message when that budget
// is a share of the ensure's output limit: " (the ensure's output limit of L bytes
// is split: P for preparing the image, E for ensuring the container;
// each step may use what its part has left, standard output and standard
// error together)". The bare budget, or what a step had left of it,
// would read as a limit the user never gave.
std::string output_share_note(std::uint64_t prepare_budget, std::uint64_t ensure_budget);
// Whether an engine failure is the output-limit kind.
bool over_output_limit(const std::optional<CommandError>& error);

// ---- path and reference checks ------------------------------------------------

// An absolute container path without empty and "." components (others are
// given back unchanged). Pure.
std::string lexical_container_path(std::string_view path);
// Invalid unless the path is absolute, at most 4096 bytes, without NUL,
// backslash, empty or ".." components.
[[nodiscard]] std::expected<void, SetupEnsureError> validate_container_path(std::string_view path);
// Invalid unless an absent path, or a relative one of at most 4096 bytes
// without NUL, backslash, drive letter, empty or ".." components.
[[nodiscard]] std::expected<void, SetupEnsureError> validate_workspace_relative(const std::optional<std::string>& path);
// The canonical workspace directory; Invalid when it is not absolute, not a
// directory (a link to one is not), or cannot be resolved. Reads metadata.
[[nodiscard]] std::expected<std::filesystem::path, SetupEnsureError> canonical_workspace(const std::filesystem::path& path);
// Whether a canonical workspace is the plan's, component by component (a
// repeated or trailing separator makes no difference). Pure.
bool is_plan_workspace(const SetupPlan& plan, const std::filesystem::path& canonical);
// The canonical path of an existing member of the workspace; Invalid when it
// is missing, a link, unresolvable or resolves outside `root`.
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

  // The `docker container create` arguments of the profile, in their fixed
  // order (the order is part of the container's identity). Pure.
  std::vector<std::string> create_args() const;
};

// The creation profile of the plan's container in the canonical workspace,
// named and labelled by its digest; Invalid for any defect of the plan, of
// the workspace (which must still be the plan's), its mounts or the prepared
// image.
[[nodiscard]] std::expected<DerivedEnsure, SetupEnsureError> derive_creation(const SetupPlan& plan,
                                                                             const std::filesystem::path& workspace,
                                                                             const PreparedImage& image);
// The name of the derived profile; fails as `derive_creation`.
[[nodiscard]] std::expected<std::string, SetupEnsureError> setup_container_name(const SetupPlan& plan,
                                                                                const std::filesystem::path& workspace,
                                                                                const PreparedImage& image);
// The lowercase hex SHA-256 over the workspace and the profile's arguments,
// each length-framed. Pure.
std::string creation_digest(std::string_view workspace, const std::vector<std::string>& profile);
// The `--tmpfs` value: the target, then ":" and its options when it has any.
std::string tmpfs_docker_value(const SetupTmpfs& tmpfs);
// Strict JSON: at most 256 KiB, one value, no duplicate member names.
std::optional<nlohmann::json> bounded_json(std::string_view bytes);
// The five arguments of a login-shell run of `command`, keeping the image's
// search path in front.
std::vector<std::string> login_shell_args(std::string_view command);
// "sh", "-c", the wrapper script, its name and `command` as its argument.
std::vector<std::string> shell_args(std::string_view wrapper, std::string_view command);
// The container path of a workspace-relative workdir through the longest
// declared mount that covers it (a directory); Invalid otherwise. Shared
// with task commands, as is `derive_mounts`.
[[nodiscard]] std::expected<std::string, SetupEnsureError> resolve_workdir(const std::string& workdir,
                                                             const std::vector<vorn_core::setup::WorkspaceMount>& mounts,
                                                             const std::filesystem::path& root);
// The bind mounts with canonical sources; Invalid for a duplicate target, a
// source outside the workspace or a text a `--mount` value cannot carry.
[[nodiscard]] std::expected<std::vector<SetupEnsureMount>, SetupEnsureError> derive_mounts(
    const std::filesystem::path& root, const std::vector<vorn_core::setup::WorkspaceMount>& mounts);
// Receipt checks of the plan against its document (content hash, task
// names, application source); Invalid when modified.
[[nodiscard]] std::expected<void, SetupEnsureError> check_plan_receipt(const SetupPlan& plan);
// Invalid unless the prepared image is the one this plan pulls or builds.
[[nodiscard]] std::expected<void, SetupEnsureError> validate_prepared_image(const SetupPlan& plan, const PreparedImage& image);

// ---- inspection ---------------------------------------------------------------------

struct SetupEnsureObservedContainer {
  std::string id;
  std::string image;
  nlohmann::json document;
  std::map<std::string, std::string> labels;
  bool running = false;
};

// The container of a `container inspect` answer: its ID, image, running
// state and the four ownership labels; Incomplete for anything missing or
// malformed.
[[nodiscard]] std::expected<SetupEnsureObservedContainer, CommandError> parse_inspection(std::string_view stdout_bytes);
// Status 1 with "no such container" in its standard error.
bool is_absent_container(const CommandResult& result);
// The 64-hex container ID `container create` printed; Protocol otherwise.
[[nodiscard]] std::expected<std::string, SetupEnsureError> parse_created_id(std::string_view stdout_bytes);
// NotExpectedApp unless the container has the profile's image and labels.
[[nodiscard]] std::expected<void, SetupEnsureError> validate_observed(const SetupEnsureObservedContainer& observed,
                                                        const DerivedEnsure& profile);
// NotExpectedApp unless the container's whole configuration (against its
// image's) is exactly what the profile creates.
[[nodiscard]] std::expected<void, SetupEnsureError> verify_actual_configuration(const SetupEnsureObservedContainer& observed,
                                                                  const DerivedEnsure& profile,
                                                                  const nlohmann::json& image);
// NotExpectedApp unless a `volume inspect` answer is the local volume with
// the profile's name and labels (at `mountpoint` when given).
[[nodiscard]] std::expected<void, SetupEnsureError> verify_volume_observation(const SetupNamedVolume& volume,
                                                                const nlohmann::json& object,
                                                                const std::optional<std::string>& mountpoint);

// ---- the steps ----------------------------------------------------------------

struct EnsureVolumeInspect {
  std::string name;
};
struct EnsureVolumeCreate {
  SetupNamedVolume volume;
};
struct EnsureContainerInspect {
  std::string name;
};
struct EnsureImageInspect {
  std::string reference;
};
struct EnsureContainerCreate {
  DerivedEnsure profile;
};
struct EnsureContainerStart {
  std::string name;
};
// By the id that the creation returned, with its anonymous volumes.
struct EnsureContainerRemove {
  std::string id;
};
using SetupEnsureCommand = std::variant<EnsureVolumeInspect, EnsureVolumeCreate, EnsureContainerInspect,
                                        EnsureImageInspect, EnsureContainerCreate, EnsureContainerStart,
                                        EnsureContainerRemove>;
// The `docker` arguments of one step ("--" before every name, the create
// arguments of the profile). Pure.
std::vector<std::string> docker_args(const SetupEnsureCommand& command);
// Which step a command is. Pure.
EnsureStepKind step_kind(const SetupEnsureCommand& command);

// What the engine answered to one step: Completed with the step's result;
// for a container inspect, Inspected (status 0, the inspection in stdout) or
// Absent (Docker answered "no such container").
using SetupEnsureResponse = EnsureStepOutcome;

// The engine of the ensure steps: inspections run privately (nothing reaches
// `events`), the mutating steps stream into `events`.
using SetupEnsureEngine = StepEngine<SetupEnsureCommand, std::expected<SetupEnsureResponse, CommandError>>;

// ---- ensure and adoption ------------------------------------------------------------

// The label that names the registry (the state directory) an ensure made a
// container or volume for: the registry label every managed object carries.
inline constexpr std::string_view kLabelOwnerRegistry = vorn_core::kLabelRegistry;

// Whom an ensure works for. The containers and volumes it creates carry this
// registry's identifier (kLabelOwnerRegistry); an existing one is taken as
// its own only when it carries that identifier or this registry already
// records it (as an explicit adoption does): the same workspace ensured from
// two state directories derives the same names, and each directory's
// collection removes what it records. An ensure without an owner labels and
// checks nothing (adoption itself, the tests of the steps).
class SetupEnsureOwner {
 public:
  enum class Object : std::uint8_t { Container, Volume };
  virtual ~SetupEnsureOwner() = default;
  virtual const std::string& registry_id() const = 0;
  // Whether this registry records the object; a text when it cannot say.
  virtual Async<std::expected<bool, std::string>> records(Object object, std::string name) const = 0;
  // Puts the image an ensure has just built on record, before anything
  // else is made from it; a text when that failed. An owner that keeps no
  // record of images has nothing to do.
  virtual Async<std::expected<void, std::string>> built(PreparedImage image) const {
    (void)image;
    co_return std::expected<void, std::string>{};
  }
  // Puts the object an ensure is about to create on record, before the
  // create is sent: a create the engine carries out after the daemon is
  // gone then still leaves an object the registry knows. A text when that
  // failed, and the create is not sent.
  virtual Async<std::expected<void, std::string>> creating(Object object, std::string name) const {
    (void)object;
    (void)name;
    co_return std::expected<void, std::string>{};
  }
};

struct SetupEnsureRequest {
  std::filesystem::path workspace;
  std::uint64_t output_limit = 0;
  std::chrono::nanoseconds timeout{0};
  const SetupPlan* plan = nullptr;
  const PreparedImage* image = nullptr;
  CancellationToken cancellation;
  EventSender events;
  const SetupEnsureOwner* owner = nullptr;  // must outlive the operation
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

// Proves and starts the existing container, or creates its volumes and the
// container and starts it; never repairs or removes an existing container.
// A container it created, whose inspection showed the created id, and whose
// proof or start then failed is removed (its volumes stay): unrecorded, it
// would be seen by no collection and block every later ensure. Every failure
// is a SetupEnsureError (NotExpectedApp for a container that does not prove).
// The engine, the plan and the image the request points to must outlive the
// returned operation.
Async<std::expected<SetupEnsureResult, SetupEnsureError>> ensure_setup_app(const SetupEnsureEngine& engine,
                                                                          SetupEnsureRequest request);
// Proves an existing container without creating or starting anything;
// NotExpectedApp when it is absent or does not prove.
Async<std::expected<SetupEnsureResult, SetupEnsureError>> adopt_setup_app(const SetupEnsureEngine& engine,
                                                                         SetupEnsureRequest request);

struct PreparedSetupEnsure {
  PreparedImage image;
  SetupEnsureResult result;
};

using LogSender = hosket_api::async_engine::Sender<std::string>;

// Prepares the image, then ensures the container; failures are the job's
// message text. The engines and the plan must outlive the returned operation.
Async<std::expected<PreparedSetupEnsure, std::string>> execute_setup_ensure_pipeline(
    const SetupImageEngine& image_engine, const SetupEnsureEngine& ensure_engine, std::filesystem::path workspace,
    const SetupPlan& plan, hosket_api::async_engine::Deadline deadline,
    std::uint64_t prepare_budget, std::uint64_t ensure_budget, CancellationToken cancellation, EventSender events,
    LogSender log, const SetupEnsureOwner* owner = nullptr);

}  // namespace vorn_setup
