// Checking and reading a private snapshot of a legacy version-4 registry.
// Every table and column name in the statements below is a constant of this
// file: nothing read from the snapshot's catalogue is ever put into SQL.

#include <array>
#include <limits>
#include <set>

#include "hosket_api/platform/process.hpp"
#include "registry_support.hpp"
#include "vorn_registry/import.hpp"

namespace vorn_registry::import {

namespace sq = hosket_api::sqlite;
namespace proc = hosket_api::platform::process;

namespace {

// Proves that a snapshot has the exact table and column names of the version-4 layout before its
// rows are loaded into an ImportRows. validate_v4_schema has to come first, because the row
// statements take the tables, columns and unique keys for granted. ImportRows::read then pulls the
// tables through import_all in key order and adds the event sequence, and validate_owners checks
// leases and sessions against each other and against running processes. A broken shape comes back
// as InvalidSchema, query errors are passed up as they are, and the first failure ends the work.
constexpr std::uint64_t kColumnsMaxRows = 32;
constexpr std::uint64_t kColumnsMaxBytes = 4096;
constexpr std::uint64_t kDuplicateProbeMaxBytes = 64;
constexpr std::uint64_t kForeignKeyProbeMaxBytes = 1024;
// Two rows are enough to tell a single events entry from a repeated one. With a cap of one,
// event_sequence could not see the second row that it must refuse.
constexpr std::uint64_t kSequenceMaxRows = 2;
constexpr std::uint64_t kSequenceMaxBytes = 128;

// One table of the version-4 layout with its fixed statements.
struct V4Table {
  std::string_view name;
  // Kept in declaration order, since validate_v4_schema compares them position by position with
  // the names sorted by cid.
  std::vector<std::string_view> columns;
  std::string_view columns_sql;
  // Yields a row only when some key occurs more than once, so an empty result means that the key
  // is unique. The grouped columns are the ones the row statements further down sort by.
  std::string_view duplicate_sql;
};

// Built on first use and kept until the program ends, so views of its names, such as the expected
// set in validate_v4_schema, stay valid. Every table listed here is required, but it is probed for
// duplicates only if kDuplicateProbeOrder names it too.
const std::vector<V4Table>& v4_tables() {
  static const std::vector<V4Table> tables = {
      {"meta",
       {"key", "value"},
       "SELECT name FROM pragma_table_info('meta') ORDER BY cid",
       "SELECT 1 FROM meta GROUP BY key HAVING count(*) > 1 LIMIT 1"},
      {"resources",
       {"id", "kind", "name", "stack", "generation", "scope", "workspace", "created_at", "last_used", "state",
        "retention"},
       "SELECT name FROM pragma_table_info('resources') ORDER BY cid",
       "SELECT 1 FROM resources GROUP BY id HAVING count(*) > 1 LIMIT 1"},
      {"resource_uses",
       {"resource_id", "workspace", "stack", "generation", "last_used", "state"},
       "SELECT name FROM pragma_table_info('resource_uses') ORDER BY cid",
       "SELECT 1 FROM resource_uses GROUP BY resource_id,workspace,stack,generation HAVING count(*) > 1 LIMIT 1"},
      {"leases",
       {"id", "resource_id", "pid", "proc_start", "acquired_at", "heartbeat_at", "ttl_seconds"},
       "SELECT name FROM pragma_table_info('leases') ORDER BY cid",
       "SELECT 1 FROM leases GROUP BY id HAVING count(*) > 1 LIMIT 1"},
      {"execution_sessions",
       {"id", "container_id", "engine_binary", "client_pid", "client_start", "lease_ids"},
       "SELECT name FROM pragma_table_info('execution_sessions') ORDER BY cid",
       "SELECT 1 FROM execution_sessions GROUP BY id HAVING count(*) > 1 LIMIT 1"},
      {"volume_creation_intents",
       {"name", "labels", "stack", "generation", "scope", "workspace"},
       "SELECT name FROM pragma_table_info('volume_creation_intents') ORDER BY cid",
       "SELECT 1 FROM volume_creation_intents GROUP BY name HAVING count(*) > 1 LIMIT 1"},
      {"generations",
       {"workspace", "stack", "digest", "created_at", "superseded_at"},
       "SELECT name FROM pragma_table_info('generations') ORDER BY cid",
       "SELECT 1 FROM generations GROUP BY workspace,stack,digest HAVING count(*) > 1 LIMIT 1"},
      {"events",
       {"id", "at", "kind", "detail"},
       "SELECT name FROM pragma_table_info('events') ORDER BY cid",
       "SELECT 1 FROM events GROUP BY id HAVING count(*) > 1 LIMIT 1"},
  };
  return tables;
}

// The order in which the duplicate probes run.
constexpr std::array<std::string_view, 8> kDuplicateProbeOrder = {
    "meta", "resources", "leases", "execution_sessions", "volume_creation_intents", "events", "resource_uses",
    "generations"};

// SQLite creates this table itself once a table with AUTOINCREMENT exists, so a snapshot may have
// it but need not, and its columns are not compared.
constexpr std::string_view kSequenceTable = "sqlite_sequence";

// These statements page by offset, so the sort key must be unique: among equal keys SQLite may
// order rows differently from one page to the next, and a row could be read twice or missed. The
// duplicate probes establish that uniqueness beforehand.
constexpr std::string_view kMetaRows = "SELECT key,value FROM meta ORDER BY key LIMIT ? OFFSET ?";
// rows::resource receives these columns by position. The listings in reads.cpp hand the same
// reader the same order, so a change here has to be made there as well.
constexpr std::string_view kResourceRows =
    "SELECT id,kind,name,stack,generation,scope,workspace,created_at,last_used,state,retention FROM resources "
    "ORDER BY id LIMIT ? OFFSET ?";
constexpr std::string_view kUseRows =
    "SELECT resource_id,workspace,stack,generation,last_used,state FROM resource_uses "
    "ORDER BY resource_id,workspace,stack,generation LIMIT ? OFFSET ?";
constexpr std::string_view kLeaseRows =
    "SELECT id,resource_id,pid,proc_start,acquired_at,heartbeat_at,ttl_seconds FROM leases ORDER BY id "
    "LIMIT ? OFFSET ?";
constexpr std::string_view kSessionRows =
    "SELECT id,container_id,engine_binary,client_pid,client_start,lease_ids FROM execution_sessions ORDER BY id "
    "LIMIT ? OFFSET ?";
constexpr std::string_view kIntentRows =
    "SELECT name,labels,stack,generation,scope,workspace FROM volume_creation_intents ORDER BY name "
    "LIMIT ? OFFSET ?";
constexpr std::string_view kGenerationRows =
    "SELECT workspace,stack,digest,created_at,superseded_at FROM generations ORDER BY workspace,stack,digest "
    "LIMIT ? OFFSET ?";
constexpr std::string_view kEventRows = "SELECT id,at,kind,detail FROM events ORDER BY id LIMIT ? OFFSET ?";

Error invalid() { return Error::plain(ErrorKind::InvalidSchema); }

// A row's first column as text; anything else breaks the shape.
Result<std::string> first_text(const sq::Row& row) {
  if (row.empty()) return std::unexpected(invalid());
  const auto* s = std::get_if<std::string>(&row[0]);
  if (s == nullptr) return std::unexpected(invalid());
  return *s;
}

// The first column of every row as text.
Result<std::vector<std::string>> names(const std::vector<sq::Row>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    auto name = first_text(r);
    if (!name) return std::unexpected(name.error());
    out.push_back(std::move(*name));
  }
  return out;
}

// The tables of the snapshot, read page by page by name.
Result<std::vector<std::string>> table_names(sq::Connection& c) {
  // The type filter leaves out indexes, views and triggers but still returns SQLite's own tables,
  // which is why sqlite_sequence needs its exemption in validate_v4_schema.
  constexpr std::string_view kTables =
      "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name LIMIT ? OFFSET ?";
  return import_all<std::string>(c, kTables, &first_text);
}

// Asks the catalogue first because selecting from a table that does not exist fails as a SQL
// error, which event_sequence would have to pass up instead of reporting no sequence.
Result<bool> has_sequence_table(sq::Connection& c) {
  return support::exists(c, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=? LIMIT 1",
                         {std::string(kSequenceTable)}, kDuplicateProbeMaxBytes);
}

Result<Meta> meta_from_rows(sq::Connection& c) {
  auto rows = import_all<std::pair<std::string, std::string>>(
      c, kMetaRows, [](const sq::Row& row) -> Result<std::pair<std::string, std::string>> {
        auto k = rows::text(row, 0);
        if (!k) return std::unexpected(k.error());
        auto v = rows::text(row, 1);
        if (!v) return std::unexpected(v.error());
        return std::pair<std::string, std::string>(std::move(*k), std::move(*v));
      });
  if (!rows) return std::unexpected(rows.error());
  Meta meta;
  for (auto& [k, v] : *rows) meta.emplace(std::move(k), std::move(v));
  // emplace keeps the first value of a repeated key and drops the others, so a repeat shows as a
  // shortfall: three rows with two distinct keys give 2 against 3. Moving the strings out does not
  // change rows->size().
  if (meta.size() < rows->size()) return std::unexpected(invalid());
  return meta;
}

// The legacy owner of a lease or session must be gone.
Result<void> owner_gone(std::uint32_t pid) {
  // Zero is no usable owner pid, so the owner counts as unknown and not as gone.
  if (pid == 0) return std::unexpected(Error::with_number(ErrorKind::SourceOwnershipUnknown, pid));
  auto seen = proc::capture_identity(pid);
  switch (seen.kind) {
    case proc::IdentityCapture::Kind::NoSuchProcess: return {};
    // Whatever process has the pid now blocks the import. The recorded start time is not compared,
    // so a pid that has been reused counts as live too.
    case proc::IdentityCapture::Kind::Captured:
      return std::unexpected(Error::with_number(ErrorKind::SourceOwnershipLive, pid));
    // A process that cannot be inspected may still be the owner, so both cases leave the switch
    // for the unknown error. Only a definite NoSuchProcess lets the import go on.
    case proc::IdentityCapture::Kind::NotPermitted:
    case proc::IdentityCapture::Kind::LookupFailed: break;
  }
  return std::unexpected(Error::with_number(ErrorKind::SourceOwnershipUnknown, pid));
}

}  // namespace

