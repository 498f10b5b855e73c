// What the engine backend shares beyond its one implementation: the
// machine-wide cache volume, the pinned engine image and act release that
// every engine gets, and the interface's default answer to who mounts the
// cache.
#include "vorn_service/ci/backend.hpp"

#include <fmt/format.h>

#include "vorn_service/ci/act_engine_cache.hpp"
#include "vorn_service/ci/act_engine_manifest.hpp"
#include "vorn_service/ci/pins.hpp"

namespace vorn_service::ci::engine {

Result<CacheVolume> CacheVolume::machine(std::string_view registry_id, double created) {
  auto labels = act_engine::cache::cache_volume_labels(registry_id, created);
  if (!labels) return std::unexpected(labels.error());
  return CacheVolume{std::string(kCacheVolumeName), std::move(*labels)};
}

vr::ActEngineCacheVolume CacheVolume::mount() const { return {name, std::string(kCacheMountTarget)}; }

Result<std::string> pinned_engine_reference() {
  auto manifests = act_engine::bundled_engine_manifests();
  if (!manifests) return std::unexpected(manifests.error().message());
  const auto& m = manifests->begin()->second;
  return act_engine::engine_image_reference(m.registry_host, m.manifest_digest);
}

std::optional<ActRelease> builtin_act_release() {
  auto p = pins::act_release();
  if (!p) return std::nullopt;
  return ActRelease{fmt::format("{}/{}", p->download_host, kActReleasePath), std::string(p->archive_sha256),
                    std::string(p->program_sha256)};
}

Async<Result<std::vector<std::string>>> ActEngineBackend::cache_users(std::string) const {
  co_return std::vector<std::string>{};
}

}  // namespace vorn_service::ci::engine
