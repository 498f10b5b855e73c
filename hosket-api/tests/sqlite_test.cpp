/*
 * Exercises the SQLite wrapper end to end: opening, size-limited queries, immediate transactions,
 * statement reuse, page cache, integrity check, backup and error text. The database tests work on
 * real files in a temporary directory of their own, so they share no state. Set-up writes mostly
 * go through a helper that commits one statement per transaction, and results are read back as
 * rows of variant values. Failures arrive as returned errors, compared by kind or, where the
 * limits or text matter, as whole values. The directory is declared before the connections, so the
 * connections are destroyed first and close their files before it is removed.
 */
#include "hosket_api/sqlite.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "vorn_test/support.hpp"

namespace sq = hosket_api::sqlite;
using namespace std::chrono_literals;

namespace {

// Non-fatal EXPECT is used because gtest's ASSERT macros return nothing and so fit only void
// functions. Callers pass a path that can be opened.
sq::Connection open_rw(const std::filesystem::path& p) {
  auto c = sq::Connection::open_with_busy_timeout(p, 1s);
  EXPECT_TRUE(c.has_value()) << c.error().diagnostic();
  return std::move(*c);
}

// Runs one statement in a transaction of its own, so its effect is committed, and visible to other
// connections, on return. The connection must have no transaction open, since SQLite does not nest
// BEGIN. A failed ASSERT leaves only this helper; the calling test goes on.
void exec(sq::Connection& c, std::string_view sql, std::vector<sq::Value> params = {}) {
  auto tx = c.begin_immediate();
  ASSERT_TRUE(tx) << tx.error().diagnostic();
  auto r = tx->execute(sql, params);
  ASSERT_TRUE(r) << r.error().diagnostic();
  // Commit is called on an rvalue: it uses the transaction up, so tx is not touched afterwards.
  auto done = std::move(*tx).commit();
  ASSERT_TRUE(done) << done.error().diagnostic();
}

// The SQL must give a single row whose first column is an integer: a second row breaks the limit
// of 1, and std::get throws on another type.
std::int64_t count(sq::Connection& c, std::string_view table_sql) {
  auto rows = c.query(table_sql, {}, 1, 4096);
  EXPECT_TRUE(rows) << rows.error().diagnostic();
  return std::get<std::int64_t>(rows->at(0).at(0));
}

}  // namespace

TEST(SqliteOpen, BusyTimeoutBoundIsFiveSecondsInclusive) {
  vorn_test::TempDir dir;
  EXPECT_TRUE(sq::Connection::open_with_busy_timeout(dir / "a.db", 5s));
  // One nanosecond over the bound is the tightest probe: a check that first rounded down to
  // milliseconds would see exactly 5s and let it pass.
  auto too_long = sq::Connection::open_with_busy_timeout(dir / "b.db", 5s + 1ns);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, sq::ErrorKind::BusyTimeoutTooLarge);
  EXPECT_FALSE(std::filesystem::exists(dir / "b.db")) << "the file must not be touched";
  // a.db exists since the first open above, so this refusal can't be put down to an absent file.
  EXPECT_EQ(sq::Connection::open_read_only_with_busy_timeout(dir / "a.db", 6s).error().kind,
            sq::ErrorKind::BusyTimeoutTooLarge);
  EXPECT_TRUE(sq::Connection::open_with_busy_timeout(dir / "c.db", 0s));
}

TEST(SqliteOpen, ReadWriteSetsWalAndForeignKeys) {
  vorn_test::TempDir dir;
  auto c = open_rw(dir / "a.db");
  auto mode = c.query("PRAGMA journal_mode", {}, 1, 4096);
  ASSERT_TRUE(mode);
  // The journal mode is stored in the database file, while foreign key enforcement is a setting of
  // each connection, so the wrapper has to turn the latter on at every open.
  EXPECT_EQ(std::get<std::string>(mode->at(0).at(0)), "wal");
  auto fk = c.query("PRAGMA foreign_keys", {}, 1, 4096);
  ASSERT_TRUE(fk);
  EXPECT_EQ(std::get<std::int64_t>(fk->at(0).at(0)), 1);
}

