// Engine creation's refusals before and after the ledger learns of the
// engine, against the real Docker engine and a real registry file.
#include <gtest/gtest.h>

#include <limits>

#include "engine_test_support.hpp"
#include "vorn_service/ci/backend.hpp"

namespace {

using namespace engine_test;
namespace eng = vorn_service::ci::engine;

class CiCreate : public ::testing::Test {
 protected:
  void SetUp() override { VORN_REQUIRE_DOCKER(); }
  void TearDown() override {
    if (vorn_test::docker_answers()) remove_test_objects();
  }
  ae::Result<vr::ActEngineObservation> create(const vr::ActEngineIntent& i, double at) {
    return h.run(backend.create(*h.actor, i, std::string(kRegistryId), at));
  }
  ActorHarness h;
  eng::DockerActBackend backend{vorn_engine::DockerEngine::docker()};
};

TEST_F(CiCreate, RefusedBeforeTheLedger) {
  auto legacy = intent(kDiskLimits, 100);
  legacy.creation_profile.reset();
  EXPECT_EQ(create(legacy, 2e9).error(), ae::kLegacyIntent);
  auto unpinned = intent(kDiskLimits, 101);
  unpinned.engine_image_digest = "sha256:" + std::string(64, '9');
  EXPECT_EQ(create(unpinned, 2e9).error(), "no publisher proof for the engine image");
  auto early = intent(kDiskLimits, 102);
  EXPECT_EQ(create(early, early.created_at - 1).error(),
            "engine create: invalid engine config identity or observation time");
  EXPECT_EQ(create(early, std::numeric_limits<double>::quiet_NaN()).error(),
            "engine create: invalid engine config identity or observation time");
  for (const auto* i : {&legacy, &unpinned, &early}) EXPECT_FALSE(h.record(i->run_id)) << i->run_id;
}

TEST_F(CiCreate, MissingEngineImageFailsAfterBeginWithoutAContainer) {
  if (vorn_test::shell("docker image inspect " + *eng::pinned_engine_reference() + " >/dev/null 2>&1") == 0)
    GTEST_SKIP() << "the pinned engine image is present on this host";
  auto i = intent(kMemoryLimits, 103);
  auto got = create(i, i.created_at + 1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("engine create: Docker control refused: ")) << got.error();
  EXPECT_EQ(h.record(i.run_id)->state, vr::ActEngineState::Pending);
  EXPECT_EQ(sh_out("docker ps -aq --filter name=^/" + i.engine_name() + "$"), "");
}

}  // namespace
