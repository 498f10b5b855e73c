/*
 * Opens, creates, checks and cleans up the SQLite database of a registry, and hands out
 * connections to it. Writers pair their connection with an exclusive lock on a separate lock file,
 * and the database's file identity is compared around each step so that a path swapped in between
 * is refused. Opening validates the schema read-only, takes the lock, then validates again on the
 * writable connection. Creation builds the database under a temporary name and links it into place
 * when complete; the sweep removes temporary files whose creator no longer holds their lock.
 */
#include "vorn_registry/registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#if __has_include(<sys/sysmacros.h>)
#include <sys/sysmacros.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "registry_support.hpp"
#include "vorn_registry/immediate.hpp"
#include "vorn_registry/writer_lock_probe.hpp"
#include "vorn_base/random_name.hpp"

namespace vorn_registry {

namespace sq = hosket_api::sqlite;
namespace pfs = hosket_api::platform::fs;
using vorn_base::IoError;
using vorn_base::IoErrorKind;

namespace {

// Indexes beside the schema for reads that would otherwise scan growing
// tables: events by kind (the act ledger, contracts, autostart intents) and
// sessions by container (every collection check).
constexpr std::string_view kHotPathIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_events_kind ON events(kind, id)",
    "CREATE INDEX IF NOT EXISTS idx_execution_sessions_container ON execution_sessions(container_id)",
};
// These names must match the indexes created by kHotPathIndexes. ensure_hot_path_indexes decides
// by the names and creates by the statements, so a name without a statement would start a write
// transaction at every normal writer open.
constexpr std::string_view kHotPathIndexNames[] = {"idx_events_kind", "idx_execution_sessions_container"};

// Limits of the schema check's catalogue reads.
constexpr std::uint64_t kTablesMaxRows = 16;
constexpr std::uint64_t kPragmaMaxRows = 32;
constexpr std::uint64_t kPragmaMaxBytes = 4096;
constexpr std::uint64_t kIndexInfoMaxRows = 4;
constexpr std::uint64_t kForeignKeyMaxRows = 8;
constexpr std::uint64_t kSmallMaxBytes = 1024;
constexpr std::uint64_t kMetaMaxRows = 2;
constexpr std::uint64_t kMetaMaxBytes = 4096;
// Shared by create_writer, which draws the suffix, and sweep_abandoned_creations, which accepts
// only names of exactly this suffix length. If the two disagreed, leftovers would no longer be
// recognised.
constexpr std::size_t kCreationSuffixLength = 6;
// A registry under construction is named "." + its file name + this + a
// random suffix of the length above.
constexpr std::string_view kCreatingInfix = ".creating-";

// The columns a table must have at least; further columns are accepted. The views point at string
// literals, so they stay valid for the life of the program. The resources table is not in the list
// because validate_inner checks its columns separately, along with its unique index.
struct TableColumns {
  std::string_view table;
  std::vector<std::string_view> columns;
};

const std::vector<TableColumns>& table_columns() {
  static const std::vector<TableColumns> t = {
      {"resource_uses", {"resource_id", "workspace", "stack", "generation", "last_used", "state"}},
      {"leases", {"id", "resource_id", "pid", "proc_start", "acquired_at", "heartbeat_at", "ttl_seconds"}},
      {"execution_sessions", {"id", "container_id", "engine_binary", "client_pid", "client_start", "lease_ids"}},
      {"volume_creation_intents", {"name", "labels", "stack", "generation", "scope", "workspace"}},
      {"generations", {"workspace", "stack", "digest", "created_at", "superseded_at"}},
      {"events", {"id", "at", "kind", "detail"}},
  };
  return t;
}

// The statements of the checks, one per table; table names come from the
// constants above and nowhere else.
std::string_view table_info_sql(std::string_view table) {
  // SQLite cannot bind a table name as a parameter, hence one fixed statement per table. A name
  // without a branch falls through to events, so a table added to table_columns needs a branch
  // here too, or its columns would be looked for in events.
  if (table == "resources") return "PRAGMA table_info(resources)";
  if (table == "resource_uses") return "PRAGMA table_info(resource_uses)";
  if (table == "leases") return "PRAGMA table_info(leases)";
  if (table == "execution_sessions") return "PRAGMA table_info(execution_sessions)";
  if (table == "volume_creation_intents") return "PRAGMA table_info(volume_creation_intents)";
  if (table == "generations") return "PRAGMA table_info(generations)";
  return "PRAGMA table_info(events)";
}

// The comparison is exact and case-sensitive. Rows too short for the column and values that are
// not text count as no match, not as an error.
bool has_text_in_column(const std::vector<sq::Row>& rows, std::size_t col, std::string_view want) {
  for (const auto& r : rows)
    if (col < r.size())
      if (const auto* s = std::get_if<std::string>(&r[col]); s && *s == want) return true;
  return false;
}

Result<std::vector<sq::Row>> q(sq::Connection& c, std::string_view sql, std::vector<sq::Value> params,
                               std::uint64_t rows, std::uint64_t bytes) {
  auto r = c.query(sql, params, rows, bytes);
  if (!r) return std::unexpected(Error::from_sql(r.error()));
  return std::move(*r);
}

// Runs from the cheapest and most telling check to the most detailed. The version comes first, so
// an older registry is reported as needing an import and a newer one as unsupported, before their
// differing tables could make them look like a broken schema. With reconciliation set, the pending
// flag is not looked at here, and callers test it with require_reconciliation_flag.
Result<void> validate_inner(sq::Connection& c, const std::filesystem::path& path, bool reconciliation) {
  auto version_text = read_only::meta(c, support::kMetaSchemaVersion);
  if (!version_text) return std::unexpected(version_text.error());
  // A meta table without a version row means the registry was never initialised, which is told
  // apart from a version that does not parse.
  if (!*version_text) return std::unexpected(Error::with_path(ErrorKind::Uninitialized, path));
  auto version = support::parse_version(**version_text);
  if (!version) return std::unexpected(Error::bad_row("schema_version"));
  if (*version < kSchemaVersion) return std::unexpected(Error::with_number(ErrorKind::LegacyImportRequired, *version));
  if (*version > kSchemaVersion) return std::unexpected(Error::with_number(ErrorKind::UnsupportedSchema, *version));
  auto id = read_only::meta(c, support::kMetaRegistryId);
  if (!id) return std::unexpected(id.error());
  if (!*id) return std::unexpected(Error::bad_row("registry_id"));
  // A pending reconciliation is reported ahead of a malformed registry id, since the UUID check
  // follows this block.
  if (!reconciliation) {
    auto flag = read_only::meta(c, support::kMetaReconciliation);
    if (!flag) return std::unexpected(flag.error());
    if (*flag && **flag == "true") return std::unexpected(Error::plain(ErrorKind::ReconciliationRequired));
  }
  if (!is_uuid(**id)) return std::unexpected(Error::bad_row("registry_id"));

  const Error invalid = Error::plain(ErrorKind::InvalidSchema);
  // Only missing tables matter, so additional ones do not fail the check.
  auto tables = q(c, "SELECT name FROM sqlite_master WHERE type = 'table'", {}, kTablesMaxRows, kPragmaMaxBytes);
  if (!tables) return std::unexpected(tables.error());
  for (std::string_view t : {"meta", "resources", "resource_uses", "leases", "execution_sessions",
                             "volume_creation_intents", "generations", "events"})
    if (!has_text_in_column(*tables, 0, t)) return std::unexpected(invalid);

  auto cols = q(c, table_info_sql("resources"), {}, kPragmaMaxRows, kPragmaMaxBytes);
  if (!cols) return std::unexpected(cols.error());
  // In the result of table_info, column 1 holds the column name.
  for (std::string_view col : {"id", "kind", "name", "stack", "generation", "scope", "workspace", "created_at",
                               "last_used", "state", "retention"})
    if (!has_text_in_column(*cols, 1, col)) return std::unexpected(invalid);

  auto indexes = q(c, "PRAGMA index_list(resources)", {}, kPragmaMaxRows, kPragmaMaxBytes);
  if (!indexes) return std::unexpected(indexes.error());
  // Each index_list row starts with sequence, name and unique flag. An index of the right name
  // whose flag is 0 is not enough, because it would not stop two resources from sharing a kind and
  // name.
  bool unique_found = false;
  for (const auto& r : *indexes) {
    if (r.size() < 3) continue;
    const auto* n = std::get_if<std::string>(&r[1]);
    const auto* u = std::get_if<std::int64_t>(&r[2]);
    if (n && *n == "idx_resources_engine_identity" && u && *u == 1) unique_found = true;
  }
  if (!unique_found) return std::unexpected(invalid);

  auto info = q(c, "PRAGMA index_info(idx_resources_engine_identity)", {}, kIndexInfoMaxRows, kSmallMaxBytes);
  if (!info) return std::unexpected(info.error());
  // In index_info, column 2 is the name of the indexed column; it is NULL for an expression, which
  // therefore does not match.
  auto col_is = [](const sq::Row& r, std::string_view want) {
    if (r.size() < 3) return false;
    const auto* s = std::get_if<std::string>(&r[2]);
    return s && *s == want;
  };
  // The rows come in index order, so the index must cover exactly kind, then name. An index on
  // name, then kind, or one with a third column, is refused.
  if (info->size() != 2 || !col_is((*info)[0], "kind") || !col_is((*info)[1], "name"))
    return std::unexpected(invalid);

  for (const auto& tc : table_columns()) {
    auto tcols = q(c, table_info_sql(tc.table), {}, kPragmaMaxRows, kPragmaMaxBytes);
    if (!tcols) return std::unexpected(tcols.error());
    for (auto col : tc.columns)
      if (!has_text_in_column(*tcols, 1, col)) return std::unexpected(invalid);
  }

  for (std::string_view sql :
       {"PRAGMA foreign_key_list(resource_uses)", "PRAGMA foreign_key_list(leases)"}) {
    auto fks = q(c, sql, {}, kForeignKeyMaxRows, kSmallMaxBytes);
    if (!fks) return std::unexpected(fks.error());
    // A foreign_key_list row holds id, sequence, table, from, to, on update, on delete and match.
    // Each of the two tables may have a single one-column key, so exactly one row is expected. The
    // size test also makes the reads at indexes 2 to 6 below valid.
    if (fks->size() != 1 || (*fks)[0].size() < 7) return std::unexpected(invalid);
    const auto& r = (*fks)[0];
    // A value that is not text becomes an empty string and fails the comparison below. That
    // includes a key declared without naming its target column, for which SQLite reports NULL in
    // the to column.
    auto text_at = [&](std::size_t i) -> std::string {
      const auto* s = std::get_if<std::string>(&r[i]);
      return s ? *s : std::string();
    };
    std::string action = text_at(6);
    // Upper-cases ASCII letters only, independent of the locale: 'c' is 99, and 99 - 32 = 67 is
    // 'C', so "cascade" and "CASCADE" compare equal.
    for (auto& ch : action) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
    if (text_at(2) != "resources" || text_at(3) != "resource_id" || text_at(4) != "id" || action != "CASCADE")
      return std::unexpected(invalid);
  }
  return {};
}

// The counterpart of the flag test in validate_inner. A registry whose flag is "true" opens only
// through the reconciliation paths, and one with no flag or another value only through the normal
// ones.
Result<void> require_reconciliation_flag(sq::Connection& c) {
  auto flag = read_only::meta(c, support::kMetaReconciliation);
  if (!flag) return std::unexpected(flag.error());
  if (!*flag || **flag != "true") return std::unexpected(Error::plain(ErrorKind::ReconciliationNotRequired));
  return {};
}

Result<FileIdentity> identity_of(const std::filesystem::path& path) {
  auto id = pfs::path_identity(path);
  if (!id) return std::unexpected(Error::from_io(id.error()));
  return *id;
}

Result<sq::Connection> open_rw(const std::filesystem::path& path) {
  auto c = sq::Connection::open_with_busy_timeout(path, kBusyTimeout);
  if (!c) return std::unexpected(Error::from_sql(c.error()));
  return std::move(*c);
}

// Creates the hot-path indexes on an existing registry that lacks them.
Result<void> ensure_hot_path_indexes(sq::Connection& c) {
  // Looks before writing, so a registry that already has both indexes opens without a write
  // transaction. If one is missing, both statements run, and IF NOT EXISTS makes the other one do
  // nothing.
  auto rows = q(c, "SELECT name FROM sqlite_master WHERE type = 'index'", {}, 256, 65536);
  if (!rows) return std::unexpected(rows.error());
  bool all = true;
  for (auto name : kHotPathIndexNames) all = all && has_text_in_column(*rows, 0, name);
  if (all) return {};
  auto tx = c.begin_immediate();
  if (!tx) return std::unexpected(Error::from_sql(tx.error()));
  for (auto sql : kHotPathIndexes)
    if (auto r = tx->execute(sql, {}); !r) return std::unexpected(Error::from_sql(r.error()));
  if (auto r = std::move(*tx).commit(); !r) return std::unexpected(Error::from_sql(r.error()));
  return {};
}


// Creates the temporary file of a registry under construction, private and
// locked for as long as the result lives: a start-up that finds such a file
// unlocked knows that its creator died. The file is made unnamed, locked,
// then given its name, so no one ever sees it unlocked while its creator
// lives; a file system without unnamed files gets it named, then locked.
std::expected<pfs::OwnedFileLock, IoError> create_locked_temp(const std::filesystem::path& temp) {
  auto dir = temp.parent_path();
  if (dir.empty()) dir = ".";
  // O_TMPFILE takes the directory, not a file name. It is used without O_EXCL because that flag
  // would forbid giving the file a name later.
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // These codes are taken to mean that unnamed files are not available here, and lead to the
    // named fallback. Other errors, such as a full disk or a missing directory, are returned as
    // they are.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(IoError::from_errno(errno));
    auto file = pfs::create_private_file(temp);
    if (!file) return std::unexpected(file.error());
    auto lock = pfs::try_lock_exclusive_owned(std::move(*file));
    // The file already has its name at this point, so a failed lock must take the name away again.
    if (!lock) ::unlink(temp.c_str());
    return lock;
  }
  // Ownership of the descriptor passes to the File and on to the lock. The plain number stays
  // usable below only because the lock is still alive.
  auto lock = pfs::try_lock_exclusive_owned(pfs::File(fd));
  if (!lock) return lock;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // Following the /proc link names the open file itself, and the lock stays with it. linkat does
  // not replace an existing name: it fails with EEXIST, which create_writer answers with a new
  // suffix. An unnamed file that gets no name disappears when its descriptor closes.
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0)
    return std::unexpected(IoError::from_errno(errno));
  return lock;
}