TEST(SqliteOpen, ReadOnlyNeverCreatesAndRefusesWrites) {
  vorn_test::TempDir dir;
  auto missing = sq::Connection::open_read_only_with_busy_timeout(dir / "missing.db", 1s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, sq::ErrorKind::Sqlite);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));

  {
    // The inner block closes the writing connection before the read-only one opens the same file.
    auto c = open_rw(dir / "a.db");
    exec(c, "CREATE TABLE t(x)");
  }
  auto ro = sq::Connection::open_read_only_with_busy_timeout(dir / "a.db", 1s);
  ASSERT_TRUE(ro);
  // The INSERT goes through query, with no transaction begun, so the step that fails is the write
  // itself.
  auto w = ro->query("INSERT INTO t VALUES (1)", {}, 1, 4096);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, sq::ErrorKind::Sqlite);
}

TEST(SqliteOpen, PathWithNulByteFails) {
  // The string is built in pieces because construction from a literal would stop at the NUL.
  // SQLite's C interface takes a NUL-terminated path, so passing this one on unchecked would open
  // /tmp/a instead.
  std::string p = "/tmp/a";
  p.push_back('\0');
  p += "b";
  auto c = sq::Connection::open_with_busy_timeout(std::filesystem::path(p), 1s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, sq::ErrorKind::Sqlite);
}

TEST(SqliteQuery, ValuesRoundTripInEveryStorageClass) {
  vorn_test::TempDir dir;
  auto c = open_rw(dir / "a.db");
  // The integer is -(2^53 + 1), which a double can't hold, so a detour through floating point
  // would change it. The text has a two-byte UTF-8 character, and the blob holds a zero byte and
  // 255, which would show up any handling of it as a C string or as text.
  std::vector<sq::Value> in{sq::Null{}, std::int64_t{-9007199254740993}, 2.5, std::string("h\xC3\xA9llo"),
                            sq::Blob{0, 1, 255}};
  auto rows = c.query("SELECT ?, ?, ?, ?, ?", in, 1, 4096);
  ASSERT_TRUE(rows) << rows.error().diagnostic();
  ASSERT_EQ(rows->size(), 1u);
  // Variant equality compares the held type as well as the value, so an integer returned as a real
  // would fail here.
  EXPECT_EQ(rows->at(0), in);
}

TEST(SqliteQuery, RowLimitAllowsExactlyMaxRows) {
  vorn_test::TempDir dir;
  auto c = open_rw(dir / "a.db");
  exec(c, "CREATE TABLE t(x INTEGER)");
  exec(c, "INSERT INTO t VALUES (1), (2), (3)");
  auto three = c.query("SELECT x FROM t", {}, 3, 1 << 20);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->size(), 3u);
  exec(c, "INSERT INTO t VALUES (4)");
  // Four rows cost 4 * 64 = 256 bytes by the rule tested below, far under 12345, so the row limit
  // alone trips. The error still carries both limits as they were passed.
  auto four = c.query("SELECT x FROM t", {}, 3, 12345);
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error(), sq::Error::result_limit_exceeded(3, 12345));
}

TEST(SqliteQuery, ByteLimitFollowsTheRowCostRule) {
  vorn_test::TempDir dir;
  auto c = open_rw(dir / "a.db");
  // A row costs 24 bytes, plus 32 for each column, plus the payload: 8 for an integer, real or
  // NULL, and the byte length for text and blobs. The last case gives 24 + (32 + 2) + (32 + 8) =
  // 98.
  struct Case {
    const char* sql;
    std::uint64_t cost;
  } cases[] = {
      {"SELECT 1", 24 + 32 + 8},
      {"SELECT NULL", 24 + 32 + 8},
      {"SELECT 1.5", 24 + 32 + 8},
      {"SELECT 'abcd'", 24 + 32 + 4},
      {"SELECT x'0102', 7", 24 + 32 + 2 + 32 + 8},
  };
  for (const auto& k : cases) {
    // The limit is inclusive: the exact cost passes and one byte less is refused.
    EXPECT_TRUE(c.query(k.sql, {}, 1, k.cost)) << k.sql;
    auto over = c.query(k.sql, {}, 1, k.cost - 1);
    ASSERT_FALSE(over) << k.sql;
    EXPECT_EQ(over.error(), sq::Error::result_limit_exceeded(1, k.cost - 1)) << k.sql;
  }
  // The total over all rows counts, not each row alone.
  EXPECT_FALSE(c.query("SELECT 1 UNION ALL SELECT 2", {}, 2, 127));
  // Each row costs 64, so the two together need exactly 128.
  EXPECT_TRUE(c.query("SELECT 1 UNION ALL SELECT 2", {}, 2, 128));
  // The cost is settled before any column is decoded: an oversized row is
  // over the limit even when an earlier column is not UTF-8.
  auto mixed = c.query("SELECT CAST(x'66ff6f' AS TEXT), zeroblob(100)", {}, 1, 150);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error(), sq::Error::result_limit_exceeded(1, 150));
  // This row costs 24 + (32 + 3) + (32 + 100) = 191, over the 150 above but within 4096. Only now
  // is the text decoded, and its byte 0xff at index 1 is reported.
  auto roomy = c.query("SELECT CAST(x'66ff6f' AS TEXT), zeroblob(100)", {}, 1, 4096);
  ASSERT_FALSE(roomy);
  EXPECT_EQ(roomy.error(), sq::Error::sqlite("invalid UTF-8 SQLite TEXT: invalid utf-8 sequence of 1 bytes from index 1"));
}

