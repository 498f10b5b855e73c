#pragma once
// How an act engine container is made: the bounded engine limits, the frozen
// creation profile that records them in the engine's intent, the identity of
// the engine's init command, the exact argument list of `docker create`, and
// the bounded runner of the engine's own Docker commands. Everything here but
// docker_control is pure; failures are fixed message texts.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hosket_api/async_engine.hpp"
#include "vorn_base/text.hpp"
#include "vorn_base/utf8.hpp"
#include "vorn_engine/docker_engine.hpp"
#include "vorn_registry/act_records.hpp"

namespace vorn_service::ci::act_engine {

template <class T>
using Result = std::expected<T, std::string>;

// How the inner Docker daemon's data root is backed.
enum class EngineStorage { Memory, Disk };
std::string_view debug_text(EngineStorage storage);

struct ActEngineLimits {
  std::uint64_t memory_bytes = 0;
  std::uint64_t storage_bytes = 0;
  EngineStorage storage = EngineStorage::Memory;
  std::uint64_t nano_cpus = 0;
  std::uint64_t pids = 0;
  bool operator==(const ActEngineLimits&) const = default;
};
// "ActEngineLimits { memory_bytes: 1, storage_bytes: 2, storage: Disk, nano_cpus: 3, pids: 4 }"
std::string debug_text(const ActEngineLimits& limits);

// The error of the engine creation module: one message, shown as it is.
class [[nodiscard]] ActEngineError {
 public:
  explicit ActEngineError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  bool operator==(const ActEngineError&) const = default;

 private:
  std::string message_;
};

// Engine-side paths and names every engine shares.
inline constexpr std::string_view kEngineNamePrefix = vorn_registry::kActEngineNamePrefix;
inline constexpr std::string_view kDataRoot = "/var/lib/docker";
inline constexpr std::string_view kRunTmpfsPath = "/run";
inline constexpr std::string_view kTmpTmpfsPath = "/tmp";
inline constexpr std::string_view kEngineRepository = "library/docker";

// Bounds of the engine limits.
inline constexpr std::uint64_t kMaxSigned = vorn_registry::kActMaxSigned;
inline constexpr std::uint64_t kMinStorageBytes = 1048576;
inline constexpr std::uint64_t kMemoryHeadroom = 536870912;  // 512 MiB beside the reserve
inline constexpr std::uint64_t kMinNanoCpus = 1000000;
inline constexpr std::uint64_t kMaxNanoCpus = 256000000000ULL;
inline constexpr std::uint64_t kMinPids = 1;
inline constexpr std::uint64_t kMaxPids = 65536;
// The fixed tmpfs sizes of every engine.
inline constexpr std::uint64_t kRunTmpfsBytes = 16777216;  // 16 MiB
inline constexpr std::uint64_t kTmpTmpfsBytes = 67108864;  // 64 MiB
// Bounds of an init command whose identity is computed.
inline constexpr std::size_t kMaxCommandElements = 64;
inline constexpr std::size_t kMaxCommandBytes = 65536;
// The control runner's bounds.
inline constexpr std::uint64_t kControlMaxBytes = 2097152;  // 2 MiB
inline constexpr std::chrono::seconds kControlDeadline{30};
// The CPU period every engine gets, in microseconds.
inline constexpr std::uint64_t kCpuPeriod = 100000;

inline constexpr std::string_view kInvalidLimits = "invalid bounded Act engine limits";
inline constexpr std::string_view kUnboundedCommand = "unbounded engine command identity";
inline constexpr std::string_view kLegacyIntent = "legacy engine has no frozen creation profile; execution is refused";
inline constexpr std::string_view kCreationDiffers = "creation differs from frozen engine profile";
inline constexpr std::string_view kControlRefused = "Docker control refused: ";

// Whether the limits lie within the bounds above (memory headroom: memory
// minus the reserve, which is the storage for Memory and both fixed tmpfs
// for Disk storage, at least 512 MiB).
bool within_bounds(const ActEngineLimits& limits);

// "sha256:" and 64 lower-case hexadecimal digits.
bool is_image_digest(std::string_view text);
// 64 lower-case hexadecimal digits.
bool is_engine_id(std::string_view text);

// Text helpers for Docker's output: UTF-8 validity, the lossy display text
// and whitespace trimming.
inline bool valid_utf8(std::string_view bytes) { return vorn_base::is_utf8(bytes); }
using vorn_base::lossy_utf8;
inline std::string trimmed(std::string_view text) { return std::string(vorn_base::trim_ascii_space(text)); }

// The engine image reference: "<registry>/library/docker@<digest>".
std::string engine_image_reference(std::string_view registry_host, std::string_view digest);

namespace create {

// The engine init script (element 3 of the init command) and the full
// ten-element init command.
std::string_view engine_init_script();
const std::vector<std::string>& engine_init_command();

// 64 lower-case hex digits over "vorn-act-init-command/v1", a zero byte and
// the compact JSON list of the elements.
[[nodiscard]] Result<std::string> command_digest(const std::vector<std::string>& command);

// The profile recorded in an engine's intent (no cache volume).
[[nodiscard]] Result<vorn_registry::ActEngineCreationProfile> creation_profile(const ActEngineLimits& limits);
// The limits frozen in a committed intent.
[[nodiscard]] Result<ActEngineLimits> frozen_limits(const vorn_registry::ActEngineIntent& intent);

// The complete argument list of `docker create` (beginning with "create"),
// the image addressed by digest at `registry_host`.
[[nodiscard]] Result<std::vector<std::string>> create_arguments(const vorn_registry::ActEngineIntent& intent,
                                                  std::string_view registry_id, const ActEngineLimits& limits,
                                                  std::string_view registry_host);

// One bounded Docker command of the engine code: standard output on exit 0,
// "Docker control refused: <stderr>" on another status, the Docker access
// error's text when the run itself failed. 2 MiB, 30 s.
hosket_api::async_engine::Async<Result<std::string>> docker_control(vorn_engine::DockerEngine docker,
                                                                    std::vector<std::string> args);

}  // namespace create
}  // namespace vorn_service::ci::act_engine
