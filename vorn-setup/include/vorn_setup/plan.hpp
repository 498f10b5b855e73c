#pragma once
// Planning a setup: acquire its document (local file, HTTPS, or the private
// cache), check and parse it, materialise its inline Dockerfile and companion
// files under the state directory, and copy the result into an inert,
// validated plan. Planning never writes the workspace, never runs Docker and
// never applies anything.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorn_core/manifest.hpp"
#include "vorn_core/setup.hpp"
#include "vorn_setup/acquire.hpp"
#include "vorn_setup/materialize.hpp"

namespace vorn_setup {

// Named volumes, tmpfs mounts and the host Docker socket are filled only by
// manifest stack plans; a setup document leaves them empty.
struct SetupNamedVolume {
  std::string name;
  std::string target;
  std::map<std::string, std::string> labels;
  bool operator==(const SetupNamedVolume&) const = default;
};

struct SetupTmpfsSize {
  std::uint64_t value = 0;
  char unit = 'm';  // b, k, m, g
  bool operator==(const SetupTmpfsSize&) const = default;
};

struct SetupTmpfs {
  std::string target;
  bool read_only = false;
  std::optional<std::uint32_t> mode;
  std::optional<SetupTmpfsSize> size;
  std::optional<bool> exec;
  bool operator==(const SetupTmpfs&) const = default;
};

enum class SetupHostDockerSocketSource : std::uint8_t { VarRunDockerSock, RunDockerSock };
// The source a host socket path names; nothing for any other path. Pure.
std::optional<SetupHostDockerSocketSource> from_host_path(std::string_view path);
// "/var/run/docker.sock" or "/run/docker.sock". Pure.
std::string_view host_path(SetupHostDockerSocketSource source);

struct SetupHostDockerSocket {
  std::string target;
  std::optional<std::string> docker_proxy_dir;
  SetupHostDockerSocketSource source = SetupHostDockerSocketSource::VarRunDockerSock;
  bool read_only = false;
  bool operator==(const SetupHostDockerSocket&) const = default;
};

struct PlanPinnedImage {
  std::string image;
  bool operator==(const PlanPinnedImage&) const = default;
};
struct PlanInlineDockerfile {
  std::filesystem::path dockerfile_path;
  bool operator==(const PlanInlineDockerfile&) const = default;
};
using SetupPlanAppSource = std::variant<PlanPinnedImage, PlanInlineDockerfile>;

// The macOS guest of a manifest stack: the settings of the guest container and
// its one durable storage volume, always pinned and machine-wide.
struct SetupMacosGuest {
  std::string version;
  std::string ram_size;
  std::string disk_size;
  std::string storage_volume;  // the Docker name of the volume at /storage
  std::uint16_t ssh_port = 0;
  std::uint16_t web_port = 0;
  std::uint16_t cpu_cores = 1;
  vorn_core::manifest::VolumeRetention storage_retention = vorn_core::manifest::VolumeRetention::Pinned;
  vorn_core::manifest::VolumeScope storage_scope = vorn_core::manifest::VolumeScope::Machine;
  bool operator==(const SetupMacosGuest&) const = default;
};

struct SetupPlan {
  SetupSourceKind source_kind = SetupSourceKind::LocalFile;
  std::string content_sha256;
  std::uint64_t schema_version = 1;
  std::filesystem::path workspace;
  std::optional<std::filesystem::path> asset_root;
  std::vector<std::string> task_names;
  vorn_core::setup::SetupApp app;
  std::map<std::string, vorn_core::setup::SetupTask> tasks;
  SetupPlanAppSource app_source;
  std::vector<SetupNamedVolume> named_volumes;
  std::vector<SetupTmpfs> tmpfs;
  std::optional<SetupHostDockerSocket> host_docker_socket;
  std::optional<SetupMacosGuest> macos_guest;
  bool operator==(const SetupPlan&) const = default;
};

struct SetupPlanRequest {
  std::filesystem::path state_dir;
  std::filesystem::path workspace;
  std::string config_locator;
  SetupAcquisitionPolicy policy = SetupAcquisitionPolicy::OnlineRefresh;
};

class [[nodiscard]] SetupPlanError {
 public:
  SetupPlanError(SetupAcquireError e) : error_(std::move(e)) {}      // NOLINT
  SetupPlanError(SetupMaterializeError e) : error_(std::move(e)) {}  // NOLINT
  // "setup acquisition: {}" or "setup materialization: {}".
  std::string message() const;
  const std::variant<SetupAcquireError, SetupMaterializeError>& error() const { return error_; }

 private:
  std::variant<SetupAcquireError, SetupMaterializeError> error_;
};

// Acquires, materialises and copies the setup into a plan through the
// platform HTTP client; an acquisition or materialisation error otherwise.
Async<std::expected<SetupPlan, SetupPlanError>> plan_setup(SetupPlanRequest request);
// `plan_setup` with the given remote transport.
Async<std::expected<SetupPlan, SetupPlanError>> plan_setup_with_transport(SetupPlanRequest request,
                                                                          const SetupRemoteTransport& transport);

}  // namespace vorn_setup
