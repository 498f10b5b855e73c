#pragma once
// The machine-wide CI cache volume: the first engine on a Docker host makes
// it, labelled with its daemon's registry id, and every later engine mounts
// it, so it outlives the engines and the daemon that made it. A benchmark
// whose daemon ran engines removes it at its end when that daemon made it,
// so that a run leaves no Docker object behind; a volume another daemon made
// (a user's, or one of a test) stays where it is, and so does one in use.

#include <string>

#include "docker_steps.hpp"
#include "vorn_core/resource_labels.hpp"
#include "vorn_service/ci/backend.hpp"

namespace vorn_bench {

inline void remove_cache_volume_of(const std::string& registry_id) {
  if (registry_id.empty()) return;
  const std::string volume(vorn_service::ci::engine::kCacheVolumeName);
  std::string owner;
  if (sh("docker volume inspect --format '{{index .Labels \"" + std::string(vorn_core::kLabelRegistry) + "\"}}' " +
             volume + " 2>/dev/null",
         &owner) != 0)
    return;
  while (!owner.empty() && (owner.back() == '\n' || owner.back() == ' ')) owner.pop_back();
  if (owner == registry_id) sh("docker volume rm " + volume + " >/dev/null 2>&1");
}

}  // namespace vorn_bench