// SQLite derives its side files by appending to the database name. Results are ignored, as usually
// some of the four do not exist.
void remove_database_files(const std::filesystem::path& p) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((p.native() + suffix).c_str());
}

Result<void> fsync_fd_path(const std::filesystem::path& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::from_io(IoError::from_errno(errno)));
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(Error::from_io(IoError::from_errno(err)));
  return {};
}

// The log must be folded back into the file before the file is published:
// the log is deleted with the temporary name, so a checkpoint that a full
// disk stopped would publish a file without its committed pages.
Result<void> fold_log_back(sq::Connection& c) {
  auto rows = q(c, "PRAGMA wal_checkpoint(TRUNCATE)", {}, 1, kSmallMaxBytes);
  if (!rows) return std::unexpected(rows.error());
  const auto* busy = rows->size() == 1 && rows->front().size() == 3 ? std::get_if<std::int64_t>(&rows->front()[0])
                                                                     : nullptr;
  if (busy == nullptr || *busy != 0)
    return std::unexpected(Error::from_sql(sq::Error::sqlite("write-ahead log checkpoint incomplete")));
  return {};
}

// A log left beside the built file holds pages the file lacks.
Result<void> require_empty_log(const std::filesystem::path& temp) {
  // No log at all and a log of zero bytes are both fine; one with content stops the creation
  // before the file is linked into place.
  struct stat st {};
  const std::string wal = temp.native() + "-wal";
  if (::lstat(wal.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(Error::from_io(IoError::from_errno(errno)));
  }
  if (st.st_size != 0)
    return std::unexpected(Error::from_sql(sq::Error::sqlite("write-ahead log not folded back into the registry")));
  return {};
}

// Schema, hot-path indexes and identity rows in one transaction, then the
// write-ahead log folded back into the file.
Result<void> fill_registry_file(const std::filesystem::path& temp, std::string_view id) {
  auto conn = open_rw(temp);
  if (!conn) return std::unexpected(conn.error());
  auto tx = conn->begin_immediate();
  if (!tx) return std::unexpected(Error::from_sql(tx.error()));
  std::string_view script = kSchemaScript;
  // Splits the script at each semicolon, so the schema must not contain one inside a string
  // literal, a comment or a trigger body. For "A; B;" followed by a newline, the pieces are "A", "
  // B" and the newline. The second is trimmed to "B", the third to nothing and skipped. A last
  // statement without a semicolon still runs.
  while (!script.empty()) {
    auto end = script.find(';');
    std::string_view piece = script.substr(0, end);
    script = end == std::string_view::npos ? std::string_view() : script.substr(end + 1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (piece.empty()) continue;
    if (auto r = tx->execute(piece, {}); !r) return std::unexpected(Error::from_sql(r.error()));
  }
  for (auto sql : kHotPathIndexes)
    if (auto r = tx->execute(sql, {}); !r) return std::unexpected(Error::from_sql(r.error()));
  // The version is stored as text, the form in which validate_inner reads and parses it.
  std::vector<sq::Value> meta{std::string(support::kMetaSchemaVersion), std::to_string(kSchemaVersion),
                              std::string(support::kMetaRegistryId), std::string(id)};
  if (auto r = tx->execute("INSERT INTO meta(key, value) VALUES (?, ?), (?, ?)", meta); !r)
    return std::unexpected(Error::from_sql(r.error()));
  if (auto r = std::move(*tx).commit(); !r) return std::unexpected(Error::from_sql(r.error()));
  // Must follow the commit, since SQLite cannot run a checkpoint inside a write transaction.
  return fold_log_back(*conn);
}

// Builds a complete registry in the file at `temp` and checks, once its
// connection is closed, that no log is left holding pages the file lacks.
Result<void> build_registry_file(const std::filesystem::path& temp, std::string_view id) {
  if (auto built = fill_registry_file(temp, id); !built) return built;  // its connection is closed now
  return require_empty_log(temp);
}

}  // namespace

// Accepts the 8-4-4-4-12 form in either letter case. The hyphens fall at 8, 8 + 1 + 4 = 13, 18 and
// 23, and the last twelve digits end the string at 36. Version and variant digits are not
// examined, and braces or a prefix fail the length test.
bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

namespace {

// The writer lock file beside the canonical database path.
Result<std::filesystem::path> writer_lock_path(const std::filesystem::path& database) {
  // canonical resolves symbolic links, so different paths to one database lead to the same lock
  // file. It also needs the database to exist, which is why create_writer can take the writer lock
  // only after publishing the file.
  std::error_code ec;
  auto canonical = std::filesystem::canonical(database, ec);
  if (ec) return std::unexpected(Error::from_io(IoError::from_errno(ec.value())));
  const auto name = canonical.filename();
  if (name.empty() || name == "/" || name == "." || name == "..")
    return std::unexpected(
        Error::from_io(IoError::custom(IoErrorKind::InvalidInput, "registry database has no file name")));
  auto lock_path = canonical;
  lock_path.replace_filename(name.native() + std::string(kWriterLockSuffix));
  return lock_path;
}

}  // namespace

// Does not wait for the lock. Only a conflict with another holder becomes the caller's `held`
// error, with the path the caller wants shown; a failure to open or lock the file stays an I/O
// error.
Result<OwnedFileLock> support::lock_or_refuse(const std::filesystem::path& lock_path, ErrorKind held,
                                              const std::filesystem::path& shown) {
  auto fd = pfs::open_lock_file(lock_path);
  if (!fd) return std::unexpected(Error::from_io(fd.error()));
  auto lock = pfs::try_lock_exclusive_owned(std::move(*fd));
  if (!lock) {
    if (pfs::is_lock_conflict(lock.error())) return std::unexpected(Error::with_path(held, shown));
    return std::unexpected(Error::from_io(lock.error()));
  }
  return std::move(*lock);
}

Result<OwnedFileLock> acquire_writer_lock(const std::filesystem::path& database) {
  auto lock_path = writer_lock_path(database);
  if (!lock_path) return std::unexpected(lock_path.error());
  return support::lock_or_refuse(*lock_path, ErrorKind::WriterAlreadyHeld, database);
}

// Answers from the kernel's lock table instead of trying the lock, so the question itself never
// holds the lock and cannot make a starting writer fail. The answer describes the moment of
// reading and may be outdated when the caller uses it.
Result<bool> writer_lock_held(const std::filesystem::path& database) {
  auto lock_path = writer_lock_path(database);
  if (!lock_path) return std::unexpected(lock_path.error());
  struct stat st {};
  if (::lstat(lock_path->c_str(), &st) != 0) {
    // Without a lock file there is nothing that could be locked.
    if (errno == ENOENT) return false;
    return std::unexpected(Error::from_io(IoError::from_errno(errno)));
  }
  // A line of the table: "7: FLOCK  ADVISORY  WRITE 1234 fe:00:5325831 0 EOF",
  // the device as hexadecimal major and minor, the inode in decimal. A
  // waiter's line has "->" after the number; it holds nothing.
  const std::string file = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev),
                                       static_cast<unsigned long long>(st.st_ino));
  std::ifstream table("/proc/locks");
  if (!table)
    return std::unexpected(Error::from_io(IoError::custom(IoErrorKind::Unsupported, "the lock table cannot be read")));
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream words(line);
    std::string number, kind, mode, access, pid, device;
    words >> number >> kind;
    // On a waiter's line the second word is the arrow, so it lands in `kind`.
    if (kind == "->") continue;
    words >> mode >> access >> pid >> device;
    // With major 254, minor 0 and inode 5325831, `file` is "fe:00:5325831", which matches the
    // sample line above. POSIX locks on the same file are passed over.
    if (kind == "FLOCK" && device == file) return true;
  }
  // getline ends the loop both at the end of the table and on a read error; only the latter sets
  // bad, and it must not be reported as "not held".
  if (table.bad())
    return std::unexpected(Error::from_io(IoError::custom(IoErrorKind::Other, "the lock table could not be read")));
  return false;
}