// The one row asked for beyond kImportPageRows lets a caller see that another page follows without
// a further query. The statement must end in LIMIT ? OFFSET ? in that order, as the two values are
// bound by position. The row cap equals the LIMIT, so a full page never exceeds it.
Result<std::vector<sq::Row>> import_page(sq::Connection& c, std::string_view paged_sql, std::int64_t offset) {
  std::vector<sq::Value> params{kImportPageRows + 1, offset};
  return support::query(c, paged_sql, params, static_cast<std::uint64_t>(kImportPageRows) + 1,
                        kImportPageMaxBytes);
}

// Steps by kImportPageRows and not by the larger count import_page asks for, so the extra row is
// read again as the first of the next page. Signed overflow is undefined in C++, hence the checked
// addition: an offset of 9223372036854775807 gives an error, not a negative offset.
Result<std::int64_t> next_import_offset(std::int64_t offset) {
  std::int64_t next = 0;
  if (__builtin_add_overflow(offset, kImportPageRows, &next)) return std::unexpected(Error::bad_row("import offset"));
  return next;
}

// Names are compared both ways: an unknown table fails in the first loop over the snapshot's
// tables, a missing one in the loop over v4_tables. Column types and declared constraints are not
// compared; the probes at the end test the stored rows for repeated keys and broken references
// instead.
Result<void> validate_v4_schema(sq::Connection& c) {
  auto tables = table_names(c);
  if (!tables) return std::unexpected(tables.error());
  std::set<std::string_view> expected;
  for (const auto& t : v4_tables()) expected.insert(t.name);
  std::set<std::string> present;
  for (const auto& name : *tables) {
    // The exact match also refuses SQLite's other internal tables, such as the sqlite_stat1 that
    // ANALYZE creates.
    if (name != kSequenceTable && !expected.contains(name)) return std::unexpected(invalid());
    present.insert(name);
  }
  for (const auto& t : v4_tables()) {
    if (!present.contains(std::string(t.name))) return std::unexpected(invalid());
    // The widest table, resources, has 11 columns, so a cap of 32 rows still lets a table with a
    // few extra columns be read and then refused by the size test.
    auto rows = support::query(c, t.columns_sql, {}, kColumnsMaxRows, kColumnsMaxBytes);
    if (!rows) return std::unexpected(rows.error());
    auto cols = names(*rows);
    if (!cols) return std::unexpected(cols.error());
    // This must precede the loop, which indexes t.columns by the snapshot's count; it also catches
    // a surplus or missing column at the end.
    if (cols->size() != t.columns.size()) return std::unexpected(invalid());
    for (std::size_t i = 0; i < cols->size(); ++i)
      if ((*cols)[i] != t.columns[i]) return std::unexpected(invalid());
  }
  for (auto name : kDuplicateProbeOrder) {
    // The search has to succeed, as the pointer is used without a null test: each name in
    // kDuplicateProbeOrder must be spelled as it is in v4_tables.
    const V4Table* table = nullptr;
    for (const auto& t : v4_tables())
      if (t.name == name) table = &t;
    auto dup = support::exists(c, table->duplicate_sql, {}, kDuplicateProbeMaxBytes);
    if (!dup) return std::unexpected(dup.error());
    if (*dup) return std::unexpected(invalid());
  }
  auto broken = support::exists(c, "SELECT 1 FROM pragma_foreign_key_check LIMIT 1", {}, kForeignKeyProbeMaxBytes);
  if (!broken) return std::unexpected(broken.error());
  if (*broken) return std::unexpected(invalid());
  return {};
}

