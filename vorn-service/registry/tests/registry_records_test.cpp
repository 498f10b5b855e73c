/*
 * Exercises the functions that record setup and manifest runs, app-task sessions and their events
 * in a registry database, and reads the stored rows back with SQL. Each fixture test starts from a
 * fresh registry in a temporary directory, builds an execution with the small builders, passes it
 * through a record function on reg, then compares tables by file path. The clock is handed in as a
 * function, so timestamps are exact and a time before the epoch can be forced. Refused calls are
 * checked for their error and for leaving no rows behind. The last two tests need no registry and
 * check the clock conversion and the exact text of ids and JSON details.
 */
#include "vorn_service/registry_records.hpp"
#include "vorn_service/stale_sessions.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include "registry_test_support.hpp"
#include "vorn_test/support.hpp"

namespace {

namespace vr = vorn_registry;
namespace rec = vorn_service::registry_records;
namespace ex = vorn_service::executors;
using registry_test::column;
using registry_test::event_kinds;
using registry_test::kRegistryId;
using registry_test::rows;

// The life part of a session id: with job 5 it gives "setup-app-task:life0:5".
constexpr std::string_view kLife = "life0";

// The argument reaches the container alone; the image keeps "sha256:img1". A test can therefore
// move the container to a new generation while both runs still share one image row.
ex::SetupEnsureExecution setup_execution(std::string generation = "sha256:aa") {
  ex::SetupEnsureExecution e;
  e.summary = "ensured";
  e.container = {"setup-container:setup:vorn-setup-x", "vorn-setup-x", "setup", generation, "/w"};
  e.image = {"setup-image:x", "vorn-setup:x", "setup", "sha256:img1", "/w"};
  return e;
}

// The id is derived from the name, so "vorn-v-spec-data" becomes
// "manifest-volume:vorn-v-spec-data", the id the SQL checks look for.
ex::ManifestVolumeResource volume(std::string name, std::string generation = "sha256:m1") {
  ex::ManifestVolumeResource v;
  v.id = "manifest-volume:" + name;
  v.name = name;
  v.stack = "app";
  v.generation = std::move(generation);
  v.workspace = "/w";
  v.labels = {{"com.brannoc.vorn.kind", "volume"}};
  return v;
}

// Container and volume share the given generation, while the image has its own, which the contract
// later carries as image_identity.
ex::SetupEnsureExecution manifest_execution(std::string generation = "sha256:m1") {
  ex::SetupEnsureExecution e;
  e.container = {"manifest-container:app", "vorn-m-app", "app", generation, "/w"};
  e.image = {"manifest-image:app", "vorn-m-app-image", "app", "sha256:img9", "/w"};
  e.volumes = {volume("vorn-v-spec-data", generation)};
  return e;
}

// Copies its identity fields from the execution, so the result matches it until a test changes one
// side. The initializer is positional: the two trailing booleans are guest and autostart, and
// swapping them would still compile.
ex::ManifestRecoveryContract contract_for(const ex::SetupEnsureExecution& e, bool autostart = true) {
  return ex::ManifestRecoveryContract{e.container.id, e.container.name, e.container.workspace,
                                      e.container.stack, e.container.generation, "vorn.toml",
                                      e.image.generation,  "intent-9", false, autostart};
}

class RecordsTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests may dereference reg
  // without checking it.
  void SetUp() override {
    auto r = vr::Registry::create_writer(path(), kRegistryId);
    ASSERT_TRUE(r) << r.error().display();
    reg.emplace(std::move(*r));
  }
  std::filesystem::path path() const { return dir / "registry.sqlite3"; }
  // Every row of the tables a record may touch, to prove nothing changed.
  std::vector<std::vector<std::string>> snapshot() {
    // The five selects are padded to four columns so that UNION ALL can join them, and the leading
    // letter tells the tables apart. Sorting makes two snapshots comparable with a plain ==,
    // whatever order SQLite returns the rows in.
    auto all = rows(path(), "SELECT 'r',id,state,last_used FROM resources UNION ALL SELECT 'u',resource_id,state,"
                            "workspace FROM resource_uses UNION ALL SELECT 'e',kind,detail,at FROM events UNION ALL "
                            "SELECT 's',id,container_id,'' FROM execution_sessions UNION ALL SELECT 'i',name,stack,'' "
                            "FROM volume_creation_intents ORDER BY 1,2,3");
    return all;
  }