// Looks the path up afresh and compares it with the identity taken earlier. Callers repeat this
// after taking the lock and after opening, because both go by path and could otherwise reach
// different files.
Result<void> verify_database_identity(const std::filesystem::path& database, const FileIdentity& expected) {
  auto now = identity_of(database);
  if (!now) return std::unexpected(now.error());
  if (!(*now == expected)) return std::unexpected(Error::with_path(ErrorKind::ReplacedPath, database));
  return {};
}

namespace read_only {

// Separates three results: an error, an empty optional for a key without a row, and the stored
// text. Callers rely on the difference, for instance to treat a missing reconciliation flag as
// nothing pending.
Result<std::optional<std::string>> meta(sq::Connection& c, std::string_view key) {
  auto rows = q(c, "SELECT value FROM meta WHERE key = ?", {std::string(key)}, kMetaMaxRows, kMetaMaxBytes);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<std::string>();
  auto t = rows::text(rows->front(), 0);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

}  // namespace read_only

Result<void> Registry::validate(sq::Connection& c, const std::filesystem::path& path) {
  return validate_inner(c, path, false);
}

Result<void> Registry::validate_for_reconciliation(sq::Connection& c, const std::filesystem::path& path) {
  return validate_inner(c, path, true);
}

// Checks twice on purpose. The first, read-only pass turns away an unfit registry before the lock
// is taken or a writable connection exists. The second runs under the lock, since another writer
// may have changed the contents in between, for example by finishing the reconciliation.
Result<Registry> Registry::open_writer_inner(const std::filesystem::path& path, bool reconciliation) {
  auto check = [&](sq::Connection& c) -> Result<void> {
    if (auto v = validate_inner(c, path, reconciliation); !v) return v;
    if (reconciliation) return require_reconciliation_flag(c);
    return {};
  };
  // Filled in the block below and kept beyond it, while the read-only connection closes at the
  // block's end.
  FileIdentity identity;
  {
    auto ro = support::open_read_only(path);
    if (!ro) return std::unexpected(ro.error());
    if (auto v = check(*ro); !v) return std::unexpected(v.error());
    auto id = identity_of(path);
    if (!id) return std::unexpected(id.error());
    identity = *id;
  }
  auto lock = acquire_writer_lock(path);
  if (!lock) return std::unexpected(lock.error());
  if (auto v = verify_database_identity(path, identity); !v) return std::unexpected(v.error());
  auto rw = open_rw(path);
  if (!rw) return std::unexpected(rw.error());
  if (auto v = check(*rw); !v) return std::unexpected(v.error());
  if (auto v = verify_database_identity(path, identity); !v) return std::unexpected(v.error());
  // A reconciliation open adds no indexes; they are created at the next normal writer open.
  if (!reconciliation)
    if (auto v = ensure_hot_path_indexes(*rw); !v) return std::unexpected(v.error());
  // The Registry takes the connection and the lock together, so the lock is held for as long as
  // the object keeps it.
  return Registry(std::move(*rw), std::move(*lock));
}

Result<Registry> Registry::open_writer(const std::filesystem::path& path) { return open_writer_inner(path, false); }

Result<Registry> Registry::open_reconciliation_writer(const std::filesystem::path& path) {
  return open_writer_inner(path, true);
}

Result<Registry> Registry::create_writer(const std::filesystem::path& path, std::string_view registry_id) {
  if (!is_uuid(registry_id)) return std::unexpected(Error::bad_row("registry_id"));
  struct stat st {};
  // lstat also sees a dangling symbolic link, so that counts as existing too. This is only an
  // early refusal; the link call below settles the matter if the path appears later.
  if (::lstat(path.c_str(), &st) == 0) return std::unexpected(Error::from_io(IoError::from_errno(EEXIST)));
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(
        Error::from_io(IoError::custom(IoErrorKind::InvalidInput, "registry database has no file name")));

  // The registry is built under a private temporary name beside the target
  // and linked into place only once it is complete, so a creation that
  // fails or is killed never leaves a half-made registry.sqlite3 behind
  // that would refuse every later start.
  std::filesystem::path temp;
  // Declared before the guard, so it is destroyed after it: on failure the temporary files are
  // removed while their lock is still held, and a sweep running at that moment leaves them alone.
  pfs::OwnedFileLock creating(pfs::File{});
  for (;;) {
    auto suffix = vorn_base::random_alphanumeric(kCreationSuffixLength);
    if (!suffix) return std::unexpected(Error::from_io(IoError::from_errno(suffix.error())));
    temp = path;
    temp.replace_filename("." + name.native() + std::string(kCreatingInfix) + *suffix);
    auto created = create_locked_temp(temp);
    if (created) {
      creating = std::move(*created);
      break;
    }
    // Only a name that is already taken leads to another try.
    if (created.error().os_code != EEXIST) return std::unexpected(Error::from_io(created.error()));
  }
  // Read from the locked descriptor, not from the path, so later comparisons refer to the very
  // file created here. The result is tested only after the guard exists, so that a failure also
  // removes the file.
  auto identity = pfs::file_identity(creating.fd());
  struct TempGuard {
    std::filesystem::path p;
    bool armed = true;
    ~TempGuard() {
      if (armed) remove_database_files(p);
    }
  } guard{temp};

  if (!identity) return std::unexpected(Error::from_io(identity.error()));
  if (auto built = build_registry_file(temp, registry_id); !built) return std::unexpected(built.error());
  // The contents must reach the disk before the final name exists, or a crash could leave that
  // name on an incomplete database.
  if (auto synced = fsync_fd_path(temp, O_RDWR); !synced) return std::unexpected(synced.error());
  if (auto v = verify_database_identity(temp, *identity); !v) return std::unexpected(v.error());
  // link fails if the target exists, where a rename would replace it. Of two creations racing for
  // the path, one wins and the other gets an error.
  if (::link(temp.c_str(), path.c_str()) != 0) return std::unexpected(Error::from_io(IoError::from_errno(errno)));
  // Removes just the temporary name and its side files; the database lives on under its final
  // name. The guard has nothing left to do after this.
  remove_database_files(temp);
  guard.armed = false;
  // The creation lock's descriptor is on the registry's own file now. The
  // process's POSIX locks on a file go when any of its descriptors of that
  // file is closed, so closing this one after the connection below opened
  // would drop the connection's SQLite locks: another connection would take
  // itself for the last one and delete the write-ahead log under it.
  creating.release();
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // Syncing the directory makes the new name itself survive a crash.
  if (auto synced = pfs::sync_directory(dir); !synced) return std::unexpected(Error::from_io(synced.error()));

  // Between the link and this point another process can take the writer lock. The call then fails,
  // but the finished registry stays in place and can be opened normally.
  auto lock = acquire_writer_lock(path);
  if (!lock) return std::unexpected(lock.error());
  if (auto v = verify_database_identity(path, *identity); !v) return std::unexpected(v.error());
  auto rw = open_rw(path);
  if (!rw) return std::unexpected(rw.error());
  if (auto v = verify_database_identity(path, *identity); !v) return std::unexpected(v.error());
  return Registry(std::move(*rw), std::move(*lock));
}

// Removes what dead creators left beside `path`. Names are collected first and judged afterwards,
// so the directory is not changed while it is being read. Files that cannot be opened, belong to
// another user or are still locked are skipped without an error.
Result<void> Registry::sweep_abandoned_creations(const std::filesystem::path& path) {
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const std::string prefix = "." + path.filename().native() + std::string(kCreatingInfix);
  auto is_temp_name = [&](std::string_view name) {
    // For registry.sqlite3 the prefix has 1 + 16 + 10 = 27 characters, so only names of 33 with an
    // alphanumeric ending match. A "-wal" file has 37 and matches once its suffix is cut off.
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kCreationSuffixLength) return false;
    for (char c : name.substr(prefix.size()))
      if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
  };
  auto own_regular = [](const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid(); };
  std::error_code ec;
  std::vector<std::filesystem::path> bases, journals;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().native();
    if (is_temp_name(name)) {
      bases.push_back(entry.path());
      continue;
    }
    for (std::string_view suffix : {"-wal", "-shm", "-journal"})
      if (name.ends_with(suffix) && is_temp_name(std::string_view(name).substr(0, name.size() - suffix.size())))
        journals.push_back(entry.path());
  }
  if (ec) return std::unexpected(Error::from_io(IoError::from_errno(ec.value())));
  for (const auto& base : bases) {
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging on a named
    // pipe. The type and owner are then checked on the descriptor, so they belong to the file that
    // gets locked.
    const int fd = ::open(base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    pfs::File file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !own_regular(st)) continue;
    auto lock = pfs::try_lock_exclusive_owned(std::move(file));
    if (!lock) continue;  // a creation in progress
    // The lock lasts until the end of this iteration and so covers the removal.
    remove_database_files(base);
  }
  for (const auto& journal : journals) {
    struct stat st {};
    // None of the three suffixes has a second hyphen, so cutting at the last one gives back the
    // database name.
    const std::string base = journal.native().substr(0, journal.native().rfind('-'));
    if (::lstat(base.c_str(), &st) == 0 || errno != ENOENT) continue;  // its creation decides
    if (::lstat(journal.c_str(), &st) == 0 && own_regular(st)) ::unlink(journal.c_str());
  }
  return {};
}

