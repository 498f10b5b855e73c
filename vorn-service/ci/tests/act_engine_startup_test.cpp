// Retirement and start-up recovery against the real Docker engine and a
// real registry file: containers that are ours, same-named containers that
// are not, an unreachable Docker, and ledgers seeded with left-over records.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "engine_test_support.hpp"
#include "vorn_service/ci/act_engine_daemon.hpp"
#include "vorn_service/ci/act_engine_observe.hpp"
#include "vorn_service/ci/act_engine_startup.hpp"
#include "vorn_service/ci/backend.hpp"
#include "vorn_service/registry_actor.hpp"

namespace {

using namespace engine_test;
namespace rt = vorn_service::ci::act_runtime;
using vorn_engine::DockerEngine;

// A registry id of this process alone, for the passes that look at every
// container labelled with their registry's id: other tests' engines carry
// the shared one.
std::string own_registry_id() {
  char id[64];
  std::snprintf(id, sizeof id, "0b3c6a7e-1f2d-4c5b-9a8e-%012x", static_cast<unsigned>(::getpid()));
  return id;
}

// A left-over engine of an earlier daemon that was registered (so its
// create had returned) and whose container is gone.
void registered_left_over(ActorHarness& on, const vr::ActEngineIntent& i, std::string_view registry_id, unsigned n) {
  ASSERT_TRUE(on.send(reg::BeginEngine{i}));
  vr::ActEngineObservation o{i.engine_name(), fmt::format("{:064x}", n), i.engine_image_digest,
                             *i.required_labels(registry_id)};
  ASSERT_TRUE(on.send(reg::RegisterEngine{i.run_id, o, i.created_at + 1}));
}

class CiRetire : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_REQUIRE_DOCKER();
    auto m = ae::bundled_engine_manifests();
    ASSERT_TRUE(m);
    manifests = *m;
  }
  void TearDown() override {
    if (vorn_test::docker_answers()) remove_test_objects();
  }
  // Begins the engine of `i` (and registers `engine_id` when given).
  vr::ActEngineRecord begun(const vr::ActEngineIntent& i, std::optional<std::string> engine_id = std::nullopt) {
    EXPECT_TRUE(h.send(reg::BeginEngine{i}));
    if (engine_id) {
      auto o = observation(i);
      o.engine_id = *engine_id;
      EXPECT_TRUE(h.send(reg::RegisterEngine{i.run_id, o, i.created_at + 1}));
    }
    EXPECT_TRUE(h.send(reg::RequestCleanup{i.run_id, i.created_at + 2, vr::ActRunOutcome::Failed}));
    return *h.record(i.run_id);
  }
  // A plain container under `name`, labelled only for the leak check.
  std::string container(const std::string& name, const std::string& labels = "") {
    std::string id = sh_out("docker create --name " + name + " --label " + kTestLabel + labels + " " +
                            vorn_test::test_image() + " true");
    return ae::trimmed(id);
  }
  bool exists(const std::string& id) { return vorn_test::shell("docker container inspect " + id + " >/dev/null 2>&1") == 0; }
  rt::Outcome<void> retire(const vr::ActEngineRecord& r, std::chrono::nanoseconds budget = std::chrono::seconds(180),
                           DockerEngine docker = DockerEngine::docker()) {
    hae::CancellationSource never;
    return h.run(rt::retire_engine(budget, *h.actor, docker, std::string(kRegistryId), manifests, r, never.token()));
  }
  ActorHarness h;
  rt::Manifests manifests;
};

TEST_F(CiRetire, GoneContainerIsFinalized) {
  auto r = begun(intent(kDiskLimits, 60));
  auto done = retire(r);
  ASSERT_TRUE(done) << done.error().text();
  auto after = h.record(r.intent.run_id);
  EXPECT_EQ(after->state, vr::ActEngineState::Terminal);
  EXPECT_EQ(after->removal, (vr::ActEngineRemovalProof{r.intent.engine_name(), std::nullopt}));
}