  // Declared before reg because members are destroyed in reverse order: the registry goes away
  // while its directory still exists.
  vorn_test::TempDir dir;
  std::optional<vr::Registry> reg;
};

TEST_F(RecordsTest, SetupEnsureUpsertsRowsAndRetiresOlderGenerations) {
  // Jobs 7 and 8 record the same execution, which separates what is updated in place from what is
  // appended.
  ASSERT_TRUE(rec::record_setup_ensure(*reg, 7, setup_execution(), &registry_test::fixed_time));
  ASSERT_TRUE(rec::record_setup_ensure(*reg, 8, setup_execution(), &registry_test::fixed_time));
  EXPECT_EQ(rows(path(), "SELECT id,kind,scope,state,retention,created_at,last_used FROM resources ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {"setup-container:setup:vorn-setup-x", "container", "machine", "active", "pinned", "1000.250000",
                 "1000.250000"},
                {"setup-image:x", "image", "machine", "active", "pinned", "1000.250000", "1000.250000"}}));
  // One active use for the container and one for the image. Two runs that inserted instead of
  // updating would give 4.
  EXPECT_EQ(column(path(), "SELECT COUNT(*) FROM resource_uses WHERE state='active'"),
            (std::vector<std::string>{"2"}));
  // Events are a log, so the repeated run adds a second entry carrying its own job id.
  EXPECT_EQ(column(path(), "SELECT detail FROM events WHERE kind='setup.ensure.succeeded' ORDER BY id"),
            (std::vector<std::string>{"job_id=7 outcome=succeeded", "job_id=8 outcome=succeeded"}));

  // A new generation of the same setup retires the container of the old one;
  // the image row is shared and stays.
  auto next = setup_execution("sha256:bb");
  // The new id gives the new generation its own row, leaving the old container's row in place to
  // be seen as retired.
  next.container.id = "setup-container:setup:vorn-setup-y";
  next.container.name = "vorn-setup-y";
  ASSERT_TRUE(rec::record_setup_ensure(*reg, 9, next, &registry_test::fixed_time));
  EXPECT_EQ(rows(path(), "SELECT id,state FROM resources WHERE kind='container' ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"setup-container:setup:vorn-setup-x", "retired"},
                                                   {"setup-container:setup:vorn-setup-y", "active"}}));
}