TEST(SqliteQuery, ZeroLimitsAreRefusedBeforePreparing) {
  vorn_test::TempDir dir;
  auto c = open_rw(dir / "a.db");
  // Preparing this text would give an error of kind Sqlite, so InvalidLimits shows that the limits
  // are checked first.
  EXPECT_EQ(c.query("not even sql", {}, 0, 10).error().kind, sq::ErrorKind::InvalidLimits);
  EXPECT_EQ(c.query("not even sql", {}, 10, 0).error().kind, sq::ErrorKind::InvalidLimits);
}

// A statement SQLite refuses (a parameter count it does not take, TEXT that
// is not UTF-8, a missing table) fails with SQLite's own message.
TEST(SqliteQuery, RefusalsCarryTheEngineMessage) {
  vorn_test::TempDir dir;
  auto c = open_rw(dir / "a.db");
  const std::vector<sq::Value> one{std::int64_t{1}};
  const std::vector<sq::Value> two{std::int64_t{1}, std::int64_t{2}};
  // Five values for two placeholders are reported as "Got 3": the count stops at the first value
  // too many.
  const std::vector<sq::Value> five(5, sq::Value{std::int64_t{1}});
  // The two UTF-8 cases differ in kind. The byte ff can't occur in UTF-8 at all, while e2 82 is a
  // valid start of a three-byte character that the text ends too soon to complete.
  const struct {
    const char* sql;
    std::vector<sq::Value> params;
    const char* message;
  } cases[] = {
      {"SELECT ?", two, "Wrong number of parameters passed to query. Got 2, needed 1"},
      {"SELECT ?, ?, ?", one, "Wrong number of parameters passed to query. Got 1, needed 3"},
      {"SELECT ?, ?", five, "Wrong number of parameters passed to query. Got 3, needed 2"},
      {"SELECT CAST(x'66ff6f' AS TEXT)", {}, "invalid UTF-8 SQLite TEXT: invalid utf-8 sequence of 1 bytes from index 1"},
      {"SELECT CAST(x'61e282' AS TEXT)", {}, "invalid UTF-8 SQLite TEXT: incomplete utf-8 byte sequence from index 1"},
      {"SELECT * FROM nowhere", {}, "no such table: nowhere"},
  };
  for (const auto& k : cases) {
    auto r = c.query(k.sql, k.params, 1, 4096);
    ASSERT_FALSE(r) << k.sql;
    EXPECT_EQ(r.error(), sq::Error::sqlite(k.message)) << k.sql;
  }
  // The diagnostic form wraps the engine's message in the name of the error kind and in quotes.
  EXPECT_EQ(c.query("SELECT * FROM nowhere", {}, 1, 4096).error().diagnostic(), "Sqlite(\"no such table: nowhere\")");
}