TEST_F(CiRetire, ContainersNotProvenOursAreNeverRemoved) {
  auto plain = intent(kDiskLimits, 61);
  auto plain_id = container(plain.engine_name());
  // Our labels, but one changed.
  auto relabelled = intent(kDiskLimits, 62);
  auto labels = *relabelled.required_labels(kRegistryId);
  std::string flags;
  for (const auto& [k, v] : labels)
    flags += " --label " + k + "=" + (k == "com.brannoc.vorn.act.payload-sha256" ? std::string(64, 'f') : v);
  auto relabelled_id = container(relabelled.engine_name(), flags);
  // Found only by its id, under another name.
  auto renamed = intent(kDiskLimits, 63);
  auto renamed_id = container(kTestPrefix + "-renamed");
  // Found by name, but the ledger recorded another id.
  auto swapped = intent(kDiskLimits, 64);
  auto swapped_id = container(swapped.engine_name());

  struct Case {
    vr::ActEngineRecord record;
    std::string id;
    std::string prefix;
  };
  const Case cases[] = {
      {begun(plain), plain_id, ""},
      {begun(relabelled), relabelled_id, ""},
      {begun(renamed, renamed_id), renamed_id, "engine ID exists with unexpected name"},
      {begun(swapped, std::string(64, '6')), swapped_id, "startup engine name/ID mismatch"},
  };
  for (const auto& c : cases) {
    auto before = h.record(c.record.intent.run_id);
    auto got = retire(c.record);
    ASSERT_FALSE(got) << c.id;
    if (!c.prefix.empty()) {
      EXPECT_EQ(got.error().text(), c.prefix);
    }
    EXPECT_TRUE(exists(c.id)) << c.id << ": " << got.error().text();
    EXPECT_EQ(h.record(c.record.intent.run_id), before) << c.id;
  }
}

TEST_F(CiRetire, UnreachableDockerOrNoTimeIsNeverAbsent) {
  auto r = begun(intent(kDiskLimits, 65));
  auto before = h.record(r.intent.run_id);
  auto unreachable = retire(r, std::chrono::seconds(180), DockerEngine::from_parts("/nonexistent/docker", {}));
  ASSERT_FALSE(unreachable);
  auto timed_out = retire(r, std::chrono::nanoseconds(1));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().text(), "startup recovery deadline exceeded");
  auto other = r;
  other.registry_id = "11111111-1111-4111-8111-111111111111";
  EXPECT_EQ(retire(other).error().text(), "startup recovery registry owner mismatch");
  auto unpinned = r;
  unpinned.intent.engine_image_digest = "sha256:" + std::string(64, '8');
  EXPECT_EQ(retire(unpinned).error().text(), "startup recovery missing trusted engine image proof");
  EXPECT_EQ(h.record(r.intent.run_id), before);
}

// A record that never learnt its engine id may have had its create in
// flight: "no such container" closes it only once its watch has passed
// since its clean-up request. A registered engine was never in flight, and
// an old request's watch is long over.
TEST_F(CiRetire, NoContainerClosesAnUnregisteredRecordOnlyAfterItsWatch) {
  struct Case {
    const char* what;
    bool registered;
    double asked;  // the clean-up request's time
    bool finalized;
  };
  const double now = rt::now();
  const Case cases[] = {
      {"just asked", false, now, false},
      {"asked longer ago than a create's own bound", false, now - 120, false},
      {"asked within the watch", false, now - static_cast<double>(rt::kCreationWatch.count()) + 5, false},
      {"asked a watch ago", false, now - static_cast<double>(rt::kCreationWatch.count()) - 1, true},
      {"registered, just asked", true, now, true},
  };
  unsigned n = 66;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto i = intent(kDiskLimits, n++);
    i.created_at = now - 2 * static_cast<double>(rt::kCreationWatch.count());
    ASSERT_TRUE(h.send(reg::BeginEngine{i}));
    if (c.registered) {
      auto o = observation(i);
      ASSERT_TRUE(h.send(reg::RegisterEngine{i.run_id, o, i.created_at + 1}));
    }
    ASSERT_TRUE(h.send(reg::RequestCleanup{i.run_id, c.asked, vr::ActRunOutcome::Failed}));
    auto r = *h.record(i.run_id);
    auto got = retire(r);
    if (c.finalized) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(h.record(i.run_id)->state, vr::ActEngineState::Terminal);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), rt::kCreationInFlight);
      EXPECT_EQ(h.record(i.run_id), r);
    }
  }
}