TEST_F(RecordsTest, AdoptionRecordsPinnedRowsOrRefusesAConflictingOne) {
  // Adoption takes no job id, and its event has a fixed detail instead of the "job_id=..." text of
  // an ensure.
  ASSERT_TRUE(rec::record_setup_adoption(*reg, setup_execution(), &registry_test::fixed_time));
  EXPECT_EQ(rows(path(), "SELECT kind,scope,state,retention FROM resources ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"container", "machine", "active", "pinned"},
                                                   {"image", "machine", "active", "pinned"}}));
  EXPECT_EQ(rows(path(), "SELECT kind,detail FROM events"),
            (std::vector<std::vector<std::string>>{{"setup.ensure.adopted", "managed_setup_app_restored"}}));
  // The same adoption again matches the rows it wrote.
  ASSERT_TRUE(rec::record_setup_adoption(*reg, setup_execution(), &registry_test::fixed_time));

  // A recorded container that was retired, or one of another generation, is
  // not the adopted one.
  registry_test::write(*reg, [](vr::Immediate& im) {
    // Changes the row directly in SQL. Its generation still equals the one adopted next, so the
    // state alone must cause the refusal.
    ASSERT_TRUE(im.transaction().execute("UPDATE resources SET state='retired' WHERE kind='container'", {}));
  });
  // Taken after the manual retirement, so it holds the retired row. Both refusals below are
  // measured against this one snapshot.
  auto before = snapshot();
  auto refused = rec::record_setup_adoption(*reg, setup_execution(), &registry_test::fixed_time);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, vr::ErrorKind::ResourceIdentityConflict);
  // An unrecorded container whose image is recorded with another
  // generation is refused for the image.
  auto other = setup_execution("sha256:other");
  // A fresh name and id match no recorded container, so the check gets past the container. The
  // image id is still "setup-image:x", recorded with "sha256:img1", and "sha256:img2" conflicts
  // with it.
  other.container.name = "vorn-setup-fresh";
  other.container.id = "setup-container:setup:vorn-setup-fresh";
  other.image.generation = "sha256:img2";
  auto image_conflict = rec::record_setup_adoption(*reg, other, &registry_test::fixed_time);
  ASSERT_FALSE(image_conflict);
  EXPECT_EQ(image_conflict.error().kind, vr::ErrorKind::ResourceIdentityConflict);
  // The second attempt had a container that was not yet recorded. An equal snapshot shows that no
  // row for it was kept once the image was refused, nor any event.
  EXPECT_EQ(snapshot(), before);
}

TEST_F(RecordsTest, ManifestEnsureRecordsContractVolumesAndRetirements) {
  // An earlier generation's warm spec volume and an intent for the volume the
  // ensure creates.
  registry_test::write(*reg, [](vr::Immediate& im) {
    // Belongs to the same stack "app" as the coming ensure but is not in its volume list, which is
    // what gets it retired.
    auto old = registry_test::resource("manifest-volume:vorn-v-spec-old", "vorn-v-spec-old", vr::ResourceState::Active,
                                       vr::ResourceKind::Volume, "app", "/w", vr::ResourceScope::Spec,
                                       vr::Retention::Warm, "sha256:m0");
    ASSERT_TRUE(im.put_resource(old));
    ASSERT_TRUE(im.put_resource_use(registry_test::use_of(old)));
  });
  // The intent is stored before the ensure, under the same volume name, so that the ensure has
  // something to clear.
  ASSERT_TRUE(rec::put_manifest_volume_intents(*reg, {volume("vorn-v-spec-data")}));
  EXPECT_EQ(column(path(), "SELECT labels FROM volume_creation_intents"),
            (std::vector<std::string>{R"({"com.brannoc.vorn.kind":"volume"})"}));

  auto e = manifest_execution();
  ASSERT_TRUE(rec::record_manifest_ensure(*reg, 9, e, contract_for(e), &registry_test::fixed_time));
  // The listed volume becomes active and the unlisted one of the stack is retired; its row stays,
  // with scope and retention unchanged.
  EXPECT_EQ(rows(path(), "SELECT id,state,scope,retention FROM resources WHERE kind='volume' ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"manifest-volume:vorn-v-spec-data", "active", "spec", "warm"},
                                                   {"manifest-volume:vorn-v-spec-old", "retired", "spec", "warm"}}));
  // Recording the volume as a resource also consumes its creation intent, in the same call.
  EXPECT_TRUE(column(path(), "SELECT name FROM volume_creation_intents").empty());
  // The order of the events is part of the check: contract, autostart decision, then success. The
  // details are compared as text, so key order matters as well; keys are alphabetical, and
  // adjacent raw literals join into one string.
  EXPECT_EQ(
      rows(path(), "SELECT kind,detail FROM events ORDER BY id"),
      (std::vector<std::vector<std::string>>{
          {"manifest.recovery.contract",
           R"({"autostart":true,"generation":"sha256:m1","guest":false,"image_identity":"sha256:img9","intent_id":)"
           R"("intent-9","manifest":"vorn.toml","name":"vorn-m-app","resource_id":"manifest-container:app",)"
           R"("stack":"app","v":2,"workspace":"/w"})"},
          {"manifest.autostart.intent_recorded",
           R"({"generation":"sha256:m1","intent_id":"intent-9","resource_id":"manifest-container:app","v":1})"},
          {"manifest.ensure.succeeded", "job_id=9"}}));

  // Without autostart the decision is "not selected"; without volumes the
  // keep-list is empty and the stack's warm spec volume is retired.
  auto bare = manifest_execution();
  // An empty list must mean "keep none" and not "skip the retirement step".
  bare.volumes.clear();
  ASSERT_TRUE(rec::record_manifest_ensure(*reg, 10, bare, contract_for(bare, false), &registry_test::fixed_time));
  // Ordered by event id, so the first kind comes from job 9 and the second from job 10: each
  // ensure adds one decision.
  EXPECT_EQ(column(path(), "SELECT kind FROM events WHERE kind LIKE 'manifest.autostart.%' ORDER BY id"),
            (std::vector<std::string>{"manifest.autostart.intent_recorded", "manifest.autostart.not_selected"}));
  // This volume was active after job 9, so its retirement comes from the run without volumes.
  EXPECT_EQ(column(path(), "SELECT state FROM resources WHERE id='manifest-volume:vorn-v-spec-data'"),
            (std::vector<std::string>{"retired"}));
}

