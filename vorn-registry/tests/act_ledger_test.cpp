#include <gtest/gtest.h>

#include "registry_fixture.hpp"
#include "vorn_registry/act_records.hpp"

namespace vorn_registry {
namespace {

using namespace vorn_registry::testing;

constexpr std::string_view kRun = "0f8fad5b-d9cb-469f-a165-70867728950e";

ActEngineIntent intent() {
  ActEngineIntent i;
  i.run_id = std::string(kRun);
  i.workspace = "/w";
  i.candidate_sha = std::string(40, 'a');
  i.payload_sha256 = std::string(64, 'b');
  i.snapshot_sha256 = std::string(64, 'c');
  i.act_version = "0.2.61";
  i.act_image_digest = "sha256:" + std::string(64, '1');
  i.engine_image_digest = "sha256:" + std::string(64, '2');
  i.runner_image_digest = "sha256:" + std::string(64, '3');
  i.created_at = 1700000000.0;
  ActEngineCreationProfile p;
  p.memory_bytes = 8ULL << 30;
  p.storage_bytes = 4ULL << 30;
  p.nano_cpus = 2000000000;
  p.pids = 4096;
  p.run_tmpfs_bytes = 16 << 20;
  p.tmp_tmpfs_bytes = 64 << 20;
  p.init_command_sha256 = std::string(64, 'd');
  i.creation_profile = p;
  return i;
}

TEST(ActLedger, BeginRegisterAndRoundTrip) {
  vorn_test::TempDir dir;
  auto reg = create(dir.path() / "r.db");
  write(reg, [](Immediate& im) { ASSERT_OK(im.begin_act_engine(intent())); });
  auto rec = reg.act_engine(kRun);
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->state, ActEngineState::Pending);
  EXPECT_EQ((*rec)->intent, intent());
  auto again = reg.begin_immediate();
  ASSERT_TRUE(again);
  auto e = again->begin_act_engine(intent());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, ErrorKind::ResourceIdentityConflict);
  auto upper = reg.act_engine("0F8FAD5B-D9CB-469F-A165-70867728950E");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().text, "act run UUID");
}

}  // namespace
}  // namespace vorn_registry