// The maintenance pass removes a container of this registry's engines when
// its record is terminal or missing and its name and labels prove it ours;
// every other container stays.
TEST_F(CiRetire, MaintenanceRemovesLabelledEnginesWhoseRecordsAreClosedOrGone) {
  // A registry id of this process alone: the pass looks at every container
  // labelled with it, and other tests' engines carry the shared one.
  const std::string own = own_registry_id();
  vorn_test::TempDir dir;
  auto created = vr::Registry::create_writer(dir.path() / "registry.sqlite3", own);
  ASSERT_TRUE(created);
  ActorHarness h(std::move(*created));
  auto flags = [&](const vr::ActEngineIntent& i, const std::string& change_key = "", const std::string& to = "",
                   std::string registry = "") {
    if (registry.empty()) registry = own;
    auto labels = *i.required_labels(own);
    labels[std::string(vorn_core::kLabelRegistry)] = registry;
    std::string out;
    for (auto [k, v] : labels) {
      if (k == change_key) v = to;
      out += " --label " + k + "=" + v;
    }
    return out;
  };
  auto terminal = [&](const vr::ActEngineIntent& i) {
    ASSERT_TRUE(h.send(reg::BeginEngine{i}));
    ASSERT_TRUE(h.send(reg::RequestCleanup{i.run_id, i.created_at + 1, vr::ActRunOutcome::Failed}));
    ASSERT_TRUE(h.send(reg::FinalizeCleanup{i.run_id, {i.engine_name(), std::nullopt}, i.created_at + 2}));
  };
  struct Case {
    const char* what;
    std::string id;
    bool removed;
  };
  std::vector<Case> cases;
  {
    auto i = intent(kDiskLimits, 130);
    terminal(i);
    cases.push_back({"terminal record, every label", container(i.engine_name(), flags(i)), true});
  }
  {
    auto i = intent(kDiskLimits, 131);
    cases.push_back({"no record", container(i.engine_name(), flags(i)), true});
  }
  {
    auto i = intent(kDiskLimits, 132);
    terminal(i);
    cases.push_back({"terminal record, a label of another intent",
                     container(i.engine_name(), flags(i, "com.brannoc.vorn.act.payload-sha256", std::string(64, 'f'))),
                     false});
  }
  {
    auto i = intent(kDiskLimits, 133);
    ASSERT_TRUE(h.send(reg::BeginEngine{i}));
    cases.push_back({"pending record", container(i.engine_name(), flags(i)), false});
  }
  {
    auto i = intent(kDiskLimits, 134);
    cases.push_back({"another registry",
                     container(i.engine_name(), flags(i, "", "", "11111111-1111-4111-8111-111111111111")), false});
  }
  {
    auto i = intent(kDiskLimits, 135);
    auto other = intent(kDiskLimits, 136);
    cases.push_back({"a name that is not its run id's", container(other.engine_name(), flags(i)), false});
  }
  hae::CancellationSource never;
  auto report =
      h.run(rt::retire_left_over_engines(*h.actor, DockerEngine::docker(), own, manifests, never.token()));
  ASSERT_TRUE(report) << report.error().text();
  for (const auto& c : cases) {
    ASSERT_FALSE(c.id.empty()) << c.what;
    EXPECT_EQ(exists(c.id), !c.removed) << c.what;
  }
  for (unsigned n : {130u, 131u}) {
    auto hit = std::find_if(report->entries.begin(), report->entries.end(),
                            [&](const rt::StartupRecoveryEntry& e) { return e.run_id == run_id(n); });
    ASSERT_NE(hit, report->entries.end()) << n;
    EXPECT_TRUE(hit->retired) << hit->error.value_or("");
  }
  EXPECT_FALSE(h.record(run_id(131)));
  EXPECT_EQ(h.record(run_id(130))->state, vr::ActEngineState::Terminal);
}