TEST_F(RecordsTest, AContractThatDoesNotDescribeTheExecutionIsRefused) {
  auto e = manifest_execution();
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(ex::ManifestRecoveryContract&);
  };
  // Each case breaks one thing in an otherwise matching contract, so the refusal can be traced to
  // that field. The manifest path must be relative and must not climb out of the workspace.
  const Case cases[] = {
      {"guest flag without a guest id", [](ex::ManifestRecoveryContract& c) { c.guest = true; }},
      {"absolute manifest", [](ex::ManifestRecoveryContract& c) { c.manifest = "/w/vorn.toml"; }},
      {"escaping manifest", [](ex::ManifestRecoveryContract& c) { c.manifest = "../vorn.toml"; }},
      {"other image", [](ex::ManifestRecoveryContract& c) { c.image_identity = "sha256:other"; }},
      {"other name", [](ex::ManifestRecoveryContract& c) { c.name = "vorn-m-other"; }},
      {"other generation", [](ex::ManifestRecoveryContract& c) { c.generation = "sha256:m2"; }},
  };
  for (const auto& c : cases) {
    // Built anew for each case; reusing one contract would let earlier changes add up and hide
    // which one is refused.
    auto contract = contract_for(e);
    c.change(contract);
    auto r = rec::record_manifest_ensure(*reg, 1, e, contract, &registry_test::fixed_time);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), vr::Error::bad_row("manifest recovery contract")) << c.what;
  }
  // A guest id with a guest contract is accepted.
  auto guest = manifest_execution();
  // Set before contract_for runs, because the contract copies the id. Afterwards only the guest
  // flag needs changing by hand.
  guest.container.id = "manifest-guest:app";
  auto gc = contract_for(guest);
  gc.guest = true;
  EXPECT_TRUE(rec::record_manifest_ensure(*reg, 2, guest, gc, &registry_test::fixed_time));
  // The opposite of the first case above: there the flag lacked a guest id, here a guest id lacks
  // the flag. Both must agree.
  auto mixed = contract_for(guest);  // guest id, guest flag false
  EXPECT_FALSE(rec::record_manifest_ensure(*reg, 3, guest, mixed, &registry_test::fixed_time));
  // Of the eight calls in this test one was accepted, so one success event exists; the refusals
  // logged none.
  EXPECT_EQ(column(path(), "SELECT COUNT(*) FROM events WHERE kind='manifest.ensure.succeeded'"),
            (std::vector<std::string>{"1"}));
}

