#pragma once
// The one way vorn talks to SQLite: connections with a bounded busy timeout,
// parameterised queries whose results are bounded in rows and bytes and
// copied out as owned values, immediate write transactions that roll back
// on any failure or when dropped, the integrity check and an online backup
// into a new file that is durable once it is reported done.
//
// A Connection is used by one thread at a time; it may be moved between
// threads. Nothing outside this module sees the SQLite C API.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn_base/io_error.hpp"

struct sqlite3;

namespace hosket_api::sqlite {

// The longest busy timeout a connection may be opened with.
inline constexpr std::chrono::seconds kMaxBusyTimeout{5};

// Online backup: pages copied per step, the whole copy's time budget, the
// pause after a busy step and the number of busy steps in a row that ends it.
inline constexpr int kBackupPagesPerStep = 100;
inline constexpr std::chrono::seconds kBackupBudget{1};
inline constexpr std::chrono::milliseconds kBackupBusyPause{10};
inline constexpr int kBackupMaxConsecutiveBusy = 10;

// Row-cost rule of bounded queries: a fixed overhead per row and per column,
// plus the byte length of text and blob values, or a fixed size otherwise.
inline constexpr std::uint64_t kRowOverhead = 24;
inline constexpr std::uint64_t kColumnOverhead = 32;
inline constexpr std::uint64_t kScalarValueSize = 8;

struct Null {
  bool operator==(const Null&) const = default;
};
using Blob = std::vector<std::uint8_t>;

// One SQL value: parameter or result column.
using Value = std::variant<Null, std::int64_t, double, std::string, Blob>;
using Row = std::vector<Value>;

enum class ErrorKind {
  Busy,
  AlreadyExists,
  TransactionInactive,
  BusyTimeoutTooLarge,
  InvalidLimits,
  ResultLimitExceeded,
  IntegrityCheckFailed,
  Io,
  Sqlite,
};

// A failure of this module. It has no user-facing wording of its own;
// callers wrap it and show diagnostic().
struct [[nodiscard]] Error {
  ErrorKind kind = ErrorKind::Sqlite;
  // AlreadyExists: the path; IntegrityCheckFailed: the report line;
  // Sqlite: the SQLite layer's message.
  std::string text;
  // ResultLimitExceeded: the limits the caller passed.
  std::uint64_t max_rows = 0;
  std::uint64_t max_bytes = 0;
  // Io: the operating-system error.
  std::optional<vorn_base::IoError> io;

  // SQLite answered busy or locked (after waiting out the busy timeout).
  [[nodiscard]] static Error busy() { return {ErrorKind::Busy, {}, 0, 0, {}}; }
  // A backup target at `path` exists already.
  [[nodiscard]] static Error already_exists(std::string path) { return {ErrorKind::AlreadyExists, std::move(path), 0, 0, {}}; }
  // A statement on a transaction that has ended.
  [[nodiscard]] static Error transaction_inactive() { return {ErrorKind::TransactionInactive, {}, 0, 0, {}}; }
  // A busy timeout above kMaxBusyTimeout.
  [[nodiscard]] static Error busy_timeout_too_large() { return {ErrorKind::BusyTimeoutTooLarge, {}, 0, 0, {}}; }
  // A query asked for with a zero row or byte limit.
  [[nodiscard]] static Error invalid_limits() { return {ErrorKind::InvalidLimits, {}, 0, 0, {}}; }
  // A result beyond the caller's `rows` or `bytes`.
  [[nodiscard]] static Error result_limit_exceeded(std::uint64_t rows, std::uint64_t bytes) {
    return {ErrorKind::ResultLimitExceeded, {}, rows, bytes, {}};
  }
  // The integrity check's first report `line` was not "ok".
  [[nodiscard]] static Error integrity_check_failed(std::string line) {
    return {ErrorKind::IntegrityCheckFailed, std::move(line), 0, 0, {}};
  }
  // An operating-system failure around the database file.
  [[nodiscard]] static Error from_io(vorn_base::IoError e) { return {ErrorKind::Io, {}, 0, 0, std::move(e)}; }
  // Any other failure, with SQLite's message.
  [[nodiscard]] static Error sqlite(std::string message) { return {ErrorKind::Sqlite, std::move(message), 0, 0, {}}; }