// `vorn doctor` speaks of every engine container of its state directory's
// registry that needs a word: one that no open record accounts for (a
// create that landed after its record was closed, or without a record),
// and one stopped and kept for recovery; an engine that its record still
// accounts for, or another registry's, is not named.
TEST_F(CiRetire, DoctorNamesEnginesNoRecordAccountsFor) {
  const std::string own = own_registry_id();
  vorn_test::TempDir state;
  auto created = vr::Registry::create_writer(state.path() / "registry.sqlite3", own);
  ASSERT_TRUE(created);
  std::optional<ActorHarness> on(std::in_place, std::move(*created));
  auto labels = [&](const vr::ActEngineIntent& i, std::string registry = "") {
    std::string out;
    const auto required = i.required_labels(own);
    for (const auto& [k, v] : *required)
      out += " --label " + k + "=" + (k == vorn_core::kLabelRegistry && !registry.empty() ? registry : v);
    return out;
  };
  auto observed = [&](const vr::ActEngineIntent& i, const std::string& id) {
    return vr::ActEngineObservation{i.engine_name(), id, i.engine_image_digest, *i.required_labels(own)};
  };
  const std::string unaccounted = " is not accounted for by any open record of this state directory's registry";
  const std::string kept = " is stopped and kept for recovery";
  struct Case {
    const char* what;
    std::string name;
    std::string said;  // what the doctor says of it; empty for nothing
  };
  std::vector<Case> cases;
  {
    auto i = intent(kDiskLimits, 140);
    container(i.engine_name(), labels(i));
    cases.push_back({"no record", i.engine_name(), unaccounted});
  }
  {
    auto i = intent(kDiskLimits, 141);
    ASSERT_TRUE(on->send(reg::BeginEngine{i}));
    ASSERT_TRUE(on->send(reg::RequestCleanup{i.run_id, i.created_at + 1, vr::ActRunOutcome::Interrupted}));
    ASSERT_TRUE(on->send(reg::FinalizeCleanup{i.run_id, {i.engine_name(), std::nullopt}, i.created_at + 2}));
    container(i.engine_name(), labels(i));
    cases.push_back({"closed record, the create landed after", i.engine_name(), unaccounted});
  }
  {
    auto i = intent(kDiskLimits, 142);
    ASSERT_TRUE(on->send(reg::BeginEngine{i}));
    ASSERT_TRUE(on->send(reg::RequestCleanup{i.run_id, i.created_at + 1, vr::ActRunOutcome::Interrupted}));
    container(i.engine_name(), labels(i));
    cases.push_back({"record still watching for its create", i.engine_name(), ""});
  }
  {
    auto i = intent(kDiskLimits, 143);
    ASSERT_TRUE(on->send(reg::BeginEngine{i}));
    const std::string id = container(i.engine_name(), labels(i));
    ASSERT_TRUE(on->send(reg::RegisterEngine{i.run_id, observed(i, id), i.created_at + 1}));
    ASSERT_TRUE(on->send(reg::RequestCleanup{i.run_id, i.created_at + 2, vr::ActRunOutcome::Failed}));
    ASSERT_EQ(vorn_test::shell("docker start " + id + " >/dev/null && docker wait " + id + " >/dev/null"), 0);
    cases.push_back({"stopped, its record waits", i.engine_name(), kept});
  }
  {
    auto i = intent(kDiskLimits, 144);
    ASSERT_TRUE(on->send(reg::BeginEngine{i}));
    container(i.engine_name(), labels(i));
    ASSERT_TRUE(on->send(reg::RegisterEngine{i.run_id, observed(i, std::string(64, '9')), i.created_at + 1}));
    cases.push_back({"its record knows another container", i.engine_name(), unaccounted});
  }
  {
    auto i = intent(kDiskLimits, 145);
    container(i.engine_name(), labels(i, "11111111-1111-4111-8111-111111111111"));
    cases.push_back({"another registry", i.engine_name(), ""});
  }
  on.reset();  // the doctor reads the registry as a daemon would leave it
  std::string out;
  std::string err;
  const int rc = vorn_test::shell(std::string("'") + VORN_BIN + "' doctor --state-dir " + state.path().string() +
                                      " 2>" + (state.path() / "err").string(),
                                  &out);
  err = vorn_test::read_file(state.path() / "err");
  EXPECT_EQ(rc, 0) << err;
  for (const auto& c : cases) {
    const std::string line = "act engine " + c.name;
    const auto at = err.find(line);
    if (c.said.empty()) {
      EXPECT_EQ(at, std::string::npos) << c.what << "\n" << err;
    } else {
      ASSERT_NE(at, std::string::npos) << c.what << "\n" << err;
      EXPECT_NE(err.substr(at, err.find('\n', at) - at).find(c.said), std::string::npos) << c.what << "\n" << err;
    }
  }
}

