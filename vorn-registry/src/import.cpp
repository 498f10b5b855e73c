// The offline import of a legacy version-4 registry: lock, identity and
// marker checks on the legacy state directory, an online backup into a
// private work directory, the snapshot's checks and rows, a new registry
// built from them beside the snapshot, and the finished database copied to
// the target in one step (the copy appears complete or not at all).

#include <cerrno>
#include <charconv>

#include <nlohmann/json.hpp>

#include "registry_support.hpp"
#include "hosket_api/platform/fs.hpp"
#include "hosket_api/platform/fs/temporary.hpp"
#include "vorn_registry/immediate.hpp"
#include "vorn_registry/import.hpp"
#include "vorn_registry/registry.hpp"

namespace vorn_registry::import {

namespace sq = hosket_api::sqlite;
namespace pfs = hosket_api::platform::fs;
using vorn_base::IoErrorKind;

namespace {

Error plain(ErrorKind kind) { return Error::plain(kind); }

// The identity of a path that must exist; nothing when it does not.
Result<std::optional<FileIdentity>> existing_identity(const std::filesystem::path& p) {
  auto id = pfs::path_identity(p);
  if (id) return std::optional<FileIdentity>(*id);
  if (id.error().kind == IoErrorKind::NotFound) return std::optional<FileIdentity>();
  return std::unexpected(Error::from_io(id.error()));
}

// Both paths still name the file whose identity was taken.
Result<void> still_same(const std::filesystem::path& state_db, const std::filesystem::path& source,
                        const FileIdentity& identity) {
  for (const auto* p : {&state_db, &source}) {
    auto now = existing_identity(*p);
    if (!now) return std::unexpected(now.error());
    if (!*now || !(**now == identity)) return std::unexpected(Error::with_path(ErrorKind::ReplacedPath, state_db));
  }
  return {};
}

// The cutover marker's registry id, when the marker is well formed.
Result<std::string> read_marker(const std::filesystem::path& path) {
  auto bytes = pfs::read_private_regular_file_bounded(path, kCutoverMarkerMaxBytes);
  if (!bytes) return std::unexpected(Error::from_io(bytes.error()));
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(bytes->begin(), bytes->end());
  } catch (const std::exception&) {
    return std::unexpected(plain(ErrorKind::InvalidCutoverMarker));
  }
  if (!j.is_object()) return std::unexpected(plain(ErrorKind::InvalidCutoverMarker));
  auto id = j.find("registry_id");
  auto protocol = j.find("protocol");
  if (id == j.end() || !id->is_string()) return std::unexpected(plain(ErrorKind::InvalidCutoverMarker));
  // The integer 1 only: not 1.0, not "1".
  if (protocol == j.end() || !protocol->is_number_integer() || protocol->get<std::int64_t>() != kCutoverProtocol)
    return std::unexpected(plain(ErrorKind::InvalidCutoverMarker));
  auto text = id->get<std::string>();
  if (!is_uuid(text)) return std::unexpected(plain(ErrorKind::InvalidCutoverMarker));
  return text;
}

Result<void> integrity(sq::Connection& c) {
  if (auto r = c.integrity_check(); !r) return std::unexpected(Error::from_sql(r.error()));
  return {};
}

// Writes every legacy row into the new registry in one transaction.
Result<void> write_rows(Registry& target, const ImportRows& rows) {
  auto im = target.begin_immediate();
  if (!im) return std::unexpected(im.error());
  for (const auto& [key, value] : rows.meta) {
    if (key == support::kMetaRegistryId || key == support::kMetaSchemaVersion) continue;
    if (auto r = im->set_meta(key, value); !r) return r;
  }
  {
    std::vector<sq::Value> flag{std::string(support::kMetaReconciliation), std::string("true")};
    if (auto r = im->transaction().execute("INSERT INTO meta(key,value) VALUES(?,?)", flag); !r)
      return std::unexpected(Error::from_sql(r.error()));
  }
  for (const auto& x : rows.resources)
    if (auto r = im->put_resource(x); !r) return r;
  for (const auto& x : rows.resource_uses)
    if (auto r = im->put_resource_use(x); !r) return r;
  for (const auto& x : rows.leases)
    if (auto r = im->put_lease(x); !r) return r;
  for (const auto& x : rows.execution_sessions)
    if (auto r = im->put_execution_session(x); !r) return r;
  for (const auto& x : rows.volume_creation_intents)
    if (auto r = im->put_volume_creation_intent(x); !r) return r;
  for (const auto& x : rows.generations)
    if (auto r = im->put_generation(x); !r) return r;
  for (const auto& x : rows.events)
    if (auto r = im->put_event_with_id(x); !r) return r;
  if (rows.event_sequence) {
    std::vector<sq::Value> seq{*rows.event_sequence};
    auto changed = im->transaction().execute("UPDATE sqlite_sequence SET seq=? WHERE name='events'", seq);
    if (!changed) return std::unexpected(Error::from_sql(changed.error()));
    if (*changed == 0) {
      auto inserted = im->transaction().execute("INSERT INTO sqlite_sequence(name,seq) VALUES('events',?)", seq);
      if (!inserted) return std::unexpected(Error::from_sql(inserted.error()));
    }
  }
  return std::move(*im).commit();
}

}  // namespace