// Takes no writer lock, so it works beside a running writer. A registry with a pending
// reconciliation is refused by validate.
Result<ReadOnlyRegistry> Registry::open_read_only(const std::filesystem::path& path) {
  auto ro = support::open_read_only(path);
  if (!ro) return std::unexpected(ro.error());
  if (auto v = validate(*ro, path); !v) return std::unexpected(v.error());
  return ReadOnlyRegistry(std::move(*ro), std::nullopt);
}

// Read-only, yet it holds the writer lock for the life of the result, so that no writer opened
// through this code can change the registry during the preview. The flag must be set. As in
// open_writer_inner, the checks run before and after locking, here with the identity comparison as
// part of each.
Result<ReadOnlyRegistry> Registry::open_reconciliation_preview_inner(const std::filesystem::path& path) {
  auto identity = identity_of(path);
  if (!identity) return std::unexpected(identity.error());
  auto check = [&](sq::Connection& c) -> Result<void> {
    if (auto v = validate_inner(c, path, true); !v) return v;
    if (auto v = require_reconciliation_flag(c); !v) return v;
    return verify_database_identity(path, *identity);
  };
  {
    auto ro = support::open_read_only(path);
    if (!ro) return std::unexpected(ro.error());
    if (auto v = check(*ro); !v) return std::unexpected(v.error());
  }
  auto lock = acquire_writer_lock(path);
  if (!lock) return std::unexpected(lock.error());
  if (auto v = verify_database_identity(path, *identity); !v) return std::unexpected(v.error());
  auto ro = support::open_read_only(path);
  if (!ro) return std::unexpected(ro.error());
  if (auto v = check(*ro); !v) return std::unexpected(v.error());
  return ReadOnlyRegistry(std::move(*ro), std::move(*lock));
}