// A real engine container, created exactly as engine creation creates it,
// whose retirement meets what Docker does not normally answer, too little
// time, or an engine changed since its creation: a `docker` that hands every
// command to the real one, except the listings the case changes. A changed
// engine is refused with the observation's text and left as it was: no stop
// is sent.
TEST_F(CiRetire, RetirementRoadsOfARealEngine) {
  VORN_REQUIRE_STANDIN_IMAGE();
  vorn_test::TempDir bin;
  std::ofstream(bin.path() / "docker")
      << "#!/usr/bin/env bash\n"
         "if [ \"$1 $2\" = \"container ls\" ]; then\n"
         "  case $MODE in\n"
         "    two) case \"$6\" in name=*) printf '%064d\\n%064d\\n' 1 2; exit 0 ;; esac ;;\n"
         "    stays) if [ -e \"$STATE/removed\" ]; then cat \"$STATE/id\"; exit 0; fi ;;\n"
         "  esac\n"
         "fi\n"
         "if [ \"$1 $2\" = \"container rm\" ]; then touch \"$STATE/removed\"; fi\n"
         "if [ \"$1 $2\" = \"container stop\" ]; then touch \"$STATE/stopped\"; fi\n"
         "exec docker \"$@\"\n";
  std::filesystem::permissions(bin.path() / "docker", std::filesystem::perms::owner_all);
  struct Case {
    const char* mode;
    std::chrono::seconds budget;
    bool registered;
    std::string error;
    bool removed;
  };
  const Case cases[] = {
      {"none", std::chrono::seconds(94), false, "startup removal deferred: insufficient reserved cleanup budget", false},
      {"two", std::chrono::seconds(180), true, "ambiguous startup engine identity", false},
      {"stays", std::chrono::seconds(180), true, "engine removal absence is not established", true},
      {"changed", std::chrono::seconds(180), true, std::string(ae::observe::kRefusal), false},
  };
  unsigned n = 150;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::filesystem::remove(bin.path() / "removed");
    auto i = intent(kDiskLimits, n++);
    ASSERT_TRUE(h.send(reg::BeginEngine{i}));
    auto args = ae::create::create_arguments(i, kRegistryId, *ae::create::frozen_limits(i), pins().registry_host);
    ASSERT_TRUE(args) << args.error();
    auto created = h.run(ae::create::docker_control(DockerEngine::docker(), *args));
    ASSERT_TRUE(created) << created.error();
    const std::string id = ae::trimmed(*created);
    std::ofstream(bin.path() / "id") << id << "\n";
    const bool changed = std::string_view(c.mode) == "changed";
    if (changed) {
      ASSERT_EQ(vorn_test::shell("docker update --pids-limit 999 " + id + " >/dev/null"), 0);
    }
    if (c.registered) {
      auto o = observation(i);
      o.engine_id = id;
      ASSERT_TRUE(h.send(reg::RegisterEngine{i.run_id, o, i.created_at + 1}));
    }
    ASSERT_TRUE(h.send(reg::RequestCleanup{i.run_id, i.created_at + 2, vr::ActRunOutcome::Failed}));
    auto docker = DockerEngine::from_parts((bin.path() / "docker").string(), {})
                      .env("MODE", c.mode)
                      .env("STATE", bin.path().string());
    auto got = retire(*h.record(i.run_id), c.budget, std::move(docker));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
    auto r = h.record(i.run_id);
    EXPECT_EQ(r->state, vr::ActEngineState::CleanupRequired);
    // An unregistered engine that exists is recovered before the removal
    // is weighed.
    EXPECT_EQ(r->engine_id, std::optional<std::string>(id));
    EXPECT_EQ(exists(id), !c.removed);
    EXPECT_FALSE(std::filesystem::exists(bin.path() / "stopped"));
    vorn_test::shell("docker rm -f -v " + id + " >/dev/null 2>&1");
  }
}