  // The case name followed by its payload, e.g. `Sqlite("no such table: x")`.
  std::string diagnostic() const;
  bool operator==(const Error&) const = default;
};

// The case name alone ("Busy", "ResultLimitExceeded", ...).
std::string_view error_kind_name(ErrorKind kind);

template <class T>
using Result = std::expected<T, Error>;

class Transaction;
struct StatementCache;

class Connection {
 public:
  // Opens read-write, creating the file when missing, with foreign keys on
  // and the write-ahead journal. A timeout above kMaxBusyTimeout is refused
  // before the file is touched.
  [[nodiscard]] static Result<Connection> open_with_busy_timeout(const std::filesystem::path& path,
                                                   std::chrono::nanoseconds busy_timeout);
  // Opens read-only; a missing file is an error, never created.
  [[nodiscard]] static Result<Connection> open_read_only_with_busy_timeout(const std::filesystem::path& path,
                                                             std::chrono::nanoseconds busy_timeout);

  // Takes over the open database; assigning over a connection closes its own.
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one statement with positional parameters and returns every row.
  // More than max_rows rows, or a total row cost above max_bytes, fails with
  // ResultLimitExceeded; nothing is ever truncated. Zero limits are refused.
  [[nodiscard]] Result<std::vector<Row>> query(std::string_view sql, std::span<const Value> params, std::uint64_t max_rows,
                                 std::uint64_t max_bytes);

  // Starts a write transaction that holds SQLite's write lock from the start.
  [[nodiscard]] Result<Transaction> begin_immediate();

  // Succeeds when SQLite's integrity check reports "ok".
  [[nodiscard]] Result<void> integrity_check();

  // Copies the open database into a new file at target, which must not
  // exist. The file appears in one step, complete and on stable storage, or
  // not at all; an existing file is never overwritten.
  [[nodiscard]] Result<void> backup_to(const std::filesystem::path& target);

  // Frees the memory of the database pages the connection keeps cached and
  // no statement is using; later reads take them from the file again.
  void release_cache();
  // The heap memory the connection's page cache holds now, in bytes.
  std::uint64_t cache_bytes() const;

 private:
  explicit Connection(sqlite3* db);
  [[nodiscard]] static Result<Connection> open_with_flags(const std::filesystem::path& path, int flags,
                                                          std::chrono::nanoseconds busy_timeout);
  friend class Transaction;
  sqlite3* db_ = nullptr;
  // The statements this connection has prepared, kept for their next run.
  std::unique_ptr<StatementCache> statements_;
};

// An immediate write transaction on a borrowed connection. Any failed query
// or statement rolls the whole transaction back and leaves it inactive;
// dropping an active transaction rolls it back.
class Transaction {
 public:
  // Takes over the transaction; the moved-from one is inactive.
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // As Connection::query, inside the transaction; TransactionInactive once it
  // has ended.
  [[nodiscard]] Result<std::vector<Row>> query(std::string_view sql, std::span<const Value> params, std::uint64_t max_rows,
                                 std::uint64_t max_bytes);
  // Runs one statement and returns the number of rows it changed.
  [[nodiscard]] Result<std::uint64_t> execute(std::string_view sql, std::span<const Value> params);
  // Commits; the transaction is finished whatever the outcome.
  [[nodiscard]] Result<void> commit() &&;

  // Whether it can still run statements (not committed, failed or moved).
  bool active() const { return active_; }

 private:
  explicit Transaction(Connection& connection) : connection_(&connection), active_(true) {}
  friend class Connection;
  void rollback_quietly();
  Connection* connection_;
  bool active_;
};

// Where a read runs: on a connection, or inside a transaction on it, so that
// the read and the writes it guards see one state. The statement and its
// bound parameters are the same either way; the view borrows its target.
class Reader {
 public:
  // Either converts, so one read serves both places.
  Reader(Connection& connection) : connection_(&connection) {}     // NOLINT: implicit by design
  Reader(Transaction& transaction) : transaction_(&transaction) {}  // NOLINT: implicit by design

  // As Connection::query or Transaction::query on the target.
  [[nodiscard]] Result<std::vector<Row>> query(std::string_view sql, std::span<const Value> params,
                                               std::uint64_t max_rows, std::uint64_t max_bytes) const {
    return transaction_ != nullptr ? transaction_->query(sql, params, max_rows, max_bytes)
                                   : connection_->query(sql, params, max_rows, max_bytes);
  }

 private:
  Connection* connection_ = nullptr;
  Transaction* transaction_ = nullptr;
};

}  // namespace hosket_api::sqlite
