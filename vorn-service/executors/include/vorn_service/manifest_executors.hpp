#pragma once
// The Docker-backed manifest executors: ensure one stack of a workspace's
// manifest as its labelled application container (also once per stack for a
// converge job), and run one declared task of a stack inside its proven,
// running container. Each plans the stack again within the job's deadline
// and cancellation and carries Docker's output into the job log through a
// forwarder task, masking secret values on the way.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn_engine/docker_engine.hpp"
#include "vorn_manifest/plan.hpp"
#include "vorn_service/executors.hpp"
#include "vorn_service/github_cache.hpp"
#include "vorn_service/runners.hpp"
#include "vorn_service/job_api.hpp"
#include "vorn_service/manifest_guest.hpp"
#include "vorn_service/secret_masker.hpp"

namespace vorn_service::executors {

// The bounded channel between the Docker steps and the log forwarder.
inline constexpr std::size_t kManifestEventCapacity = 1024;

// The daemon's entry to the stack plan: its state directory and its per-job
// Docker proxy directory (present when the daemon runs the proxy).
struct ManifestPlanContext {
  std::filesystem::path state_dir;
  std::optional<std::filesystem::path> docker_proxy_dir;
};

// The plan of `stack` (and `task`) of the workspace's manifest with the
// daemon's state and proxy folders; refusals as `manifest_stack_plan`.
hosket_api::async_engine::Async<vorn_manifest::Outcome<vorn_manifest::ManifestRuntimePlan>> manifest_stack_setup_plan_at(
    const ManifestPlanContext& context, std::filesystem::path workspace, std::string manifest, std::string stack,
    std::optional<std::string> task);

// ---- task secrets ------------------------------------------------------------

struct ManifestTaskSecrets {
  std::vector<std::pair<std::string, std::string>> environment;  // ("GITHUB_TOKEN", value)
  std::vector<std::string> missing;
  // A copy of `base` carrying the pairs in its child environment, and their
  // names.
  std::pair<vorn_engine::DockerEngine, std::vector<std::string>> docker_engine(const vorn_engine::DockerEngine& base) const;
};

// Reads each declared secret from the state directory's store; only
// "github_token" may be declared. One not set is listed as missing, not
// refused; a store that cannot be read is.
Outcome<ManifestTaskSecrets> load_manifest_task_secrets(const std::filesystem::path& state_dir,
                                                        const std::vector<std::string>& declared);
// The warning line a task gets before it runs: the token is declared but
// not set, or (without the proxy) the command runs `act` without declaring
// it; nothing otherwise.
std::optional<std::string> manifest_task_github_preflight(const std::vector<std::string>& declared,
                                                          const std::vector<std::string>& missing,
                                                          std::string_view command, bool proxy);

// ---- the task's GitHub API proxy ----------------------------------------------
// The task runs in the stack's container (bridge networking, which the
// ownership proof demands), whose own loopback is not the host's, so the
// proxy listens on the gateway of Docker's default bridge network.

// The one Docker call that reads the default bridge, `docker network inspect
// bridge --format` this: its IPAM config and its options as one JSON object.
inline constexpr std::string_view kBridgeInspectFormat =
    R"({"Config":{{json .IPAM.Config}},"Options":{{json .Options}}})";
// The option that names the bridge's host interface, and the name without it.
inline constexpr std::string_view kBridgeNameOption = "com.docker.network.bridge.name";
inline constexpr std::string_view kDefaultBridgeInterface = "docker0";
// Bytes of the IPAM config, or of Docker's error line, that a refusal shows.
inline constexpr std::size_t kMaxShownBridgeText = 300;

// A host network interface by name: its IPv4 addresses in dotted form
// (possibly none), or why there are none to read, a phrase that follows
// "host interface NAME" ("is absent", "could not be read: ...").
using InterfaceIpv4Lookup = std::function<std::expected<std::vector<std::string>, std::string>(const std::string&)>;

// The host's own interfaces, through if_nametoindex and getifaddrs.
std::expected<std::vector<std::string>, std::string> host_interface_ipv4(const std::string& name);

// Where a task's proxy listens, from the output of the bridge inspection
// above: the first IPv4 Gateway of the IPAM config; else an IPv4 address of
// the bridge's host interface (named by kBridgeNameOption, else docker0), one
// inside an IPv4 Subnet of the config first; else why not. A refusal names
// the network, its IPAM config and the interface. Unreadable output is
// refused as such.
std::expected<std::string, std::string> bridge_gateway_from_inspect(std::string_view output,
                                                                    const InterfaceIpv4Lookup& lookup);

// The failure of a task whose proxy could not start: "GitHub API proxy could
// not start: CAUSE", every secret value of the masker hidden.
std::string github_proxy_start_failure(std::string_view cause, const secrets::SecretMasker& masker);

// ---- executors -----------------------------------------------------------------

class DockerManifestEnsureExecutor final : public ManifestEnsureExecutor {
 public:
  // Plans within `context` and runs on the default engine.
  explicit DockerManifestEnsureExecutor(ManifestPlanContext context)
      : context_(std::move(context)), engine_(vorn_engine::DockerEngine::docker()) {}
  // Records the stack's volume intents in `registry` before any Docker object
  // exists, then prepares the image and ensures the container, half of the
  // output budget each (a budget below 2 is refused).
  Async<Outcome<SetupEnsureExecution>> execute(ManifestEnsureJobRequest request, const CancellationToken& token,
                                               const LogSender& log, registry_api::RegistryActor registry) override;

 private:
  ManifestPlanContext context_;
  vorn_engine::DockerEngine engine_;
};

// The stack's job caches as the runner's cache rules.
std::vector<runners::CacheRule> manifest_cache_rules(const std::vector<vorn_core::manifest::JobCache>& caches);

// The setting that names the upstream GitHub REST API of the tasks' proxies.
inline constexpr const char* kGithubApiBaseSetting = "VORN_GITHUB_API_BASE";

class DockerManifestAppTaskExecutor final : public ManifestAppTaskExecutor {
 public:
  // The upstream GitHub API base is the setting's value when set, else the
  // public API.
  explicit DockerManifestAppTaskExecutor(ManifestPlanContext context);
  // Runs the declared task in the stack's proven, running container (or its
  // macOS guest), with its secrets and, when asked, a GitHub API proxy; every
  // line and the result have the secret values masked.
  Async<Outcome<std::string>> execute(ManifestAppTaskJobRequest request, const CancellationToken& token,
                                      const LogSender& log,
                                      std::shared_ptr<ManifestAppTaskSessionRecorder> recorder) override;

 private:
  ManifestPlanContext context_;
  vorn_engine::DockerEngine engine_;
  std::string gh_program_ = "gh";
  std::string github_api_base_;
  std::shared_ptr<const GuestSshTaskTransport> guest_transport_ = std::make_shared<NativeGuestSshTaskTransport>();
  // Shared by the GitHub API proxies of every task this executor runs.
  github_proxy::ResponseCache github_cache_;
};

// The job system's view of manifests: converge stack lists and recovery
// contracts.
class NativeManifestPlanner final : public job_api::ManifestPlanner {
 public:
  // As `vorn_manifest::manifest_converge_stack_names`.
  Outcome<std::vector<std::string>> converge_stack_names(const std::filesystem::path& workspace,
                                                         const std::string& manifest) const override;
  // As `manifest_recovery::manifest_recovery_contract`.
  Outcome<ManifestRecoveryContract> recovery_contract(const ManifestEnsureJobRequest& request,
                                                      const SetupEnsureExecution& execution,
                                                      job_api::JobId job_id) const override;
};

}  // namespace vorn_service::executors