TEST_F(CiRetire, StartupPassPagesAndSeals) {
  // Seven left-over engines of an earlier daemon, none with a container;
  // pages of three.
  for (unsigned n = 70; n < 77; ++n) registered_left_over(h, intent(kDiskLimits, n), kRegistryId, n);
  h.restart();
  hae::CancellationSource never;
  rt::StartupRecoveryOptions options{3, 10000, std::chrono::seconds(120)};
  auto report = h.run(rt::recover_startup_act_engines(options, *h.actor, DockerEngine::docker(),
                                                      std::string(kRegistryId), manifests, never.token()));
  ASSERT_TRUE(report) << report.error().text();
  ASSERT_EQ(report->entries.size(), 7u);
  for (const auto& e : report->entries) {
    EXPECT_TRUE(e.retired) << e.run_id << ": " << e.error.value_or("");
    EXPECT_EQ(h.record(e.run_id)->state, vr::ActEngineState::Terminal);
  }
  EXPECT_TRUE(h.send(reg::SealStartup{}));
  EXPECT_FALSE(h.send(reg::StartupCleanup{report->entries[0].run_id, 2e9}));
}

// A page that would take the records handled past the ceiling fails the
// pass before any of its records is touched; the records of earlier pages
// stay handled, nothing is printed and the window is still sealed.
TEST_F(CiRetire, StartupBeyondTheCeilingFailsBeforeTouchingThePage) {
  for (unsigned n = 80; n < 84; ++n) registered_left_over(h, intent(kDiskLimits, n), kRegistryId, n);
  h.restart();
  hae::CancellationSource never;
  std::ostringstream err;
  auto done = h.run(rt::startup_recovery(*h.actor, DockerEngine::docker(), std::string(kRegistryId), manifests,
                                         never.token(), err, {2, 3, std::chrono::seconds(120)}));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "startup recovery active-run ceiling exceeded");
  EXPECT_EQ(err.str(), "");
  for (unsigned n : {80u, 81u}) {
    EXPECT_EQ(h.record(run_id(n))->state, vr::ActEngineState::Terminal) << n;
  }
  for (unsigned n : {82u, 83u}) {
    EXPECT_EQ(h.record(run_id(n))->state, vr::ActEngineState::Registered) << n;
  }
  EXPECT_EQ(registry_error(h.send(reg::StartupCleanup{run_id(82), 2e9})),
            "Registry(BadRow(\"" + std::string(reg::kWindowSealed) + "\"))");
}

// The daemon's shutdown token reaches the start's recovery: a shutdown
// asked for during the start ends the pass at once with its error, leaves
// the left-over engine for the next start and still seals the window.
TEST(CiEngineLifecycleStart, GivesUpWhenTheShutdownTokenFires) {
  ActorHarness h;
  auto i = intent(kDiskLimits, 95);
  ASSERT_TRUE(h.send(reg::BeginEngine{i}));
  h.restart();
  rt::EngineLifecyclePort port(DockerEngine::from_parts("/nonexistent/docker", {}));
  hae::CancellationSource shutdown;
  shutdown.cancel();
  auto started = h.run(port.start(*h.actor, std::string(kRegistryId), shutdown.token()));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "startup recovery cancelled");
  EXPECT_EQ(h.record(i.run_id)->state, vr::ActEngineState::Pending);
  EXPECT_EQ(registry_error(h.send(reg::StartupCleanup{i.run_id, 2e9})),
            "Registry(BadRow(\"" + std::string(reg::kWindowSealed) + "\"))");
}

