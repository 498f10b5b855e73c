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

// The pinned runner image in which act runs every job step. The manifest
// digest is the part of `reference` after its last "@".
struct RunnerImagePins {
  std::string_view reference;      // "<registry host>/<namespace>/<name>@sha256:<64 hex>"
  std::string_view config_digest;  // "sha256:" and 64 lower-case hex digits
  std::string_view manifest;       // exact bytes
  std::string_view config;         // exact bytes
};

// The act release installed into every engine: where it is downloaded from
// and the SHA-256 of the archive and of the program "act" inside it.
struct ActReleasePins {
  std::string_view download_host;   // "https://<code host>" (scheme and host, no path)
  std::string_view archive_sha256;  // 64 lower-case hex digits
  std::string_view program_sha256;
};

// The release archives of the runner tools (PowerShell and the GitHub CLI).
struct RunnerToolsPins {
  std::string_view download_host;  // "https://<release download host>"
  std::string_view pwsh_sha256;    // 64 lower-case hex digits
  std::string_view gh_sha256;
};

// The pins of this executable, or none when it was built without them. A
// release build has either all four or none; the test-only stand-in pins
// may lack the groups whose stand-in artefacts are not built.
std::optional<EngineImagePins> engine_image();
std::optional<RunnerImagePins> runner_image();
std::optional<ActReleasePins> act_release();
std::optional<RunnerToolsPins> runner_tools();

// The refusal of every CI submission in a build without engine pins.
inline constexpr std::string_view kNoEnginePins =
    "this build carries no CI engine pins; rebuild with -DVORN_CI_PINS_FILE=<pins file> "
    "(see vorn-service/ci/pins.example) to run CI";

}  // namespace vorn_service::ci::pins