Result<Immediate> Registry::begin_immediate() {
  auto tx = conn_.begin_immediate();
  if (!tx) return std::unexpected(Error::from_sql(tx.error()));
  return Immediate(std::move(*tx));
}

Result<void> Registry::integrity_check() {
  if (auto r = conn_.integrity_check(); !r) return std::unexpected(Error::from_sql(r.error()));
  return {};
}

Result<std::string> TableReads::registry_id() {
  auto id = read_only::meta(conn_, support::kMetaRegistryId);
  if (!id) return std::unexpected(id.error());
  if (!*id) return std::unexpected(Error::bad_row("registry_id"));
  return std::move(**id);
}

Result<RegistryStatus> Registry::status() {
  // One statement, so one read transaction: status is the daemon's most
  // frequent request, and every separate statement takes and drops the
  // file's shared lock again.
  auto rows = support::query(conn_,
                             "SELECT (SELECT value FROM meta WHERE key = ?1),"
                             " (SELECT COUNT(*) FROM resources),"
                             " (SELECT COUNT(*) FROM leases),"
                             " (SELECT COUNT(*) FROM execution_sessions),"
                             " (SELECT value FROM meta WHERE key = ?2)",
                             {std::string(support::kMetaRegistryId), std::string(support::kMetaReconciliation)}, 1, kMetaMaxBytes);
  if (!rows) return std::unexpected(rows.error());
  if (rows->size() != 1 || rows->front().size() != 5) return std::unexpected(Error::bad_row("status count"));
  const sq::Row& row = rows->front();
  RegistryStatus s;
  // A subquery without a row yields NULL, so this is the case of a missing registry id.
  if (std::holds_alternative<sq::Null>(row[0])) return std::unexpected(Error::bad_row("registry_id"));
  auto id = rows::text(row, 0);
  if (!id) return std::unexpected(id.error());
  s.registry_id = std::move(*id);
  // In the order of the counting subqueries: entry i is read from column i + 1, so resources come
  // from column 1 and sessions from column 3. Both lists must change together.
  std::uint64_t* counts[] = {&s.resources, &s.leases, &s.sessions};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto* n = std::get_if<std::int64_t>(&row[i + 1]);
    if (n == nullptr || *n < 0) return std::unexpected(Error::bad_row("status count"));
    *counts[i] = static_cast<std::uint64_t>(*n);
  }
  // NULL means that there is no flag row, and the field keeps its initial value.
  if (!std::holds_alternative<sq::Null>(row[4])) {
    auto flag = rows::text(row, 4);
    if (!flag) return std::unexpected(flag.error());
    s.reconciliation_required = *flag == "true";
  }
  return s;
}

}  // namespace vorn_registry
