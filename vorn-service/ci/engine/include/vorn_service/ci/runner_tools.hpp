#pragma once
// The runner tools (PowerShell and the GitHub CLI) that workflow steps may
// call inside act's job containers: one shell command line, run in an engine,
// that starts a throw-away container of the runner image with the inner tool
// volume mounted and installs both tools there from their pinned release
// archives, once per tools generation. Every archive is checked against its
// SHA-256 pin before it is unpacked.

#include <string>
#include <string_view>

#include "vorn_service/ci/act_engine_create.hpp"
#include "vorn_service/ci/pins.hpp"

namespace vorn_service::ci::engine::runner_tools {

// The inner Docker volume act mounts at /opt/hostedtoolcache in job containers.
inline constexpr std::string_view kToolVolume = "act-toolcache";
inline constexpr std::string_view kPwshPath =
    "PowerShell/PowerShell/releases/download/v7.6.6/powershell-7.6.6-linux-x64.tar.gz";
inline constexpr std::string_view kGhPath = "cli/cli/releases/download/v2.102.0/gh_2.102.0_linux_amd64.tar.gz";

// The installer the throw-away container runs under bash, with the tools
// generation, download addresses and pins filled in.
[[nodiscard]] std::string installer(const pins::RunnerToolsPins& pins);

// "docker run --rm --platform linux/amd64 --volume act-toolcache:/opt/hostedtoolcache
//  --entrypoint bash <runner tag> -ec '<installer, single-quoted>'".
[[nodiscard]] std::string prepare_script(std::string_view runner_tag, const pins::RunnerToolsPins& pins);
// The same from this executable's pins; the no-pins refusal without them.
[[nodiscard]] act_engine::Result<std::string> prepare_script();

// `text` as the inside of a single-quoted shell word: each "'" becomes "'\''".
[[nodiscard]] std::string single_quoted_inside(std::string_view text);

}  // namespace vorn_service::ci::engine::runner_tools
