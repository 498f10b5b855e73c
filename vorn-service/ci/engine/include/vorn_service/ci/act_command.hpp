#pragma once
// Act's command line inside an engine: the docker exec prefix that starts the
// installed act program with its private home and temporary directories, and
// act's own arguments for one run. Both are plain argument lists, never one
// shell string, so no value is ever read by a shell on the way. Secrets are
// named only: their values reach act through the docker child's environment
// ("--env NAME" copies the variable into the exec'd process, "-s NAME" makes
// act read it from its own).

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn_service/ci/params.hpp"

namespace vorn_service::ci::engine {

// The runner tools generation; it names their directory in the tool volume.
inline constexpr std::string_view kRunnerToolsId = "pwsh-7.6.6-gh-2.102.0";
// The PATH of the pinned runner image's configuration; job steps get the
// runner tools' directory in front of it.
inline constexpr std::string_view kRunnerPath =
    "/opt/acttoolcache/node/24.19.0/x64/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/usr/games:"
    "/usr/local/games:/snap/bin";
// The runner labels act maps to the local runner image, in this order.
inline constexpr std::array<std::string_view, 3> kRunnerPlatforms = {"ubuntu-latest", "ubuntu-24.04", "ubuntu-22.04"};

// (name, value); only the name ever reaches an argument list.
using Secret = std::pair<std::string, std::string>;

// The act invocation of one run.
struct ActInvocation {
  std::string event;
  std::string workflow;  // relative to the workspace root
  // The overlay holds a rewritten copy of `workflow`: act reads that one.
  bool overlay_workflow = false;
  std::string cache_namespace;
  std::vector<Secret> secrets;
  std::optional<std::string> job;
  params::RunParams params;

  // Act's arguments without the program path: 24 fixed ones with the local
  // runner image tag in the platform mappings, then "-s NAME" per secret,
  // "-j JOB", and the run parameters.
  [[nodiscard]] std::vector<std::string> args(std::string_view runner_tag) const;
};

// The docker arguments that start act in `container`, up to and including
// the act program's path: 13 plus two per secret.
[[nodiscard]] std::vector<std::string> act_exec(std::string_view container, const std::vector<Secret>& secrets);

// Whether `name` may be handed over by name: an environment variable name
// ([A-Za-z_][A-Za-z0-9_]*). Anything else ("A=B" above all) would put a
// value on the command line.
[[nodiscard]] bool is_secret_name(std::string_view name);

}  // namespace vorn_service::ci::engine
