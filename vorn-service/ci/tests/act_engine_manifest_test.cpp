// The pinned engine image: the stored documents against their digests, the
// binding of manifest and configuration, and the local image against the
// manifest for both of Docker's image stores.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "engine_test_support.hpp"
#include "hosket_api/hash.hpp"
#include "vorn_service/ci/act_engine_manifest.hpp"

namespace {

using namespace engine_test;
namespace mf = ae::manifest;
using nlohmann::json;
using nlohmann::ordered_json;

// Tests the engine image proof in two stages: a manifest and its configuration are verified into a
// VerifiedEngineManifest, and an image inspection is then held against that proof. The
// verification tests edit the pinned documents and use digest_of to recompute digests, so that an
// edit gets past the digest check and reaches the binding rules. The CiEngineImage fixture takes
// the bundled proof and builds the inspection each image store would print. Its tests pass these,
// whole or altered, to two observers, one given the full proof and the other just the
// configuration digest and registry host.
std::string digest_of(std::string_view s) { return "sha256:" + hosket_api::hash::sha256_bytes(s).to_hex(); }

// The size check matters to the rest of the file: the CiEngineImage fixture takes the first entry
// as its proof, which is unambiguous while the bundle holds exactly one.
TEST(CiEngineManifest, BundledPinsVerify) {
  auto m = ae::bundled_engine_manifests();
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->size(), 1u);
  const auto& v = m->begin()->second;
  EXPECT_EQ(v.manifest_digest, pins().manifest_digest);
  EXPECT_EQ(v.config_digest, pins().config_digest);
  EXPECT_EQ(v.media_type, "application/vnd.oci.image.manifest.v1+json");
  EXPECT_EQ(v.manifest_size, pins().manifest.size());
  EXPECT_EQ(v.registry_host, pins().registry_host);
}

TEST(CiEngineManifest, VerifyRefusals) {
  const std::string manifest(pins().manifest), config(pins().config);
  // Both digests are computed from the texts passed in, so they match by construction. A refusal
  // through this helper therefore comes from the size bound or from the contents, not from a stale
  // digest.
  auto verify = [](const std::string& m, const std::string& c) {
    return mf::VerifiedEngineManifest::verify(m, digest_of(m), c, digest_of(c));
  };
  std::string flipped = manifest;
  // Flipping the lowest bit of the middle byte keeps the length the same, so the digest alone
  // gives the change away.
  flipped[flipped.size() / 2] ^= 1;
  EXPECT_EQ(mf::VerifiedEngineManifest::verify(flipped, pins().manifest_digest, config, pins().config_digest).error(),
            mf::kDigestOrBounds);
  // A trailing space leaves the JSON equally valid but changes its bytes: the digest covers the
  // exact text, not the parsed value.
  EXPECT_EQ(mf::VerifiedEngineManifest::verify(manifest, pins().manifest_digest, config + " ", pins().config_digest).error(),
            mf::kDigestOrBounds);
  // One byte over the limit, with a matching digest, so the bound alone must refuse it.
  std::string huge(mf::kMaxDocumentBytes + 1, ' ');
  EXPECT_EQ(verify(huge, config).error(), mf::kDigestOrBounds);

  struct Case {
    const char* what;
    std::function<void(ordered_json& m, ordered_json& c)> change;
  };
  // Each change breaks one rule while the digests still agree, so all rows expect kNotBound. The
  // size row has an empty change because its fault is added later, when the size is written. The
  // 2.0 row is a JSON float, which dumps as 2.0 and must not pass for the integer 2.
  const Case cases[] = {
      {"schema as text", [](ordered_json& m, ordered_json&) { m["schemaVersion"] = "2"; }},
      {"schema as 2.0", [](ordered_json& m, ordered_json&) { m["schemaVersion"] = 2.0; }},
      {"other media type", [](ordered_json& m, ordered_json&) { m["mediaType"] = "application/json"; }},
      {"config size off by one", [](ordered_json&, ordered_json&) {}},
      {"arm64", [](ordered_json&, ordered_json& c) { c["architecture"] = "arm64"; }},
      {"windows", [](ordered_json&, ordered_json& c) { c["os"] = "windows"; }},
  };
  for (const auto& c : cases) {
    auto m = ordered_json::parse(manifest);
    auto cf = ordered_json::parse(config);
    c.change(m, cf);
    // The configuration's digest and size follow the changed text, but for
    // the size case, which is off by one.
    std::string cs = cf.dump();
    m["config"]["digest"] = digest_of(cs);
    // The row is recognised by its text, so renaming it in the table would drop the extra byte and
    // leave a valid pair that is no longer refused.
    m["config"]["size"] = cs.size() + (std::string_view(c.what) == "config size off by one" ? 1 : 0);
    EXPECT_EQ(verify(m.dump(), cs).error(), mf::kNotBound) << c.what;
  }
  // The Docker schema 2 media types serve as well.
  auto m = ordered_json::parse(manifest);
  // The configuration text is untouched here, so the digest and size the manifest holds for it
  // remain right; verify() recomputes the manifest's own digest from the dump.
  m["mediaType"] = "application/vnd.docker.distribution.manifest.v2+json";
  m["config"]["mediaType"] = "application/vnd.docker.container.image.v1+json";
  EXPECT_TRUE(verify(m.dump(), config));
}

