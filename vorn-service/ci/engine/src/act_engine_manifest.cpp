/*
 * Proves that an image Docker holds is the one an intent pins by digest.
 * VerifiedEngineManifest::verify checks a manifest and configuration against their digests, and
 * bundled_engine_manifests does this for the pinned pair and adds the registry host. An inspection
 * is then matched either with such a verified manifest or with a configuration digest alone. Both
 * routes finish in the same helper, which returns the digest, the image id and the image's default
 * environment and user.
 */
#include "vorn_service/ci/act_engine_manifest.hpp"

#include "act_engine_json.hpp"
#include "vorn_service/ci/pins.hpp"

namespace vorn_service::ci::act_engine {
namespace manifest {

namespace vr = vorn_registry;
using json_read::is_count;
using json_read::is_text;
using json_read::json;
using json_read::member;

namespace {

// Matches whole texts only: the engine repository at the given registry host, or the short name
// "docker" with the same digest. A tag or another repository does not count.
bool has_repo_digest(const json& image, std::string_view digest, std::string_view registry_host) {
  const json* repo = member(image, "RepoDigests");
  if (!repo || !repo->is_array()) return false;
  std::string full = engine_image_reference(registry_host, digest);
  std::string short_form = "docker@" + std::string(digest);
  for (const auto& r : *repo)
    if (is_text(&r, full) || is_text(&r, short_form)) return true;
  return false;
}

// The one image of an inspection, or the message.
Result<json> one_image(std::string_view inspect_output) {
  auto doc = json_read::parse(inspect_output);
  if (!doc) return std::unexpected(doc.error());
  // Docker prints an array even for a single image, so an empty array and one with two images are
  // both refused.
  if (!doc->is_array() || doc->size() != 1 || !(*doc)[0].is_object()) return std::unexpected(std::string(kNotOneImage));
  return std::move((*doc)[0]);
}

// The proof, with the image's container defaults: "Config"."Env" (texts)
// and "Config"."User", either absent or null when the image sets none.
Result<VerifiedEngineImage> proof(const json& image, std::string digest, std::string image_id) {
  VerifiedEngineImage out{std::move(digest), std::move(image_id), {}, ""};
  const json* config = member(image, "Config");
  // Without a "Config" object the lookup is skipped and the environment stays empty, which is not
  // an error.
  if (const json* env = config ? member(*config, "Env") : nullptr; env && !env->is_null()) {
    if (!env->is_array()) return std::unexpected(std::string(kNoImageDefaults));
    // One entry that is not a text refuses the image; the list is not returned in part.
    for (const auto& e : *env) {
      if (!e.is_string()) return std::unexpected(std::string(kNoImageDefaults));
      out.env.push_back(e.get<std::string>());
    }
  }
  if (const json* user = config ? member(*config, "User") : nullptr; user && !user->is_null()) {
    if (!user->is_string()) return std::unexpected(std::string(kNoImageDefaults));
    out.user = user->get<std::string>();
  }
  return out;
}

}  // namespace

Result<VerifiedEngineManifest> VerifiedEngineManifest::verify(std::string_view manifest,
                                                              std::string_view manifest_digest,
                                                              std::string_view config, std::string_view config_digest) {
  // The sizes are tested first, so an oversized document is not hashed, and the digests are taken
  // of the raw bytes before any parsing.
  if (manifest.size() > kMaxDocumentBytes || config.size() > kMaxDocumentBytes ||
      json_read::digest_of(manifest) != manifest_digest || json_read::digest_of(config) != config_digest)
    return std::unexpected(std::string(kDigestOrBounds));
  auto m = json_read::parse(manifest);
  if (!m) return std::unexpected(m.error());
  auto c = json_read::parse(config);
  if (!c) return std::unexpected(c.error());
  const json* schema = member(*m, "schemaVersion");
  const json* media = member(*m, "mediaType");
  const json* cfg = member(*m, "config");
  // Ties the two documents together: the manifest must name the configuration's digest and its
  // real length, so a configuration of 1500 bytes needs "size": 1500. The configuration must also
  // be for linux on amd64. Missing members arrive as null and fail the tests.
  bool bound = schema && schema->is_number_integer() && is_count(schema, 2) &&
               json_read::is_manifest_media_type(media) && cfg &&
               json_read::is_config_media_type(member(*cfg, "mediaType")) &&
               is_text(member(*cfg, "digest"), config_digest) && is_count(member(*cfg, "size"), config.size()) &&
               is_text(member(*c, "os"), "linux") && is_text(member(*c, "architecture"), "amd64");
  if (!bound) return std::unexpected(std::string(kNotBound));
  // The media type can be read directly because the test above has shown it to be a text. The last
  // field, the registry host, is empty here and must be set before the repository digests are
  // compared.
  return VerifiedEngineManifest{std::string(manifest_digest), std::string(config_digest),
                                media->get<std::string>(), manifest.size(), ""};
}

Result<VerifiedEngineImage> observe_engine_image(std::string_view inspect_output, const vr::ActEngineIntent& intent,
                                                 std::string_view config_digest, std::string_view registry_host) {
  if (!is_image_digest(config_digest)) return std::unexpected(std::string(kBadConfigDigest));
  auto image = one_image(inspect_output);
  if (!image) return std::unexpected(image.error());
  const json* id = member(*image, "Id");
  if (!id || !id->is_string() || !is_image_digest(id->get_ref<const std::string&>()))
    return std::unexpected(std::string(kNoImageId));
  // This refers into the parsed image, which has to stay alive and unmoved until the proof is
  // made.
  const std::string& image_id = id->get_ref<const std::string&>();
  const std::string& digest = intent.engine_image_digest;
  // With the containerd image store Docker reports a descriptor, and the id may be the manifest's
  // digest. The "config.digest" annotation then links the image to the expected configuration.
  if (const json* d = member(*image, "Descriptor"); d && !d->is_null()) {
    const json* annotations = member(*d, "annotations");
    bool ok = is_text(member(*d, "digest"), digest) && annotations &&
              is_text(member(*annotations, "config.digest"), config_digest) &&
              (image_id == config_digest || image_id == digest);
    if (!ok) return std::unexpected(std::string(kDescriptorUnbound));
  } else if (!has_repo_digest(*image, digest, registry_host) || image_id != config_digest) {
    return std::unexpected(std::string(kClassicUnbound));
  }
  return proof(*image, std::string(digest), image_id);
}

Result<VerifiedEngineImage> observe_engine_image_from_manifest(std::string_view inspect_output,
                                                               const vr::ActEngineIntent& intent,
                                                               const VerifiedEngineManifest& manifest) {
  // A manifest verified for another digest proves nothing about this intent, so that is settled
  // before the inspection is read.
  if (manifest.manifest_digest != intent.engine_image_digest) return std::unexpected(std::string(kIntentDiffers));
  auto image = one_image(inspect_output);
  if (!image) return std::unexpected(image.error());
  const json* id = member(*image, "Id");
  // The id's form needs no check of its own, since it must equal one of two verified digests
  // further down.
  if (!id || !id->is_string()) return std::unexpected(std::string(kNoImageId));
  const std::string& image_id = id->get_ref<const std::string&>();
  // Required with or without a descriptor, unlike in observe_engine_image, where a descriptor
  // replaces it.
  if (!has_repo_digest(*image, manifest.manifest_digest, manifest.registry_host))
    return std::unexpected(std::string(kNoRepoDigest));
  if (const json* d = member(*image, "Descriptor"); d && !d->is_null()) {
    // The descriptor must repeat the digest, media type and byte size of the verified manifest. No
    // annotation is needed, because the manifest itself names the configuration.
    bool ok = is_text(member(*d, "digest"), manifest.manifest_digest) &&
              is_text(member(*d, "mediaType"), manifest.media_type) &&
              is_count(member(*d, "size"), manifest.manifest_size) &&
              (image_id == manifest.manifest_digest || image_id == manifest.config_digest);
    if (!ok) return std::unexpected(std::string(kDescriptorDiffers));
  } else if (image_id != manifest.config_digest) {
    return std::unexpected(std::string(kClassicIdDiffers));
  }
  return proof(*image, manifest.manifest_digest, image_id);
}

}  // namespace manifest

// The map is keyed by manifest digest and holds a single entry. Missing pins are an error here, so
// a caller that can work without them has to ask pins::engine_image() first, as load_manifests
// does.
std::expected<std::map<std::string, manifest::VerifiedEngineManifest>, ActEngineError> bundled_engine_manifests() {
  auto pins = pins::engine_image();
  if (!pins) return std::unexpected(ActEngineError(std::string(pins::kNoEnginePins)));
  auto verified =
      manifest::VerifiedEngineManifest::verify(pins->manifest, pins->manifest_digest, pins->config, pins->config_digest);
  if (!verified) return std::unexpected(ActEngineError(verified.error()));
  // Without the host, has_repo_digest could match only the short "docker@" form.
  verified->registry_host = std::string(pins->registry_host);
  std::map<std::string, manifest::VerifiedEngineManifest> out;
  out.emplace(verified->manifest_digest, std::move(*verified));
  return out;
}

}  // namespace vorn_service::ci::act_engine
