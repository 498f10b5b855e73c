// The legacy version-4 import against real database files: a legacy state
// directory is built here from the version-4 layout, imported, and the
// result reopened; each refusal is shown on a fixture that breaks exactly
// one rule; an import killed half-way leaves nothing that stops a retry.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "hosket_api/platform/fs.hpp"
#include "registry_fixture.hpp"
#include "vorn_test/legacy_v4.hpp"
#include "vorn_registry/import.hpp"

namespace vorn_registry {
namespace {

using namespace vorn_registry::testing;
namespace sq = hosket_api::sqlite;
namespace pfs = hosket_api::platform::fs;

// Appears both in the legacy meta table and in the cutover marker; an import goes ahead only when
// the two agree.
constexpr std::string_view kLegacyId = "5d1f0a3c-2b4e-4f6a-8c9d-0e1f2a3b4c5d";
// A pid no process can have (above the largest pid_t): the owner is gone.
constexpr std::uint32_t kGonePid = 4000000000U;

std::string gone_pid() { return std::to_string(kGonePid); }

// A small legacy registry with one row or two in every table.
std::vector<std::string> legacy_rows() {
  // Resources come before the uses and leases that refer to them. The last statement lifts the
  // event sequence to 9, above the largest id 7, so a test can tell whether the sequence or the
  // largest id was carried over. The label JSON lists "b" before "a", and the extra meta key is
  // one the registry doesn't know.
  return {
      "INSERT INTO meta VALUES('schema_version','4'),('registry_id','" + std::string(kLegacyId) +
          "'),('python.note','kept')",
      "INSERT INTO resources VALUES('setup-container:a','container','vorn-setup-a','setup','g1','machine','/w',"
      "100,200,'active','warm'),('manifest-volume:v','volume','vorn-v-v','s1','g1','spec','/w',100.5,150,"
      "'retired','pinned')",
      "INSERT INTO resource_uses VALUES('setup-container:a','/w','setup','g1',200,'active')",
      "INSERT INTO leases VALUES('lease-1','setup-container:a'," + gone_pid() + ",12.5,100,110,30)",
      "INSERT INTO execution_sessions VALUES('sess-1','setup-container:a','docker'," + gone_pid() +
          ",NULL,'[\"lease-1\"]')",
      "INSERT INTO volume_creation_intents VALUES('vorn-v-w','{\"b\":\"2\",\"a\":\"1\"}','s1','g1','spec','/w')",
      "INSERT INTO generations VALUES('/w','setup','d1',100,NULL),('/w','setup','d0',50,90)",
      "INSERT INTO events(id,at,kind,detail) VALUES(3,100,'setup.done','x'),(7,101,'k','y')",
      "UPDATE sqlite_sequence SET seq=9 WHERE name='events'",
  };
}

using vorn_test::run_sql;

// Binary mode keeps the bytes as they are, so two results can be compared to show that a file was
// left untouched.
std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::set<std::string> entries(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Returns void because ASSERT_TRUE needs that. A failure ends this helper only, and the calling
// test goes on with its next line.
void write_private(const std::filesystem::path& p, std::string_view text) {
  auto r = pfs::write_file_atomically(p, text);
  ASSERT_TRUE(r) << r.error().message;
}

// A database file with the journal files SQLite keeps beside it: a journal
// left behind would be read as part of the next database of that name.
void remove_database(const std::filesystem::path& p) {
  // Removing a file that doesn't exist is not an error here, so callers can use this without
  // knowing which of the four are present.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(p.string() + suffix);
}

std::string marker(std::string_view id = kLegacyId) { return vorn_test::cutover_marker(id); }

// A legacy state directory and an empty new one, side by side.
class LegacyImport : public ::testing::Test {
 protected:
  // Both directories are restricted to their owner, since an import refuses a target directory
  // that the group can enter. After this the fixture is fully importable, and each test breaks
  // what it needs to.
  void SetUp() override {
    std::filesystem::create_directory(legacy());
    std::filesystem::create_directory(state());
    std::filesystem::permissions(legacy(), std::filesystem::perms::owner_all);
    std::filesystem::permissions(state(), std::filesystem::perms::owner_all);
    build(legacy_rows());
    write_private(legacy() / "ferl-cutover-v1.json", marker());
  }

  // Creates the tables as well as the rows, so a test that wants other contents first removes the
  // source and then builds it anew.
  void build(const std::vector<std::string>& rows) {
    std::vector<std::string> all = vorn_test::kV4Schema;
    all.insert(all.end(), rows.begin(), rows.end());
    run_sql(source(), all);
  }

  std::filesystem::path legacy() const { return dir_.path() / "legacy"; }
  std::filesystem::path state() const { return dir_.path() / "state"; }
  std::filesystem::path source() const { return legacy() / "registry.sqlite3"; }
  // Source and target have the same file name and differ only in their directory.
  std::filesystem::path target() const { return state() / "registry.sqlite3"; }

  // Returns the result instead of asserting, because most tests here look at a refusal.
  Result<ImportReport> import() { return import::import_python_v4_inner(legacy(), source(), target()); }

  vorn_test::TempDir dir_;
};

TEST_F(LegacyImport, CopiesEveryRowIntoARegistryAwaitingReconciliation) {
  // Taken before the import runs, as the reference for the checks that the legacy side was only
  // read.
  const auto before = file_bytes(source());
  const auto listed = entries(legacy());
  auto report = import();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->registry_id, kLegacyId);
  EXPECT_EQ(report->source_database, source());
  EXPECT_EQ(report->target_database, target());
  EXPECT_TRUE(report->reconciliation_required);
  // These are the counts of legacy rows. The meta count is 3 although the new registry also holds
  // a reconciliation flag that the source never had.
  const std::map<std::string, std::uint64_t> counts = {
      {"meta", 3},   {"resources", 2},          {"resource_uses", 1},           {"leases", 1},
      {"events", 2}, {"execution_sessions", 1}, {"volume_creation_intents", 1}, {"generations", 2}};
  EXPECT_EQ(report->table_counts, counts);

  // The legacy directory gained the lock file and nothing else changed.
  EXPECT_EQ(file_bytes(source()), before);
  auto now = entries(legacy());
  now.erase("registry.migration.lock");
  // Reading a write-ahead-log database makes SQLite keep its shared-memory
  // index and (empty) log beside it; neither changes the database.
  now.erase("registry.sqlite3-shm");
  now.erase("registry.sqlite3-wal");
  EXPECT_EQ(now, listed);
  // The new directory holds the finished database and nothing else: no journal and no temporary
  // file.
  EXPECT_EQ(entries(state()), (std::set<std::string>{"registry.sqlite3"}));

  auto normal = Registry::open_writer(target());
  // The imported registry must not be usable through the normal writer until it has been
  // reconciled; only the reconciliation writer below opens it.
  ASSERT_FALSE(normal);
  EXPECT_EQ(normal.error().display(), "ReconciliationRequired");

  auto reg = Registry::open_reconciliation_writer(target());
  ASSERT_TRUE(reg) << reg.error().display();
  ASSERT_OK(reg->integrity_check());
  EXPECT_EQ(reg->registry_id().value(), kLegacyId);
  // A meta key unknown to the registry survives the import, while the schema version moves from 4
  // to 5.
  EXPECT_EQ(read_only::meta(reg->connection(), "python.note").value(), "kept");
  EXPECT_EQ(read_only::meta(reg->connection(), "schema_version").value(), "5");
  EXPECT_EQ(read_only::meta(reg->connection(), "migration.reconciliation_required").value(), "true");

  auto resources = reg->resources(std::nullopt, 10).value().items;
  // The volume comes first although it was inserted second, because the listing is ordered by id.
  ASSERT_EQ(resources.size(), 2U);
  EXPECT_EQ(resources[0], (Resource{"manifest-volume:v", ResourceKind::Volume, "vorn-v-v", "s1", "g1",
                                    ResourceScope::Spec, "/w", 100.5, 150, ResourceState::Retired,
                                    Retention::Pinned}));
  EXPECT_EQ(resources[1], (Resource{"setup-container:a", ResourceKind::Container, "vorn-setup-a", "setup", "g1",
                                    ResourceScope::Machine, "/w", 100, 200, ResourceState::Active,
                                    Retention::Warm}));
  EXPECT_EQ(reg->resource_uses(std::nullopt, 10).value().items,
            (std::vector<ResourceUse>{{"setup-container:a", "/w", "setup", "g1", 200, ResourceState::Active}}));
  // The pid 4000000000 doesn't fit a signed 32-bit integer, so this also shows that it passes
  // through every step unsigned.
  EXPECT_EQ(reg->leases(std::nullopt, 10).value().items,
            (std::vector<Lease>{{"lease-1", "setup-container:a", kGonePid, 12.5, 100, 110, 30}}));
  // The NULL column arrives as an empty optional and the JSON text of lease ids as a list.
  EXPECT_EQ(reg->execution_sessions(std::nullopt, 10).value().items,
            (std::vector<ExecutionSession>{
                {"sess-1", "setup-container:a", "docker", kGonePid, std::nullopt, {"lease-1"}}}));
  // The labels are compared as parsed pairs, so the order in the legacy text doesn't matter.
  EXPECT_EQ(reg->volume_creation_intents(std::nullopt, 10).value().items,
            (std::vector<VolumeCreationIntent>{
                {"vorn-v-w", {{"a", "1"}, {"b", "2"}}, "s1", "g1", ResourceScope::Spec, "/w"}}));
  // Generations are read straight from the table and decoded with the row helper. Sorting by
  // digest puts "d0", the superseded one, before "d1".
  auto gens = reg->connection().query(
      "SELECT workspace,stack,digest,created_at,superseded_at FROM generations ORDER BY digest", {}, 10, 4096);
  ASSERT_TRUE(gens);
  ASSERT_EQ(gens->size(), 2U);
  EXPECT_EQ(rows::generation((*gens)[0]).value(), (Generation{"/w", "setup", "d0", 50, 90.0}));
  EXPECT_EQ(rows::generation((*gens)[1]).value(), (Generation{"/w", "setup", "d1", 100, std::nullopt}));

  // Imported events keep their ids; a new one goes above the legacy
  // sequence (9), not just above the largest id (7).
  write(*reg, [](Immediate& im) { ASSERT_OK(im.append_event("new", "", 300)); });
  auto ids = reg->connection().query("SELECT id,kind FROM events ORDER BY id", {}, 10, 4096);
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 3U);
  EXPECT_EQ(std::get<std::int64_t>((*ids)[0][0]), 3);
  EXPECT_EQ(std::get<std::int64_t>((*ids)[1][0]), 7);
  // The next id is 9 + 1. Had the import kept just the rows, SQLite would have continued from 7
  // and given 8, an id the legacy registry might already have handed out.
  EXPECT_EQ(std::get<std::int64_t>((*ids)[2][0]), 10);
}

TEST_F(LegacyImport, EventSequenceAbsentOrAheadOfTheEvents) {
  struct Case {
    const char* name;
    std::vector<std::string> change;
    std::int64_t next_id;
  };
  // Both cases end at 8 by different routes: from the largest imported id 7 when there is no
  // sequence row, and from the stored sequence 7 when there are no events.
  const std::vector<Case> cases = {
      // No row for events: the new registry's own inserts set the sequence.
      {"no sequence row", {"DELETE FROM sqlite_sequence WHERE name='events'"}, 8},
      // A sequence of 7 with no events at all passes and is kept.
      {"sequence without events", {"DELETE FROM events", "UPDATE sqlite_sequence SET seq=7 WHERE name='events'"}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A target left by the previous case would make the next import stop with ImportTargetExists,
    // so both databases start over.
    remove_database(target());
    remove_database(source());
    build(legacy_rows());
    run_sql(source(), c.change);
    auto report = import();
    ASSERT_TRUE(report) << report.error().display();
    auto reg = Registry::open_reconciliation_writer(target());
    ASSERT_TRUE(reg) << reg.error().display();
    write(*reg, [](Immediate& im) { ASSERT_OK(im.append_event("new", "", 300)); });
    // The appended event has the largest id, so the maximum is the id it was given.
    auto max = reg->connection().query("SELECT max(id) FROM events", {}, 1, 64);
    ASSERT_TRUE(max);
    EXPECT_EQ(std::get<std::int64_t>((*max)[0][0]), c.next_id);
  }
}

// Every check of the snapshot and of the import, each on a fixture that
// breaks one rule. No case may leave a target behind.
TEST_F(LegacyImport, RefusesEachBrokenRuleWithItsError) {
  // The test's own pid belongs to a process that is certainly running while the import checks it.
  const std::string live = std::to_string(::getpid());
  struct Case {
    const char* name;
    std::vector<std::string> change;
    std::string expected;
  };
  // Each change runs on a complete, valid database. Where a rule is normally kept by SQLite
  // itself, the change first takes that protection away: generations is recreated without a key to
  // hold a repeated one, and foreign keys are turned off before a use of a missing resource goes
  // in. The literal 9e999 is too large for a double and is stored as infinity. Pid 0 gives
  // SourceOwnershipUnknown, not the live or gone answer.
  const std::vector<Case> cases = {
      // Layout.
      {"extra table", {"CREATE TABLE notes (x TEXT)"}, "InvalidSchema"},
      {"missing table", {"DROP TABLE generations"}, "InvalidSchema"},
      {"resources columns reordered",
       {"ALTER TABLE resources RENAME COLUMN kind TO tmp", "ALTER TABLE resources RENAME COLUMN name TO kind",
        "ALTER TABLE resources RENAME COLUMN tmp TO name"},
       "InvalidSchema"},
      {"extra column", {"ALTER TABLE events ADD COLUMN note TEXT"}, "InvalidSchema"},
      {"repeated key",
       {"DROP TABLE generations",
        "CREATE TABLE generations (workspace TEXT, stack TEXT, digest TEXT, created_at REAL, superseded_at REAL)",
        "INSERT INTO generations VALUES('/w','s','d',1,NULL),('/w','s','d',2,NULL)"},
       "InvalidSchema"},
      {"broken foreign key",
       {"PRAGMA foreign_keys=OFF", "INSERT INTO resource_uses VALUES('missing','/w','s','g',1,'active')"},
       "InvalidSchema"},
      // Event sequence.
      {"sequence below largest id", {"UPDATE sqlite_sequence SET seq=5 WHERE name='events'"}, "InvalidSchema"},
      {"sequence negative", {"DELETE FROM events", "UPDATE sqlite_sequence SET seq=-1 WHERE name='events'"},
       "InvalidSchema"},
      {"two sequence rows", {"INSERT INTO sqlite_sequence(name,seq) VALUES('events',20)"}, "InvalidSchema"},
      {"sequence not an integer", {"UPDATE sqlite_sequence SET seq='x' WHERE name='events'"},
       "BadRow(\"integer\")"},
      // Rows.
      {"unknown kind", {"UPDATE resources SET kind='blob' WHERE id='manifest-volume:v'"}, "BadRow(\"kind\")"},
      {"infinite time", {"UPDATE resources SET last_used=9e999 WHERE id='manifest-volume:v'"},
       "BadRow(\"finite real\")"},
      {"text time", {"UPDATE generations SET created_at='soon' WHERE digest='d0'"}, "BadRow(\"real\")"},
      {"negative pid", {"UPDATE leases SET pid=-1"}, "BadRow(\"pid\")"},
      {"lease ids not JSON", {"UPDATE execution_sessions SET lease_ids='lease-1'"}, "BadRow(\"lease ids\")"},
      {"meta value not text", {"INSERT INTO meta VALUES('count', x'01')"}, "BadRow(\"text\")"},
      // Owners.
      {"session names no lease", {"UPDATE execution_sessions SET lease_ids='[\"ghost\"]'"}, "InvalidSchema"},
      {"session repeats a lease", {"UPDATE execution_sessions SET lease_ids='[\"lease-1\",\"lease-1\"]'"},
       "InvalidSchema"},
      {"lease owner running", {"UPDATE leases SET pid=" + live}, "SourceOwnershipLive(" + live + ")"},
      {"lease owner pid 0", {"UPDATE leases SET pid=0"}, "SourceOwnershipUnknown(0)"},
      {"session owner running", {"UPDATE execution_sessions SET client_pid=" + live},
       "SourceOwnershipLive(" + live + ")"},
      // Identity rows.
      {"version 3", {"UPDATE meta SET value='3' WHERE key='schema_version'"}, "LegacyImportRequired(3)"},
      {"version 5", {"UPDATE meta SET value='5' WHERE key='schema_version'"}, "UnsupportedSchema(5)"},
      {"version not a number", {"UPDATE meta SET value='4.0' WHERE key='schema_version'"},
       "BadRow(\"schema_version\")"},
      {"version missing", {"DELETE FROM meta WHERE key='schema_version'"}, "InvalidSchema"},
      {"registry id missing", {"DELETE FROM meta WHERE key='registry_id'"}, "InvalidSchema"},
      {"registry id of another registry",
       {"UPDATE meta SET value='" + std::string(kId) + "' WHERE key='registry_id'"},
       "CutoverRegistryMismatch"},
      {"legacy reconciliation flag", {"INSERT INTO meta VALUES('migration.reconciliation_required','false')"},
       "ReservedMeta(\"schema_version or registry_id\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the source is rebuilt, because no refused import may have left a target; the last check
    // in the loop holds it to that.
    remove_database(source());
    build(legacy_rows());
    run_sql(source(), c.change);
    auto report = import();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().display(), c.expected);
    EXPECT_FALSE(std::filesystem::exists(target()));
  }
  // A leading "+" on the version is still version 4.
  remove_database(source());
  build(legacy_rows());
  // The text is parsed as a number, so the sign is accepted, while "4.0" in the table above is
  // not.
  run_sql(source(), {"UPDATE meta SET value='+4' WHERE key='schema_version'"});
  auto report = import();
  EXPECT_TRUE(report) << report.error().display();
}

TEST_F(LegacyImport, CutoverMarkerIsCheckedBeforeTheRegistry) {
  const std::string id(kLegacyId);
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // empty: accepted
  };
  // The protocol has to be the JSON integer 1; neither 1.0 nor the text "1" will do. A malformed
  // id makes the marker invalid, but the upper-case spelling of the right id is well formed and
  // fails later as a mismatch, since the ids are compared as written. Members the import doesn't
  // know are ignored.
  const std::vector<Case> cases = {
      {"protocol 1.0", "{\"protocol\":1.0,\"registry_id\":\"" + id + "\"}", "InvalidCutoverMarker"},
      {"protocol text", "{\"protocol\":\"1\",\"registry_id\":\"" + id + "\"}", "InvalidCutoverMarker"},
      {"protocol 2", "{\"protocol\":2,\"registry_id\":\"" + id + "\"}", "InvalidCutoverMarker"},
      {"protocol missing", "{\"registry_id\":\"" + id + "\"}", "InvalidCutoverMarker"},
      {"id missing", "{\"protocol\":1}", "InvalidCutoverMarker"},
      {"id a number", "{\"protocol\":1,\"registry_id\":5}", "InvalidCutoverMarker"},
      {"id not a UUID", "{\"protocol\":1,\"registry_id\":\"" + id.substr(1) + "\"}", "InvalidCutoverMarker"},
      {"not JSON", "protocol=1", "InvalidCutoverMarker"},
      {"not an object", "[1]", "InvalidCutoverMarker"},
      {"upper-case id", marker("5D1F0A3C-2B4E-4F6A-8C9D-0E1F2A3B4C5D"), "CutoverRegistryMismatch"},
      {"another registry", marker(kId), "CutoverRegistryMismatch"},
      {"extra members", "{\"note\":\"x\",\"protocol\":1,\"registry_id\":\"" + id + "\",\"at\":1.5}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted marker produces a target, which would get in the way of any later import.
    remove_database(target());
    write_private(legacy() / "ferl-cutover-v1.json", c.text);
    auto report = import();
    if (c.expected.empty()) {
      EXPECT_TRUE(report) << report.error().display();
    } else {
      ASSERT_FALSE(report);
      EXPECT_EQ(report.error().display(), c.expected);
    }
  }

  // Unreadable markers are input/output failures.
  remove_database(target());
  write_private(legacy() / "ferl-cutover-v1.json", marker());
  ::chmod((legacy() / "ferl-cutover-v1.json").c_str(), 0644);
  // The marker's contents are valid. Only its mode changed, to one that lets others read it, and
  // that is enough for a refusal.
  auto shared = import();
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().kind, ErrorKind::Io);
  // Trailing blanks are legal after a JSON value, so the length is what sets this marker apart
  // from an accepted one.
  write_private(legacy() / "ferl-cutover-v1.json", marker() + std::string(4096, ' '));
  auto large = import();
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().kind, ErrorKind::Io);
  std::filesystem::remove(legacy() / "ferl-cutover-v1.json");
  auto missing = import();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);
  EXPECT_FALSE(std::filesystem::exists(target()));
}