TEST_F(RecordsTest, AppTaskSessionsLiveFromStartToAFinishThatIsNotUncertain) {
  // Runs the same script for both families. The two tuples must have one type to share a list, so
  // the paired functions need equal signatures, and the string literals decay to const char*
  // despite their different lengths.
  for (auto [begin, finish, prefix, family] :
       {std::tuple{&rec::record_setup_app_task_session, &rec::finish_setup_app_task_session, "setup-app-task:",
                   "setup"},
        std::tuple{&rec::record_manifest_app_task_session, &rec::finish_manifest_app_task_session,
                   "manifest-app-task:", "manifest"}}) {
    // The id is prefix, life and job number, here "setup-app-task:life0:5" on the first pass.
    const std::string id = std::string(prefix) + "life0:5";
    ASSERT_TRUE(begin(*reg, kLife, 5, "vorn-setup-x", &registry_test::fixed_time));
    // No WHERE clause, so this also shows that the table holds one session, the first pass having
    // removed its own. The client is this test process; its start time is unset and its lease list
    // is an empty JSON array.
    EXPECT_EQ(rows(path(), "SELECT id,container_id,engine_binary,client_pid,client_start,lease_ids FROM "
                           "execution_sessions"),
              (std::vector<std::vector<std::string>>{
                  {id, "vorn-setup-x", "docker", std::to_string(::getpid()), "NULL", "[]"}}));
    // "uncertain" means the task may still be running, so the session stays and a separate event
    // kind is logged.
    ASSERT_TRUE(finish(*reg, kLife, 5, "uncertain", &registry_test::fixed_time));
    EXPECT_EQ(column(path(), "SELECT id FROM execution_sessions"), (std::vector<std::string>{id}));
    // A job of the same number in a later daemon life leaves it alone.
    ASSERT_TRUE(finish(*reg, "life1", 5, "succeeded", &registry_test::fixed_time));
    EXPECT_EQ(column(path(), "SELECT id FROM execution_sessions"), (std::vector<std::string>{id}));
    // The comparison is case-sensitive: a capital U is an ordinary outcome, ends the session and
    // is logged word for word.
    ASSERT_TRUE(finish(*reg, kLife, 5, "Uncertain", &registry_test::fixed_time));
    EXPECT_TRUE(column(path(), "SELECT id FROM execution_sessions").empty());
    std::string f(family);
    // Filtered by family because on the second pass the setup events are still in the log. Four
    // finish or start calls give four events, including the one for the other life.
    EXPECT_EQ(rows(path(), "SELECT kind,detail FROM events WHERE kind LIKE '" + f + ".app-task.%' ORDER BY id"),
              (std::vector<std::vector<std::string>>{{f + ".app-task.started", "owned_declared_task"},
                                                     {f + ".app-task.uncertain", "remote_completion_unknown"},
                                                     {f + ".app-task.finished", "succeeded"},
                                                     {f + ".app-task.finished", "Uncertain"}}));
  }
}