class CiEngineImage : public ::testing::Test {
 protected:
  // The intent must name the same image as the proof, since the observers refuse one that differs.
  // A failed ASSERT here keeps the test body from running with an empty proof.
  void SetUp() override {
    auto m = ae::bundled_engine_manifests();
    ASSERT_TRUE(m);
    proof = m->begin()->second;
    i = intent(kDiskLimits);
  }
  std::string reference() const { return ae::engine_image_reference(proof.registry_host, proof.manifest_digest); }
  // What `docker image inspect` prints with the classic image store after
  // a pull by digest, and with the containerd image store.
  json classic() const {
    // The classic store identifies an image by its configuration digest and gives no Descriptor,
    // so the manifest is tied in through RepoDigests.
    return json::array({{{"Id", proof.config_digest},
                         {"RepoTags", json::array()},
                         {"RepoDigests", json::array({reference()})}}});
  }
  // Here Id is the manifest digest, and the configuration digest appears just in the descriptor's
  // annotation, which is where the observer without the full proof can find it.
  json containerd() const {
    return json::array({{{"Id", proof.manifest_digest},
                         {"RepoDigests", json::array({reference()})},
                         {"Descriptor",
                          {{"mediaType", proof.media_type},
                           {"digest", proof.manifest_digest},
                           {"size", proof.manifest_size},
                           {"annotations", {{"config.digest", proof.config_digest}}}}}}});
  }
  mf::VerifiedEngineManifest proof;
  vr::ActEngineIntent i;
};

TEST_F(CiEngineImage, BothStoresProve) {
  for (const auto& doc : {classic(), containerd()}) {
    auto a = mf::observe_engine_image_from_manifest(doc.dump(), i, proof);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->engine_image_digest, proof.manifest_digest);
    // The image id is whatever the store reports: the configuration digest in the first pass, the
    // manifest digest in the second.
    EXPECT_EQ(a->image_id, doc[0]["Id"]);
    auto b = mf::observe_engine_image(doc.dump(), i, proof.config_digest, proof.registry_host);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(*a, *b);
  }
  json short_ref = classic();
  // The short repository name, without the registry host, is accepted too.
  short_ref[0]["RepoDigests"] = json::array({"docker@" + proof.manifest_digest});
  EXPECT_TRUE(mf::observe_engine_image_from_manifest(short_ref.dump(), i, proof));
  json by_config = containerd();
  by_config[0]["Id"] = proof.config_digest;
  EXPECT_TRUE(mf::observe_engine_image_from_manifest(by_config.dump(), i, proof));
}