TEST(SqliteTransaction, FailedStatementRollsBackAndDeactivates) {
  vorn_test::TempDir dir;
  auto c = open_rw(dir / "a.db");
  exec(c, "CREATE TABLE t(x INTEGER PRIMARY KEY)");
  {
    auto tx = c.begin_immediate();
    ASSERT_TRUE(tx);
    // The value returned by execute is the number of rows changed.
    ASSERT_EQ(tx->execute("INSERT INTO t VALUES (1)", {}).value(), 1u);
    auto dup = tx->execute("INSERT INTO t VALUES (1)", {});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().kind, sq::ErrorKind::Sqlite);
    // The failed statement ends the whole transaction, not just itself, so later calls are turned
    // away with TransactionInactive.
    EXPECT_FALSE(tx->active());
    EXPECT_EQ(tx->execute("INSERT INTO t VALUES (2)", {}).error().kind, sq::ErrorKind::TransactionInactive);
    EXPECT_EQ(tx->query("SELECT 1", {}, 1, 100).error().kind, sq::ErrorKind::TransactionInactive);
    // COMMIT is still issued and fails: nothing is open any more.
    auto commit = std::move(*tx).commit();
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error().kind, sq::ErrorKind::Sqlite);
  }
  // The first INSERT succeeded, yet it is gone too, because the rollback covers everything since
  // the begin.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM t"), 0);
}

TEST(SqliteTransaction, DroppedTransactionLeavesDatabaseUnchanged) {
  vorn_test::TempDir dir;
  auto c = open_rw(dir / "a.db");
  exec(c, "CREATE TABLE t(x)");
  {
    // No commit follows, so leaving the block destroys the transaction, which must roll back.
    auto tx = c.begin_immediate();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->execute("INSERT INTO t VALUES (?)", std::vector<sq::Value>{std::int64_t{5}}));
    // The transaction sees its own uncommitted row; the count after the block shows that the row
    // did not outlive it.
    auto seen = tx->query("SELECT COUNT(*) FROM t", {}, 1, 100);
    EXPECT_EQ(std::get<std::int64_t>(seen->at(0).at(0)), 1);
  }
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM t"), 0);
  // The connection is usable for a new transaction afterwards.
  exec(c, "INSERT INTO t VALUES (6)");
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM t"), 1);
}

TEST(SqliteTransaction, SecondWriterIsBusyAfterItsTimeout) {
  vorn_test::TempDir dir;
  auto a = open_rw(dir / "a.db");
  exec(a, "CREATE TABLE t(x)");
  // The short timeout keeps the wait brief. This connection is opened before the write lock is
  // taken, so only its begin_immediate runs into the lock.
  auto b = sq::Connection::open_with_busy_timeout(dir / "a.db", 50ms);
  ASSERT_TRUE(b);
  // An immediate transaction takes the write lock at its start, without any write. It has to stay
  // alive to the end of the test for the checks below to mean anything.
  auto held = a.begin_immediate();
  ASSERT_TRUE(held);
  auto second = b->begin_immediate();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, sq::ErrorKind::Busy);
  // Readers are not blocked by the writer under the write-ahead log.
  EXPECT_TRUE(b->query("SELECT COUNT(*) FROM t", {}, 1, 100));
}

// A connection keeps the statements it prepared for their next run. Each run
// still binds its own parameters, sees what other connections committed
// since, follows a changed schema, and runs normally after a failed run of
// the same text; closing the connection closes the file at once (its
// write-ahead log is taken in and removed).
TEST(SqliteQuery, AStatementRunAgainBehavesAsANewOne) {
  vorn_test::TempDir dir;
  auto a = open_rw(dir / "a.db");
  auto other = open_rw(dir / "a.db");
  exec(a, "CREATE TABLE t(x INTEGER PRIMARY KEY, y TEXT)");
  const std::string_view insert = "INSERT INTO t(x, y) VALUES (?, ?)";
  const std::string_view select = "SELECT y FROM t WHERE x = ?";
  // Holds a by reference, so it must not be called once a has been moved from below. An absent key
  // gives nullopt.
  const auto y_of = [&](std::int64_t x) -> std::optional<std::string> {
    auto rows = a.query(select, std::vector<sq::Value>{x}, 2, 4096);
    EXPECT_TRUE(rows) << rows.error().diagnostic();
    if (!rows || rows->empty()) return std::nullopt;
    return std::get<std::string>(rows->front().front());
  };
  exec(a, insert, {std::int64_t{1}, std::string("one")});
  exec(a, insert, {std::int64_t{2}, std::string("two")});
  EXPECT_EQ(y_of(1), "one");
  EXPECT_EQ(y_of(2), "two");
  // The same text failing (a duplicate key) and then running again.
  {
    // The transaction is opened by hand because exec would fail the test on the expected error.
    // Leaving the block ends it, so the next exec can begin its own.
    auto tx = a.begin_immediate();
    ASSERT_TRUE(tx);
    EXPECT_FALSE(tx->execute(insert, std::vector<sq::Value>{std::int64_t{1}, std::string("again")}));
  }
  exec(a, insert, {std::int64_t{3}, std::string("three")});
  EXPECT_EQ(y_of(3), "three");
  // A commit of another connection is seen by the kept read.
  exec(other, insert, {std::int64_t{4}, std::string("four")});
  EXPECT_EQ(y_of(4), "four");
  // A schema change under the kept statements.
  exec(other, "ALTER TABLE t ADD COLUMN z INTEGER");
  // The kept SELECT was prepared before the column was added, so it has to be prepared anew
  // against the changed schema and still return the new value.
  exec(other, "UPDATE t SET y = 'uno' WHERE x = 1");
  EXPECT_EQ(y_of(1), "uno");
  // A wrong parameter count must not spoil the kept statement: the same text runs normally just
  // after.
  auto wrong = a.query(select, std::vector<sq::Value>{std::int64_t{1}, std::int64_t{2}}, 2, 4096);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), sq::Error::sqlite("Wrong number of parameters passed to query. Got 2, needed 1"));
  EXPECT_EQ(y_of(2), "two");
  { auto gone = std::move(other); }
  { auto gone = std::move(a); }
  // Each connection was moved into a block-local variable and closed at its brace. SQLite removes
  // the log when the last connection closes, so a kept statement that was not finalized would hold
  // its connection open and leave the file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "a.db-wal"));
  auto again = open_rw(dir / "a.db");
  // Keys 1 to 4 remain; the refused duplicate added nothing.
  EXPECT_EQ(count(again, "SELECT COUNT(*) FROM t"), 4);
}

