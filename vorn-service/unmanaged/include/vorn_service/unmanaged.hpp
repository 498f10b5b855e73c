#pragma once
// The census of Docker objects vorn does not own, driven against the engine:
// the reads, their failures, the opt-in removal, the daemon's maintenance
// pass with its warning text, and the acknowledgement file through which a
// user says the current state of the machine has been seen.
//
// Everything here blocks (it runs `docker` children to completion): inside
// the daemon call it on the blocking pool, never on an asynchronous worker.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_core/unmanaged.hpp"
#include "vorn_engine/docker_engine.hpp"

namespace vorn_service::unmanaged {

using vorn_core::unmanaged::ByteCount;
using vorn_core::unmanaged::CensusSummary;
using vorn_core::unmanaged::CensusWarning;
using vorn_core::unmanaged::ObservedArtifact;
using vorn_core::unmanaged::Plan;
using vorn_core::unmanaged::PlanCandidate;

// Bounds of every census read.
inline constexpr std::uint64_t kCensusReadBytes = 33'554'432;
inline constexpr std::chrono::seconds kCensusReadTime{30};
// Bounds of every removal and of the re-inspection just before it.
inline constexpr std::uint64_t kRemovalBytes = 1'048'576;
inline constexpr std::chrono::seconds kRemovalTime{60};
// Volume names per `docker volume inspect`, and inspections per census (so
// at most 2048 volumes are inspected).
inline constexpr std::size_t kVolumesPerInspect = 256;
inline constexpr std::size_t kInspectRunsPerCensus = 8;
// Successful removals per apply; the rest waits for the next apply.
inline constexpr std::uint64_t kMaxRemovalsPerApply = 1024;
// The maintenance pass: objects a week old are reclaimable; it warns at
// 5 GiB or 25 objects.
inline constexpr double kMaintenanceTtlSeconds = 604'800.0;
// The daemon runs a pass at start and then once per interval.
inline constexpr std::chrono::seconds kMaintenanceInterval{3600};
inline constexpr ByteCount kMaintenanceWarnBytes = vorn_core::unmanaged::kWarnBytes;
inline constexpr std::uint64_t kMaintenanceWarnObjects = vorn_core::unmanaged::kWarnObjects;
// The acknowledgement file and its largest readable size.
inline constexpr std::string_view kAckFileName = "unmanaged-ack.json";
inline constexpr std::uint64_t kAckMaxBytes = 4096;

struct UnmanagedCensus {
  CensusSummary summary;                  // incomplete whenever `failures` is not empty
  std::vector<ObservedArtifact> artifacts;
  std::vector<std::string> failures;      // one text per read that did not complete
};

struct UnmanagedApplyOutcome {
  Plan plan;                              // from the census taken for this apply
  std::uint64_t removed = 0;
  ByteCount removed_bytes = 0;
  std::vector<std::string> failures;      // one per candidate not removed
  std::uint64_t failed = 0;               // failures.size()
  std::optional<std::string> refused;     // why nothing, or not everything, was removed
};

// Runs the census reads in order (disk usage, the seven label listings, the
// dangling list, volume inspections in batches) and classifies the result.
// Never fails: each failed read becomes a text and marks the census
// incomplete; without a disk-usage report no further command runs.
UnmanagedCensus unmanaged_census(const vorn_engine::DockerEngine& engine, const std::optional<std::string>& registry_id,
                                 double ttl_seconds);

// The identifiers of one image listing (one per non-blank line, trimmed), or
// none with its failure appended to `failures`.
std::vector<std::string> ids_from(const vorn_engine::ReadOutcome& result, std::string_view label,
                                  std::vector<std::string>& failures);

// Takes a fresh census and removes its plan's candidates, containers first,
// one `docker` run each. Refuses to remove anything when the census is
// incomplete. Just before each removal the object is inspected again and
// left alone when it now carries vorn's labels, is in use (a container that
// runs), or is no longer what the plan saw (a dangling image that got a tag).
[[nodiscard]] UnmanagedApplyOutcome unmanaged_gc_apply(const vorn_engine::DockerEngine& engine,
                                         const std::optional<std::string>& registry_id,
                                         const std::vector<std::string>& opted_in, double ttl_seconds);

// The removal half of unmanaged_gc_apply on a census already taken: the
// plan of `census`, the refusal when it is incomplete, otherwise the
// re-inspected removals.
[[nodiscard]] UnmanagedApplyOutcome apply_plan(const vorn_engine::DockerEngine& engine, const UnmanagedCensus& census,
                                 const std::optional<std::string>& registry_id,
                                 const std::vector<std::string>& opted_in, double ttl_seconds);

// Inspects one candidate again just before its removal: nothing when it is
// still what the plan saw, else the failure text to record for it.
[[nodiscard]] std::expected<void, std::string> recheck_candidate(const vorn_engine::DockerEngine& engine,
                                                   const PlanCandidate& candidate,
                                                   const std::optional<std::string>& registry_id);

// ---- the maintenance pass --------------------------------------------------

struct MaintenanceReport {
  UnmanagedCensus census;
  std::optional<CensusWarning> warning;
};

// This machine's registry identifier from `registry.sqlite3` in the state
// directory (opened read-only, validated); none on any failure.
std::optional<std::string> read_registry_id(const std::filesystem::path& state_dir);

// One pass: the registry identifier, the census on `engine`, the warning at
// 5 GiB or 25 objects. Removes nothing and never fails.
MaintenanceReport maintenance_pass(const std::filesystem::path& state_dir, double ttl_seconds,
                                   const vorn_engine::DockerEngine& engine = vorn_engine::DockerEngine::docker());

// The lines the pass body prints for a warning, each "vorn maintenance: {}";
// none without a warning.
std::vector<std::string> maintenance_lines(const std::optional<CensusWarning>& warning);

// The body of the daemon's hourly maintenance task: one pass with a TTL of
// seven days, its lines on standard error. Blocking; never fails.
void run_maintenance(const std::filesystem::path& state_dir,
                     const vorn_engine::DockerEngine& engine = vorn_engine::DockerEngine::docker());

// ---- warning text ----------------------------------------------------------

// The lines to show for a warning, without line ends; shared with the
// command line's scan and doctor verbs.
std::vector<std::string> warning_lines(const CensusWarning& warning);

// 512B, 1.5KiB, 5.0GiB: below 1024 (or negative) as an integer with B,
// otherwise one decimal in the largest binary unit up to PiB.
std::string human_bytes(ByteCount bytes);

// ---- acknowledgement file --------------------------------------------------

struct Acknowledgement {
  double at = 0.0;  // seconds since the Unix epoch
  std::uint64_t objects = 0;
  ByteCount bytes = 0;
  bool operator==(const Acknowledgement&) const = default;
};

// `unmanaged-ack.json` of the state directory; none when it is missing,
// unreadable, over 4096 bytes or not exactly the acknowledgement's form.
std::optional<Acknowledgement> read_acknowledgement(const std::filesystem::path& state_dir);

// Writes the acknowledgement compactly ({"at":..,"objects":..,"bytes":..},
// bytes clamped to the signed 64-bit range), owner-only and replaced
// atomically; a missing state directory is created owner-private. The error
// is the operating system's text.
[[nodiscard]] std::expected<void, std::string> write_acknowledgement(const std::filesystem::path& state_dir,
                                                       const Acknowledgement& acknowledgement);

// The file's text for an acknowledgement (what write_acknowledgement stores).
[[nodiscard]] std::expected<std::string, std::string> encode_acknowledgement(const Acknowledgement& acknowledgement);
// The acknowledgement a file's text holds, or none.
std::optional<Acknowledgement> decode_acknowledgement(std::string_view text);

}  // namespace vorn_service::unmanaged
