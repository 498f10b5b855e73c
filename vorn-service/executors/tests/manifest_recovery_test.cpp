// The recovery contract: derived from an ensure, written and read back, the
// classification of an inspected container against it, and the proof of the
// recorded creation profile against a scripted engine.

#include "vorn_service/manifest_recovery.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "hosket_api/async_engine.hpp"
#include "vorn_service/registry_records.hpp"
#include "vorn_setup/plan.hpp"
#include "vorn_test/support.hpp"

namespace vorn_service::manifest_recovery {
namespace {

using executors::ManifestEnsureJobRequest;
using executors::SetupEnsureExecution;
using executors::SetupReconcileObserved;

const std::string kGeneration = "sha256:" + std::string(64, 'a');
const std::string kImage = "sha256:" + std::string(64, 'b');

SetupEnsureExecution execution() {
  SetupEnsureExecution e;
  e.container = {"manifest-container:web:C", "C", "web", kGeneration, "/w"};
  e.image = {"manifest-image:" + kImage, "manifest-image:" + kImage, "web", kImage, "/w"};
  e.autostart = true;
  return e;
}

TEST(RecoveryContract, DerivedWrittenAndReadBack) {
  ManifestEnsureJobRequest request{"/w", "vorn.toml", "web", {}, 0};
  auto contract = manifest_recovery_contract(request, execution(), 12);
  ASSERT_TRUE(contract);
  EXPECT_EQ(contract->intent_id, "job-12");
  EXPECT_FALSE(contract->guest);
  const std::string text = registry_records::manifest_recovery_contract_json(*contract);
  EXPECT_EQ(parse_manifest_recovery_contract(text), contract);

  request.manifest = "../vorn.toml";
  EXPECT_FALSE(manifest_recovery_contract(request, execution(), 12));
  request.manifest = "vorn.toml";
  request.stack = "db";
  EXPECT_FALSE(manifest_recovery_contract(request, execution(), 12));

  auto with = [&](const char* key, nlohmann::json value) {
    auto j = nlohmann::json::parse(text);
    j[key] = std::move(value);
    return j.dump();
  };
  EXPECT_FALSE(parse_manifest_recovery_contract(with("v", 1)));
  EXPECT_FALSE(parse_manifest_recovery_contract(with("v", 2.0)));
  EXPECT_FALSE(parse_manifest_recovery_contract(with("v", "2")));
  EXPECT_FALSE(parse_manifest_recovery_contract(with("guest", true)));
  EXPECT_TRUE(parse_manifest_recovery_contract(with("intent_id", "job-")));
  EXPECT_FALSE(parse_manifest_recovery_contract(with("intent_id", "job-1a")));
  EXPECT_FALSE(parse_manifest_recovery_contract(with("manifest", "/abs")));
  EXPECT_FALSE(parse_manifest_recovery_contract("not json"));
}

TEST(RecoveryContract, ClassifiesOnlyTheExactContainer) {
  ManifestEnsureJobRequest request{"/w", "vorn.toml", "web", {}, 0};
  auto contract = *manifest_recovery_contract(request, execution(), 1);
  SetupReconcileObserved o{"/C", kImage, "v1", std::string(64, 'a'), "C", false};
  EXPECT_EQ(classify_manifest_recovery_observation(contract, o), "stopped");
  o.running = true;
  EXPECT_EQ(classify_manifest_recovery_observation(contract, o), "running");
  for (auto change : {+[](SetupReconcileObserved& x) { x.name = "C"; }, +[](SetupReconcileObserved& x) { x.image = "x"; },
                      +[](SetupReconcileObserved& x) { x.setup_managed = "v2"; },
                      +[](SetupReconcileObserved& x) { x.setup_container = "D"; }}) {
    SetupReconcileObserved other = o;
    change(other);
    EXPECT_FALSE(classify_manifest_recovery_observation(contract, other));
  }
}

// An ensure engine that answers every container inspection "no such
// container" and records the names it was asked about.
class AbsentEngine final : public vorn_setup::SetupEnsureEngine {
 public:
  executors::Async<std::expected<vorn_setup::SetupEnsureResponse, vorn_engine::CommandError>> stream(
      vorn_setup::SetupEnsureCommand command, vorn_engine::CommandLimits, std::optional<vorn_setup::CancellationToken>,
      vorn_engine::EventSender) const override {
    asked.push_back(vorn_setup::docker_args(command));
    vorn_engine::CommandResult absent;
    absent.status = 1;
    absent.stderr = "Error: No such container\n";
    co_return vorn_setup::SetupEnsureResponse{vorn_setup::SetupEnsureResponse::Kind::Absent, std::move(absent)};
  }
  mutable std::vector<std::vector<std::string>> asked;
};

// Recovery touches a container only once the plan's own creation profile
// names it: a name or image it would not create is refused before any
// inspection, and a container that does not prove is refused by adoption.
TEST(RecoveryProof, RefusesWhatThePlanWouldNotCreate) {
  namespace ae = hosket_api::async_engine;
  vorn_test::TempDir dir;
  std::filesystem::create_directories(dir / "ws");
  const std::string image = "127.0.0.1:5055/app@sha256:" + std::string(64, 'a');
  std::ofstream(dir / "setup.toml") << "version = 1\n[app]\nimage = \"" << image << "\"\n";
  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build().value();
  auto planned = rt.block_on(vorn_setup::plan_setup(vorn_setup::SetupPlanRequest{
      dir / "state", dir / "ws", (dir / "setup.toml").string(), vorn_setup::SetupAcquisitionPolicy::OnlineRefresh}));
  ASSERT_TRUE(planned) << planned.error().message();
  auto plan = std::make_shared<const vorn_setup::SetupPlan>(*planned);
  const vorn_setup::PreparedImage prepared{vorn_setup::PreparedImageKind::Pulled, image, plan->content_sha256, image,
                                           kImage};
  auto name = vorn_setup::setup_container_name(*plan, plan->workspace, prepared);
  ASSERT_TRUE(name) << name.error().message();
  struct Case {
    std::string image_identity;
    std::string container;
    std::string message;
    std::size_t inspections;
  };
  const Case cases[] = {
      {kImage, "vorn-setup-v2-other", "manifest recovery creation identity mismatch", 0},
      {"not-an-identity", *name, "invalid setup ensure request: prepared image receipt does not match plan", 0},
      {kImage, *name, "existing container is not the expected Vorn-managed setup app", 1},
  };
  for (const auto& c : cases) {
    AbsentEngine engine;
    auto op = verify_recovery_profile(engine, plan, c.image_identity, c.container);
    auto proved = rt.block_on(std::move(op));
    ASSERT_FALSE(proved) << c.message;
    EXPECT_EQ(proved.error(), c.message);
    ASSERT_EQ(engine.asked.size(), c.inspections) << c.message;
    if (c.inspections) {
      EXPECT_EQ(engine.asked[0], (std::vector<std::string>{"container", "inspect", "--format", "{{json .}}", "--", *name}));
    }
  }
}

}  // namespace
}  // namespace vorn_service::manifest_recovery
