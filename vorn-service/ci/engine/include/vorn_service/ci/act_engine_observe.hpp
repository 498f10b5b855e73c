#pragma once
// The proof that a container Docker shows is exactly the engine an intent
// describes: name and immutable id, pinned image, ownership labels, frozen
// init command and limits, full isolation, and nothing beyond the intent.
// Every mismatch of identity, ownership or isolation gives one refusal.

#include <string_view>

#include "vorn_registry/act_records.hpp"
#include "vorn_service/ci/act_engine_create.hpp"
#include "vorn_service/ci/act_engine_manifest.hpp"

namespace vorn_service::ci::act_engine::observe {

inline constexpr std::string_view kRefusal =
    "Act engine identity, ownership or isolation does not match committed intent";
inline constexpr std::string_view kLimitsDiffer = "observation differs from frozen engine limits";
inline constexpr std::string_view kOtherManifest = "verified image belongs to another pinned manifest";
inline constexpr std::string_view kNotOneEngine = "inspect must contain exactly one engine";
inline constexpr std::string_view kNoEngineId = "missing immutable engine ID";
inline constexpr std::string_view kNoMounts = "missing mount observation";
inline constexpr std::string_view kNoEnv = "missing environment observation";
inline constexpr std::string_view kOtherCommand = "observed command differs from frozen engine init";

// `inspect_output` is Docker's container inspection (a JSON array);
// `registry_host` is that of the pinned engine image reference.
[[nodiscard]] Result<vorn_registry::ActEngineObservation> observe_engine(std::string_view inspect_output,
                                                           const vorn_registry::ActEngineIntent& intent,
                                                           std::string_view registry_id,
                                                           const manifest::VerifiedEngineImage& image,
                                                           const ActEngineLimits& limits,
                                                           std::string_view registry_host);

}  // namespace vorn_service::ci::act_engine::observe
