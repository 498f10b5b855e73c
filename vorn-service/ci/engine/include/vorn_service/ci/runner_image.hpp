#pragma once
// The pinned runner image act runs job steps in. The backend loads it into an
// engine's inner Docker daemon under a local tag and trusts it only once the
// one image that daemon reports is proven, from the pinned bytes alone, to be
// the pinned one: both documents hash to their pins, the manifest binds the
// Linux configuration, and identity, descriptor, layers and execution
// settings agree with the documents. No registry is asked.

#include <cstddef>
#include <string>
#include <string_view>

#include "vorn_service/ci/act_engine_create.hpp"
#include "vorn_service/ci/pins.hpp"

namespace vorn_service::ci {

namespace act_engine {

inline constexpr std::string_view kProofBytesDiffer = "imported image proof bytes do not match pins";
inline constexpr std::string_view kManifestUnbound = "imported image manifest does not bind pinned Linux config";
inline constexpr std::string_view kNotOneImported = "expected exactly one imported image";
inline constexpr std::string_view kExecutionDiffers = "imported image execution config differs from pinned config";
inline constexpr std::string_view kMissingImageId = "missing Docker image ID";
inline constexpr std::string_view kIdentityUnproven = "imported manifest, config or rootfs identity not established";

// The image id `docker image inspect` reported for the loaded image, when it
// is the pinned one; else the first failed check's message (or the JSON
// reader's, for a document that is no JSON). Pure: reads only its arguments.
[[nodiscard]] Result<std::string> verify_loaded_image(std::string_view inspect_output, std::string_view manifest_digest,
                                                      std::string_view config_digest, std::string_view manifest,
                                                      std::string_view config);

}  // namespace act_engine

namespace pins {

inline constexpr std::string_view kRunnerTagPrefix = "vorn/act-runner:";
inline constexpr std::string_view kRunnerRefused = "runner image is not the pinned one: ";

// The manifest digest of a pinned reference: the part after its last "@".
[[nodiscard]] std::string_view runner_manifest_digest(const RunnerImagePins& pins);
// "vorn/act-runner:" and the first 12 hex digits of the manifest digest.
[[nodiscard]] std::string runner_tag(const RunnerImagePins& pins);
// The loaded image's id, or "runner image is not the pinned one: <why>".
[[nodiscard]] act_engine::Result<std::string> verify_runner(const RunnerImagePins& pins, std::string_view inspect_output);

// The same for this executable's pins; the no-pins refusal without them.
[[nodiscard]] act_engine::Result<std::string> runner_tag();
[[nodiscard]] act_engine::Result<std::string> verify_runner(std::string_view inspect_output);

}  // namespace pins

}  // namespace vorn_service::ci
