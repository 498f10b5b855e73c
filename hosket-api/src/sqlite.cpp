/*
 * Wraps SQLite connections, transactions and online backups, returning failures as Error values.
 * Queries and statements share one path: prepare takes a statement from the connection's cache or
 * compiles it, bind_all fills its parameters, the step loop runs it, and StmtGuard puts it back or
 * finalizes it. A Transaction borrows its Connection and rolls back on a failed call or on
 * destruction unless it was committed. Backups are written to a private directory and appear under
 * the target name only once complete and synced.
 */
#include "hosket_api/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "vorn_base/quoted.hpp"
#include "vorn_base/random_name.hpp"

namespace hosket_api::sqlite {
namespace {

// NOMUTEX leaves out SQLite's per-connection lock, so callers must not use one Connection from two
// threads at once. The assertions pin the combined values: 0x2 + 0x4 + 0x40 + 0x8000 = 0x8046.
constexpr int kOpenReadWriteFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kOpenReadOnlyFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenReadWriteFlags == 0x8046);
static_assert(kOpenReadOnlyFlags == 0x8001);

constexpr std::uint64_t kIntegrityMaxRows = 2;
constexpr std::uint64_t kIntegrityMaxBytes = 4096;
constexpr std::size_t kBackupSuffixLength = 6;
constexpr std::string_view kBackupInfix = ".hosket-api-backup-";
constexpr std::string_view kBackupFileName = "database.sqlite";

bool is_busy_code(int rc) {
  // Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, or 0x205,
  // and masks to 5, which is SQLITE_BUSY.
  int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// The error of a failed call on db, mapped: busy and locked become Busy,
// everything else carries the engine's message.
Error map_error(sqlite3* db, int rc) {
  if (is_busy_code(rc)) return Error::busy();
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  // Without a handle or a message of its own, the generic text for the code is used.
  if (msg == nullptr || *msg == '\0') msg = sqlite3_errstr(rc);
  return Error::sqlite(msg);
}

// A database handle of SQLite's own open, or the mapped error with the
// half-made handle closed.
std::expected<sqlite3*, Error> open_handle(const char* path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path, &db, flags, nullptr);
  if (rc == SQLITE_OK) return db;
  // The message belongs to the handle, so it has to be read before the close. SQLite may hand back
  // a handle even when the open fails, and closing a null one does nothing.
  Error e = map_error(db, rc);
  sqlite3_close(db);
  return std::unexpected(e);
}

}  // namespace

// Prepared statements by their SQL text. A statement is taken out while it
// runs and put back reset, so the same text never runs twice at once; past
// kMaxCachedStatements texts a statement is finalized after its run instead.
struct StatementCache {
  static constexpr std::size_t kMaxCachedStatements = 256;
  // The transparent hash lets the map be searched with a string_view without building a
  // std::string. It works because the standard gives equal text the same hash in both types.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Owns the statements it holds; one that is in use is absent from the map and belongs to its
  // StmtGuard.
  std::unordered_map<std::string, sqlite3_stmt*, Hash, std::equal_to<>> idle;

  ~StatementCache() {
    for (auto& [sql, stmt] : idle) sqlite3_finalize(stmt);
  }
};