Result<Meta> import_meta(sq::Connection& c) { return meta_from_rows(c); }

// The recorded sequence can exceed the largest id when the newest events were deleted, which is
// how AUTOINCREMENT avoids reusing ids; write_rows therefore carries it over separately from the
// events. An empty result means nothing was recorded, which differs from a recorded 0.
Result<std::optional<std::int64_t>> event_sequence(sq::Connection& c) {
  // A legacy registry whose events table never had AUTOINCREMENT has no
  // sequence table at all; that is the same as no recorded sequence.
  auto has_table = has_sequence_table(c);
  if (!has_table) return std::unexpected(has_table.error());
  if (!*has_table) return std::optional<std::int64_t>();
  auto rows = support::query(c, "SELECT seq FROM sqlite_sequence WHERE name='events'", {}, kSequenceMaxRows,
                             kSequenceMaxBytes);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<std::int64_t>();
  if (rows->size() > 1) return std::unexpected(invalid());
  auto seq = rows::integer(rows->front(), 0);
  if (!seq) return std::unexpected(Error::bad_row("integer"));
  auto max = support::query(c, "SELECT max(id) FROM events", {}, 1, kSequenceMaxBytes);
  if (!max) return std::unexpected(max.error());
  if (max->empty() || max->front().empty()) return std::unexpected(invalid());
  // max over an empty table still yields one row, holding NULL. The value then stays 0, and a
  // sequence of 0 or more passes.
  std::int64_t largest = 0;
  const auto& v = max->front().front();
  if (const auto* i = std::get_if<std::int64_t>(&v)) largest = *i;
  else if (!std::holds_alternative<sq::Null>(v)) return std::unexpected(invalid());
  // With a largest id of 9, a sequence of 12 passes and 7 is refused. The separate test for
  // negative values matters when the ids are negative too: -1 is not below a largest id of -5.
  if (*seq < 0 || *seq < largest) return std::unexpected(invalid());
  return std::optional<std::int64_t>(*seq);
}

