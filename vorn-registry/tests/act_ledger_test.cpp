// The act engine ledger's operations on a real registry file: every
// transition's success and refusal, the resource rows that registration and
// retirement write, the spare hand-over (also against a competing writer on
// a second connection), stored records that break the rules, and the reads
// of the current record and of the pending engines.

#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "registry_fixture.hpp"
#include "vorn_registry/act_records.hpp"

namespace vorn_registry {
namespace {

using namespace vorn_registry::testing;
namespace sq = hosket_api::sqlite;

// The run ids ascend as text, kRun before kRun2 before kRun3, and the paging test relies on that
// order. They are lower-case because the ledger refuses upper-case ids.
constexpr std::string_view kRun = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kRun2 = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
constexpr std::string_view kRun3 = "3c4e28ba-2fa1-11d2-883f-0016d3cca427";
// Three well-formed claim ids that differ in one digit, so a refusal of the wrong holder can't be
// blamed on the id's form.
constexpr std::string_view kClaim = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr std::string_view kClaim2 = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
constexpr std::string_view kClaim3 = "6ba7b812-9dad-11d1-80b4-00c04fd430c8";
constexpr std::string_view kOtherRegistry = "9f9f9f9f-1f2d-4c5b-9a8e-7d6c5b4a3f21";
// A whole number of seconds, so sums such as kT0 + 1 and kT0 + 0.5 are exact in a double and can
// be compared with EXPECT_EQ.
constexpr double kT0 = 1700000000.0;
// 64 lower-case hex digits, the form of container id that verification accepts.
const std::string kEngine(64, 'e');

// Builds an intent that begin_act_engine accepts as it stands. Its values depend on the arguments
// alone, so two calls with the same arguments compare equal, which claiming an execution requires.
// With `spare` the candidate and the two content digests become zeros of the same lengths.
ActEngineIntent intent(std::string_view run = kRun, bool spare = false) {
  ActEngineIntent i;
  i.run_id = std::string(run);
  i.workspace = "/work/space";
  i.candidate_sha = spare ? std::string(40, '0') : std::string(40, 'a');
  i.payload_sha256 = spare ? std::string(64, '0') : std::string(64, 'b');
  i.snapshot_sha256 = spare ? std::string(64, '0') : std::string(64, 'c');
  i.act_version = "0.2.61";
  i.act_image_digest = "sha256:" + std::string(64, '1');
  i.engine_image_digest = "sha256:" + std::string(64, '2');
  i.runner_image_digest = "sha256:" + std::string(64, '3');
  i.created_at = kT0;
  ActEngineCreationProfile p;
  // The ULL suffix is needed: 8 << 30 is 8589934592, which doesn't fit in a 32-bit int. The tmpfs
  // sizes below, at most 67108864, do fit.
  p.memory_bytes = 8ULL << 30;
  p.storage_bytes = 4ULL << 30;
  p.nano_cpus = 2000000000;
  p.pids = 4096;
  p.run_tmpfs_bytes = 16 << 20;
  p.tmp_tmpfs_bytes = 64 << 20;
  p.init_command_sha256 = std::string(64, 'd');
  i.creation_profile = p;
  i.spare = spare;
  return i;
}

// What Docker shows of the engine: every required label and one more.
ActEngineObservation observe(const ActEngineIntent& i, const std::string& engine_id = kEngine) {
  auto labels = i.required_labels(kId).value();
  // Successful tests pass this extra label too, so they also show that labels the record doesn't
  // require are tolerated.
  labels["com.example.unrelated"] = "x";
  return ActEngineObservation{i.engine_name(), engine_id, i.engine_image_digest, labels};
}

// The binding of an ordinary intent for `run`, which a spare takes on when it is handed over to
// that run.
ActEngineBinding binding_of(std::string_view run) {
  auto b = intent(run).binding();
  return b;
}

// The event kind that holds one run's ledger. Rows of different runs share the events table and
// are told apart by this text alone.
std::string kind_of(std::string_view run) { return std::string(kActEventKindPrefix) + std::string(run); }

// Flattens a result to one string, "ok" or the error's display text, so an expectation pins down
// both the kind of a refusal and its detail.
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? std::string("ok") : r.error().display();
}

// Gives each test its own directory, database file and registry. The helpers bring an engine to a
// given stage at fixed times: begun at kT0, registered at kT0 + 1 by default, claimed at kT0 + 2.
// Later steps in a test must not use an earlier time than the stage reached.
class ActLedger : public ::testing::Test {
 protected:
  // Runs one ledger operation in its own transaction, committed when it
  // succeeded and dropped (rolled back) when it failed, as the registry
  // commands do.
  template <class F>
  auto op(F&& f) {
    // EXPECT is used here because ASSERT needs a function that returns void, and this one hands
    // the operation's result back.
    auto im = reg_.begin_immediate();
    EXPECT_TRUE(im) << im.error().display();
    auto r = f(*im);
    if (r) {
      auto c = std::move(*im).commit();
      EXPECT_TRUE(c) << c.error().display();
    }
    // The result is returned on failure too, so tests can compare the refusal after the
    // transaction has been dropped.
    return r;
  }

  // Reads the committed record through the registry handle, outside a transaction. A read error or
  // a missing record fails the test and gives a default record, so the caller's comparisons still
  // run.
  ActEngineRecord current(std::string_view run = kRun) {
    auto r = reg_.act_engine(run);
    EXPECT_TRUE(r) << r.error().display();
    // The outer result must be checked first; only then may the optional inside it be looked at.
    if (!r || !*r) {
      ADD_FAILURE() << "no record for " << run;
      return {};
    }
    return **r;
  }

  // The statement must give one integer in its first column; std::get throws for another type. The
  // limits are one row and 64 bytes.
  std::int64_t count(std::string_view sql) {
    auto rows = reg_.connection().query(sql, {}, 1, 64);
    EXPECT_TRUE(rows);
    return std::get<std::int64_t>((*rows)[0][0]);
  }
  // Counts the rows of all runs together. Tests use it to show that a refused or read-only
  // operation left no row behind.
  std::int64_t events() { return count("SELECT count(*) FROM events"); }

  void begin(const ActEngineIntent& i) { ASSERT_OK(op([&](Immediate& im) { return im.begin_act_engine(i); })); }
  void registered(const ActEngineIntent& i, double at = kT0 + 1) {
    begin(i);
    ASSERT_OK(op([&](Immediate& im) { return im.register_act_engine(i.run_id, observe(i), at); }));
  }
  // Leaves the record at kT0 + 2 with `claim` as its holder, so the next transition needs that
  // time or a later one.
  void claimed(const ActEngineIntent& i, std::string_view claim = kClaim) {
    registered(i);
    ASSERT_OK(op([&](Immediate& im) { return im.claim_act_execution(i, observe(i), claim, kT0 + 2); }));
  }
  // Appends a raw row to a run's ledger, as if another writer had.
  void append_raw(std::string_view run, std::string_view detail, double at = kT0) {
    // `at` sets only the row's time column. The record's own updated_at is whatever the detail
    // text says, and the detail isn't checked here.
    ASSERT_OK(op([&](Immediate& im) { return im.append_event(kind_of(run), detail, at); }));
  }