namespace {

// A statement for one run: from the cache when it holds the text, else newly
// prepared. It goes back to the cache reset (its bindings are all bound again
// by the next run), or is finalized when there is no cache or no room.
struct StmtGuard {
  StatementCache* cache = nullptr;
  // Only a view: the caller's SQL text must outlive the guard, whose destructor copies it as the
  // cache key.
  std::string_view sql;
  sqlite3_stmt* stmt = nullptr;
  ~StmtGuard() {
    if (stmt == nullptr) return;
    if (cache != nullptr && cache->idle.size() < StatementCache::kMaxCachedStatements) {
      // The reset ends the run, so that an idle statement does not hold a read transaction open.
      // Its return code repeats an error the step already reported and is ignored.
      sqlite3_reset(stmt);
      cache->idle.emplace(std::string(sql), stmt);
      return;
    }
    sqlite3_finalize(stmt);
  }
};

// Prepares `sql` into `g` (taking a cached statement when there is one); the
// SQLite code of the preparation.
int prepare(sqlite3* db, StatementCache* cache, std::string_view sql, StmtGuard& g) {
  g.cache = cache;
  g.sql = sql;
  if (cache != nullptr) {
    if (auto it = cache->idle.find(sql); it != cache->idle.end()) {
      g.stmt = it->second;
      // Taken out of the map while in use, which leaves the guard as the sole owner. g.sql views
      // the caller's text and not the erased key, so it stays valid.
      cache->idle.erase(it);
      return SQLITE_OK;
    }
  }
  // No tail pointer is requested: only the first statement in the text is compiled, and what
  // follows it does not run. The persistent flag tells SQLite that a cached statement will be kept
  // for long.
  return sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), cache != nullptr ? SQLITE_PREPARE_PERSISTENT : 0,
                            &g.stmt, nullptr);
}

// Checks UTF-8 validity; on failure describes the first fault.
std::optional<std::string> utf8_error(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    // Bounds for the second byte, narrowed below for four lead bytes. E0 and F0 raise the lower
    // bound to exclude overlong forms, ED lowers the upper one to exclude surrogates, and F4
    // lowers it to stop at U+10FFFF. For ED A0 80, A0 exceeds 9F, so the fault is reported as 1
    // byte from index 0.
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Stray continuation bytes, C0 and C1, which could only start overlong forms, and F5 upwards
      // end here.
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    std::size_t good = 1;
    for (std::size_t k = 1; k < width; ++k) {
      // The text ended inside a character: for 61 E2 82 the lead byte at index 1 needs three bytes
      // but has two, giving an incomplete sequence from index 1.
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      unsigned char b = s[i + k];
      unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i);
      ++good;
    }
    i += width;
  }
  return std::nullopt;
}

bool checked_add(std::uint64_t& total, std::uint64_t add) {
  // Compares against the room left, since the sum itself could wrap around. On failure total stays
  // unchanged.
  if (total > std::numeric_limits<std::uint64_t>::max() - add) return false;
  total += add;
  return true;
}