Result<ImportReport> import_python_v4_inner(const std::filesystem::path& legacy_state_dir,
                                            const std::filesystem::path& source,
                                            const std::filesystem::path& target) {
  // One import of a legacy directory at a time.
  const auto lock_path = legacy_state_dir / std::string(kMigrationLockName);
  auto lock = support::lock_or_refuse(lock_path, ErrorKind::MigrationGuardHeld, lock_path);
  if (!lock) return std::unexpected(lock.error());

  // The source must be the state directory's own registry file.
  const auto state_db = legacy_state_dir / std::string(kDatabaseFileName);
  auto state_id = existing_identity(state_db);
  if (!state_id) return std::unexpected(state_id.error());
  auto source_id = existing_identity(source);
  if (!source_id) return std::unexpected(source_id.error());
  if (!*state_id || !*source_id || !(**state_id == **source_id)) return std::unexpected(plain(ErrorKind::InvalidSchema));
  const FileIdentity identity = **source_id;

  // The target must not be the source.
  auto target_id = existing_identity(target);
  if (!target_id) return std::unexpected(target_id.error());
  if (*target_id && **target_id == identity)
    return std::unexpected(Error::with_path(ErrorKind::SourceDestinationAliased, target));

  // The cutover marker names the registry being handed over.
  auto marker_id = read_marker(legacy_state_dir / std::string(kCutoverMarkerName));
  if (!marker_id) return std::unexpected(marker_id.error());

  // A consistent private snapshot of the source, taken while the
  // source is proven to be the file that was checked.
  std::optional<pfs::temporary::TemporaryDirectory> work;
  std::filesystem::path snapshot_path;
  {
    auto source_conn = support::open_read_only(state_db);
    if (!source_conn) return std::unexpected(source_conn.error());
    if (auto r = integrity(*source_conn); !r) return std::unexpected(r.error());
    if (auto r = still_same(state_db, source, identity); !r) return std::unexpected(r.error());
    auto made = pfs::temporary::TemporaryDirectory::create();
    if (!made) return std::unexpected(Error::from_io(made.error()));
    work.emplace(std::move(*made));
    if (auto r = pfs::ensure_owner_private_directory(work->path()); !r)
      return std::unexpected(Error::from_io(r.error()));
    snapshot_path = work->path() / std::string(kSnapshotName);
    if (auto r = source_conn->backup_to(snapshot_path); !r) return std::unexpected(Error::from_sql(r.error()));
    if (auto r = still_same(state_db, source, identity); !r) return std::unexpected(r.error());
  }

  // The snapshot's shape, identity rows and rows.
  ImportRows rows;
  std::string registry_id;
  {
    auto snap = support::open_read_only(snapshot_path);
    if (!snap) return std::unexpected(snap.error());
    if (auto r = integrity(*snap); !r) return std::unexpected(r.error());
    if (auto r = validate_v4_schema(*snap); !r) return std::unexpected(r.error());
    auto meta = import_meta(*snap);
    if (!meta) return std::unexpected(meta.error());
    auto id = meta->find(std::string(support::kMetaRegistryId));
    auto version_text = meta->find(std::string(support::kMetaSchemaVersion));
    if (id == meta->end() || version_text == meta->end()) return std::unexpected(plain(ErrorKind::InvalidSchema));
    auto version = support::parse_version(version_text->second);
    if (!version) return std::unexpected(Error::bad_row("schema_version"));
    if (*version < kLegacySchemaVersion)
      return std::unexpected(Error::with_number(ErrorKind::LegacyImportRequired, *version));
    if (*version > kLegacySchemaVersion)
      return std::unexpected(Error::with_number(ErrorKind::UnsupportedSchema, *version));
    if (id->second != *marker_id) return std::unexpected(plain(ErrorKind::CutoverRegistryMismatch));
    registry_id = id->second;
    auto read = ImportRows::read(*snap);
    if (!read) return std::unexpected(read.error());
    rows = std::move(*read);
    if (auto r = rows.validate_owners(); !r) return std::unexpected(r.error());
  }

  // The new registry, built and checked inside the work directory.
  const auto imported_path = work->path() / std::string(kImportedName);
  {
    auto created = Registry::create_writer(imported_path, registry_id);
    if (!created) return std::unexpected(created.error());
    if (auto r = write_rows(*created, rows); !r) return std::unexpected(r.error());
  }
  auto imported = support::open_read_only(imported_path);
  if (!imported) return std::unexpected(imported.error());
  if (auto r = integrity(*imported); !r) return std::unexpected(r.error());

  // Into place: a private directory, a copy that appears complete or
  // not at all and never replaces an existing file, a durable entry.
  auto target_dir = target.parent_path();
  if (target_dir.empty()) target_dir = ".";
  auto private_dir = pfs::owner_private_directory(target_dir);
  if (!private_dir) return std::unexpected(Error::from_io(private_dir.error()));
  if (!*private_dir) return std::unexpected(Error::with_path(ErrorKind::InsecureDirectory, target_dir));
  if (auto r = imported->backup_to(target); !r) {
    if (r.error().kind == sq::ErrorKind::AlreadyExists)
      return std::unexpected(Error::with_path(ErrorKind::ImportTargetExists, target));
    return std::unexpected(Error::from_sql(r.error()));
  }
  if (auto r = pfs::sync_directory(target_dir); !r) return std::unexpected(Error::from_io(r.error()));

  ImportReport report;
  report.source_database = source;
  report.target_database = target;
  report.registry_id = std::move(registry_id);
  report.table_counts = rows.counts();
  report.reconciliation_required = true;
  return report;
}

}  // namespace vorn_registry::import
