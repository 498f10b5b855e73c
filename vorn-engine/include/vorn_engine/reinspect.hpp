#pragma once
// Ownership re-inspection before removal: immediately before a retired setup
// container is stopped or removed, or a manifest volume removed, Docker is
// asked again what the object is now and the answer is compared with the
// registry's candidate record. Nothing here changes Docker or the registry;
// a failure means "remove nothing".
//
//   auto state = co_await inspect_setup_gc_container(engine, {id, name, generation});
//   if (!state) return vorn_service::Error::protocol(state.error().text);

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "vorn_engine/docker_engine.hpp"

namespace vorn_engine {

// Every re-inspection capture: 16 KiB of output, 5 s.
inline constexpr std::uint64_t kReinspectMaxBytes = 16384;
inline constexpr std::chrono::seconds kReinspectDeadline{5};

// A registry candidate: its registry identifier, Docker name and generation
// ("sha256:" and the setup content digest). Setup GC and manifest volume GC
// candidates have this shape.
struct GcCandidate {
  std::string id;
  std::string name;
  std::string generation;
};

enum class GcContainerState : std::uint8_t { Absent, Stopped, Running };
enum class GcVolumeState : std::uint8_t { Absent, Unattached, Attached };

// A re-inspection failure: one fixed text, never Docker's own output (the
// service reports it as its protocol error).
struct [[nodiscard]] ReinspectError {
  const char* text = "";
  bool operator==(const ReinspectError& o) const { return std::string_view(text) == o.text; }
};

// "setup gc container inspection failed"
inline constexpr const char* kContainerInspectionFailed = "setup gc container inspection failed";
// "setup gc container inspection invalid"
inline constexpr const char* kContainerInspectionInvalid = "setup gc container inspection invalid";
inline constexpr const char* kContainerIdentityInvalid = "setup gc candidate identity invalid";
inline constexpr const char* kContainerOwnershipMismatch = "setup gc container ownership mismatch";
inline constexpr const char* kVolumeInspectionFailed = "manifest volume gc inspection failed";
inline constexpr const char* kVolumeInspectionInvalid = "manifest volume gc inspection invalid";
inline constexpr const char* kVolumeIdentityInvalid = "manifest volume gc candidate identity invalid";
inline constexpr const char* kVolumeOwnershipMismatch = "manifest volume gc ownership mismatch";
inline constexpr const char* kVolumeAttachmentFailed = "manifest volume gc attachment inspection failed";

// The live state of a retired container, after proving that its name and
// the three setup labels are still the candidate's. Absent only when Docker
// itself says there is no such container (never for an unreachable engine).
Async<std::expected<GcContainerState, ReinspectError>> inspect_setup_gc_container(DockerEngine engine,
                                                                                   GcCandidate candidate);

// The live state of a manifest volume, after proving that its name and the
// three setup labels are still the candidate's; attached when any container,
// stopped ones too, uses it.
Async<std::expected<GcVolumeState, ReinspectError>> inspect_manifest_volume_gc(DockerEngine engine,
                                                                               GcCandidate candidate);

// Whether a completed docker run says the object does not exist: exit status
// exactly 1 and standard error (lowercased) naming a missing container
// ("no such container") or volume ("no such volume"); "no such object"
// counts for both. An engine that cannot be reached exits 1 too, with
// another message, and is never read as a missing object.
bool is_absent_container(const CommandResult& result);
bool is_absent_volume(const CommandResult& result);
// The same for an image ("no such image") and a network ("network ... not
// found").
bool is_absent_image(const CommandResult& result);
bool is_absent_network(const CommandResult& result);

}  // namespace vorn_engine