// Binds params in order (texts as SQL text, integers as SQL integers) and
// checks that they fill exactly the statement's parameters.
Result<void> bind_all(sqlite3* db, sqlite3_stmt* stmt, std::span<const Value> params) {
  int rc = SQLITE_OK;
  const int declared = sqlite3_bind_parameter_count(stmt);
  for (std::size_t i = 0; i < params.size(); ++i) {
    // Stops at the first surplus value, so the count reported is declared + 1 however many were
    // passed: five values for two parameters read as got 3, needed 2.
    if (static_cast<long long>(i) >= declared)
      return std::unexpected(Error::sqlite(fmt::format(
          "Wrong number of parameters passed to query. Got {}, needed {}", declared + 1, declared)));
    // SQLite numbers its parameters from 1.
    const int pos = static_cast<int>(i) + 1;
    const Value& v = params[i];
    if (std::holds_alternative<Null>(v)) {
      rc = sqlite3_bind_null(stmt, pos);
    } else if (auto* iv = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, pos, *iv);
    } else if (auto* dv = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, pos, *dv);
    } else if (auto* sv = std::get_if<std::string>(&v)) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes. Bindings survive a reset, so a cached
      // statement would otherwise keep pointing into the caller's memory.
      rc = sqlite3_bind_text64(stmt, pos, sv->data(), sv->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      const auto& bv = std::get<Blob>(v);
      rc = sqlite3_bind_blob64(stmt, pos, bv.data(), bv.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return std::unexpected(map_error(db, rc));
  }
  // Surplus values returned inside the loop, so this catches too few. Without it, unbound
  // parameters would be NULL, or keep the values of a cached statement's previous run.
  if (static_cast<long long>(params.size()) != declared)
    return std::unexpected(Error::sqlite(
        fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", params.size(), declared)));
  return {};
}

// Prepares, binds, steps and collects one statement on db.
Result<std::vector<Row>> run_query(sqlite3* db, StatementCache* cache, std::string_view sql,
                                   std::span<const Value> params, std::uint64_t max_rows, std::uint64_t max_bytes) {
  if (max_rows == 0 || max_bytes == 0) return std::unexpected(Error::invalid_limits());
  // prepare passes the length as an int, so a longer text has to be refused first.
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::unexpected(Error::sqlite("SQL text too long"));
  // Declared before the preparation, so that each return below hands the statement back or
  // finalizes it.
  StmtGuard g;
  int rc = prepare(db, cache, sql, g);
  if (rc != SQLITE_OK) return std::unexpected(map_error(db, rc));
  std::vector<Row> rows;
  if (g.stmt == nullptr) {
    // Only white space or comments: no statement to run.
    if (!params.empty())
      return std::unexpected(
          Error::sqlite(fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", 1, 0)));
    return rows;
  }
  if (auto bound = bind_all(db, g.stmt, params); !bound) return std::unexpected(bound.error());

  std::uint64_t total = 0;
  // Each row's column types, kept between its costing and its decoding.
  std::vector<int> types;
  for (;;) {
    rc = sqlite3_step(g.stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(map_error(db, rc));
    // Checked when a further row has arrived: exactly max_rows rows succeed, and one more fails
    // the query instead of cutting the result short.
    if (rows.size() >= max_rows) return std::unexpected(Error::result_limit_exceeded(max_rows, max_bytes));
    const int columns = sqlite3_column_count(g.stmt);
    // The row's whole cost is settled from the column types and lengths
    // before any value is decoded, so an oversized row is reported as such
    // whatever its contents hold.
    types.assign(static_cast<std::size_t>(columns), SQLITE_NULL);
    // A row holding one integer and a 5-byte text costs kRowOverhead + 2 * kColumnOverhead +
    // kScalarValueSize + 5.
    std::uint64_t cost = kRowOverhead;
    bool overflow = false;
    for (int c = 0; c < columns; ++c) {
      overflow |= !checked_add(cost, kColumnOverhead);
      // The type is asked for before any value is read, because SQLite leaves the answer undefined
      // after a value conversion.
      const int type = sqlite3_column_type(g.stmt, c);
      types[static_cast<std::size_t>(c)] = type;
      if (type == SQLITE_TEXT || type == SQLITE_BLOB)
        overflow |= !checked_add(cost, static_cast<std::size_t>(sqlite3_column_bytes(g.stmt, c)));
      else
        overflow |= !checked_add(cost, kScalarValueSize);
    }
    // The limit covers all rows together; a total equal to max_bytes still passes, and an overflow
    // counts as exceeding it.
    if (overflow || !checked_add(total, cost) || total > max_bytes)
      return std::unexpected(Error::result_limit_exceeded(max_rows, max_bytes));
    Row row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      switch (types[static_cast<std::size_t>(c)]) {
        case SQLITE_INTEGER:
          row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(g.stmt, c)));
          break;
        case SQLITE_FLOAT:
          row.emplace_back(sqlite3_column_double(g.stmt, c));
          break;
        case SQLITE_TEXT: {
          const auto* p = sqlite3_column_text(g.stmt, c);
          // The length is read after the text pointer, the order SQLite recommends, so that it
          // belongs to the UTF-8 form just fetched.
          const auto n = static_cast<std::size_t>(sqlite3_column_bytes(g.stmt, c));
          if (auto bad = utf8_error(p, n)) return std::unexpected(Error::sqlite("invalid UTF-8 SQLite TEXT: " + *bad));
          row.emplace_back(std::string(reinterpret_cast<const char*>(p), n));
          break;
        }
        case SQLITE_BLOB: {
          const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(g.stmt, c));
          const auto n = static_cast<std::size_t>(sqlite3_column_bytes(g.stmt, c));
          // SQLite returns a null pointer for a zero-length blob, so the empty value is built
          // without it.
          row.emplace_back(n == 0 ? Blob{} : Blob(p, p + n));
          break;
        }
        default:
          row.emplace_back(Null{});
          break;
      }
    }
    rows.push_back(std::move(row));
  }
  // Reset here to see its code while the error can still be returned; the guard resets again,
  // which does no harm.
  rc = sqlite3_reset(g.stmt);
  if (rc != SQLITE_OK) return std::unexpected(map_error(db, rc));
  return rows;
}

// Runs one statement with its parameters, discards its rows and gives the
// number of rows it changed.
Result<std::uint64_t> run_statement(sqlite3* db, StatementCache* cache, std::string_view sql,
                                    std::span<const Value> params) {
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::unexpected(Error::sqlite("SQL text too long"));
  StmtGuard g;
  int rc = prepare(db, cache, sql, g);
  if (rc != SQLITE_OK) return std::unexpected(map_error(db, rc));
  // Blank or comment-only text counts as no change; params are not looked at in this case.
  if (g.stmt == nullptr) return 0;
  if (auto bound = bind_all(db, g.stmt, params); !bound) return std::unexpected(bound.error());
  // Rows, such as those of a RETURNING clause, are stepped over until the statement is done.
  for (;;) {
    rc = sqlite3_step(g.stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(map_error(db, rc));
  }
  // SQLite counts the last completed INSERT, UPDATE or DELETE. Other statements leave an older
  // count standing, so callers that run BEGIN, COMMIT or ROLLBACK ignore this number.
  return static_cast<std::uint64_t>(sqlite3_changes64(db));
}

std::string escape_debug(std::string_view s) { return vorn_base::debug_quoted(s); }


// Lossy UTF-8 text of a file name: invalid bytes become U+FFFD.
std::string lossy_utf8(const std::string& bytes) {
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0, n = bytes.size();
  while (i < n) {
    std::size_t j = i + 1;
    // Find the longest valid prefix starting at i.
    for (std::size_t w = 1; w <= 4 && i + w <= n; ++w) {
      if (!utf8_error(s + i, w)) {
        j = i + w;
        break;
      }
    }
    // j is i + 1 both for a valid single byte and when nothing fitted, so the range is checked
    // again. For 61 FF 62, 61 is copied, FF becomes U+FFFD, and decoding resumes at 62.
    if (utf8_error(s + i, j - i)) {
      out += "\xEF\xBF\xBD";
      i += 1;
    } else {
      out.append(bytes, i, j - i);
      i = j;
    }
  }
  return out;
}

Result<void> fsync_path(const std::filesystem::path& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::from_io(vorn_base::IoError::from_errno(errno)));
  int rc = ::fsync(fd);
  // Saved before close(), which may change errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(Error::from_io(vorn_base::IoError::from_errno(err)));
  return {};
}

}  // namespace

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Busy: return "Busy";
    case ErrorKind::AlreadyExists: return "AlreadyExists";
    case ErrorKind::TransactionInactive: return "TransactionInactive";
    case ErrorKind::BusyTimeoutTooLarge: return "BusyTimeoutTooLarge";
    case ErrorKind::InvalidLimits: return "InvalidLimits";
    case ErrorKind::ResultLimitExceeded: return "ResultLimitExceeded";
    case ErrorKind::IntegrityCheckFailed: return "IntegrityCheckFailed";
    case ErrorKind::Io: return "Io";
    case ErrorKind::Sqlite: return "Sqlite";
  }
  return "Sqlite";
}

