#pragma once
// The daemon's CI port: the engine lifecycle's start and maintenance, then
// the CI runtime, which answers operation 36. The request's `ci_request`
// holds one CI request as JSON; the reply carries the runtime's reply as
// compact JSON (code 360) or its error {"code", "message"} (code 361).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorn_service/ci/act_engine_daemon.hpp"
#include "vorn_service/ci/runtime.hpp"

namespace vorn_service::ci::runtime {

// The code-361 reply of one CI error; an error object that cannot be written
// leaves `ci_reply` empty.
[[nodiscard]] vorn_service::wire::ReplyWire ci_error_wire(std::string_view code, std::string_view message);

// The answer to one operation-36 request, from the runtime.
Async<vorn_service::wire::ReplyWire> answer_ci_request(const CiRuntime& runtime,
                                                       const vorn_service::wire::Request& request);

// What the program adds to the CI start once the runtime serves (the
// dashboard): it gets the runtime and the state directory, and what it gives
// back is kept until the daemon's shutdown begins. Without one, the widget
// settings of config.toml are handed to the runtime and nothing else starts.
using StartExtension = std::function<Async<std::shared_ptr<void>>(CiRuntime, std::filesystem::path)>;

class CiRuntimePort final : public act_runtime::EngineLifecyclePort {
 public:
  CiRuntimePort(std::filesystem::path state_dir, vorn_engine::DockerEngine docker, StartExtension extension = {});

  // The engine lifecycle's start; after it succeeded, the CI runtime.
  Async<std::expected<void, std::string>> start(const registry_api::RegistryActor& registry, std::string registry_id,
                                                hosket_api::async_engine::CancellationToken shutdown) override;
  Async<std::expected<vorn_service::wire::ReplyWire, Error>> answer(
      const vorn_service::wire::Request& request) override;
  // At shutdown: what the extension started is dropped, then the runtime's
  // runs in flight are stopped and its engines retired (`close_engines`).
  Async<void> close_engines() override;
  // The engine lifecycle's maintenance pass, then the runtime's.
  Async<void> maintain() override;

 private:
  std::filesystem::path state_dir_;
  std::shared_ptr<const engine::ActEngineBackend> backend_;
  StartExtension extension_;
  // Set by a successful start, before any connection is accepted.
  std::optional<CiRuntime> runtime_;
  std::shared_ptr<void> extended_;
};

// The port of the daemon the program runs, serving `state_dir`: the host's
// docker program and the daemon's recovery options.
std::shared_ptr<dispatch::CiPort> daemon_ci_port(std::filesystem::path state_dir, StartExtension extension = {});

}  // namespace vorn_service::ci::runtime