TEST_F(RecordsTest, AppTaskSessionsLeftByAGoneDaemonEndAtTheNextStart) {
  // Sessions of daemons that were killed: a running task of each family, one
  // left uncertain, one of another life; and a session of another kind.
  ASSERT_TRUE(rec::record_manifest_app_task_session(*reg, "gone", 1, "vorn-m-a", &registry_test::fixed_time));
  ASSERT_TRUE(rec::record_setup_app_task_session(*reg, "gone", 2, "vorn-setup-b", &registry_test::fixed_time));
  ASSERT_TRUE(rec::record_manifest_app_task_session(*reg, "gone", 3, "vorn-m-c", &registry_test::fixed_time));
  // Leaves session 3 in the table, so the sweep below must also end sessions whose outcome was
  // already logged as uncertain.
  ASSERT_TRUE(rec::finish_manifest_app_task_session(*reg, "gone", 3, "uncertain", &registry_test::fixed_time));
  ASSERT_TRUE(rec::record_manifest_app_task_session(*reg, kLife, 4, "vorn-m-d", &registry_test::fixed_time));
  {
    // The inner scope ends the transaction object before the sweep, which has to write to the same
    // registry.
    auto tx = reg->begin_immediate();
    ASSERT_TRUE(tx);
    // Its id has neither app-task prefix, so the sweep must pass it over.
    ASSERT_TRUE(tx->put_execution_session(vr::ExecutionSession{"other:1", "vorn-x", "docker", 1, std::nullopt, {}}));
    ASSERT_TRUE(std::move(*tx).commit());
  }

  // Takes no life id and ends app-task sessions of "gone" and "life0" alike. It therefore belongs
  // at a daemon's start, before that daemon records sessions of its own, which it would end too.
  auto ended = rec::end_stale_app_task_sessions(*reg, &registry_test::fixed_time);
  ASSERT_TRUE(ended);
  // Returns container names, not session ids. The order is not that of insertion, where
  // "vorn-setup-b" came second.
  EXPECT_EQ(*ended, (std::vector<std::string>{"vorn-m-a", "vorn-m-c", "vorn-m-d", "vorn-setup-b"}));
  EXPECT_EQ(column(path(), "SELECT id FROM execution_sessions"), (std::vector<std::string>{"other:1"}));
  // One event for each ended session, in the family of its prefix: three manifest and one setup.
  // Session 3 gets this one on top of its earlier uncertain event, which the filter on detail
  // leaves out.
  EXPECT_EQ(rows(path(), "SELECT kind,detail FROM events WHERE detail='daemon_gone' ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"manifest.app-task.finished", "daemon_gone"},
                                                   {"manifest.app-task.finished", "daemon_gone"},
                                                   {"manifest.app-task.finished", "daemon_gone"},
                                                   {"setup.app-task.finished", "daemon_gone"}}));
  // Nothing is left to end the second time.
  auto again = rec::end_stale_app_task_sessions(*reg, &registry_test::fixed_time);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST_F(RecordsTest, RecoveryEventsAreCheckedWholeBeforeAnyIsKept) {
  // "manifest.recovery." has 18 characters, and 110 more make 128, the longest kind accepted.
  const std::string kind128 = "manifest.recovery." + std::string(110, 'k');
  ASSERT_EQ(kind128.size(), 128u);
  struct Case {
    std::vector<rec::EventEntry> events;
    bool ok;
  };
  // Limits are inclusive: a kind of 128 and a detail of 1024 pass, 129 and 1025 fail. In the
  // fourth list two valid events precede one of a foreign family, and the whole list is refused.
  const Case cases[] = {
      {{{"manifest.recovery.started", "a"}, {"manifest.autostart.skipped", "b"}}, true},
      {{{kind128, std::string(1024, 'd')}}, true},
      {{{"manifest.recovery.", "the bare prefix is a kind of the family"}}, true},
      {{{"manifest.recovery.ok", "1"}, {"manifest.autostart.ok", "2"}, {"setup.ensure.done", "3"}}, false},
      {{{kind128 + "k", "too long"}}, false},
      {{{"manifest.recovery.ok", std::string(1025, 'd')}}, false},
      {{{"Manifest.Recovery.ok", "case matters"}}, false},
  };
  // Gathers the kinds of accepted lists across the cases, in order, because the registry is not
  // reset between them.
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    auto r = rec::append_manifest_recovery_events(*reg, c.events, &registry_test::fixed_time);
    EXPECT_EQ(r.has_value(), c.ok) << c.events.front().kind;
    if (!r) {
      EXPECT_EQ(r.error(), vr::Error::bad_row("manifest recovery event"));
    } else {
      for (const auto& e : c.events) expected.push_back(e.kind);
    }
  }
  // Compares the whole log at the end. Had a refused list kept its valid leading events,
  // "manifest.recovery.ok" would appear here as an extra entry.
  EXPECT_EQ(event_kinds(path()), expected);
}