// Text is quoted and escaped, and limits are written as fields, for example ResultLimitExceeded {
// max_rows: 2, max_bytes: 4096 }. An Io error shows its code only when it came with one.
std::string Error::diagnostic() const {
  const std::string name(error_kind_name(kind));
  switch (kind) {
    case ErrorKind::AlreadyExists:
    case ErrorKind::IntegrityCheckFailed:
    case ErrorKind::Sqlite:
      return name + "(" + escape_debug(text) + ")";
    case ErrorKind::ResultLimitExceeded:
      return fmt::format("{} {{ max_rows: {}, max_bytes: {} }}", name, max_rows, max_bytes);
    case ErrorKind::Io:
      if (io) {
        std::string code = io->os_code ? fmt::format("code: {}, ", *io->os_code) : std::string();
        return fmt::format("{}({}kind: {}, message: {})", name, code, vorn_base::io_error_kind_name(io->kind),
                           escape_debug(io->message));
      }
      return name;
    default:
      return name;
  }
}

// Opens `path` with `flags` and the busy timeout; the connection is closed
// again on any failure.
Result<Connection> Connection::open_with_flags(const std::filesystem::path& path, int flags,
                                               std::chrono::nanoseconds busy_timeout) {
  if (busy_timeout > kMaxBusyTimeout) return std::unexpected(Error::busy_timeout_too_large());
  const std::string& p = path.native();
  // c_str() would end at the NUL, and SQLite would open a different file.
  if (p.find('\0') != std::string::npos)
    return std::unexpected(
        Error::sqlite(fmt::format("nul byte found in provided data at position: {}", p.find('\0'))));
  auto opened = open_handle(p.c_str(), flags);
  if (!opened) return std::unexpected(opened.error());
  sqlite3* db = *opened;
  // Owns the handle from here on, so the failure return below closes it.
  Connection conn(db);
  // Rounds down to whole milliseconds: 1500000 ns becomes 1, and anything under 1 ms becomes 0,
  // which turns SQLite's busy waiting off.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(busy_timeout).count();
  int rc = sqlite3_busy_timeout(db, static_cast<int>(ms));
  if (rc != SQLITE_OK) return std::unexpected(map_error(db, rc));
  return conn;
}