// The proof carries the container defaults of the proven image: its
// environment and user, none when the image sets none; defaults that are
// not texts are refused.
TEST_F(CiEngineImage, TheProofCarriesTheImageDefaults) {
  struct Case {
    const char* what;
    json config;  // "Config" of the inspection; null: none at all
    std::vector<std::string> env;
    std::string user;
    // An empty refusal means that the inspection must pass and yield env and user.
    std::string_view refusal;
  };
  const Case cases[] = {
      {"none", nullptr, {}, "", ""},
      {"null members", {{"Env", nullptr}, {"User", nullptr}}, {}, "", ""},
      {"set", {{"Env", json::array({"PATH=/bin", "DOCKER_TLS_CERTDIR=/certs"})}, {"User", "1000"}},
       {"PATH=/bin", "DOCKER_TLS_CERTDIR=/certs"}, "1000", ""},
      {"a variable that is no text", {{"Env", json::array({"PATH=/bin", 7})}}, {}, "", mf::kNoImageDefaults},
      {"an environment that is no list", {{"Env", "PATH=/bin"}}, {}, "", mf::kNoImageDefaults},
      {"a user that is no text", {{"User", 0}}, {}, "", mf::kNoImageDefaults},
  };
  for (const auto& c : cases) {
    for (json doc : {classic(), containerd()}) {
      // For a null config the key is left out altogether, which differs from the next row, where
      // Config is present but its members are null.
      if (!c.config.is_null()) doc[0]["Config"] = c.config;
      auto a = mf::observe_engine_image_from_manifest(doc.dump(), i, proof);
      auto b = mf::observe_engine_image(doc.dump(), i, proof.config_digest, proof.registry_host);
      // Both observers are held to the same expectations, through pointers so that neither result
      // is copied.
      for (const auto* got : {&a, &b}) {
        if (!c.refusal.empty()) {
          ASSERT_FALSE(*got) << c.what;
          EXPECT_EQ(got->error(), c.refusal) << c.what;
          continue;
        }
        ASSERT_TRUE(*got) << c.what << ": " << got->error();
        EXPECT_EQ((*got)->env, c.env) << c.what;
        EXPECT_EQ((*got)->user, c.user) << c.what;
      }
    }
  }
}

TEST_F(CiEngineImage, Refusals) {
  struct Case {
    const char* what;
    json doc;
    // An empty text in either column means that this observer's answer is not checked for the row.
    std::string_view from_manifest;
    std::string_view from_config;
  };
  // The document is taken by value, so each row alters its own copy of the image object.
  auto with = [](json d, const std::function<void(json&)>& f) {
    f(d[0]);
    return d;
  };
  // Host and digest are the right ones and just the repository path differs, so a match on the
  // digest alone would wrongly let it pass.
  const std::string other_repo = proof.registry_host + "/library/other@" + proof.manifest_digest;
  const Case cases[] = {
      {"empty", json::array(), mf::kNotOneImage, mf::kNotOneImage},
      {"two images", json::array({classic()[0], classic()[0]}), mf::kNotOneImage, mf::kNotOneImage},
      {"other repository", with(classic(), [&](json& o) { o["RepoDigests"] = json::array({other_repo}); }),
       mf::kNoRepoDigest, mf::kClassicUnbound},
      {"classic id is the manifest", with(classic(), [&](json& o) { o["Id"] = proof.manifest_digest; }),
       mf::kClassicIdDiffers, mf::kClassicUnbound},
      {"descriptor of another digest",
       with(containerd(), [](json& o) { o["Descriptor"]["digest"] = "sha256:" + std::string(64, '1'); }),
       mf::kDescriptorDiffers, mf::kDescriptorUnbound},
      {"descriptor size", with(containerd(), [](json& o) { o["Descriptor"]["size"] = 1; }), mf::kDescriptorDiffers, ""},
      {"descriptor annotation",
       with(containerd(), [](json& o) { o["Descriptor"]["annotations"]["config.digest"] = "sha256:" + std::string(64, '2'); }),
       "", mf::kDescriptorUnbound},
      {"no id", with(classic(), [](json& o) { o.erase("Id"); }), mf::kNoImageId, mf::kNoImageId},
  };
  for (const auto& c : cases) {
    auto a = mf::observe_engine_image_from_manifest(c.doc.dump(), i, proof);
    if (!c.from_manifest.empty()) {
      EXPECT_EQ(a.error(), c.from_manifest) << c.what;
    }
    auto b = mf::observe_engine_image(c.doc.dump(), i, proof.config_digest, proof.registry_host);
    if (!c.from_config.empty()) {
      EXPECT_EQ(b.error(), c.from_config) << c.what;
    }
  }
  EXPECT_EQ(mf::observe_engine_image(classic().dump(), i, "sha256:ABC", proof.registry_host).error(),
            mf::kBadConfigDigest);
  // A manifest of another image fails before the output is even read.
  auto other = i;
  // Well formed but different, so the refusal is about the mismatch and not the shape of the
  // digest.
  other.engine_image_digest = "sha256:" + std::string(64, '5');
  EXPECT_EQ(mf::observe_engine_image_from_manifest("not json", other, proof).error(), mf::kIntentDiffers);
}

}  // namespace