  // Order matters: db_ is built from dir_ and reg_ from db_. Destruction runs in reverse, so the
  // registry goes before the directory that holds its file.
  vorn_test::TempDir dir_;
  std::filesystem::path db_ = dir_.path() / "registry.sqlite3";
  Registry reg_ = create(db_);
};

// Takes one engine through its full life and checks the stored record after each step, together
// with the resource rows that registration creates and removal retires.
TEST_F(ActLedger, OrdinaryLifeOfAnEngine) {
  const auto i = intent();
  const auto seen = observe(i);
  begin(i);
  auto pending = current();
  EXPECT_EQ(pending.schema_version, 3U);
  EXPECT_EQ(pending.registry_id, kId);
  EXPECT_EQ(pending.intent, i);
  EXPECT_EQ(pending.state, ActEngineState::Pending);
  // A new record's time is the intent's creation time, which sets the lower bound for the first
  // transition.
  EXPECT_EQ(pending.updated_at, kT0);
  EXPECT_FALSE(pending.engine_id || pending.execution || pending.execution_claim || pending.outcome ||
               pending.removal || pending.binding);
  EXPECT_EQ(events(), 1);

  ASSERT_OK(op([&](Immediate& im) { return im.register_act_engine(kRun, seen, kT0 + 1); }));
  EXPECT_EQ(current().state, ActEngineState::Registered);
  EXPECT_EQ(current().engine_id, kEngine);
  EXPECT_EQ(events(), 2);
  auto res = reg_.resource_by_kind_name(ResourceKind::Container, i.engine_name()).value();
  ASSERT_TRUE(res);
  // The resource is derived from the intent: the id is "act-engine:" plus the run id, the stack is
  // "act" and the generation is the run id. created_at stays at the intent's kT0, while last_used
  // is the registration time. The extra parentheses keep the macro from splitting the braces at
  // their commas.
  EXPECT_EQ(*res, (Resource{"act-engine:" + std::string(kRun), ResourceKind::Container, i.engine_name(), "act",
                            std::string(kRun), ResourceScope::Spec, i.workspace, kT0, kT0 + 1,
                            ResourceState::Active, Retention::Warm}));
  EXPECT_EQ(reg_.resource_uses(std::nullopt, 10).value().items,
            (std::vector<ResourceUse>{
                {res->id, i.workspace, "act", std::string(kRun), kT0 + 1, ResourceState::Active}}));

  auto claim = op([&](Immediate& im) { return im.claim_act_execution(i, seen, kClaim, kT0 + 2); });
  ASSERT_TRUE(claim) << claim.error().display();
  EXPECT_EQ(claim->execution_claim, kClaim);
  // The returned record equals the one read back, so a caller can go on with it without another
  // read.
  EXPECT_EQ(*claim, current());
  // Verifying the owner is a read: it runs between the claim and the result, and adds no row to
  // the total checked below.
  auto owner = op([&](Immediate& im) { return im.verify_act_execution_owner(kRun, seen, kClaim); });
  ASSERT_TRUE(owner) << owner.error().display();
  ASSERT_OK(op([&](Immediate& im) { return im.record_act_execution(kRun, kClaim, kT0 + 3, ActRunOutcome::Passed); }));
  EXPECT_EQ(current().execution, ActRunOutcome::Passed);
  ASSERT_OK(op([&](Immediate& im) {
    return im.request_act_execution_cleanup(kRun, kClaim, kT0 + 4, ActRunOutcome::Passed);
  }));
  EXPECT_EQ(current().state, ActEngineState::CleanupRequired);
  EXPECT_EQ(current().outcome, ActRunOutcome::Passed);
  const auto before_authorize = events();
  auto authorized = op([&](Immediate& im) { return im.authorize_act_cleanup(kRun, seen); });
  ASSERT_TRUE(authorized) << authorized.error().display();
  EXPECT_EQ(events(), before_authorize);  // reads append nothing
  ASSERT_OK(op([&](Immediate& im) {
    return im.finalize_act_cleanup(kRun, ActEngineRemovalProof{i.engine_name(), kEngine}, kT0 + 5);
  }));
  auto done = current();
  EXPECT_EQ(done.state, ActEngineState::Terminal);
  EXPECT_EQ(done.removal, (ActEngineRemovalProof{i.engine_name(), kEngine}));
  EXPECT_EQ(done.updated_at, kT0 + 5);
  // Six writes give six rows: begin, register, claim, execution result, cleanup request and
  // finalise. The ownership check and the authorisation add none.
  EXPECT_EQ(events(), 6);
  auto retired = reg_.resource_by_kind_name(ResourceKind::Container, i.engine_name()).value();
  EXPECT_EQ(retired->state, ResourceState::Retired);
  // Retirement also moves last_used, from kT0 + 1 to the finalising time kT0 + 5.
  EXPECT_EQ(retired->last_used, kT0 + 5);
  EXPECT_EQ(reg_.resource_uses(std::nullopt, 10).value().items.at(0).state, ResourceState::Retired);

  // A run id begins at most one engine, even after its engine is gone.
  EXPECT_EQ(outcome(op([&](Immediate& im) { return im.begin_act_engine(i); })), "ResourceIdentityConflict");
}

// Shows which row counts as current, how a missing registry identity is reported along each read
// path, and that malformed run ids are refused.
TEST_F(ActLedger, CurrentRecordIsTheNewestRowOfItsKind) {
  // No rows: none, even without the meta identity row for the transaction's
  // read; the handle's read still needs the row.
  raw_exec(db_, {"DELETE FROM meta WHERE key='registry_id'"});
  auto none = op([&](Immediate& im) { return im.act_record(kRun); });
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(*none);
  EXPECT_EQ(outcome(reg_.act_engine(kRun)), "BadRow(\"registry_id\")");
  // Beginning an engine needs the identity even with no earlier record, because the new record
  // carries the registry's id.
  EXPECT_EQ(outcome(op([&](Immediate& im) { return im.begin_act_engine(intent()); })), "BadRow(\"registry_id\")");
  raw_exec(db_, {"INSERT INTO meta(key,value) VALUES('registry_id','" + std::string(kId) + "')"});

  // The row with the higher id wins, whatever its time says.
  begin(intent());
  auto rec = current();
  auto newer = rec;
  newer.updated_at = kT0 + 50;
  // This copy keeps updated_at at kT0 and is stored last with the row time kT0 - 100. It has the
  // highest id but the lowest times, so ordering by either time would pick another row.
  auto older_time = rec;
  older_time.state = ActEngineState::CleanupRequired;
  older_time.outcome = ActRunOutcome::Interrupted;
  append_raw(kRun, encode(newer).value(), kT0 + 50);
  append_raw(kRun, encode(older_time).value(), kT0 - 100);
  // Choosing by time would have given the row at kT0 + 50, whose state is pending.
  EXPECT_EQ(current().state, ActEngineState::CleanupRequired);

  // With a record present, a missing identity row is a conflict for the
  // transaction and a bad row for the handle.
  raw_exec(db_, {"DELETE FROM meta WHERE key='registry_id'"});
  EXPECT_EQ(outcome(op([&](Immediate& im) { return im.act_record(kRun); })), "ResourceIdentityConflict");
  EXPECT_EQ(outcome(reg_.act_engine(kRun)), "BadRow(\"registry_id\")");
  raw_exec(db_, {"INSERT INTO meta(key,value) VALUES('registry_id','" + std::string(kId) + "')"});

  // Run ids are checked before any query.
  for (std::string_view bad : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5b-d9cb-469f-a165-70867728950",
                               "0f8fad5b-d9cb-469f-a165_70867728950e", ""}) {
    // The four ids are upper-case, one digit short, joined by an underscore in place of a dash,
    // and empty.
    SCOPED_TRACE(bad);
    EXPECT_EQ(outcome(op([&](Immediate& im) { return im.act_record(bad); })), "BadRow(\"act run UUID\")");
    EXPECT_EQ(outcome(reg_.act_engine(bad)), "BadRow(\"act run UUID\")");
  }
}

