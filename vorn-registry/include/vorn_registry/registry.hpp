#pragma once
// The registry database registry.sqlite3: its schema, the single writer
// (Registry, holding the writer lock beside the file), read-only handles,
// the schema check every opening runs, and the reads and pages of the
// tables. Every call blocks; the daemon runs them on its blocking pool.
//
// Pages use keyset cursors: a page's `next` is the key of its last item,
// handed back to read the following page. Reads never skip rows by offset,
// so a page deep in a table costs what the first one costs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosket_api/sqlite.hpp"
#include "vorn_registry/act_records.hpp"
#include "vorn_registry/error.hpp"
#include "hosket_api/platform/fs.hpp"
#include "vorn_registry/rows.hpp"

namespace vorn_registry {

using hosket_api::platform::fs::FileIdentity;
using hosket_api::platform::fs::OwnedFileLock;

inline constexpr std::chrono::seconds kBusyTimeout{5};
inline constexpr std::uint32_t kSchemaVersion = 5;
// Page sizes: 0 is read as 1, anything above the maximum as the maximum.
inline constexpr std::uint32_t kMaxPageLimit = 1000;
inline constexpr std::uint64_t kPageMaxBytes = 1048576;
inline constexpr std::string_view kWriterLockSuffix = ".writer.lock";

// The creation script of the schema: statements ending with ";".
extern const std::string_view kSchemaScript;

// 36 characters, "-" at 8, 13, 18 and 23, hexadecimal digits of either case
// elsewhere.
bool is_uuid(std::string_view text);

// The exclusive lock on the sibling file "<database file>.writer.lock".
[[nodiscard]] Result<OwnedFileLock> acquire_writer_lock(const std::filesystem::path& database);
// ReplacedPath when the path no longer names the file of `expected`.
[[nodiscard]] Result<void> verify_database_identity(const std::filesystem::path& database, const FileIdentity& expected);

template <class T, class Cursor>
struct Page {
  std::vector<T> items;
  // Present when more rows follow: pass it back to read the next page.
  std::optional<Cursor> next;
};

struct ResourceUseKey {
  std::string resource_id;
  std::string workspace;
  std::string stack;
  std::string generation;
  bool operator==(const ResourceUseKey&) const = default;
};

using ResourcePage = Page<Resource, std::string>;
using ResourceUsePage = Page<ResourceUse, ResourceUseKey>;
using LeasePage = Page<Lease, std::string>;
using SessionPage = Page<ExecutionSession, std::string>;
using IntentPage = Page<VolumeCreationIntent, std::string>;
// Events are listed newest first; the cursor is the last event id seen.
using EventPage = Page<Event, std::int64_t>;

struct RegistryStatus {
  std::string registry_id;
  std::uint64_t resources = 0;
  std::uint64_t leases = 0;
  std::uint64_t sessions = 0;
  std::uint32_t schema_version = kSchemaVersion;
  bool reconciliation_required = false;
  bool operator==(const RegistryStatus&) const = default;
};

struct SetupGcCandidate {
  std::string id;
  std::string name;
  std::string generation;
  bool operator==(const SetupGcCandidate&) const = default;
};
using ManifestVolumeGcCandidate = SetupGcCandidate;

struct SetupGcPreview {
  Page<SetupGcCandidate, std::string> page;
  std::uint64_t protected_not_retired = 0;
  std::uint64_t protected_ambiguous_use = 0;
  std::uint64_t protected_lease = 0;
  std::uint64_t protected_session = 0;
  std::uint64_t excluded_unmanaged = 0;
};

struct ManifestVolumeGcPreview {
  Page<ManifestVolumeGcCandidate, std::string> page;
  std::uint64_t protected_not_retired = 0;
  std::uint64_t protected_policy = 0;
  std::uint64_t protected_ambiguous_use = 0;
  std::uint64_t protected_lease = 0;
  std::uint64_t protected_session = 0;
  std::uint64_t protected_intent = 0;
  std::uint64_t excluded_unmanaged = 0;
};

namespace read_only {
// The value of one meta row, absent when the key is missing.
[[nodiscard]] Result<std::optional<std::string>> meta(hosket_api::sqlite::Connection& connection, std::string_view key);
}  // namespace read_only

// The paged listings that both handles offer.
class TableReads {
 public:
  [[nodiscard]] Result<ResourcePage> resources(const std::optional<std::string>& after, std::uint32_t limit);
  [[nodiscard]] Result<ResourceUsePage> resource_uses(const std::optional<ResourceUseKey>& after, std::uint32_t limit);
  [[nodiscard]] Result<LeasePage> leases(const std::optional<std::string>& after, std::uint32_t limit);
  [[nodiscard]] Result<SessionPage> execution_sessions(const std::optional<std::string>& after, std::uint32_t limit);
  [[nodiscard]] Result<IntentPage> volume_creation_intents(const std::optional<std::string>& after, std::uint32_t limit);
  // meta "registry_id"; missing gives BadRow "registry_id" (no form check).
  [[nodiscard]] Result<std::string> registry_id();
  // The current act engine record of a run, never one of another registry.
  [[nodiscard]] Result<std::optional<ActEngineRecord>> act_engine(std::string_view run_id);

 protected:
  explicit TableReads(hosket_api::sqlite::Connection c) : conn_(std::move(c)) {}
  hosket_api::sqlite::Connection conn_;
};

// A read-only handle. Ordinary openings hold no lock; the reconciliation
// preview holds the writer lock for the handle's life.
class ReadOnlyRegistry : public TableReads {
 public:
  ReadOnlyRegistry(ReadOnlyRegistry&&) noexcept = default;
  ReadOnlyRegistry& operator=(ReadOnlyRegistry&&) noexcept = default;
  bool holds_writer_lock() const { return lock_.has_value(); }

