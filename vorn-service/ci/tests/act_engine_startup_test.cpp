// Retirement and start-up recovery against the real Docker engine and a
// real registry file: containers that are ours, same-named containers that
// are not, an unreachable Docker, and ledgers seeded with left-over records.
#include <gtest/gtest.h>

#include <sstream>

#include "engine_test_support.hpp"
#include "vorn_service/ci/act_engine_startup.hpp"
#include "vorn_service/ci/backend.hpp"

namespace {

using namespace engine_test;
namespace rt = vorn_service::ci::act_runtime;
using vorn_engine::DockerEngine;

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

TEST_F(CiRetire, StartupPassPagesAndSeals) {
  // Seven left-over engines of an earlier daemon, none with a container;
  // pages of three.
  for (unsigned n = 70; n < 77; ++n) ASSERT_TRUE(h.send(reg::BeginEngine{intent(kDiskLimits, n)}));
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

TEST_F(CiRetire, StartupBeyondTheCeilingDefersAndPrints) {
  for (unsigned n = 80; n < 84; ++n) ASSERT_TRUE(h.send(reg::BeginEngine{intent(kDiskLimits, n)}));
  h.restart();
  hae::CancellationSource never;
  std::ostringstream err;
  auto done = h.run(rt::startup_recovery(*h.actor, DockerEngine::docker(), std::string(kRegistryId), manifests,
                                         never.token(), err, {2, 3, std::chrono::seconds(120)}));
  ASSERT_TRUE(done) << done.error().text();
  const std::string last = run_id(83);
  EXPECT_EQ(err.str(), "vorn Act startup cleanup deferred for " + last +
                           ": startup recovery active-run ceiling exceeded\n");
  EXPECT_EQ(h.record(last)->state, vr::ActEngineState::CleanupRequired);
  EXPECT_EQ(h.record(last)->outcome, vr::ActRunOutcome::Interrupted);
  // The window is sealed; the maintenance pass retires what was deferred.
  EXPECT_FALSE(h.send(reg::StartupCleanup{last, 2e9}));
  auto later = h.run(rt::retire_left_over_engines(*h.actor, DockerEngine::docker(), std::string(kRegistryId), manifests,
                                                  never.token()));
  ASSERT_TRUE(later);
  ASSERT_EQ(later->entries.size(), 1u);
  EXPECT_TRUE(later->entries[0].retired);
  EXPECT_EQ(h.record(last)->state, vr::ActEngineState::Terminal);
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
