#pragma once
// The offline import of a legacy version-4 state directory into a new
// registry. The legacy registry is never read in place: an online backup of
// it is taken into a private temporary directory, that snapshot is checked
// against the version-4 layout and read into memory, the rows are written
// into a new registry built beside the snapshot, and the finished, checked
// database is copied to the target in one step. A failed or interrupted
// import therefore leaves no target file behind, and never a partial one.
//
// The imported registry waits for its reconciliation against Docker: its
// meta flag "migration.reconciliation_required" is "true", so the ordinary
// openings refuse it until the reconciliation is completed.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosket_api/sqlite.hpp"
#include "vorn_registry/error.hpp"
#include "vorn_registry/rows.hpp"

namespace vorn_registry {

// What an import did.
struct ImportReport {
  std::filesystem::path source_database;
  std::filesystem::path target_database;
  std::string registry_id;
  // Legacy row counts under "meta", "resources", "resource_uses", "leases",
  // "execution_sessions", "volume_creation_intents", "generations", "events".
  std::map<std::string, std::uint64_t> table_counts;
  bool reconciliation_required = true;
};

namespace import {

// Names inside the legacy state directory and the private work directory.
inline constexpr std::string_view kMigrationLockName = "registry.migration.lock";
inline constexpr std::string_view kLegacyDatabaseName = "registry.sqlite3";
inline constexpr std::string_view kCutoverMarkerName = "ferl-cutover-v1.json";
inline constexpr std::string_view kSnapshotName = "python-v4-snapshot.sqlite";
inline constexpr std::string_view kImportedName = "imported-v5.sqlite";

inline constexpr std::uint32_t kLegacySchemaVersion = 4;
inline constexpr std::int64_t kCutoverProtocol = 1;
inline constexpr std::uint64_t kCutoverMarkerMaxBytes = 4096;
// Snapshot pages: 1000 rows each, read with one look-ahead row, at most
// 4 MiB per page.
inline constexpr std::int64_t kImportPageRows = 1000;
inline constexpr std::uint64_t kImportPageMaxBytes = 4194304;

using Meta = std::map<std::string, std::string>;

// Refuses (InvalidSchema) a snapshot that is not exactly version-4 shaped:
// a table missing or extra, columns that differ in name or order, a key
// that repeats, a broken foreign key.
[[nodiscard]] Result<void> validate_v4_schema(hosket_api::sqlite::Connection& snapshot);

// The meta rows by key; both columns must be text.
[[nodiscard]] Result<Meta> import_meta(hosket_api::sqlite::Connection& snapshot);

// The events table's AUTOINCREMENT sequence; absent when none is recorded.
// A sequence below 0 or below the largest event id is refused.
[[nodiscard]] Result<std::optional<std::int64_t>> event_sequence(hosket_api::sqlite::Connection& snapshot);

// One row reader of rows.hpp.
template <class T>
using RowReader = Result<T> (*)(const hosket_api::sqlite::Row&);

// The raw rows of one page of a fixed statement that ends in
// "LIMIT ? OFFSET ?": at most kImportPageRows + 1 rows.
[[nodiscard]] Result<std::vector<hosket_api::sqlite::Row>> import_page(hosket_api::sqlite::Connection& snapshot,
                                                         std::string_view paged_sql, std::int64_t offset);
// Advances a page offset; BadRow "import offset" when it would overflow.
[[nodiscard]] Result<std::int64_t> next_import_offset(std::int64_t offset);

// Every decoded row of a fixed statement that ends in "LIMIT ? OFFSET ?",
// read page by page.
template <class T>
[[nodiscard]] Result<std::vector<T>> import_all(hosket_api::sqlite::Connection& snapshot, std::string_view paged_sql,
                                  RowReader<T> reader) {
  std::vector<T> out;
  std::int64_t offset = 0;
  for (;;) {
    auto rows = import_page(snapshot, paged_sql, offset);
    if (!rows) return std::unexpected(rows.error());
    const bool more = rows->size() > static_cast<std::size_t>(kImportPageRows);
    const std::size_t n = more ? static_cast<std::size_t>(kImportPageRows) : rows->size();
    for (std::size_t i = 0; i < n; ++i) {
      auto item = reader((*rows)[i]);
      if (!item) return std::unexpected(item.error());
      out.push_back(std::move(*item));
    }
    if (!more) return out;
    auto next = next_import_offset(offset);
    if (!next) return std::unexpected(next.error());
    offset = *next;
  }
}

// Everything read from a snapshot, each list in key order.
struct ImportRows {
  std::optional<std::int64_t> event_sequence;
  std::vector<Resource> resources;
  std::vector<ResourceUse> resource_uses;
  std::vector<Lease> leases;
  std::vector<ExecutionSession> execution_sessions;
  std::vector<VolumeCreationIntent> volume_creation_intents;
  std::vector<Generation> generations;
  std::vector<Event> events;
  Meta meta;

  // Reads meta, resources, uses, leases, sessions, intents, generations,
  // events and then the event sequence; the first failure ends it.
  [[nodiscard]] static Result<ImportRows> read(hosket_api::sqlite::Connection& snapshot);
  // Refuses rows that may still belong to a running process: every session
  // lease id must name a lease, once; every lease pid and session client pid
  // must name no process (SourceOwnershipLive when one runs, whatever it is;
  // SourceOwnershipUnknown when the lookup is refused or fails, and for 0).
  [[nodiscard]] Result<void> validate_owners() const;
  std::map<std::string, std::uint64_t> counts() const;
};

// Imports the version-4 registry `source` of the legacy state directory
// `legacy_state_dir` into the new file `target`. Holds the legacy
// directory's migration lock throughout; writes nothing in the legacy
// directory except that lock file, if it was missing. Blocks.
[[nodiscard]] Result<ImportReport> import_python_v4_inner(const std::filesystem::path& legacy_state_dir,
                                            const std::filesystem::path& source,
                                            const std::filesystem::path& target);

}  // namespace import
}  // namespace vorn_registry
