#pragma once
// The act engine ledger's records: one JSON record per engine version,
// stored as an `events` row of kind "act.engine.v1:<run id>". The newest
// row of a kind is the engine's current record. Every record is validated
// before it is stored and again when it is read back.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_registry/error.hpp"

namespace vorn_registry {

inline constexpr std::string_view kActEventKindPrefix = "act.engine.v1:";
inline constexpr std::string_view kActEngineNamePrefix = "vorn-act-";
inline constexpr std::string_view kActResourceIdPrefix = "act-engine:";
inline constexpr std::uint32_t kActSchemaVersion = 3;

// Bounds of the frozen creation profile.
inline constexpr std::uint64_t kActMaxSigned = 9223372036854775807ULL;
inline constexpr std::uint64_t kActMemoryHeadroom = 536870912;  // 512 MiB
inline constexpr std::uint64_t kActMinStorage = 1048576;
inline constexpr std::uint64_t kActMinNanoCpus = 1000000;
inline constexpr std::uint64_t kActMaxNanoCpus = 256000000000ULL;
inline constexpr std::uint64_t kActNanoCpuStep = 10000;
inline constexpr std::uint64_t kActMaxPids = 65536;
inline constexpr std::uint64_t kActMinTmpfs = 1048576;
inline constexpr std::uint64_t kActMaxRunTmpfs = 268435456;
inline constexpr std::uint64_t kActMaxTmpTmpfs = 1073741824;
inline constexpr std::size_t kActMaxWorkspaceBytes = 4096;
inline constexpr std::size_t kActMaxVersionBytes = 32;
inline constexpr std::size_t kActMaxCacheNameBytes = 64;
inline constexpr std::size_t kActMaxCacheTargetBytes = 256;

enum class ActEngineTmpfsPolicy { StorageExecRunTmpNoexecV1, DiskStorageRunTmpNoexecV1 };
enum class ActRunOutcome { Passed, Failed, Cancelled, Interrupted };
enum class ActEngineState { Pending, Registered, CleanupRequired, Terminal };

std::string_view word(ActEngineTmpfsPolicy v);
std::string_view word(ActRunOutcome v);
std::string_view word(ActEngineState v);

// Nothing, or BadRow "act run UUID" unless the text is a lower-case UUID.
[[nodiscard]] Result<void> canonical_run(std::string_view run_id);

struct ActEngineCacheVolume {
  std::string name;
  std::string target;
  [[nodiscard]] Result<void> validate() const;
  bool operator==(const ActEngineCacheVolume&) const = default;
};

struct ActEngineCreationProfile {
  std::uint64_t memory_bytes = 0;
  std::uint64_t storage_bytes = 0;
  std::uint64_t nano_cpus = 0;
  std::uint64_t pids = 0;
  std::uint64_t run_tmpfs_bytes = 0;
  std::uint64_t tmp_tmpfs_bytes = 0;
  ActEngineTmpfsPolicy tmpfs_policy = ActEngineTmpfsPolicy::StorageExecRunTmpNoexecV1;
  std::string init_command_sha256;
  std::optional<ActEngineCacheVolume> cache_volume;

  [[nodiscard]] Result<void> validate() const;
  // 64 lower-case hex characters over a domain-separated compact JSON form.
  [[nodiscard]] Result<std::string> digest() const;
  bool operator==(const ActEngineCreationProfile&) const = default;
};

struct ActEngineBinding {
  std::string run_id;
  std::string workspace;
  std::string candidate_sha;
  std::string payload_sha256;
  std::string snapshot_sha256;

  // The placeholder of a spare engine: all-zero commit and digests.
  static ActEngineBinding spare(std::string run_id, std::string workspace);
  [[nodiscard]] Result<void> validate() const;
  bool operator==(const ActEngineBinding&) const = default;
};

struct ActEngineIntent {
  std::string run_id;
  std::string workspace;
  std::string candidate_sha;
  std::string payload_sha256;
  std::string snapshot_sha256;
  std::string act_version;
  std::string act_image_digest;
  std::string engine_image_digest;
  std::string runner_image_digest;
  double created_at = 0;
  std::optional<ActEngineCreationProfile> creation_profile;
  bool spare = false;

  std::string engine_name() const;
  ActEngineBinding binding() const;
  [[nodiscard]] Result<void> validate() const;
  // The labels the engine container must carry, ordered by name.
  [[nodiscard]] Result<std::map<std::string, std::string>> required_labels(std::string_view registry_id) const;
  // Whether an engine created for `a` can serve `b`.
  static bool same_engine(const ActEngineIntent& a, const ActEngineIntent& b);
  // Every field; a NaN time never equals anything.
  bool operator==(const ActEngineIntent&) const = default;
};

struct ActEngineRemovalProof {
  std::string name;
  std::optional<std::string> engine_id;
  bool operator==(const ActEngineRemovalProof&) const = default;
};

// What the caller saw of an engine container in Docker.
struct ActEngineObservation {
  std::string name;
  std::string engine_id;
  std::string image;
  std::map<std::string, std::string> labels;
};

struct ActEngineRecord {
  std::uint32_t schema_version = kActSchemaVersion;
  std::string registry_id;
  ActEngineIntent intent;
  ActEngineState state = ActEngineState::Pending;
  std::optional<std::string> engine_id;
  std::optional<ActRunOutcome> execution;
  std::optional<std::string> execution_claim;
  std::optional<ActRunOutcome> outcome;
  double updated_at = 0;
  std::optional<ActEngineRemovalProof> removal;
  std::optional<ActEngineBinding> binding;

  [[nodiscard]] Result<void> validate() const;
  bool operator==(const ActEngineRecord&) const = default;
};

// The compact JSON form of a record; BadRow "act state JSON" when it cannot
// be written (a text that is not UTF-8).
[[nodiscard]] Result<std::string> encode(const ActEngineRecord& record);
// Reads a stored detail text, validates it and checks it names `run_id`.
[[nodiscard]] Result<ActEngineRecord> decode(std::string_view detail, std::string_view run_id);
// Only the shape check of the reader: nothing for any refusal.
std::optional<ActEngineRecord> read_act_record_json(std::string_view text);

struct ActEngineRecoveryPage {
  std::vector<ActEngineRecord> records;
  std::optional<std::string> next;
};

inline constexpr std::uint32_t kActRecoveryMaxLimit = 1000;
inline constexpr std::uint64_t kActRecordMaxBytes = 32768;

}  // namespace vorn_registry