TEST(SqliteCache, ReleasedPagesAreReadFromTheFileAgain) {
  vorn_test::TempDir dir;
  auto c = open_rw(dir / "a.db");
  exec(c, "CREATE TABLE t(x BLOB)");
  // Inserts 500 blobs of 1000 zero bytes, 500000 bytes of payload, which the sum below must match.
  exec(c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
          "INSERT INTO t SELECT zeroblob(1000) FROM n");
  const auto sum = "SELECT SUM(LENGTH(x)) FROM t";
  EXPECT_EQ(count(c, sum), 500000);
  const std::uint64_t cached = c.cache_bytes();
  // Whole pages are cached, with their headers and free space, so the figure exceeds the bare
  // payload.
  EXPECT_GT(cached, 500000u);
  c.release_cache();
  EXPECT_LT(c.cache_bytes(), cached / 10);
  // The repeated scan must give the same sum and fill the cache again, which shows that releasing
  // it drops only copies and leaves the connection usable.
  EXPECT_EQ(count(c, sum), 500000);
  EXPECT_GT(c.cache_bytes(), 500000u);
}

TEST(SqliteIntegrity, HealthyDatabasePasses) {
  vorn_test::TempDir dir;
  auto c = open_rw(dir / "a.db");
  exec(c, "CREATE TABLE t(x)");
  EXPECT_TRUE(c.integrity_check());
}