Result<Connection> Connection::open_with_busy_timeout(const std::filesystem::path& path,
                                                      std::chrono::nanoseconds busy_timeout) {
  auto conn = open_with_flags(path, kOpenReadWriteFlags, busy_timeout);
  if (!conn) return conn;
  if (auto r = run_query(conn->db_, nullptr, "PRAGMA foreign_keys = ON", {}, 1, 4096); !r)
    return std::unexpected(r.error());
  if (auto r = run_query(conn->db_, nullptr, "PRAGMA journal_mode = WAL", {}, 1, 4096); !r)
    return std::unexpected(r.error());
  return conn;
}

Result<Connection> Connection::open_read_only_with_busy_timeout(const std::filesystem::path& path,
                                                                std::chrono::nanoseconds busy_timeout) {
  return open_with_flags(path, kOpenReadOnlyFlags, busy_timeout);
}

Connection::Connection(sqlite3* db) : db_(db), statements_(std::make_unique<StatementCache>()) {}

Connection::Connection(Connection&& other) noexcept : db_(other.db_), statements_(std::move(other.statements_)) {
  // Cleared so that only one of the two objects closes the handle.
  other.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The statements go before their database, which closes at once then.
    statements_.reset();
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = other.db_;
    statements_ = std::move(other.statements_);
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  // Cached statements are finalized first; otherwise sqlite3_close_v2 would keep the database open
  // until the last of them was gone.
  statements_.reset();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<std::vector<Row>> Connection::query(std::string_view sql, std::span<const Value> params,
                                           std::uint64_t max_rows, std::uint64_t max_bytes) {
  return run_query(db_, statements_.get(), sql, params, max_rows, max_bytes);
}

// IMMEDIATE claims the write lock at once, so a competing writer shows up here as Busy and not at
// the first write. The Transaction refers back to this object, which must neither move nor be
// destroyed while it is active.
Result<Transaction> Connection::begin_immediate() {
  if (auto r = run_statement(db_, statements_.get(), "BEGIN IMMEDIATE", {}); !r) return std::unexpected(r.error());
  return Transaction(*this);
}

Result<void> Connection::integrity_check() {
  auto rows = run_query(db_, nullptr, "PRAGMA integrity_check", {}, kIntegrityMaxRows, kIntegrityMaxBytes);
  if (!rows) return std::unexpected(rows.error());
  // SQLite answers a sound database with the single text ok; another text in the first column is
  // taken as the description of a fault. An empty result or a non-text value falls through to the
  // error below.
  if (!rows->empty() && !rows->front().empty()) {
    if (const auto* s = std::get_if<std::string>(&rows->front().front())) {
      if (*s == "ok") return {};
      return std::unexpected(Error::integrity_check_failed(*s));
    }
  }
  return std::unexpected(Error::sqlite("invalid integrity_check result"));
}

void Connection::release_cache() {
  if (db_ != nullptr) (void)sqlite3_db_release_memory(db_);
}

std::uint64_t Connection::cache_bytes() const {
  int current = 0, highest = 0;
  // A closed connection and a failed status call both read as 0, so 0 does not prove an empty
  // cache.
  if (db_ == nullptr || sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0) != SQLITE_OK) return 0;
  return static_cast<std::uint64_t>(current);
}

