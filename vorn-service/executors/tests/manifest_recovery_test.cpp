// The recovery contract: derived from an ensure, written and read back, and
// the classification of an inspected container against it.

#include "vorn_service/manifest_recovery.hpp"

#include <gtest/gtest.h>

#include "vorn_service/registry_records.hpp"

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

}  // namespace
}  // namespace vorn_service::manifest_recovery