TEST_F(RecordsTest, AClockBeforeTheEpochWritesNothingButEmptyListsSucceed) {
  auto bad = &registry_test::before_epoch;
  auto e = manifest_execution();
  const vr::Error clock = vr::Error::bad_row("system clock before epoch");
  EXPECT_EQ(rec::record_setup_ensure(*reg, 1, setup_execution(), bad).error(), clock);
  EXPECT_EQ(rec::record_setup_adoption(*reg, setup_execution(), bad).error(), clock);
  EXPECT_EQ(rec::record_manifest_ensure(*reg, 1, e, contract_for(e), bad).error(), clock);
  EXPECT_EQ(rec::append_setup_ensure_events(*reg, {{"setup.ensure.submitted", "x"}}, bad).error(), clock);
  EXPECT_EQ(rec::append_manifest_recovery_events(*reg, {{"manifest.recovery.x", "x"}}, bad).error(), clock);
  EXPECT_EQ(rec::record_setup_app_task_session(*reg, kLife, 1, "c", bad).error(), clock);
  // No session exists for this job, yet the error is still the clock's and not a quiet success.
  EXPECT_EQ(rec::finish_manifest_app_task_session(*reg, kLife, 1, "ok", bad).error(), clock);
  // With nothing to stamp, an empty list succeeds even under the bad clock, so callers need not
  // test for emptiness first.
  EXPECT_TRUE(rec::append_setup_ensure_events(*reg, {}, bad));
  EXPECT_TRUE(rec::append_manifest_recovery_events(*reg, {}, bad));
  EXPECT_TRUE(rec::put_manifest_volume_intents(*reg, {}));
  // Covers the seven refused calls and the three empty ones together, since the registry started
  // out empty.
  EXPECT_TRUE(snapshot().empty());

  // The kind "anything" is accepted: this function does not hold events to a family, unlike the
  // one for recovery events.
  ASSERT_TRUE(rec::append_setup_ensure_events(*reg, {{"setup.ensure.submitted", "a"}, {"anything", "b"}},
                                              &registry_test::fixed_time));
  EXPECT_EQ(rows(path(), "SELECT kind,detail,at FROM events ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"setup.ensure.submitted", "a", "1000.250000"},
                                                   {"anything", "b", "1000.250000"}}));
}

TEST(RegistryClock, SecondsSinceTheEpochOrRefused) {
  // 1000.25 has an exact binary form, so comparing doubles with == is sound here.
  EXPECT_EQ(rec::registry_now(&registry_test::fixed_time).value(), 1000.25);
  EXPECT_EQ(rec::registry_now(&registry_test::before_epoch).error(), vr::Error::bad_row("system clock before epoch"));
  // A default time_point is the epoch itself. It is the lowest accepted time and gives 0.0; only
  // earlier times are refused.
  EXPECT_EQ(rec::registry_now([] { return std::chrono::system_clock::time_point{}; }).value(), 0.0);
}

TEST(RegistryRecordsText, SessionIdsAndIntentDetailsAreStable) {
  // The prefix constant already ends in a colon; the function adds the one between life and job
  // number.
  EXPECT_EQ(rec::app_task_session_id(rec::kSetupAppTaskSessionPrefix, "ab12", 42), "setup-app-task:ab12:42");
  // The quote in the workspace and the newline in the intent id are there to force JSON escaping.
  ex::ManifestRecoveryContract c{"manifest-container:a", "n", "/w\"q", "s", "g", "m", "i", "job\n1", false, false};
  // Inside a raw literal \n is a backslash and an n, so this expects the escaped form and not a
  // real line break.
  EXPECT_EQ(rec::manifest_autostart_intent_detail(c),
            R"({"generation":"g","intent_id":"job\n1","resource_id":"manifest-container:a","v":1})");
  // Compared character by character, so a change in key order, spacing or the "v" number fails
  // here before it reaches stored events.
  EXPECT_EQ(rec::manifest_recovery_contract_json(c),
            R"({"autostart":false,"generation":"g","guest":false,"image_identity":"i","intent_id":"job\n1",)"
            R"("manifest":"m","name":"n","resource_id":"manifest-container:a","stack":"s","v":2,"workspace":"/w\"q"})");
}

}  // namespace