 private:
  friend class Registry;
  ReadOnlyRegistry(hosket_api::sqlite::Connection c, std::optional<OwnedFileLock> lock)
      : TableReads(std::move(c)), lock_(std::move(lock)) {}
  std::optional<OwnedFileLock> lock_;
};

class Immediate;

// The writer handle: a read-write connection and the writer lock, both held
// until it is dropped.
class Registry : public TableReads {
 public:
  Registry(Registry&&) noexcept = default;
  Registry& operator=(Registry&&) noexcept = default;

  // Opens an existing registry as its single writer.
  [[nodiscard]] static Result<Registry> open_writer(const std::filesystem::path& path);
  // Creates a new registry with the schema and the given identifier. All
  // or nothing: a creation that fails leaves no file behind.
  [[nodiscard]] static Result<Registry> create_writer(const std::filesystem::path& path, std::string_view registry_id);
  // Removes what creations of the registry at `path` that were killed left
  // beside it: temporary files of this user that no creator holds locked,
  // and their journals.
  [[nodiscard]] static Result<void> sweep_abandoned_creations(const std::filesystem::path& path);
  [[nodiscard]] static Result<ReadOnlyRegistry> open_read_only(const std::filesystem::path& path);
  // Opens as writer a registry whose legacy reconciliation is pending.
  [[nodiscard]] static Result<Registry> open_reconciliation_writer(const std::filesystem::path& path);
  // A read-only handle on a registry awaiting reconciliation that keeps
  // every writer out while it lives.
  [[nodiscard]] static Result<ReadOnlyRegistry> open_reconciliation_preview_inner(const std::filesystem::path& path);

  [[nodiscard]] static Result<void> validate(hosket_api::sqlite::Connection& connection, const std::filesystem::path& path);
  [[nodiscard]] static Result<void> validate_for_reconciliation(hosket_api::sqlite::Connection& connection,
                                                  const std::filesystem::path& path);

  [[nodiscard]] Result<Immediate> begin_immediate();
  [[nodiscard]] Result<void> integrity_check();
  [[nodiscard]] Result<RegistryStatus> status();

  // Events of the setup and manifest families, newest first.
  [[nodiscard]] Result<EventPage> setup_ensure_events(const std::optional<std::int64_t>& before, std::uint32_t limit);
  [[nodiscard]] Result<std::optional<Resource>> resource_by_kind_name(ResourceKind kind, std::string_view name);
  [[nodiscard]] Result<bool> manifest_autostart_intent_disabled(std::string_view detail);
  [[nodiscard]] Result<bool> manifest_recovery_container_active(std::string_view id, std::string_view name, std::string_view stack,
                                                  std::string_view generation, std::string_view workspace,
                                                  std::string_view autostart_detail);
  // Newest first.
  [[nodiscard]] Result<std::vector<std::string>> manifest_recovery_contract_details(std::uint32_t limit);

  // Collection and repair candidates.
  [[nodiscard]] Result<SetupGcPreview> setup_gc_preview(std::string_view workspace, const std::optional<std::string>& after,
                                          std::uint32_t limit);
  [[nodiscard]] Result<std::optional<SetupGcCandidate>> setup_gc_candidate(std::string_view workspace, std::string_view id,
                                                             std::string_view name, std::string_view generation);
  [[nodiscard]] Result<ManifestVolumeGcPreview> manifest_volume_gc_preview(std::string_view workspace,
                                                             const std::optional<std::string>& after,
                                                             std::uint32_t limit);
  [[nodiscard]] Result<std::optional<ManifestVolumeGcCandidate>> manifest_volume_gc_candidate(std::string_view workspace,
                                                                               std::string_view id,
                                                                               std::string_view name,
                                                                               std::string_view generation);
  [[nodiscard]] Result<Page<ManifestVolumeGcCandidate, std::string>> manifest_volume_release_preview(
      std::string_view workspace, const std::optional<std::string>& after, std::uint32_t limit);
  [[nodiscard]] Result<std::optional<ManifestVolumeGcCandidate>> manifest_volume_release_candidate(std::string_view workspace,
                                                                                    std::string_view id,
                                                                                    std::string_view name,
                                                                                    std::string_view generation);
  [[nodiscard]] Result<bool> setup_missing_repair_candidate(std::string_view workspace, std::string_view id, std::string_view name,
                                              std::string_view generation);

  // The workspace's setup container rows, by id.
  [[nodiscard]] Result<ResourcePage> setup_reconcile_containers(std::string_view workspace,
                                                  const std::optional<std::string>& after, std::uint32_t limit);
  // The first 1000 setup image rows that the workspace uses (or last
  // recorded), by id.
  [[nodiscard]] Result<ResourcePage> setup_reconcile_images(std::string_view workspace);

  // Engines whose current record is not terminal, by run id; `next` is the
  // cursor of the following page when more follow.
  [[nodiscard]] Result<ActEngineRecoveryPage> pending_act_engines(const std::optional<std::string>& after, std::uint32_t limit);

  // The writer's connection, for the act engine ledger and the import.
  hosket_api::sqlite::Connection& connection() { return conn_; }

 private:
  Registry(hosket_api::sqlite::Connection c, OwnedFileLock lock) : TableReads(std::move(c)), lock_(std::move(lock)) {}
  [[nodiscard]] static Result<Registry> open_writer_inner(const std::filesystem::path& path, bool reconciliation);
  OwnedFileLock lock_;
};

}  // namespace vorn_registry