TEST_F(LegacyImport, PathsLockAndTargetAreGuarded) {
  // The source must be the legacy directory's own registry file.
  const auto elsewhere = dir_.path() / "copy.sqlite3";
  // The copy holds the same data as the real source and is still refused, so the check is on where
  // the file is and not on what it contains.
  std::filesystem::copy_file(source(), elsewhere);
  auto foreign = import::import_python_v4_inner(legacy(), elsewhere, target());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().display(), "InvalidSchema");

  // The target may not be the source, under any name.
  const auto alias = state() / "alias.sqlite3";
  // A hard link gives the source a second name in another directory. Comparing paths would miss
  // it; the two names have to be recognised as one file.
  ASSERT_EQ(::link(source().c_str(), alias.c_str()), 0);
  auto aliased = import::import_python_v4_inner(legacy(), source(), alias);
  ASSERT_FALSE(aliased);
  EXPECT_EQ(aliased.error().display(), "SourceDestinationAliased(" + vorn_registry::quoted(alias.native()) + ")");
  std::filesystem::remove(alias);

  // A second import of the same directory waits for nobody.
  {
    // The lock is taken within this same process, so it has to conflict between two separate opens
    // of the file and not just between processes. It is released at the end of the block, and
    // without that the imports below would all report the guard.
    auto file = pfs::open_lock_file(legacy() / "registry.migration.lock");
    ASSERT_TRUE(file);
    auto held = pfs::try_lock_exclusive_owned(std::move(*file));
    ASSERT_TRUE(held);
    auto busy = import();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().display(),
              "MigrationGuardHeld(" + vorn_registry::quoted((legacy() / "registry.migration.lock").native()) + ")");
  }

  // The target's directory must be owner-private.
  ::chmod(state().c_str(), 0750);
  // Mode 0750 lets the group in, which is already too much for the directory that will hold the
  // registry.
  auto shared = import();
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().display(), "InsecureDirectory(" + vorn_registry::quoted(state().native()) + ")");
  ::chmod(state().c_str(), 0700);

  // An existing target is refused after every check and left alone: a
  // check that fails first names its own refusal.
  write_private(target(), "not a registry");
  ::chmod(state().c_str(), 0750);
  // Two things are wrong at once, the open directory and the occupied target. The directory's
  // error must win, which shows that the existing target is looked at last.
  auto shared_and_taken = import();
  ASSERT_FALSE(shared_and_taken);
  EXPECT_EQ(shared_and_taken.error().display(), "InsecureDirectory(" + vorn_registry::quoted(state().native()) + ")");
  ::chmod(state().c_str(), 0700);
  EXPECT_EQ(file_bytes(target()), "not a registry");
  auto exists = import();
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().display(), "ImportTargetExists(" + vorn_registry::quoted(target().native()) + ")");
  EXPECT_EQ(file_bytes(target()), "not a registry");
  // The refused import has cleaned up after itself: just the file that was there before remains.
  EXPECT_EQ(entries(state()), (std::set<std::string>{"registry.sqlite3"}));

  // After a successful import the target exists and a rerun is refused.
  remove_database(target());
  // The occupied target has been removed, so this run shows that none of the refusals above left
  // something behind that blocks a valid import.
  ASSERT_TRUE(import());
  auto again = import();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::ImportTargetExists);
}

