#pragma once
// The pinned engine image, trusted only by content: the stored manifest and
// configuration are checked against their pinned digests, the manifest must
// bind that Linux configuration, and the image Docker holds must be the one
// the manifest describes (classic image store or containerd image store).

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_registry/act_records.hpp"
#include "vorn_service/ci/act_engine_create.hpp"

namespace vorn_service::ci::act_engine {
namespace manifest {

inline constexpr std::size_t kMaxDocumentBytes = 1048576;

inline constexpr std::string_view kDigestOrBounds = "publisher manifest/config digest or bounds mismatch";
inline constexpr std::string_view kNotBound = "publisher manifest does not bind expected Linux engine config";
inline constexpr std::string_view kBadConfigDigest = "invalid pinned engine config digest";
inline constexpr std::string_view kNotOneImage = "image inspect must contain exactly one image";
inline constexpr std::string_view kNoImageId = "missing Docker image ID";
inline constexpr std::string_view kDescriptorUnbound = "image descriptor does not bind pinned manifest and config";
inline constexpr std::string_view kClassicUnbound = "classic image store does not bind pinned manifest and config";
inline constexpr std::string_view kIntentDiffers = "publisher manifest differs from immutable intent";
inline constexpr std::string_view kNoRepoDigest = "image lacks pinned repository digest";
inline constexpr std::string_view kDescriptorDiffers = "Docker descriptor differs from verified publisher manifest";
inline constexpr std::string_view kClassicIdDiffers = "classic image ID differs from verified config";
inline constexpr std::string_view kNoImageDefaults = "image inspect lacks readable container defaults";

struct VerifiedEngineManifest {
  std::string manifest_digest;
  std::string config_digest;
  std::string media_type;
  std::size_t manifest_size = 0;
  // The registry host of the image reference the manifest is pulled by.
  std::string registry_host;

  [[nodiscard]] static Result<VerifiedEngineManifest> verify(std::string_view manifest, std::string_view manifest_digest,
                                               std::string_view config, std::string_view config_digest);
  bool operator==(const VerifiedEngineManifest&) const = default;
};

// The proof that a local image is the pinned one, with the container
// defaults it gives every container made from it (its configuration's
// environment and user, as Docker reports them for the proven image).
struct VerifiedEngineImage {
  std::string engine_image_digest;
  std::string image_id;
  std::vector<std::string> env;
  std::string user;
  bool operator==(const VerifiedEngineImage&) const = default;
};

[[nodiscard]] Result<VerifiedEngineImage> observe_engine_image(std::string_view inspect_output,
                                                 const vorn_registry::ActEngineIntent& intent,
                                                 std::string_view config_digest, std::string_view registry_host);
[[nodiscard]] Result<VerifiedEngineImage> observe_engine_image_from_manifest(std::string_view inspect_output,
                                                               const vorn_registry::ActEngineIntent& intent,
                                                               const VerifiedEngineManifest& manifest);

}  // namespace manifest

// The trusted manifests of this executable's pins, by manifest digest (one
// entry), or the verification's message. A build without pins has none:
// the message is the no-pins refusal.
[[nodiscard]] std::expected<std::map<std::string, manifest::VerifiedEngineManifest>, ActEngineError> bundled_engine_manifests();

}  // namespace vorn_service::ci::act_engine
