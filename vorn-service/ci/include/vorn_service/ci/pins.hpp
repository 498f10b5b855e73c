#pragma once
// The engine image pins: the exact bytes of the pinned engine image's
// manifest and configuration, their SHA-256 digests, and the registry host
// of the image reference. They are constants compiled into the executable
// (one pins library per executable, chosen when it is linked); nothing at
// run time can change them. A build made without a pins file has none.

#include <optional>
#include <string_view>

namespace vorn_service::ci::pins {

struct EngineImagePins {
  std::string_view registry_host;    // "docker.io", or the loopback test registry
  std::string_view manifest;         // exact bytes
  std::string_view manifest_digest;  // "sha256:" and 64 lower-case hex digits
  std::string_view config;           // exact bytes
  std::string_view config_digest;
};

// The pins of this executable, or none when it was built without them.
std::optional<EngineImagePins> engine_image();

// The refusal of every CI submission in a build without engine pins.
inline constexpr std::string_view kNoEnginePins =
    "this build carries no CI engine pins; rebuild with -DVORN_CI_PINS_FILE=<pins file> "
    "(see vorn-service/ci/pins.example) to run CI";

}  // namespace vorn_service::ci::pins