// Expects a snapshot that has passed validate_v4_schema. Rows gather in a local object that is
// returned only when every table and the sequence were read, so a caller never gets a partial set.
Result<ImportRows> ImportRows::read(sq::Connection& c) {
  ImportRows out;
  auto meta = import_meta(c);
  if (!meta) return std::unexpected(meta.error());
  out.meta = std::move(*meta);
  auto resources = import_all<Resource>(c, kResourceRows, &rows::resource);
  if (!resources) return std::unexpected(resources.error());
  out.resources = std::move(*resources);
  auto uses = import_all<ResourceUse>(c, kUseRows, &rows::resource_use);
  if (!uses) return std::unexpected(uses.error());
  out.resource_uses = std::move(*uses);
  auto leases = import_all<Lease>(c, kLeaseRows, &rows::lease);
  if (!leases) return std::unexpected(leases.error());
  out.leases = std::move(*leases);
  auto sessions = import_all<ExecutionSession>(c, kSessionRows, &rows::session);
  if (!sessions) return std::unexpected(sessions.error());
  out.execution_sessions = std::move(*sessions);
  auto intents = import_all<VolumeCreationIntent>(c, kIntentRows, &rows::intent);
  if (!intents) return std::unexpected(intents.error());
  out.volume_creation_intents = std::move(*intents);
  auto generations = import_all<Generation>(c, kGenerationRows, &rows::generation);
  if (!generations) return std::unexpected(generations.error());
  out.generations = std::move(*generations);
  auto events = import_all<Event>(c, kEventRows, &rows::event);
  if (!events) return std::unexpected(events.error());
  out.events = std::move(*events);
  // The qualifier is needed because ImportRows has a member of the same name, which would hide the
  // function inside this method.
  auto seq = import::event_sequence(c);
  if (!seq) return std::unexpected(seq.error());
  out.event_sequence = *seq;
  return out;
}