Result<void> Connection::backup_to(const std::filesystem::path& target) {
  struct stat st {};
  // lstat does not follow links, so a dangling symlink also counts as existing. This check merely
  // spares the work early; the link() at the end decides.
  if (::lstat(target.c_str(), &st) == 0) return std::unexpected(Error::already_exists(target.string()));

  std::filesystem::path dir = target.parent_path();
  // A bare file name has no parent path, and both mkdir and the directory sync need a real one.
  if (dir.empty()) dir = ".";
  const std::filesystem::path name = target.filename();
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(Error::sqlite("backup destination has no file name"));

  // A private working directory beside the target keeps the half-written
  // copy out of sight until it is complete.
  std::filesystem::path work;
  for (;;) {
    auto suffix = vorn_base::random_alphanumeric(kBackupSuffixLength);
    if (!suffix) return std::unexpected(Error::from_io(vorn_base::IoError::from_errno(suffix.error())));
    // For data.db the directory is named .data.db.hosket-api-backup- plus six random characters.
    // It lies beside the target because link() cannot cross file systems.
    work = dir / ("." + lossy_utf8(name.string()) + std::string(kBackupInfix) + *suffix);
    if (::mkdir(work.c_str(), 0700) == 0) break;
    // A name already taken leads to another random suffix; other failures end the backup.
    if (errno != EEXIST) return std::unexpected(Error::from_io(vorn_base::IoError::from_errno(errno)));
  }
  struct Cleanup {
    std::filesystem::path p;
    // Runs on success too: the target is then a second hard link to the same file, so removing the
    // working copy does not remove the data. The error_code overload keeps the destructor from
    // throwing on file system errors.
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } cleanup{work};

  const std::filesystem::path copy = work / std::string(kBackupFileName);
  // Made owner-only before SQLite opens it: SQLite would create it at 0644
  // under the umask, and gives its journals the database file's mode.
  const int made = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (made < 0) return std::unexpected(Error::from_io(vorn_base::IoError::from_errno(errno)));
  ::close(made);
  auto opened = open_handle(copy.c_str(), kOpenReadWriteFlags);
  if (!opened) return std::unexpected(opened.error());
  sqlite3* dest = *opened;
  sqlite3_backup* backup = sqlite3_backup_init(dest, "main", db_, "main");
  if (backup == nullptr) {
    // sqlite3_backup_init stores its error in the destination handle, so it is read from there
    // before the close.
    Error e = map_error(dest, sqlite3_errcode(dest));
    sqlite3_close(dest);
    return std::unexpected(e);
  }
  std::optional<Error> failure;
  // Limits the whole copy and is tested before each step, so steady but slow progress also ends as
  // Busy.
  const auto deadline = std::chrono::steady_clock::now() + kBackupBudget;
  int busy_in_a_row = 0;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      failure = Error::busy();
      break;
    }
    const int rc = sqlite3_backup_step(backup, kBackupPagesPerStep);
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_OK) {
      // Only busy steps in a row count towards the limit; one that makes progress starts the count
      // again.
      busy_in_a_row = 0;
      continue;
    }
    if (is_busy_code(rc)) {
      if (++busy_in_a_row >= kBackupMaxConsecutiveBusy) {
        failure = Error::busy();
        break;
      }
      std::this_thread::sleep_for(kBackupBusyPause);
      continue;
    }
    failure = map_error(dest, rc);
    break;
  }
  // The backup must be finished before its destination is closed, since sqlite3_close refuses a
  // handle with an unfinished backup.
  sqlite3_backup_finish(backup);
  sqlite3_close(dest);
  if (failure) return std::unexpected(*failure);

  // Synced before it gets its public name, so that the target cannot point at contents a crash
  // might lose.
  if (auto r = fsync_path(copy, O_RDWR); !r) return r;
  // link() fails when the name exists, where rename() would replace the file, so a target created
  // during the copy is kept and reported as AlreadyExists. Should the directory sync below fail,
  // an error is returned although the target is already in place.
  if (::link(copy.c_str(), target.c_str()) != 0) {
    if (errno == EEXIST) return std::unexpected(Error::already_exists(target.string()));
    return std::unexpected(Error::from_io(vorn_base::IoError::from_errno(errno)));
  }
  // The new name must survive a crash as well: a backup reported done is
  // on stable storage together with its directory entry.
  if (auto r = fsync_path(dir, O_RDONLY | O_DIRECTORY); !r) return r;
  return {};
}

