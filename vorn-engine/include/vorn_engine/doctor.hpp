#pragma once
// The engine part of the doctor report: the Docker version probe's command
// line and the parse of its result into a status word and two versions.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_engine/docker_engine.hpp"

namespace vorn_engine {

enum class EngineStatus : std::uint8_t { Ready = 0, Unavailable = 1, Deadline = 2, OutputLimit = 3, InvalidResponse = 4 };

// "ready", "unavailable", "deadline", "output_limit", "invalid_response".
std::string_view engine_status_word(EngineStatus status);

struct DockerDoctorReport {
  EngineStatus status = EngineStatus::Unavailable;
  std::optional<std::string> client_version;
  std::optional<std::string> server_version;
  bool operator==(const DockerDoctorReport&) const = default;
};

// Bounds of the probe, and of each version it reports.
inline constexpr std::uint64_t kDoctorProbeBytes = 512;
inline constexpr std::chrono::milliseconds kDoctorProbeTime{1500};
inline constexpr std::size_t kMaxDockerVersionLength = 128;

// "version", "--format", "{{.Client.Version}}|{{.Server.Version}}".
std::vector<std::string> doctor_probe_args();

// A run failure gives "deadline", "output_limit" or "unavailable"; a non-zero
// status "unavailable"; output other than two plain versions around a bar
// "invalid_response"; otherwise "ready" with both versions.
DockerDoctorReport doctor_report(const std::expected<CommandResult, CommandError>& probe);

// Runs the probe on the calling thread under its bounds and parses it.
DockerDoctorReport doctor_probe(const DockerEngine& engine);

}  // namespace vorn_engine