// Each intent breaks one rule and is refused with that rule's own text. The profile is optional in
// the type because schema-2 records lack one, yet a new engine must have it.
TEST_F(ActLedger, BeginRefusesIncompleteIntents) {
  auto no_profile = intent();
  no_profile.creation_profile.reset();
  EXPECT_EQ(outcome(op([&](Immediate& im) { return im.begin_act_engine(no_profile); })),
            "BadRow(\"act new creation requires frozen profile\")");
  auto relative = intent();
  relative.workspace = "work";
  EXPECT_EQ(outcome(op([&](Immediate& im) { return im.begin_act_engine(relative); })),
            "BadRow(\"act immutable intent\")");
  auto upper = intent();
  upper.run_id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  EXPECT_EQ(outcome(op([&](Immediate& im) { return im.begin_act_engine(upper); })), "BadRow(\"act run UUID\")");
  // Beginning would have added the first row, so zero shows that none of the refusals left
  // anything.
  EXPECT_EQ(events(), 0);
}

// Starts from an observation that matches and changes one thing at a time, so each refusal has a
// single cause.
TEST_F(ActLedger, VerifyMatchesTheObservedContainerToTheRecord) {
  const auto i = intent();
  begin(i);
  auto verify = [&](const ActEngineObservation& o) {
    return outcome(op([&](Immediate& im) { return im.verify_act_engine(kRun, o); }));
  };
  EXPECT_EQ(verify(observe(i)), "ok");
  struct Case {
    const char* name;
    std::function<void(ActEngineObservation&)> change;
  };
  // The two id cases run while no container id is recorded yet. They show that the id's form, 64
  // lower-case hex digits, is checked even when there is nothing to compare it with.
  const std::vector<Case> cases = {
      {"other name", [](ActEngineObservation& o) { o.name += "x"; }},
      {"short id", [](ActEngineObservation& o) { o.engine_id.pop_back(); }},
      {"upper-case id", [](ActEngineObservation& o) { o.engine_id[0] = 'E'; }},
      {"other image", [](ActEngineObservation& o) { o.image = "sha256:" + std::string(64, '9'); }},
      {"label missing", [](ActEngineObservation& o) { o.labels.erase("com.brannoc.vorn.act.run-id"); }},
      {"label differs", [](ActEngineObservation& o) { o.labels["com.brannoc.vorn.act.act-version"] = "0.2.62"; }},
      {"profile label differs",
       [](ActEngineObservation& o) { o.labels["com.brannoc.vorn.act.creation-profile-sha256"] = std::string(64, '0'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh observation for each case keeps the previous change from carrying over.
    auto o = observe(i);
    c.change(o);
    EXPECT_EQ(verify(o), "ResourceIdentityConflict");
  }
  // Once registered, only the recorded container matches.
  ASSERT_OK(op([&](Immediate& im) { return im.register_act_engine(kRun, observe(i), kT0 + 1); }));
  EXPECT_EQ(verify(observe(i)), "ok");
  // This id is well formed and every label fits, so the refusal comes from the recorded id alone.
  EXPECT_EQ(verify(observe(i, std::string(64, 'f'))), "ResourceIdentityConflict");
  // A run without a record is reported as a missing intent, not as an identity conflict.
  EXPECT_EQ(outcome(op([&](Immediate& im) { return im.verify_act_engine(kRun2, observe(intent(kRun2))); })),
            "BadRow(\"act intent missing\")");
}

// Registration applies to a pending engine and recovery to one whose cleanup was requested before
// its container was known. Each records the container id once and refuses a second attempt.
TEST_F(ActLedger, RegistrationAndRecoveryTransitions) {
  const auto i = intent();
  begin(i);
  // Recovery is only for engines whose cleanup was requested.
  EXPECT_EQ(outcome(op([&](Immediate& im) { return im.recover_act_engine(kRun, observe(i), kT0 + 1); })),
            "BadRow(\"act registration transition\")");
  ASSERT_OK(op([&](Immediate& im) { return im.register_act_engine(kRun, observe(i), kT0 + 1); }));
  // The observation is the same and the time is later, so only the state stands in the way.
  EXPECT_EQ(outcome(op([&](Immediate& im) { return im.register_act_engine(kRun, observe(i), kT0 + 2); })),
            "BadRow(\"act registration transition\")");

  // An interrupted creation: cleanup requested while pending, then the
  // container is found and recorded; the state stays cleanup_required.
  const auto j = intent(kRun2);
  begin(j);
  ASSERT_OK(op([&](Immediate& im) { return im.request_act_cleanup(kRun2, ActRunOutcome::Interrupted, kT0 + 1); }));
  // Registering now would turn an engine marked for cleanup back into a usable one, so the
  // container has to come in through recovery.
  EXPECT_EQ(outcome(op([&](Immediate& im) { return im.register_act_engine(kRun2, observe(j), kT0 + 2); })),
            "BadRow(\"act registration transition\")");
  ASSERT_OK(op([&](Immediate& im) { return im.recover_act_engine(kRun2, observe(j), kT0 + 2); }));
  auto rec = current(kRun2);
  EXPECT_EQ(rec.state, ActEngineState::CleanupRequired);
  EXPECT_EQ(rec.engine_id, kEngine);
  // The state is still cleanup_required; what blocks the second recovery is the id already
  // recorded.
  EXPECT_EQ(outcome(op([&](Immediate& im) { return im.recover_act_engine(kRun2, observe(j), kT0 + 3); })),
            "BadRow(\"act registration transition\")");
  ASSERT_OK(op([&](Immediate& im) { return im.authorize_act_cleanup(kRun2, observe(j)); }));
  ASSERT_OK(op([&](Immediate& im) {
    return im.finalize_act_cleanup(kRun2, ActEngineRemovalProof{j.engine_name(), kEngine}, kT0 + 3);
  }));
  EXPECT_EQ(current(kRun2).state, ActEngineState::Terminal);
  // A resource row exists to be retired, so recovery wrote one just as registration does.
  EXPECT_EQ(reg_.resource_by_kind_name(ResourceKind::Container, j.engine_name()).value()->state,
            ResourceState::Retired);
}

// The engine's resource row can collide on its kind and name or on its id. Both collisions must
// refuse the registration and leave the earlier row and the pending record as they were.
TEST_F(ActLedger, RegistrationRefusesTakenResourceRowsAndWritesNothing) {
  const auto i = intent();
  begin(i);
  struct Case {
    const char* name;
    Resource taken;
  };
  // The first case collides on the unique index over kind and name, with a different id. The
  // second collides on the primary key, with a different kind and name.
  const std::vector<Case> cases = {
      {"container named after the engine", resource("other-id", i.engine_name(), "/w", "act", "g")},
      {"resource with the engine's id",
       resource("act-engine:" + std::string(kRun), "some-volume", "/w", "act", "g", ResourceKind::Volume)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(reg_, [&](Immediate& im) { ASSERT_OK(im.put_resource(c.taken)); });
    const auto rows_before = count("SELECT count(*) FROM resources");
    const auto events_before = events();
    // op() drops the failed transaction, so the checks after this see the database as it was
    // before the attempt.
    EXPECT_EQ(outcome(op([&](Immediate& im) { return im.register_act_engine(kRun, observe(i), kT0 + 1); })),
              "ResourceIdentityConflict");
    EXPECT_EQ(count("SELECT count(*) FROM resources"), rows_before);
    // Zero holds because putting the occupying resource writes no use row, and the refused
    // registration left none.
    EXPECT_EQ(count("SELECT count(*) FROM resource_uses"), 0);
    EXPECT_EQ(events(), events_before);
    EXPECT_EQ(current().state, ActEngineState::Pending);
    // Frees the name and the id for the next case. The run is still pending and can be used again.
    raw_exec(db_, {"DELETE FROM resources"});
  }
}

// Each transition must carry a finite time no earlier than the record's updated_at. The test walks
// through the steps, trying a bad time before the smallest acceptable one.
TEST_F(ActLedger, TransitionTimeMayNotGoBack) {
  const auto i = intent();
  const auto seen = observe(i);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  begin(i);
  // The closest double below kT0, about 0.00000024 seconds earlier, so the bound is tested without
  // slack.
  const double earlier = std::nextafter(kT0, 0.0);
  // NaN needs its own check, since comparing it with the record's time is false either way.
  // Positive infinity isn't earlier but is refused too, because no later finite time could follow
  // it.
  for (double at : {earlier, inf, -inf, nan}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(outcome(op([&](Immediate& im) { return im.register_act_engine(kRun, seen, at); })),
              "BadRow(\"act transition time\")");
    EXPECT_EQ(outcome(op([&](Immediate& im) { return im.request_act_cleanup(kRun, ActRunOutcome::Failed, at); })),
              "BadRow(\"act transition time\")");
  }
  // Equal to the record's time is fine.
  ASSERT_OK(op([&](Immediate& im) { return im.register_act_engine(kRun, seen, kT0); }));
  // Registration at kT0 left updated_at unchanged, so the same slightly earlier value is still
  // refused.
  for (double at : {earlier, nan}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(outcome(op([&](Immediate& im) { return im.claim_act_execution(i, seen, kClaim, at); })),
              "BadRow(\"act transition time\")");
  }
  // Raises the bound to kT0 + 10. From here on kT0 + 9 is refused although it lies after the
  // engine's creation.
  ASSERT_OK(op([&](Immediate& im) { return im.claim_act_execution(i, seen, kClaim, kT0 + 10); }));
  EXPECT_EQ(outcome(op([&](Immediate& im) {
              return im.record_act_execution(kRun, kClaim, kT0 + 9, ActRunOutcome::Failed);
            })),
            "BadRow(\"act transition time\")");
  ASSERT_OK(op([&](Immediate& im) { return im.record_act_execution(kRun, kClaim, kT0 + 10, ActRunOutcome::Failed); }));
  EXPECT_EQ(outcome(op([&](Immediate& im) {
              return im.request_act_execution_cleanup(kRun, kClaim, kT0 + 9, ActRunOutcome::Failed);
            })),
            "BadRow(\"act transition time\")");
  ASSERT_OK(op([&](Immediate& im) {
    return im.request_act_execution_cleanup(kRun, kClaim, kT0 + 10, ActRunOutcome::Failed);
  }));
  // The proof is right and the state allows removal, so NaN is the sole reason for this refusal.
  EXPECT_EQ(outcome(op([&](Immediate& im) {
              return im.finalize_act_cleanup(kRun, ActEngineRemovalProof{i.engine_name(), kEngine}, nan);
            })),
            "BadRow(\"act transition time\")");
  ASSERT_OK(op([&](Immediate& im) {
    return im.finalize_act_cleanup(kRun, ActEngineRemovalProof{i.engine_name(), kEngine}, kT0 + 10);
  }));
}

// A claim succeeds once, on a registered engine, when the caller presents exactly the stored
// intent. The observation stays correct throughout, so the differing intents are what cause the
// refusals.
TEST_F(ActLedger, ExecutionClaimIsExclusiveAndNeedsTheSameIntent) {
  const auto i = intent();
  const auto seen = observe(i);
  begin(i);
  auto claim = [&](const ActEngineIntent& with, std::string_view c) {
    return outcome(op([&](Immediate& im) { return im.claim_act_execution(with, seen, c, kT0 + 2); }));
  };
  EXPECT_EQ(claim(i, kClaim), "BadRow(\"act exclusive execution claim\")");  // still pending
  ASSERT_OK(op([&](Immediate& im) { return im.register_act_engine(kRun, seen, kT0 + 1); }));
  // The claim id must have the same form as a run id, hence the run id's error text.
  EXPECT_EQ(claim(i, "not-a-run"), "BadRow(\"act run UUID\")");
  struct Case {
    const char* name;
    std::function<void(ActEngineIntent&)> change;
  };
  // The cases reach into fields the labels may not reveal, such as the workspace and half a second
  // of creation time. They also cover the profile, both a value inside it and its absence.
  const std::vector<Case> differs = {
      {"created_at", [](ActEngineIntent& x) { x.created_at += 0.5; }},
      {"spare", [](ActEngineIntent& x) { x.spare = true; }},
      {"snapshot", [](ActEngineIntent& x) { x.snapshot_sha256 = std::string(64, 'f'); }},
      {"workspace", [](ActEngineIntent& x) { x.workspace = "/elsewhere"; }},
      {"profile pids", [](ActEngineIntent& x) { x.creation_profile->pids = 100; }},
      {"profile cache volume",
       [](ActEngineIntent& x) { x.creation_profile->cache_volume = ActEngineCacheVolume{"cache", "/cache"}; }},
      {"no profile", [](ActEngineIntent& x) { x.creation_profile.reset(); }},
  };
  for (const auto& c : differs) {
    SCOPED_TRACE(c.name);
    auto other = i;
    c.change(other);
    EXPECT_EQ(claim(other, kClaim), "BadRow(\"act exclusive execution claim\")");
  }
  // The earlier refusals didn't use up the claim: the right intent still gets it.
  EXPECT_EQ(claim(i, kClaim), "ok");
  EXPECT_EQ(claim(i, kClaim2), "BadRow(\"act exclusive execution claim\")");
  // Repeating one's own claim is refused as well, so a caller that lost the reply must read the
  // record to learn whether it holds the engine.
  EXPECT_EQ(claim(i, kClaim), "BadRow(\"act exclusive execution claim\")");
  EXPECT_EQ(current().execution_claim, kClaim);
}

// A result is accepted once and from the recorded holder alone. Ownership can be verified while
// the engine is registered or awaiting cleanup, and ends when it becomes terminal.
TEST_F(ActLedger, ExecutionResultBelongsToTheClaimHolder) {
  const auto i = intent();
  const auto seen = observe(i);
  registered(i);
  auto record = [&](std::string_view run, std::string_view c, ActRunOutcome o = ActRunOutcome::Failed) {
    return outcome(op([&](Immediate& im) { return im.record_act_execution(run, c, kT0 + 3, o); }));
  };
  auto owner = [&](std::string_view c) {
    return outcome(op([&](Immediate& im) { return im.verify_act_execution_owner(kRun, seen, c); }));
  };
  EXPECT_EQ(record(kRun, kClaim), "BadRow(\"act execution owner\")");  // nobody holds it
  EXPECT_EQ(owner(kClaim), "BadRow(\"act execution owner\")");
  ASSERT_OK(op([&](Immediate& im) { return im.claim_act_execution(i, seen, kClaim, kT0 + 2); }));
  EXPECT_EQ(record(kRun, kClaim2), "BadRow(\"act execution owner\")");
  EXPECT_EQ(record(kRun, "bad"), "BadRow(\"act run UUID\")");
  // kRun2 has no record at this point, so the lookup fails before ownership is considered.
  EXPECT_EQ(record(kRun2, kClaim), "BadRow(\"act intent missing\")");
  EXPECT_EQ(owner(kClaim), "ok");
  EXPECT_EQ(owner(kClaim2), "BadRow(\"act execution owner\")");
  EXPECT_EQ(record(kRun, kClaim), "ok");
  // The holder and the outcome are the same as before; a recorded result isn't replaced or
  // accepted again.
  EXPECT_EQ(record(kRun, kClaim), "BadRow(\"act execution transition\")");
  ASSERT_OK(op([&](Immediate& im) {
    return im.request_act_execution_cleanup(kRun, kClaim, kT0 + 4, ActRunOutcome::Failed);
  }));
  EXPECT_EQ(owner(kClaim), "ok");  // cleanup_required still has an owner
  ASSERT_OK(op([&](Immediate& im) {
    return im.finalize_act_cleanup(kRun, ActEngineRemovalProof{i.engine_name(), kEngine}, kT0 + 5);
  }));
  // The claim is still the right one. The text differs from the wrong-holder error because the
  // state is what rules ownership out.
  EXPECT_EQ(owner(kClaim), "BadRow(\"act execution ownership state\")");

  // A schema-2 record (no frozen profile) may be owned and cleaned up, but
  // its execution is recorded only by schema-3 engines.
  auto legacy = intent(kRun2);
  legacy.creation_profile.reset();
  ActEngineRecord old;
  old.schema_version = 2;
  old.registry_id = std::string(kId);
  old.intent = legacy;
  old.state = ActEngineState::Registered;
  old.engine_id = kEngine;
  old.execution_claim = std::string(kClaim);
  old.updated_at = kT0 + 1;
  // begin_act_engine refuses an intent without a profile, so the older record is stored directly.
  ASSERT_OK(op([&](Immediate& im) { return im.store_act_record(old); }));
  EXPECT_EQ(record(kRun2, kClaim), "BadRow(\"act execution transition\")");
  // Cancelled is accepted without a recorded execution, which this record can't have.
  ASSERT_OK(op([&](Immediate& im) {
    return im.request_act_execution_cleanup(kRun2, kClaim, kT0 + 2, ActRunOutcome::Cancelled);
  }));
  EXPECT_EQ(current(kRun2).state, ActEngineState::CleanupRequired);
}

// Checks who may ask for cleanup and with which outcome. A claimed engine needs its holder's
// claim, an unclaimed one must be asked for without a claim, and Passed must be backed by a passed
// execution.
TEST_F(ActLedger, CleanupRequestsFollowTheClaimAndTheOutcome) {
  const auto i = intent();
  claimed(i);
  auto plain = [&](ActRunOutcome o) {
    return outcome(op([&](Immediate& im) { return im.request_act_cleanup(kRun, o, kT0 + 4); }));
  };
  auto held = [&](std::string_view c, ActRunOutcome o) {
    return outcome(op([&](Immediate& im) { return im.request_act_execution_cleanup(kRun, c, kT0 + 4, o); }));
  };
  // The holder must name itself; a claimless request cannot take it over.
  EXPECT_EQ(plain(ActRunOutcome::Cancelled), "BadRow(\"act cleanup transition\")");
  EXPECT_EQ(held(kClaim2, ActRunOutcome::Cancelled), "BadRow(\"act execution owner\")");
  // Passed only after a passed execution.
  EXPECT_EQ(held(kClaim, ActRunOutcome::Passed), "BadRow(\"act cleanup transition\")");
  // kT0 + 3 is accepted although requests at kT0 + 4 came first: those were refused, so the
  // record's time is still kT0 + 2.
  ASSERT_OK(op([&](Immediate& im) { return im.record_act_execution(kRun, kClaim, kT0 + 3, ActRunOutcome::Failed); }));
  // The execution is now recorded as failed, so a passing outcome would contradict it.
  EXPECT_EQ(held(kClaim, ActRunOutcome::Passed), "BadRow(\"act cleanup transition\")");
  EXPECT_EQ(held(kClaim, ActRunOutcome::Failed), "ok");
  EXPECT_EQ(current().outcome, ActRunOutcome::Failed);
  EXPECT_EQ(held(kClaim, ActRunOutcome::Failed), "BadRow(\"act cleanup transition\")");  // already requested

  // Unclaimed engines are cleaned up without a claim, and never with one.
  const auto j = intent(kRun2);
  registered(j);
  // Nothing was executed for this engine, so it can't be closed as passed either.
  EXPECT_EQ(outcome(op([&](Immediate& im) {
              return im.request_act_cleanup(kRun2, ActRunOutcome::Passed, kT0 + 4);
            })),
            "BadRow(\"act cleanup transition\")");
  // With no holder recorded, a well-formed claim matches nothing and is treated as the wrong
  // owner.
  EXPECT_EQ(outcome(op([&](Immediate& im) {
              return im.request_act_execution_cleanup(kRun2, kClaim, kT0 + 4, ActRunOutcome::Failed);
            })),
            "BadRow(\"act execution owner\")");
  EXPECT_EQ(outcome(op([&](Immediate& im) {
              return im.request_act_cleanup(kRun2, ActRunOutcome::Interrupted, kT0 + 4);
            })),
            "ok");
  EXPECT_EQ(outcome(op([&](Immediate& im) { return im.request_act_cleanup(kRun3, ActRunOutcome::Failed, kT0); })),
            "BadRow(\"act intent missing\")");
}

// Cleanup is requested before a container is registered, so there is no resource row to retire.
// Finalising must work without one, given a proof that names no container.
TEST_F(ActLedger, EngineThatNeverGotAContainerIsFinalisedWithoutTouchingResources) {
  const auto i = intent();
  begin(i);
  ASSERT_OK(op([&](Immediate& im) { return im.request_act_cleanup(kRun, ActRunOutcome::Interrupted, kT0 + 1); }));
  // Authorising a removal needs a recorded container.
  EXPECT_EQ(outcome(op([&](Immediate& im) { return im.authorize_act_cleanup(kRun, observe(i)); })),
            "BadRow(\"act cleanup authorization\")");
  // A proof that names a container is refused when none was recorded; the two must agree on the
  // absence as well.
  EXPECT_EQ(outcome(op([&](Immediate& im) {
              return im.finalize_act_cleanup(kRun, ActEngineRemovalProof{i.engine_name(), kEngine}, kT0 + 2);
            })),
            "BadRow(\"act removal proof\")");
  ASSERT_OK(op([&](Immediate& im) {
    return im.finalize_act_cleanup(kRun, ActEngineRemovalProof{i.engine_name(), std::nullopt}, kT0 + 2);
  }));
  EXPECT_EQ(current().state, ActEngineState::Terminal);
  // Neither the request nor the finalising created a resource just to retire it.
  EXPECT_EQ(count("SELECT count(*) FROM resources"), 0);
  // Terminal is final.
  EXPECT_EQ(outcome(op([&](Immediate& im) {
              return im.finalize_act_cleanup(kRun, ActEngineRemovalProof{i.engine_name(), std::nullopt}, kT0 + 3);
            })),
            "BadRow(\"act removal proof\")");
  EXPECT_EQ(outcome(op([&](Immediate& im) { return im.request_act_cleanup(kRun, ActRunOutcome::Failed, kT0 + 3); })),
            "BadRow(\"act cleanup transition\")");
}

// The engine name and the container id in the proof must both equal the recorded ones, and the
// engine must already be awaiting cleanup.
TEST_F(ActLedger, RemovalProofMustNameTheRecordedContainer) {
  const auto i = intent();
  registered(i);
  // Each proof departs from the record in one respect. Leaving the id out isn't a way round the
  // check, since this engine has a container recorded.
  const std::vector<std::pair<const char*, ActEngineRemovalProof>> bad = {
      {"other name", {"vorn-act-other", kEngine}},
      {"other engine id", {i.engine_name(), std::string(64, 'f')}},
      {"no engine id", {i.engine_name(), std::nullopt}},
  };
  // Not yet cleanup_required: refused whatever the proof.
  EXPECT_EQ(outcome(op([&](Immediate& im) {
              return im.finalize_act_cleanup(kRun, ActEngineRemovalProof{i.engine_name(), kEngine}, kT0 + 2);
            })),
            "BadRow(\"act removal proof\")");
  // A recorded container isn't enough for authorisation; cleanup has to be requested first.
  EXPECT_EQ(outcome(op([&](Immediate& im) { return im.authorize_act_cleanup(kRun, observe(i)); })),
            "BadRow(\"act cleanup authorization\")");
  ASSERT_OK(op([&](Immediate& im) { return im.request_act_cleanup(kRun, ActRunOutcome::Failed, kT0 + 2); }));
  for (const auto& [name, proof] : bad) {
    SCOPED_TRACE(name);
    EXPECT_EQ(outcome(op([&](Immediate& im) { return im.finalize_act_cleanup(kRun, proof, kT0 + 3); })),
              "BadRow(\"act removal proof\")");
  }
  // The refused proofs left the engine awaiting cleanup, so a correct proof can still follow.
  EXPECT_EQ(current().state, ActEngineState::CleanupRequired);
}

// Retirement expects the engine's resource active, warm, free of leases and sessions, and used by
// its own run alone. Each case breaks one condition, sees both removal steps refused, then
// restores it.
TEST_F(ActLedger, RetirementNeedsTheEngineResourceInItsRetirableShape) {
  const auto i = intent();
  const auto seen = observe(i);
  const std::string rid = "act-engine:" + std::string(kRun);
  registered(i);
  ASSERT_OK(op([&](Immediate& im) { return im.request_act_cleanup(kRun, ActRunOutcome::Failed, kT0 + 2); }));
  // `block` puts the obstacle in place and `unblock` takes it away, so the cases share one engine.
  struct Case {
    const char* name;
    std::vector<std::string> block;
    std::vector<std::string> unblock;
  };
  // The lease has heartbeat 1 and 30 seconds to live, long before kT0, and still blocks. The last
  // case has nothing to undo it and must stay last. It turns foreign keys off so that deleting the
  // resource doesn't cascade to its use row.
  const std::vector<Case> cases = {
      {"lease",
       {"INSERT INTO leases VALUES('l1','" + rid + "',1,NULL,1,1,30)"},
       {"DELETE FROM leases"}},
      {"session naming the id",
       {"INSERT INTO execution_sessions VALUES('s1','" + rid + "','docker',1,NULL,'[]')"},
       {"DELETE FROM execution_sessions"}},
      {"session naming the container",
       {"INSERT INTO execution_sessions VALUES('s1','" + i.engine_name() + "','docker',1,NULL,'[]')"},
       {"DELETE FROM execution_sessions"}},
      {"use of another workspace",
       {"INSERT INTO resource_uses VALUES('" + rid + "','/other','act','" + std::string(kRun) + "',1,'active')"},
       {"DELETE FROM resource_uses WHERE workspace='/other'"}},
      {"use retired", {"UPDATE resource_uses SET state='retired'"}, {"UPDATE resource_uses SET state='active'"}},
      {"resource pinned", {"UPDATE resources SET retention='pinned'"}, {"UPDATE resources SET retention='warm'"}},
      {"resource gone", {"PRAGMA foreign_keys=OFF", "DELETE FROM resources"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block closes this connection before the registry's own transactions begin.
      auto conn = raw(db_);
      for (const auto& s : c.block) ASSERT_TRUE(conn.query(s, {}, 1, 64)) << s;
    }
    // Authorisation must refuse as well as finalising, so the caller learns of the obstacle before
    // it removes the container.
    EXPECT_EQ(outcome(op([&](Immediate& im) { return im.authorize_act_cleanup(kRun, seen); })),
              "ResourceIdentityConflict");
    EXPECT_EQ(outcome(op([&](Immediate& im) {
                return im.finalize_act_cleanup(kRun, ActEngineRemovalProof{i.engine_name(), kEngine}, kT0 + 3);
              })),
              "ResourceIdentityConflict");
    // Both attempts were rolled back, which leaves the engine ready for the next case.
    EXPECT_EQ(current().state, ActEngineState::CleanupRequired);
    auto conn = raw(db_);
    for (const auto& s : c.unblock) ASSERT_TRUE(conn.query(s, {}, 1, 64)) << s;
  }
}

// Stores a well-formed record that carries another registry's id under this registry's run, then
// calls the ledger's operations on it.
TEST_F(ActLedger, ForeignRecordIsRefusedByEveryOperation) {
  auto i = intent();
  auto seen = observe(i);
  ActEngineRecord foreign;
  foreign.registry_id = std::string(kOtherRegistry);
  foreign.intent = i;
  foreign.state = ActEngineState::Registered;
  foreign.engine_id = kEngine;
  foreign.updated_at = kT0 + 1;
  // Storing doesn't compare the registry id, so the foreign record gets in and the refusals come
  // from reading it.
  ASSERT_OK(op([&](Immediate& im) { return im.store_act_record(foreign); }));
  const std::string conflict = "ResourceIdentityConflict";
  const auto proof = ActEngineRemovalProof{i.engine_name(), kEngine};
  // Some of these calls would fail anyway: the engine has no claim, isn't awaiting cleanup and is
  // no spare. They still report the conflict, so identity is checked before the rules on state and
  // ownership.
  EXPECT_EQ(outcome(reg_.act_engine(kRun)), conflict);
  EXPECT_EQ(outcome(op([&](Immediate& im) { return im.act_record(kRun); })), conflict);
  EXPECT_EQ(outcome(op([&](Immediate& im) { return im.begin_act_engine(i); })), conflict);
  EXPECT_EQ(outcome(op([&](Immediate& im) { return im.verify_act_engine(kRun, seen); })), conflict);
  EXPECT_EQ(outcome(op([&](Immediate& im) { return im.register_act_engine(kRun, seen, kT0 + 2); })), conflict);
  EXPECT_EQ(outcome(op([&](Immediate& im) { return im.recover_act_engine(kRun, seen, kT0 + 2); })), conflict);
  EXPECT_EQ(outcome(op([&](Immediate& im) { return im.claim_act_execution(i, seen, kClaim, kT0 + 2); })), conflict);
  EXPECT_EQ(outcome(op([&](Immediate& im) {
              return im.record_act_execution(kRun, kClaim, kT0 + 2, ActRunOutcome::Failed);
            })),
            conflict);
  EXPECT_EQ(outcome(op([&](Immediate& im) { return im.verify_act_execution_owner(kRun, seen, kClaim); })), conflict);
  EXPECT_EQ(outcome(op([&](Immediate& im) { return im.request_act_cleanup(kRun, ActRunOutcome::Failed, kT0 + 2); })),
            conflict);
  EXPECT_EQ(outcome(op([&](Immediate& im) {
              return im.request_act_execution_cleanup(kRun, kClaim, kT0 + 2, ActRunOutcome::Failed);
            })),
            conflict);
  EXPECT_EQ(outcome(op([&](Immediate& im) { return im.authorize_act_cleanup(kRun, seen); })), conflict);
  EXPECT_EQ(outcome(op([&](Immediate& im) { return im.finalize_act_cleanup(kRun, proof, kT0 + 2); })), conflict);
  EXPECT_EQ(outcome(op([&](Immediate& im) {
              return im.claim_act_spare(kRun, seen, kClaim, kClaim2, binding_of(kRun2), kT0 + 2);
            })),
            conflict);
  // One foreign record fails the whole page; it isn't skipped.
  EXPECT_EQ(outcome(reg_.pending_act_engines(std::nullopt, 10)), conflict);
}

// Appends one damaged detail after another to the same run and expects the same error from the
// handle's read, the transaction's read and a transition.
TEST_F(ActLedger, MalformedStoredRecordsAreRefusedWithTheirTexts) {
  begin(intent());
  const std::string good = encode(current()).value();
  // Changes a decoded copy and encodes it again. This works for inconsistent records too, so
  // encoding doesn't apply the rules that reading does. current() must still succeed here, so the
  // details are built before the first bad row is stored.
  auto with = [&](std::function<void(ActEngineRecord&)> change) {
    auto r = current();
    change(r);
    return encode(r).value();
  };
  auto other_run = with([](ActEngineRecord& r) { r.intent.run_id = std::string(kRun2); });
  // Puts text right after the opening brace; substr(1) drops the old one. With "note" the detail
  // starts {"note":1, and goes on with the valid members.
  auto after_brace = [&](std::string_view extra) { return "{" + std::string(extra) + good.substr(1); };
  struct Case {
    const char* name;
    std::string detail;
    std::string expected;
  };
  // The first four break the JSON form and the fifth is valid but belongs to another run. The rest
  // parse well and break a rule between fields, such as terminal without a removal proof.
  const std::vector<Case> cases = {
      {"not JSON", "pending", "BadRow(\"act state JSON\")"},
      {"unknown member", after_brace("\"note\":1,"), "BadRow(\"act state JSON\")"},
      {"state twice", after_brace("\"state\":\"pending\","), "BadRow(\"act state JSON\")"},
      {"two records", good + good, "BadRow(\"act state JSON\")"},
      {"another run's record", other_run, "BadRow(\"act event identity\")"},
      {"terminal without removal", with([](ActEngineRecord& r) {
         r.state = ActEngineState::Terminal;
         r.outcome = ActRunOutcome::Failed;
       }),
       "BadRow(\"act removal snapshot\")"},
      {"registered with outcome", with([](ActEngineRecord& r) {
         r.state = ActEngineState::Registered;
         r.engine_id = kEngine;
         r.outcome = ActRunOutcome::Failed;
       }),
       "BadRow(\"act state snapshot\")"},
      {"schema 7", with([](ActEngineRecord& r) { r.schema_version = 7; }), "BadRow(\"act state snapshot\")"},
      {"time before creation", with([](ActEngineRecord& r) { r.updated_at = kT0 - 1; }),
       "BadRow(\"act state snapshot\")"},
      {"bad intent", with([](ActEngineRecord& r) { r.intent.act_version = "0.2 61"; }),
       "BadRow(\"act immutable intent\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The new row has the highest id and hides the ones before it, so no clean-up is needed
    // between cases.
    append_raw(kRun, c.detail);
    EXPECT_EQ(outcome(reg_.act_engine(kRun)), c.expected);
    EXPECT_EQ(outcome(op([&](Immediate& im) { return im.act_record(kRun); })), c.expected);
    EXPECT_EQ(outcome(op([&](Immediate& im) { return im.request_act_cleanup(kRun, ActRunOutcome::Failed, kT0); })),
              c.expected);
  }
  // A detail that is not text, and one above the read limit.
  ASSERT_OK(op([&](Immediate& im) -> Result<void> {
    // x'00' is a blob. SQLite keeps a blob as it is even in a TEXT column, so the reader has to
    // check the stored type.
    std::vector<sq::Value> p{kind_of(kRun)};
    auto r = im.transaction().execute("INSERT INTO events(at,kind,detail) VALUES(1,?,x'00')", p);
    if (!r) return std::unexpected(Error::from_sql(r.error()));
    return {};
  }));
  EXPECT_EQ(outcome(reg_.act_engine(kRun)), "BadRow(\"text\")");
  // Leading spaces are valid in JSON, so the size alone is wrong: the detail exceeds the limit by
  // the length of the good record.
  append_raw(kRun, std::string(kActRecordMaxBytes, ' ') + good);
  auto big = reg_.act_engine(kRun);
  ASSERT_FALSE(big);
  // The bounded query gives up before the record is parsed, hence an SQL error and not BadRow.
  EXPECT_EQ(big.error().kind, ErrorKind::Sql);
  // One begun record, ten cases and the two rows above make 13. The refused cleanup requests added
  // none.
  EXPECT_EQ(events(), 13);
}

// Lists engines that aren't terminal, ordered by run id and continued from the last id of the page
// before.
TEST_F(ActLedger, PendingEnginesArePagedByRunId) {
  // Begun out of order on purpose: a listing by insertion would put kRun3 first.
  for (auto run : {kRun3, kRun, kRun2}) begin(intent(run));
  auto first = reg_.pending_act_engines(std::nullopt, 2);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_EQ(first->records.size(), 2U);
  EXPECT_EQ(first->records[0].intent.run_id, kRun);
  EXPECT_EQ(first->records[1].intent.run_id, kRun2);
  // The cursor is the last run id returned, and the next page starts after it, so kRun2 isn't
  // repeated.
  EXPECT_EQ(first->next, std::optional<std::string>(kRun2));
  auto second = reg_.pending_act_engines(first->next, 2);
  ASSERT_TRUE(second) << second.error().display();
  ASSERT_EQ(second->records.size(), 1U);
  EXPECT_EQ(second->records[0].intent.run_id, kRun3);
  EXPECT_FALSE(second->next);

  // A terminal engine leaves the list; a newer non-terminal row brings it
  // back, because only the newest row of each kind counts.
  ASSERT_OK(op([&](Immediate& im) { return im.request_act_cleanup(kRun2, ActRunOutcome::Interrupted, kT0 + 1); }));
  // This engine was never registered, so its proof names no container.
  ASSERT_OK(op([&](Immediate& im) {
    return im.finalize_act_cleanup(kRun2, ActEngineRemovalProof{intent(kRun2).engine_name(), std::nullopt}, kT0 + 2);
  }));
  // Collects the run ids of one page at limit 1000, which is also the largest limit accepted.
  auto runs = [&]() {
    std::vector<std::string> out;
    auto page = reg_.pending_act_engines(std::nullopt, 1000);
    EXPECT_TRUE(page) << page.error().display();
    if (page)
      for (const auto& r : page->records) out.push_back(r.intent.run_id);
    return out;
  };
  EXPECT_EQ(runs(), (std::vector<std::string>{std::string(kRun), std::string(kRun3)}));
  // Borrows the pending state from kRun's record and puts kRun2's intent in it. The row is
  // appended raw because the ledger's own transitions don't lead out of terminal.
  auto revived = current(kRun);
  revived.intent = intent(kRun2);
  append_raw(kRun2, encode(revived).value(), kT0 + 3);
  EXPECT_EQ(runs(), (std::vector<std::string>{std::string(kRun), std::string(kRun2), std::string(kRun3)}));

  // Limits outside 1 to 1000 are refused, unlike effective_limit, which moves a limit into its
  // range.
  EXPECT_EQ(outcome(reg_.pending_act_engines(std::nullopt, 0)), "BadRow(\"act recovery page limit\")");
  EXPECT_EQ(outcome(reg_.pending_act_engines(std::nullopt, 1001)), "BadRow(\"act recovery page limit\")");
  // The cursor must be a well-formed run id, even though it need not be checked against a record.
  EXPECT_EQ(outcome(reg_.pending_act_engines(std::string("nope"), 10)), "BadRow(\"act run UUID\")");

  // A kind in upper case holding a lower-case record is listed and refused.
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  ASSERT_OK(op([&](Immediate& im) {
    return im.append_event(std::string(kActEventKindPrefix) + upper, encode(current(kRun)).value(), kT0);
  }));
  EXPECT_EQ(outcome(reg_.pending_act_engines(std::nullopt, 10)), "BadRow(\"act event identity\")");
}

// Starts each test with a spare engine held by kClaim at kT0 + 2, the state from which a hand-over
// is possible.
class ActSpare : public ActLedger {
 protected:
  // A registered spare engine claimed by its preparing run.
  void SetUp() override { claimed(spare_); }
  // Hands the spare to a new claim and binding, with an observation that matches. The default time
  // is one second after the preparing claim.
  Result<ActEngineRecord> hand_over(std::string_view current_claim, std::string_view new_claim,
                                    const ActEngineBinding& b, double at = kT0 + 3) {
    return op([&](Immediate& im) {
      return im.claim_act_spare(kRun, observe(spare_), current_claim, new_claim, b, at);
    });
  }
  const ActEngineIntent spare_ = intent(kRun, true);
};

// A hand-over replaces the holder and adds the binding while the container and the state stay the
// same.
TEST_F(ActSpare, HandOverMovesTheClaimAndRecordsTheBinding) {
  const auto b = binding_of(kRun2);
  auto at_same_time = hand_over(kClaim, kClaim2, b, kT0 + 2);  // equal to updated_at
  ASSERT_TRUE(at_same_time) << at_same_time.error().display();
  EXPECT_EQ(at_same_time->execution_claim, kClaim2);
  EXPECT_EQ(at_same_time->binding, b);
  EXPECT_EQ(current(), *at_same_time);
  EXPECT_EQ(current().engine_id, kEngine);
  EXPECT_EQ(current().state, ActEngineState::Registered);

  // The new holder drives the engine; the old one no longer can.
  EXPECT_EQ(outcome(op([&](Immediate& im) {
              return im.record_act_execution(kRun, kClaim, kT0 + 3, ActRunOutcome::Passed);
            })),
            "BadRow(\"act execution owner\")");
  ASSERT_OK(op([&](Immediate& im) { return im.record_act_execution(kRun, kClaim2, kT0 + 3, ActRunOutcome::Passed); }));
  ASSERT_OK(op([&](Immediate& im) {
    return im.request_act_execution_cleanup(kRun, kClaim2, kT0 + 4, ActRunOutcome::Passed);
  }));
  // The binding survives the result and the cleanup request, so the record still tells which run
  // used the spare.
  EXPECT_EQ(current().binding, b);
}

// Goes through the conditions for a hand-over one by one: well-formed arguments, a valid time, the
// right holder, a matching container, and a spare that is neither bound nor executed.
TEST_F(ActSpare, HandOverRefusals) {
  auto b = binding_of(kRun2);
  auto upper = b;
  // One upper-case digit is enough to refuse the binding.
  upper.candidate_sha[0] = 'A';
  auto bad_run = b;
  bad_run.run_id = "RUN";
  // Argument checks come before any record is read.
  EXPECT_EQ(outcome(op([&](Immediate& im) {
              // kRun3 has no record yet. Reading first would have reported a missing intent, so
              // the binding error shows the order.
              return im.claim_act_spare(kRun3, observe(intent(kRun3)), kClaim, kClaim2, upper, kT0 + 3);
            })),
            "BadRow(\"act run binding\")");
  EXPECT_EQ(outcome(hand_over(kClaim, kClaim2, bad_run)), "BadRow(\"act run UUID\")");
  EXPECT_EQ(outcome(hand_over("x", kClaim2, b)), "BadRow(\"act run UUID\")");
  EXPECT_EQ(outcome(hand_over(kClaim, "x", b)), "BadRow(\"act run UUID\")");
  // The preparing claim was made at kT0 + 2, so kT0 + 1 goes back in time.
  EXPECT_EQ(outcome(hand_over(kClaim, kClaim2, b, kT0 + 1)), "BadRow(\"act transition time\")");
  // The new claim must differ from the current one; otherwise the old holder would keep control
  // after the hand-over.
  EXPECT_EQ(outcome(hand_over(kClaim, kClaim, b)), "BadRow(\"act spare claim\")");
  // A well-formed claim that doesn't hold the spare, with everything else in order.
  EXPECT_EQ(outcome(hand_over(kClaim3, kClaim2, b)), "BadRow(\"act spare claim\")");
  auto wrong = observe(spare_);
  // The spare label is among the required ones, so a container without it isn't accepted as this
  // engine.
  wrong.labels.erase("com.brannoc.vorn.act.spare");
  EXPECT_EQ(outcome(op([&](Immediate& im) {
              return im.claim_act_spare(kRun, wrong, kClaim, kClaim2, b, kT0 + 3);
            })),
            "ResourceIdentityConflict");

  // Handed over once: never again, not even to another run.
  ASSERT_TRUE(hand_over(kClaim, kClaim2, b));
  // kClaim2 is the true holder and the time is valid, so the binding already recorded is what
  // refuses this.
  EXPECT_EQ(outcome(hand_over(kClaim2, kClaim3, binding_of(kRun3), kT0 + 4)), "BadRow(\"act spare claim\")");

  // A spare whose execution is recorded, and an engine that is no spare.
  const auto executed = intent(kRun3, true);
  claimed(executed);
  ASSERT_OK(op([&](Immediate& im) { return im.record_act_execution(kRun3, kClaim, kT0 + 3, ActRunOutcome::Failed); }));
  // The time follows the result recorded at kT0 + 3, which leaves the recorded execution as the
  // reason.
  EXPECT_EQ(outcome(op([&](Immediate& im) {
              return im.claim_act_spare(kRun3, observe(executed), kClaim, kClaim2, b, kT0 + 4);
            })),
            "BadRow(\"act spare claim\")");
  const auto ordinary = intent(kRun2);
  claimed(ordinary);
  EXPECT_EQ(outcome(op([&](Immediate& im) {
              return im.claim_act_spare(kRun2, observe(ordinary), kClaim, kClaim2, b, kT0 + 4);
            })),
            "BadRow(\"act spare claim\")");
}

// A competing writer on a second connection hands the spare over first: the
// ledger's read of the current record and its append happen inside one
// immediate transaction, so the later claim sees the competitor's record
// and is refused instead of overwriting it.
TEST_F(ActSpare, HandOverAgainstACompetingWriterHasOneWinner) {
  // Builds by hand the record that a successful hand-over to kClaim3 would have stored.
  auto rival = current();
  rival.execution_claim = std::string(kClaim3);
  rival.binding = binding_of(kRun3);
  rival.updated_at = kT0 + 3;
  // Makes sure the rival's record is valid, so the later refusal can't come from a malformed row.
  ASSERT_OK(rival.validate());

  auto other = raw(db_);
  // Takes the write lock before the other thread starts. The contender therefore can't begin until
  // the rival has committed, whichever thread runs first.
  auto tx = other.begin_immediate();
  ASSERT_TRUE(tx) << tx.error().diagnostic();
  std::vector<sq::Value> row{rival.updated_at, kind_of(kRun), encode(rival).value()};
  ASSERT_TRUE(tx->execute("INSERT INTO events(at,kind,detail) VALUES(?,?,?)", row));

  // A placeholder that differs from the expected error, so the test fails if the thread leaves it
  // untouched.
  Result<ActEngineRecord> mine = std::unexpected(Error::plain(ErrorKind::InvalidSchema));
  std::thread contender([&] {
    // Waits (busy timeout) until the rival's transaction is over.
    auto im = reg_.begin_immediate();
    if (!im) {
      mine = std::unexpected(im.error());
      return;
    }
    // kT0 + 4 is later than the rival's kT0 + 3, so the time check passes and the changed holder
    // decides. kClaim was still the holder when the thread was started.
    mine = im->claim_act_spare(kRun, observe(spare_), kClaim, kClaim2, binding_of(kRun2), kT0 + 4);
    if (mine) (void)std::move(*im).commit();
  });
  // Releases the lock. The contender's transaction begins after this and reads the rival's row as
  // the newest.
  ASSERT_TRUE(std::move(*tx).commit());
  // The join comes before `mine` and the registry are used here, since the thread uses both.
  contender.join();
  EXPECT_EQ(outcome(mine), "BadRow(\"act spare claim\")");
  // The rival's claim and binding are intact, so the refused attempt overwrote nothing.
  EXPECT_EQ(current().execution_claim, kClaim3);
  EXPECT_EQ(current().binding, binding_of(kRun3));
}

}  // namespace
}  // namespace vorn_registry