// References between rows are settled before any process is looked up, so inconsistent data is
// reported as InvalidSchema even while an owner is running. Both sets hold views into the rows,
// which this const method leaves unchanged.
Result<void> ImportRows::validate_owners() const {
  std::set<std::string_view> lease_ids;
  for (const auto& l : leases) lease_ids.insert(l.id);
  for (const auto& s : execution_sessions) {
    // Started afresh for each session, so two sessions may share a lease but one may not list it
    // twice. With leases a and b, the list [a, b] passes, [a, a] fails on the insert and [a, c] on
    // the lookup.
    std::set<std::string_view> seen;
    for (const auto& id : s.lease_ids)
      if (!lease_ids.contains(id) || !seen.insert(id).second) return std::unexpected(invalid());
  }
  for (const auto& l : leases)
    if (auto gone = owner_gone(l.pid); !gone) return gone;
  for (const auto& s : execution_sessions)
    if (auto gone = owner_gone(s.client_pid); !gone) return gone;
  return {};
}

// Counts the legacy rows as read, not as written: meta includes the registry id and schema version
// rows, which write_rows skips.
std::map<std::string, std::uint64_t> ImportRows::counts() const {
  return {
      {"meta", meta.size()},
      {"resources", resources.size()},
      {"resource_uses", resource_uses.size()},
      {"leases", leases.size()},
      {"execution_sessions", execution_sessions.size()},
      {"volume_creation_intents", volume_creation_intents.size()},
      {"generations", generations.size()},
      {"events", events.size()},
  };
}

}  // namespace vorn_registry::import