Transaction::Transaction(Transaction&& other) noexcept : connection_(other.connection_), active_(other.active_) {
  // The source is disarmed so that its destructor does not roll back the transaction now held
  // here.
  other.active_ = false;
}

Transaction::~Transaction() { rollback_quietly(); }

// Clears active_ whatever ROLLBACK returns, because SQLite may have ended the transaction itself
// after an error, and the statement then fails.
void Transaction::rollback_quietly() {
  if (active_) {
    (void)run_statement(connection_->db_, connection_->statements_.get(), "ROLLBACK", {});
    active_ = false;
  }
}

Result<std::vector<Row>> Transaction::query(std::string_view sql, std::span<const Value> params,
                                            std::uint64_t max_rows, std::uint64_t max_bytes) {
  if (!active_) return std::unexpected(Error::transaction_inactive());
  auto r = run_query(connection_->db_, connection_->statements_.get(), sql, params, max_rows, max_bytes);
  // A failure of any kind, including an exceeded limit or invalid text, undoes the whole
  // transaction. Later calls then return TransactionInactive.
  if (!r) rollback_quietly();
  return r;
}

Result<std::uint64_t> Transaction::execute(std::string_view sql, std::span<const Value> params) {
  if (!active_) return std::unexpected(Error::transaction_inactive());
  auto r = run_statement(connection_->db_, connection_->statements_.get(), sql, params);
  // As in query(), one failed statement gives up all earlier changes of the transaction.
  if (!r) rollback_quietly();
  return r;
}

Result<void> Transaction::commit() && {
  auto r = run_statement(connection_->db_, connection_->statements_.get(), "COMMIT", {});
  if (r) {
    active_ = false;
    return {};
  }
  // A failed COMMIT, Busy included, can leave the transaction open, so it is rolled back and not
  // kept for another try. r still holds the commit's own error, which is what the caller gets.
  rollback_quietly();
  return std::unexpected(r.error());
}

}  // namespace hosket_api::sqlite
