// The runner image check: fixture documents and inspections, one mutated
// copy per refusal, and the tag and prefix of the pinned form.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "hosket_api/hash.hpp"
#include "vorn_service/ci/runner_image.hpp"

namespace {

namespace ae = vorn_service::ci::act_engine;
namespace pins = vorn_service::ci::pins;
using nlohmann::json;

std::string digest(std::string_view bytes) { return "sha256:" + hosket_api::hash::sha256_bytes(bytes).to_hex(); }

const std::string kLayerA = "sha256:" + std::string(64, 'a');
const std::string kLayerB = "sha256:" + std::string(64, 'b');

struct Fixture {
  std::string config, manifest, config_digest, manifest_digest;
  json inspect;  // an array of one image that matches

  Fixture() {
    json c = {{"architecture", "amd64"},
              {"os", "linux"},
              {"config", {{"Env", {"PATH=/usr/bin:/bin"}}, {"Cmd", {"bash"}}, {"User", "runner"}, {"WorkingDir", "/home/runner"}}},
              {"rootfs", {{"type", "layers"}, {"diff_ids", {kLayerA, kLayerB}}}}};
    config = c.dump();
    config_digest = digest(config);
    json m = {{"schemaVersion", 2},
              {"mediaType", "application/vnd.docker.distribution.manifest.v2+json"},
              {"config",
               {{"mediaType", "application/vnd.docker.container.image.v1+json"}, {"size", config.size()}, {"digest", config_digest}}},
              {"layers", json::array()}};
    manifest = m.dump();
    manifest_digest = digest(manifest);
    inspect = json::array({{{"Id", config_digest},
                            {"Descriptor",
                             {{"digest", manifest_digest},
                              {"mediaType", "application/vnd.docker.distribution.manifest.v2+json"},
                              {"size", manifest.size()}}},
                            {"RootFS", {{"Type", "layers"}, {"Layers", {kLayerA, kLayerB}}}},
                            {"Config",
                             {{"Env", {"PATH=/usr/bin:/bin"}},
                              {"Entrypoint", nullptr},
                              {"Cmd", {"bash"}},
                              {"User", "runner"},
                              {"WorkingDir", "/home/runner"},
                              {"Volumes", nullptr}}}}});
  }
  ae::Result<std::string> verify(const json& i) const {
    return ae::verify_loaded_image(i.dump(), manifest_digest, config_digest, manifest, config);
  }
  pins::RunnerImagePins pinned() const {
    reference = "127.0.0.1:5055/runner/ubuntu@" + manifest_digest;
    return {reference, config_digest, manifest, config};
  }
  mutable std::string reference;
};

TEST(CiRunnerImage, PinnedImagePasses) {
  Fixture f;
  EXPECT_EQ(f.verify(f.inspect), f.config_digest);
  auto by_manifest = f.inspect;
  by_manifest[0]["Id"] = f.manifest_digest;
  EXPECT_EQ(f.verify(by_manifest), f.manifest_digest);
  // Missing, null and empty settings are the same; so are no and no volumes.
  auto lean = f.inspect;
  lean[0]["Config"]["Entrypoint"] = json::array();
  lean[0]["Config"]["Volumes"] = json::object();
  EXPECT_TRUE(f.verify(lean));
  lean[0]["Config"].erase("Volumes");
  lean[0]["Config"].erase("Entrypoint");
  EXPECT_TRUE(f.verify(lean));
}

TEST(CiRunnerImage, EachRefusal) {
  Fixture f;
  using Mutate = std::function<void(json&)>;
  struct Case {
    const char* what;
    Mutate mutate;
    std::string_view message;
  };
  const Case cases[] = {
      {"no image", [](json& i) { i = json::array(); }, ae::kNotOneImported},
      {"two images", [](json& i) { i.push_back(i[0]); }, ae::kNotOneImported},
      {"an object", [](json& i) { i = i[0]; }, ae::kNotOneImported},
      {"command", [](json& i) { i[0]["Config"]["Cmd"] = {"sh"}; }, ae::kExecutionDiffers},
      {"entry point", [](json& i) { i[0]["Config"]["Entrypoint"] = {"/init"}; }, ae::kExecutionDiffers},
      {"environment", [](json& i) { i[0]["Config"]["Env"].push_back("X=1"); }, ae::kExecutionDiffers},
      {"user", [](json& i) { i[0]["Config"]["User"] = "root"; }, ae::kExecutionDiffers},
      {"user as number", [](json& i) { i[0]["Config"]["User"] = 0; }, ae::kExecutionDiffers},
      {"working dir", [](json& i) { i[0]["Config"]["WorkingDir"] = "/"; }, ae::kExecutionDiffers},
      {"no id", [](json& i) { i[0].erase("Id"); }, ae::kMissingImageId},
      {"upper-case id", [](json& i) { i[0]["Id"] = "sha256:" + std::string(64, 'A'); }, ae::kMissingImageId},
      {"short id", [](json& i) { i[0]["Id"] = "sha256:abc"; }, ae::kMissingImageId},
      {"id without its algorithm", [](json& i) { i[0]["Id"] = std::string(64, 'a'); }, ae::kMissingImageId},
      {"numeric id", [](json& i) { i[0]["Id"] = 7; }, ae::kMissingImageId},
      {"other id", [](json& i) { i[0]["Id"] = kLayerA; }, ae::kIdentityUnproven},
      {"descriptor digest", [](json& i) { i[0]["Descriptor"]["digest"] = kLayerA; }, ae::kIdentityUnproven},
      {"no descriptor", [](json& i) { i[0].erase("Descriptor"); }, ae::kIdentityUnproven},
      {"descriptor media type",
       [](json& i) { i[0]["Descriptor"]["mediaType"] = "application/vnd.oci.image.manifest.v1+json"; }, ae::kIdentityUnproven},
      {"descriptor size", [](json& i) { i[0]["Descriptor"]["size"] = 1; }, ae::kIdentityUnproven},
      {"rootfs type", [](json& i) { i[0]["RootFS"]["Type"] = "other"; }, ae::kIdentityUnproven},
      {"layer order", [](json& i) { i[0]["RootFS"]["Layers"] = {kLayerB, kLayerA}; }, ae::kIdentityUnproven},
      {"a volume", [](json& i) { i[0]["Config"]["Volumes"] = {{"/data", json::object()}}; }, ae::kIdentityUnproven},
  };
  for (const auto& c : cases) {
    auto i = f.inspect;
    c.mutate(i);
    auto r = f.verify(i);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.message) << c.what;
  }
}