TEST_F(LegacyImport, DamagedSourceFailsItsIntegrityCheck) {
  remove_database(source());
  std::vector<std::string> rows = legacy_rows();
  // Adds events 10 to 400 with 200 characters each, so that the file spans many pages and its
  // middle lies well away from the header. The ids start above 7 to avoid the existing rows, and
  // the inserts raise the sequence along with them.
  rows.push_back(
      "WITH RECURSIVE c(i) AS (SELECT 10 UNION ALL SELECT i+1 FROM c WHERE i<400) INSERT INTO "
      "events(id,at,kind,detail) SELECT i, i, 'bulk', printf('%0200d', i) FROM c");
  build(rows);
  // Scribble over a page in the middle of the file.
  {
    // Opening for both reading and writing keeps the existing contents; output mode alone would
    // empty the file.
    std::fstream f(source(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(source()) / 2));
    const std::string junk(512, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto report = import();
  ASSERT_FALSE(report);
  // The damage has to surface as a database error and not as a row that merely reads wrongly.
  EXPECT_EQ(report.error().kind, ErrorKind::Sql) << report.error().display();
  EXPECT_FALSE(std::filesystem::exists(target()));
}

TEST_F(LegacyImport, SnapshotIsReadInPagesOfAThousandRows) {
  // 1000 fills a page exactly, 1001 spills one row into a second page, and 2345 takes two full
  // pages and one of 345.
  for (int n : {1000, 1001, 2345}) {
    SCOPED_TRACE(n);
    remove_database(source());
    // Only the two identity rows and the events are filled in; the other tables stay empty.
    build({"INSERT INTO meta VALUES('schema_version','4'),('registry_id','" + std::string(kLegacyId) + "')",
           "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<" + std::to_string(n) +
               ") INSERT INTO events(id,at,kind,detail) SELECT i, i, 'k', printf('d%d', i) FROM c"});
    // Goes through the snapshot functions directly, without the lock, marker and target that a
    // full import needs.
    auto snap = sq::Connection::open_read_only_with_busy_timeout(source(), std::chrono::seconds(1));
    ASSERT_TRUE(snap);
    ASSERT_OK(import::validate_v4_schema(*snap));
    auto rows = import::ImportRows::read(*snap);
    ASSERT_TRUE(rows) << rows.error().display();
    ASSERT_EQ(rows->events.size(), static_cast<std::size_t>(n));
    // The ids must run without a gap or a repeat, which is where a wrong offset between pages
    // would show, for example at the step from 1000 to 1001.
    for (int i = 0; i < n; ++i) ASSERT_EQ(rows->events[static_cast<std::size_t>(i)].id, i + 1);
    EXPECT_EQ(rows->events.back().detail, "d" + std::to_string(n));
    EXPECT_EQ(rows->event_sequence, std::optional<std::int64_t>(n));
  }
  // The next offset is 1000 higher. From the maximum minus 999 that would be one past the largest
  // 64-bit value and is an error; from the maximum minus 1000 it lands exactly on it.
  EXPECT_EQ(import::next_import_offset(std::numeric_limits<std::int64_t>::max() - 999).error().display(),
            "BadRow(\"import offset\")");
  EXPECT_EQ(import::next_import_offset(std::numeric_limits<std::int64_t>::max() - 1000).value(),
            std::numeric_limits<std::int64_t>::max());
}

// An import killed at any point leaves either no target or a complete one,
// and the next import neither blocks on the dead one's lock nor trips over
// its leftovers.
TEST_F(LegacyImport, KilledImportLeavesNothingThatBlocksTheNextOne) {
  remove_database(source());
  std::vector<std::string> rows = legacy_rows();
  // Nearly 6000 events of 500 characters make the import slow enough for a kill to land inside it.
  rows.push_back(
      "WITH RECURSIVE c(i) AS (SELECT 10 UNION ALL SELECT i+1 FROM c WHERE i<6000) INSERT INTO "
      "events(id,at,kind,detail) SELECT i, i, 'bulk', printf('%0500d', i) FROM c");
  rows.push_back("UPDATE sqlite_sequence SET seq=6000 WHERE name='events'");
  build(rows);
  const auto work_tmp = dir_.path() / "tmp";
  std::filesystem::create_directory(work_tmp);
  // The imports' private work directories go inside this test's directory.
  struct TmpDirEnv {
    // Set before the forks below, so the child processes inherit it.
    explicit TmpDirEnv(const std::filesystem::path& p) { ::setenv("TMPDIR", p.c_str(), 1); }
    // Runs on each way out of the test, including a failed ASSERT, so later tests don't inherit a
    // path that is about to be deleted.
    ~TmpDirEnv() { ::unsetenv("TMPDIR"); }
  } tmpdir_env(work_tmp);

  // How long a whole import takes here, to spread the kills across it and
  // beyond, so that some land before the target appears and some after.
  const auto scratch = state() / "scratch.sqlite3";
  const auto started = std::chrono::steady_clock::now();
  // Imports into a name of its own, so the real target doesn't exist yet when the first child
  // starts.
  ASSERT_TRUE(import::import_python_v4_inner(legacy(), source(), scratch));
  const auto whole = std::chrono::steady_clock::now() - started;
  std::filesystem::remove(scratch);

  // The delay before kill number k is 3k/16 of the measured time: nothing for the first, about
  // 0.56 of it for k = 3 and about 1.3 of it for k = 7.
  constexpr int kKills = 8;
  int killed_mid_way = 0;
  for (int k = 0; k < kKills; ++k) {
    SCOPED_TRACE(k);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      char go = 'g';
      // Tells the parent that the import is about to begin, so its delay counts from here and not
      // from the fork. Exit code 3 keeps a failure of this write apart from a failed import, which
      // exits with 1. The child leaves through _exit so that it doesn't run the parent's cleanup,
      // such as deleting the test directory.
      if (::write(ready[1], &go, 1) != 1) ::_exit(3);
      auto r = import::import_python_v4_inner(legacy(), source(), target());
      // The parent sees only the exit status; the reason goes to the log.
      if (!r) std::fprintf(stderr, "import in child %d failed: %s\n", k, r.error().display().c_str());
      ::_exit(r ? 0 : 1);
    }
    ::close(ready[1]);
    char go = 0;
    // Blocks until the child has sent its byte. The parent has closed its own write end, so if the
    // child dies first this returns 0 and the test fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &go, 1), 1);
    ::close(ready[0]);
    // From at once to well past the time a whole import takes.
    std::this_thread::sleep_for(whole * k * 3 / (2 * kKills));
    ::kill(child, SIGKILL);
    int status = 0;
    // Until it is waited for, a child that has already finished keeps its pid, so the kill above
    // can't hit an unrelated process.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that got to its end before the kill must have succeeded; any other exit code is a
    // failure of the import itself.
    if (WIFSIGNALED(status)) ++killed_mid_way;
    else EXPECT_EQ(WEXITSTATUS(status), 0);

    // A kill may land after the target appeared but before the child exited, so the file decides
    // what to check here, not the exit status.
    if (std::filesystem::exists(target())) {
      // What was linked into place is a whole, checked registry.
      {
        // The block closes the registry again before the next import and the removal touch its
        // files.
        auto reg = Registry::open_reconciliation_writer(target());
        ASSERT_TRUE(reg) << reg.error().display();
        ASSERT_OK(reg->integrity_check());
        EXPECT_EQ(reg->status().value().resources, 2U);
      }
      // A target from a killed import counts like any other: it is refused as existing, not
      // overwritten.
      auto again = import();
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().kind, ErrorKind::ImportTargetExists) << again.error().display();
      remove_database(target());
    }
    // Whatever a dead import left is out of the way of the next one.
    auto retry = import();
    // The target is gone by now, so this must succeed despite the lock file and any work directory
    // the dead child left.
    ASSERT_TRUE(retry) << retry.error().display();
    {
      auto reg = Registry::open_reconciliation_writer(target());
      ASSERT_TRUE(reg) << reg.error().display();
      ASSERT_OK(reg->integrity_check());
    }
    // Clears the way for the next round, whose child has to start without a target.
    remove_database(target());
  }
  // If each child had finished before its kill, the loop would have shown nothing about
  // interrupted imports.
  EXPECT_GT(killed_mid_way, 0);
}

}  // namespace
}  // namespace vorn_registry