// A registry actor that answers its first `answered` commands from a real
// registry and then, for every later one, either keeps it unanswered or
// drops it unanswered (which its caller sees as a closed actor).
vorn_service::registry_api::RegistryActor partial_actor(hae::Runtime& rt, const std::filesystem::path& file,
                                                         unsigned answered, bool keep) {
  auto [actor, commands] = vorn_service::registry_api::registry_channel();
  auto created = vr::Registry::create_writer(file, kRegistryId);
  if (!created) std::abort();
  auto serve = [](vr::Registry registry, hae::Receiver<vorn_service::registry_actor::DbCommand> in, unsigned answered,
                  bool keep) -> hae::Async<void> {
    vorn_service::registry_actor::BodyEnv env;
    std::vector<vorn_service::registry_actor::DbCommand> kept;
    for (unsigned n = 0;; ++n) {
      auto command = co_await in.recv();
      if (!command) co_return;
      auto* run = std::get_if<vorn_service::registry_actor::DbCommand::Run>(&command->value);
      if (!run) co_return;
      if (n < answered) run->body(registry, env);
      else if (keep) kept.push_back(std::move(*command));
    }
  };
  rt.spawn(serve(std::move(*created), std::move(commands), answered, keep)).detach();
  return actor;
}

// The seal after the pass: a registry that does not answer it within 5 s,
// and one that goes away before answering, fail the start with the seal's
// texts, whatever the pass gave.
TEST(CiStartupSeal, ASealNotAnsweredFailsTheStart) {
  struct Case {
    const char* what;
    bool keep;
    std::string error;
  };
  const Case cases[] = {
      {"kept unanswered", true, "startup recovery seal deadline exceeded"},
      {"dropped", false, "startup recovery seal failed: ActorClosed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto built = hae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build();
    ASSERT_TRUE(built);
    vorn_test::TempDir dir;
    // One answered command: the pass's only page (an empty ledger).
    auto actor = partial_actor(*built, dir.path() / "registry.sqlite3", 1, c.keep);
    hae::CancellationSource never;
    std::ostringstream err;
    auto done = built->block_on(rt::startup_recovery(actor, DockerEngine::from_parts("/nonexistent/docker", {}),
                                                     std::string(kRegistryId), {}, never.token(), err));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), c.error);
    EXPECT_EQ(err.str(), "");
  }
}

// A ledger that keeps the doorway's shape but not the registry's promises:
// each command gets the next scripted reply, then "done". The registry
// itself always answers a page with a page whose cursor moves on, and a
// seal with "done"; the passes check rather than trust that.
class ScriptedLedger {
 public:
  explicit ScriptedLedger(std::vector<std::function<reg::ActRegistryReply()>> script)
      : state_(std::make_shared<State>()) {
    state_->script = std::move(script);
  }
  reg::Ledger ledger() const {
    return reg::Ledger([state = state_](reg::ActRegistryCommand) {
      std::lock_guard lock(state->mutex);
      reg::ActRegistryReply next = reg::Done{};
      if (state->used < state->script.size()) next = state->script[state->used++]();
      return scripted_reply(std::move(next));
    });
  }

 private:
  static hae::Async<vorn_service::registry_api::Reply<reg::ActRegistryReply>> scripted_reply(reg::ActRegistryReply r) {
    co_return std::move(r);
  }
  struct State {
    std::mutex mutex;
    std::vector<std::function<reg::ActRegistryReply()>> script;
    std::size_t used = 0;
  };
  std::shared_ptr<State> state_;
};

std::function<reg::ActRegistryReply()> page_reply(std::optional<std::string> next, bool empty_box = false) {
  return [next, empty_box] {
    if (empty_box) return reg::ActRegistryReply{reg::Page{}};
    return reg::ActRegistryReply{reg::Page{std::make_unique<vr::ActEngineRecoveryPage>(vr::ActEngineRecoveryPage{{}, next})}};
  };
}
std::function<reg::ActRegistryReply()> done_reply() {
  return [] { return reg::ActRegistryReply{reg::Done{}}; };
}