TEST(SqliteIntegrity, CorruptedPageIsReported) {
  vorn_test::TempDir dir;
  const auto path = dir / "a.db";
  {
    auto c = open_rw(path);
    exec(c, "CREATE TABLE t(x TEXT)");
    exec(c, "CREATE INDEX i ON t(x)");
    // Each row stores 100 bytes in the table and again in the index, 40000 bytes in all, so the
    // file reaches well past the offset overwritten below.
    for (int i = 0; i < 200; ++i)
      exec(c, "INSERT INTO t VALUES (?)", {sq::Value{std::string(100, static_cast<char>('a' + i % 26))}});
    // Moves the pages from the write-ahead log into the main file. Pages still in the log would be
    // read in place of the damaged ones and hide the damage.
    ASSERT_TRUE(c.query("PRAGMA wal_checkpoint(TRUNCATE)", {}, 1, 4096));
  }
  // Scribble over the middle of the index's pages.
  {
    // Opening for both reading and writing keeps the existing content; output mode alone would
    // truncate the file.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // With 4096-byte pages this is offset 12388, inside the fourth page, and the 2000 bytes end at
    // 14388, before that page does.
    f.seekp(4096 * 3 + 100);
    std::string junk(2000, '\x7f');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto c = open_rw(path);
  auto r = c.integrity_check();
  ASSERT_FALSE(r);
  // How the damage surfaces depends on what was hit: as findings of the check, as more findings
  // than its limits allow, or as an error from the engine while reading.
  EXPECT_TRUE(r.error().kind == sq::ErrorKind::IntegrityCheckFailed ||
              r.error().kind == sq::ErrorKind::ResultLimitExceeded || r.error().kind == sq::ErrorKind::Sqlite)
      << r.error().diagnostic();
}

TEST(SqliteBackup, CopiesIntoNewFileAndLeavesNoWorkingDirectory) {
  vorn_test::TempDir dir;
  auto c = open_rw(dir / "src.db");
  exec(c, "CREATE TABLE t(x)");
  // Each row is committed separately while the source stays open, so some may still be only in its
  // write-ahead log; the copy has to hold all 500 regardless.
  for (int i = 0; i < 500; ++i) exec(c, "INSERT INTO t VALUES (?)", {sq::Value{std::string(300, 'x')}});
  const auto target = dir / "copy.db";
  auto r = c.backup_to(target);
  ASSERT_TRUE(r) << r.error().diagnostic();
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // A second hard link to the same file would make this count 2.
  EXPECT_EQ(st.st_nlink, 1u) << "the working copy's name is gone";
  auto copy = sq::Connection::open_read_only_with_busy_timeout(target, 1s);
  ASSERT_TRUE(copy);
  EXPECT_EQ(count(*copy, "SELECT COUNT(*) FROM t"), 500);
  EXPECT_TRUE(copy->integrity_check());
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".hosket-api-backup-"), std::string::npos) << e.path();
}

// A copy is owner-only whatever the umask, and so are the journals that
// SQLite later makes beside it.
TEST(SqliteBackup, TheCopyAndItsJournalsAreOwnerOnlyUnderAnyUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}}) {
    vorn_test::TempDir dir;
    auto c = open_rw(dir / "src.db");
    exec(c, "CREATE TABLE t(x)");
    // The umask belongs to the whole process, so the old value is kept and put back below.
    const mode_t old = ::umask(mask);
    const auto target = dir / "copy.db";
    auto r = c.backup_to(target);
    {
      auto copy = open_rw(target);
      // Writing through the copy makes SQLite create the -wal and -shm files. They last while the
      // connection is open, so they are examined inside this block.
      exec(copy, "INSERT INTO t VALUES (1)");
      for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat st {};
        ASSERT_EQ(::stat((target.string() + suffix).c_str(), &st), 0) << suffix;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix << " umask " << mask;
      }
    }
    ::umask(old);
    // Checked after the umask is restored, since a failed ASSERT returns at once.
    ASSERT_TRUE(r) << r.error().diagnostic();
  }
}

TEST(SqliteBackup, ExistingTargetIsNeverOverwritten) {
  vorn_test::TempDir dir;
  auto c = open_rw(dir / "src.db");
  exec(c, "CREATE TABLE t(x)");
  {
    std::ofstream(dir / "taken") << "keep me";
  }
  // A check that follows links would report this name as free, and writing through it would create
  // "nowhere". The link itself has to count as an existing target.
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  for (const char* name : {"taken", "dangling"}) {
    auto r = c.backup_to(dir / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), sq::Error::already_exists((dir / name).string()));
  }
  std::ifstream in(dir / "taken");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

TEST(SqliteBackup, TargetWithoutFileNameFails) {
  vorn_test::TempDir dir;
  auto c = open_rw(dir / "src.db");
  // The last component is "..", which std::filesystem returns from filename() although no file can
  // be created under it, so testing for an empty name would not be enough.
  auto r = c.backup_to(dir.path() / "sub" / "..");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), sq::Error::sqlite("backup destination has no file name"));
}

TEST(SqliteError, DiagnosticsNameTheCaseAndPayload) {
  EXPECT_EQ(sq::Error::busy().diagnostic(), "Busy");
  // A quote inside the payload is escaped, so the path /a"b appears with a backslash before its
  // quote.
  EXPECT_EQ(sq::Error::already_exists("/a\"b").diagnostic(), "AlreadyExists(\"/a\\\"b\")");
  EXPECT_EQ(sq::Error::result_limit_exceeded(3, 64).diagnostic(), "ResultLimitExceeded { max_rows: 3, max_bytes: 64 }");
  EXPECT_EQ(sq::Error::integrity_check_failed("row 1 missing").diagnostic(), "IntegrityCheckFailed(\"row 1 missing\")");
}
