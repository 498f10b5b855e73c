/*
 * Builds the two argument lists of an act run in an engine container. One starts with `exec` and
 * ends at the act binary's path; the other holds the act options, starting with the event. Secrets
 * enter both lists by name alone, so their values stay out of the process arguments.
 */
#include "vorn_service/ci/act_command.hpp"

#include <fmt/format.h>

#include "vorn_service/ci/backend.hpp"

namespace vorn_service::ci::engine {

std::vector<std::string> act_exec(std::string_view container, const std::vector<Secret>& secrets) {
  std::vector<std::string> out = {"exec", "-w", fmt::format("{}/src", kRunRoot)};
  constexpr std::pair<std::string_view, std::string_view> kPrivateDirs[] = {
      {"HOME", "home"}, {"XDG_CACHE_HOME", "home/.cache"}, {"XDG_CONFIG_HOME", "home/.config"}, {"TMPDIR", "tmp"}};
  for (auto [name, dir] : kPrivateDirs) {
    out.emplace_back("--env");
    out.push_back(fmt::format("{}={}/{}", name, kRunRoot, dir));
  }
  // Docker reads `--env NAME` without "=" from its client's own environment, so each value must be
  // set there.
  for (const auto& [name, value] : secrets) {
    out.emplace_back("--env");
    out.push_back(name);
  }
  out.emplace_back(container);
  out.push_back(fmt::format("{}/bin/act", kRunRoot));
  return out;
}

// An overlay workflow is named by its copy under the run root's overlay directory; any other path
// is passed as it stands.
std::vector<std::string> ActInvocation::args(std::string_view runner_tag) const {
  std::vector<std::string> out = {
      event,
      "-W",
      overlay_workflow ? fmt::format("{}/overlay/{}", kRunRoot, workflow) : workflow,
      "--workflow-overlay",
      fmt::format("{}/overlay", kRunRoot),
      "--eventpath",
      fmt::format("{}/event.json", kRunRoot),
      "--json",
      "--pull=false",
      "--action-cache-path",
      fmt::format("{}/actions", kCacheMountTarget),
      "--use-new-action-cache",
      "--cache-server-path",
      fmt::format("{}/actcache/{}", kCacheMountTarget, cache_namespace),
      "--artifact-server-path",
      fmt::format("{}/artifacts", kRunRoot),
      "--env",
      fmt::format("PATH=/opt/hostedtoolcache/vorn-runner-tools/{}/bin:{}", kRunnerToolsId, kRunnerPath),
  };
  for (auto label : kRunnerPlatforms) {
    out.emplace_back("-P");
    out.push_back(fmt::format("{}={}", label, runner_tag));
  }
  // act looks up a bare `-s NAME` in its environment, which the `--env` entries of act_exec
  // provide.
  for (const auto& [name, value] : secrets) {
    out.emplace_back("-s");
    out.push_back(name);
  }
  if (job) {
    out.emplace_back("-j");
    out.push_back(*job);
  }
  for (auto& a : params.act_args()) out.push_back(std::move(a));
  return out;
}

// "A1" and "_x" pass; "1A", "A-B" and "" fail. Refusing "=" also keeps a name from being read as
// NAME=value.
bool is_secret_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace vorn_service::ci::engine