// Replies a ledger may not give end the passes with their own texts: a
// page answered by something else, or by an empty page box, is a mismatch
// (in the start-up pass and in the maintenance pass); a next cursor that
// stays put or goes back did not advance; a seal answered by anything but
// "done" fails the start, and nothing is printed for it.
TEST(CiStartupLedger, RepliesOutsideTheContractEndThePass) {
  auto built = hae::RuntimeBuilder::multi_thread().worker_threads(2).enable_drivers().build();
  ASSERT_TRUE(built);
  const auto nowhere = DockerEngine::from_parts("/nonexistent/docker", {});
  hae::CancellationSource never;
  struct Case {
    const char* what;
    std::vector<std::function<reg::ActRegistryReply()>> script;
    std::string error;
  };
  const Case passes[] = {
      {"a page answered by done", {done_reply()}, "startup recovery page reply mismatch"},
      {"an empty page box", {page_reply(std::nullopt, true)}, "startup recovery page reply mismatch"},
      {"a cursor that stays", {page_reply(run_id(5)), page_reply(run_id(5))}, "startup recovery cursor did not advance"},
      {"a cursor that goes back",
       {page_reply(run_id(5)), page_reply(run_id(6)), page_reply(run_id(4))},
       "startup recovery cursor did not advance"},
  };
  for (const auto& c : passes) {
    SCOPED_TRACE(c.what);
    ScriptedLedger ledger(c.script);
    auto done = built->block_on(rt::recover_startup_act_engines({}, ledger.ledger(), nowhere,
                                                                std::string(kRegistryId), {}, never.token()));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), c.error);
  }
  for (const auto& script : {std::vector{done_reply()}, std::vector{page_reply(std::nullopt, true)}}) {
    ScriptedLedger ledger(script);
    auto later = built->block_on(
        rt::retire_left_over_engines(ledger.ledger(), nowhere, std::string(kRegistryId), {}, never.token()));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().text(), "startup recovery page reply mismatch");
  }
  // The pass itself succeeds (one empty last page); the seal's reply is a
  // page, not "done".
  ScriptedLedger sealing({page_reply(std::nullopt), page_reply(std::nullopt)});
  std::ostringstream err;
  auto sealed = built->block_on(
      rt::startup_recovery(sealing.ledger(), nowhere, std::string(kRegistryId), {}, never.token(), err));
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().text(), "startup recovery seal reply mismatch");
  EXPECT_EQ(err.str(), "");
}

TEST_F(CiRetire, StartupOptionBounds) {
  hae::CancellationSource never;
  const rt::StartupRecoveryOptions refused[] = {{0, 1, std::chrono::seconds(10)},
                                                {1001, 1, std::chrono::seconds(10)},
                                                {1, 0, std::chrono::seconds(10)},
                                                {1, 10001, std::chrono::seconds(10)},
                                                {1, 1, std::chrono::seconds(5)}};
  for (const auto& o : refused)
    EXPECT_EQ(h.run(rt::recover_startup_act_engines(o, *h.actor, DockerEngine::docker(), std::string(kRegistryId),
                                                    manifests, never.token()))
                  .error()
                  .text(),
              "invalid bounded startup recovery options");
  // 5 s and 1 ns leaves 1 ns for the pass: a left-over engine is reported,
  // not retired.
  ASSERT_TRUE(h.send(reg::BeginEngine{intent(kDiskLimits, 90)}));
  h.restart();
  auto report = h.run(rt::recover_startup_act_engines({64, 10000, std::chrono::seconds(5) + std::chrono::nanoseconds(1)},
                                                      *h.actor, DockerEngine::docker(), std::string(kRegistryId),
                                                      manifests, never.token()));
  ASSERT_TRUE(report);
  ASSERT_EQ(report->entries.size(), 1u);
  EXPECT_EQ(report->entries[0].error, "startup recovery deadline exceeded");
}

}  // namespace
