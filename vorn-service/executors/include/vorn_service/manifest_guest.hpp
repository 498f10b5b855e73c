#pragma once
// The guest road of a manifest app task: a declared task of a macOS guest
// stack runs inside the guest over ssh, after an optional payload file was
// copied in with scp. The guest is reached at 127.0.0.1 on its forwarded SSH
// port with the daemon's own identity (guest-ssh/id_ed25519 in the state
// directory) and is trusted only when it shows the host key pinned for that
// port in guest-ssh/known_hosts-PORT beside it. Both files are provisioned by
// the operator; the daemon never creates, rotates or writes them.
//
// Every failure is one line of text. A failure before the task's own ssh run
// says that the task was not started; a transport failure or exit status 255
// during that run says that its completion is unknown.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hosket_api/async_engine.hpp"
#include "vorn_engine/docker_engine.hpp"
#include "vorn_engine/guest.hpp"
#include "vorn_manifest/plan.hpp"
#include "vorn_service/executors.hpp"

namespace vorn_service::executors {

inline constexpr std::size_t kMaxGuestCommandBytes = 16384;
inline constexpr std::uint64_t kMaxGuestPayloadBytes = 4294967296;

// Runs ssh and scp for guest tasks. Shared by every job; holds no state.
class GuestSshTaskTransport {
 public:
  virtual ~GuestSshTaskTransport() = default;
  // Runs the ssh command within `limits`, its output lines sent to `events`;
  // a cancellation stops it.
  virtual Async<vorn_engine::RunResult> stream(vorn_engine::GuestSshCommand command, vorn_engine::CommandLimits limits,
                                               std::optional<CancellationToken> cancel,
                                               vorn_engine::EventSender events) const = 0;
  // The same for one scp copy.
  virtual Async<vorn_engine::RunResult> stream_scp(vorn_engine::GuestScpCommand command, vorn_engine::CommandLimits limits,
                                                   std::optional<CancellationToken> cancel,
                                                   vorn_engine::EventSender events) const = 0;
};

// The system's ssh and scp, streamed exactly like a docker call.
class NativeGuestSshTaskTransport final : public GuestSshTaskTransport {
 public:
  // Runs the system's ssh with the command's arguments.
  Async<vorn_engine::RunResult> stream(vorn_engine::GuestSshCommand command, vorn_engine::CommandLimits limits,
                                       std::optional<CancellationToken> cancel,
                                       vorn_engine::EventSender events) const override;
  // Runs the system's scp with the command's arguments.
  Async<vorn_engine::RunResult> stream_scp(vorn_engine::GuestScpCommand command, vorn_engine::CommandLimits limits,
                                           std::optional<CancellationToken> cancel,
                                           vorn_engine::EventSender events) const override;
};

// "cd 'DIR' && COMMAND" (the directory quoted for the guest's login shell),
// or the command alone.
Outcome<std::string> guest_remote_command(std::string_view command, const std::optional<std::string>& workdir);
// The payload's path inside the canonical workspace, reached without a
// symbolic link, as UTF-8 text.
Outcome<std::string> manifest_guest_payload_file(const std::filesystem::path& workspace, std::string_view payload);
// guest-ssh/id_ed25519 under the canonical state directory: a regular file
// reached without a symbolic link and private to its owner.
Outcome<std::filesystem::path> manifest_guest_ssh_identity_file(const std::filesystem::path& state_dir);
// guest-ssh/known_hosts-PORT under the canonical state directory: a regular
// file reached without a symbolic link that only its owner may write.
Outcome<std::filesystem::path> manifest_guest_known_hosts_file(const std::filesystem::path& state_dir,
                                                               std::uint16_t ssh_port);
// Stderr, else stdout, trimmed and bounded to one job log line.
std::string bounded_guest_failure_detail(const vorn_engine::CommandResult& result);

// The road's output budget E split into readiness, payload and execution
// shares; nothing when E cannot fund all three.
struct GuestBudget {
  std::uint64_t readiness = 0;
  std::uint64_t payload = 0;
  std::uint64_t execution = 0;
  bool operator==(const GuestBudget&) const = default;
};
// A quarter each for readiness and (when there is one) the payload, the
// rest for execution.
std::optional<GuestBudget> split_guest_budget(std::uint64_t budget, bool with_payload);

// What the app-task executor hands the guest road once it has proved the
// stack's running container.
struct ManifestGuestRoad {
  std::uint64_t budget = 0;
  hosket_api::async_engine::Deadline deadline;
  CancellationToken token;
  LogSender log;
  vorn_engine::EventSender events;
  std::shared_ptr<ManifestAppTaskSessionRecorder> recorder;
  std::filesystem::path state_dir;
  std::shared_ptr<const GuestSshTaskTransport> transport;
  std::string task;
  std::filesystem::path workspace;
  std::string container_name;
  std::string image;
  vorn_manifest::ManifestGuestTask guest;
};

// Success or failure text; the session is recorded around the task's run.
Async<Outcome<std::string>> run_manifest_guest_road(ManifestGuestRoad road);

}  // namespace vorn_service::executors
