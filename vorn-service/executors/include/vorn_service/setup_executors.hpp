#pragma once
// The Docker-backed setup executors: prepare a setup's image, ensure its
// application container, prove an existing one (adoption), and run a
// declared task in a fresh container or inside the managed container. Each
// plans the setup again within the job's deadline and cancellation, bridges
// Docker's streamed output into the job log through a forwarder task, and
// returns one summary or one failure text.

#include <filesystem>
#include <string>

#include "vorn_engine/docker_engine.hpp"
#include "vorn_service/executors.hpp"
#include "vorn_setup/docker_steps.hpp"

namespace vorn_service::executors {

// The bounded channel between the Docker steps and the log forwarder.
inline constexpr std::size_t kSetupEventCapacity = 16;
// The largest log line is 2048 bytes with its prefix.
inline constexpr std::size_t kEngineLogLineBytes = 2048;

// Writes one event as "[stdout] " / "[stderr] " lines of at most 2048 bytes.
Async<Outcome<void>> forward_engine_event(const LogSender& log, vorn_engine::EngineEvent event);

class DockerSetupPrepareExecutor final : public SetupPrepareExecutor {
 public:
  explicit DockerSetupPrepareExecutor(std::filesystem::path state_dir)
      : state_dir_(std::move(state_dir)), engine_(vorn_engine::DockerEngine::docker()) {}
  Async<Outcome<std::string>> execute(SetupPrepareRequest request, const CancellationToken& token,
                                      const LogSender& log) override;

 private:
  std::filesystem::path state_dir_;
  vorn_setup::DockerSetupEngine engine_;
};

class DockerSetupEnsureExecutor final : public SetupEnsureExecutor {
 public:
  explicit DockerSetupEnsureExecutor(std::filesystem::path state_dir)
      : state_dir_(std::move(state_dir)), engine_(vorn_engine::DockerEngine::docker()) {}
  Async<Outcome<SetupEnsureExecution>> execute(SetupPrepareRequest request, const CancellationToken& token,
                                               const LogSender& log) override;

 private:
  std::filesystem::path state_dir_;
  vorn_setup::DockerSetupEngine engine_;
};

class DockerSetupAdoptExecutor final : public SetupAdoptExecutor {
 public:
  explicit DockerSetupAdoptExecutor(std::filesystem::path state_dir)
      : state_dir_(std::move(state_dir)), engine_(vorn_engine::DockerEngine::docker()) {}
  Async<Outcome<SetupEnsureExecution>> execute(SetupAdoptRequest request, const CancellationToken& token,
                                               const LogSender& log) override;

 private:
  std::filesystem::path state_dir_;
  vorn_setup::DockerSetupEngine engine_;
};

class DockerSetupTaskExecutor final : public SetupTaskExecutor {
 public:
  explicit DockerSetupTaskExecutor(std::filesystem::path state_dir)
      : state_dir_(std::move(state_dir)), engine_(vorn_engine::DockerEngine::docker()) {}
  Async<Outcome<std::string>> execute(SetupTaskJobRequest request, const CancellationToken& token,
                                      const LogSender& log) override;

 private:
  std::filesystem::path state_dir_;
  vorn_setup::DockerSetupEngine engine_;
};

class DockerSetupAppTaskExecutor final : public SetupAppTaskExecutor {
 public:
  explicit DockerSetupAppTaskExecutor(std::filesystem::path state_dir)
      : state_dir_(std::move(state_dir)), engine_(vorn_engine::DockerEngine::docker()) {}
  Async<Outcome<std::string>> execute(SetupAppTaskJobRequest request, const CancellationToken& token,
                                      const LogSender& log,
                                      std::shared_ptr<SetupAppTaskSessionRecorder> recorder) override;

 private:
  std::filesystem::path state_dir_;
  vorn_setup::DockerSetupEngine engine_;
};

}  // namespace vorn_service::executors