TEST(CiRunnerImage, ProofBytesAndBinding) {
  Fixture f;
  const std::string i = f.inspect.dump();
  auto check = [&](std::string_view md, std::string_view cd, std::string_view m, std::string_view c) {
    auto r = ae::verify_loaded_image(i, md, cd, m, c);
    return r ? std::string("accepted") : r.error();
  };
  std::string upper = f.manifest_digest;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  upper.replace(0, 7, "sha256:");
  EXPECT_EQ(check(upper, f.config_digest, f.manifest, f.config), ae::kProofBytesDiffer);
  EXPECT_EQ(check(f.manifest_digest, f.config_digest, f.manifest, f.config + " "), ae::kProofBytesDiffer);
  std::string big(1048577, ' ');
  EXPECT_EQ(check(digest(big), f.config_digest, big, f.config), ae::kProofBytesDiffer);

  auto rebind = [&](const std::function<void(json&, json&)>& mutate) {
    json m = json::parse(f.manifest), c = json::parse(f.config);
    mutate(m, c);
    std::string cs = c.dump();
    m["config"]["digest"] = m["config"]["digest"] == f.config_digest ? json(digest(cs)) : m["config"]["digest"];
    if (m["config"]["size"] == f.config.size()) m["config"]["size"] = cs.size();
    std::string ms = m.dump();
    return check(digest(ms), digest(cs), ms, cs);
  };
  EXPECT_EQ(rebind([](json&, json&) {}), "accepted");
  EXPECT_EQ(rebind([](json& m, json&) { m["schemaVersion"] = 1; }), ae::kManifestUnbound);
  EXPECT_EQ(rebind([](json& m, json&) { m["mediaType"] = "text/plain"; }), ae::kManifestUnbound);
  EXPECT_EQ(rebind([](json& m, json&) { m["config"]["digest"] = "sha256:" + std::string(64, '1'); }), ae::kManifestUnbound);
  EXPECT_EQ(rebind([](json& m, json&) { m["config"]["size"] = 3; }), ae::kManifestUnbound);
  EXPECT_EQ(rebind([](json&, json& c) { c["architecture"] = "arm64"; }), ae::kManifestUnbound);
  EXPECT_EQ(rebind([](json&, json& c) { c["rootfs"]["type"] = "none"; }), ae::kManifestUnbound);
  EXPECT_NE(check(digest("{"), f.config_digest, "{", f.config), "accepted");
}

TEST(CiRunnerImage, TagAndPrefixedRefusal) {
  Fixture f;
  auto p = f.pinned();
  auto tag = pins::runner_tag(p);
  EXPECT_EQ(tag.size(), 28u);
  EXPECT_EQ(tag, "vorn/act-runner:" + f.manifest_digest.substr(7, 12));
  EXPECT_EQ(pins::verify_runner(p, f.inspect.dump()), f.config_digest);
  for (const char* listed : {"[]", "not json", "", "[{]"})
    EXPECT_EQ(pins::verify_runner(p, listed).error(), "runner image is not the pinned one: expected exactly one imported image")
        << listed;
  auto broken = p;
  std::string config = f.config + "\n";
  broken.config = config;
  EXPECT_EQ(pins::verify_runner(broken, f.inspect.dump()).error(),
            "runner image is not the pinned one: imported image proof bytes do not match pins");
}

}  // namespace
