/*
 * Replaces steps that configure GitHub Pages with a shell step that writes the same kind of
 * outputs, worked out from the repository's name without asking GitHub. The outputs are computed
 * once and become one script, which is shared by every step that remote_only::classify marks for
 * stubbing. If the repository's name is unusable, the document stays untouched.
 */
#include "vorn_service/ci/pages_stub.hpp"

#include <fmt/format.h>

#include <array>

#include "vorn_service/ci/remote_only.hpp"
#include "vorn_service/ci/yaml_edit.hpp"

namespace vorn_service::ci::pages_stub {

using vorn_core::YamlMapping;
using vorn_core::YamlValue;

namespace {

// The step keys a stub keeps, in this order.
constexpr std::array<std::string_view, 5> kKeptStepKeys = {"id", "name", "if", "continue-on-error",
                                                           "timeout-minutes"};

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Owner and repository names end up between single quotes in the stub's script, so a quote, space
// or newline must not get through.
bool plain_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!name_char(c)) return false;
  return true;
}

}  // namespace

// With the pages domain `pages.test`, `Octo/Docs` gives the host `octo.pages.test` and the base
// path `/Docs`. `Octo/octo.pages.test` is the owner's own site and gets an empty base path. A
// second slash fails the name check.
std::optional<std::vector<std::pair<std::string, std::string>>> site(std::string_view repository,
                                                                      const HostedService& service) {
  const auto slash = repository.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto owner = repository.substr(0, slash);
  const auto name = repository.substr(slash + 1);
  if (!plain_name(owner) || !plain_name(name) || name.find("..") != std::string_view::npos) return std::nullopt;
  const std::string host = fmt::format("{}.{}", yaml::ascii_lower(owner), service.pages_domain);
  const std::string origin = "https://" + host;
  const std::string base_path = yaml::ascii_lower(name) == yaml::ascii_lower(host) ? "" : fmt::format("/{}", name);
  return std::vector<std::pair<std::string, std::string>>{
      {"base_url", origin + base_path}, {"origin", origin}, {"host", host}, {"base_path", base_path}};
}

std::vector<std::string> stub_configure_pages(YamlValue& document, std::string_view repository,
                                              const HostedService& service) {
  std::vector<std::string> stubbed;
  const auto outputs = site(repository, service);
  if (!outputs) return stubbed;
  std::string script = "echo 'vorn ci: actions/configure-pages stubbed locally (GATE-012)'\n{\n";
  for (const auto& [name, value] : *outputs) script += fmt::format("echo '{}={}'\n", name, value);
  script += "} >> \"$GITHUB_OUTPUT\"\n";

  auto* top = yaml::mapping_of(document);
  auto* jobs_value = top ? yaml::find(*top, "jobs") : nullptr;
  auto* jobs = jobs_value ? yaml::mapping_of(*jobs_value) : nullptr;
  if (jobs == nullptr) return stubbed;
  for (auto& entry : *jobs) {
    auto* job = yaml::mapping_of(entry.value);
    auto* steps_value = job ? yaml::find(*job, "steps") : nullptr;
    auto* steps = steps_value ? yaml::sequence_of(*steps_value) : nullptr;
    if (steps == nullptr) continue;
    for (auto& item : *steps) {
      const auto* step = yaml::mapping_of(item);
      const auto* uses_value = step ? yaml::find(*step, "uses") : nullptr;
      const auto* uses = uses_value ? yaml::string_of(*uses_value) : nullptr;
      if (uses == nullptr) continue;
      YamlMapping with;
      if (const auto* w = yaml::find(*step, "with")) {
        if (const auto* m = yaml::mapping_of(*w)) {
          // One key that is not text makes the step count as having no inputs at all.
          bool text_keys = true;
          for (const auto& e : *m) text_keys = text_keys && yaml::string_of(e.key) != nullptr;
          if (text_keys) with = *m;
        }
      }
      if (remote_only::classify(*uses, with).kind != remote_only::StepClass::Kind::PagesStub) continue;
      YamlMapping stub;
      // Keeping `id` lets later steps go on reading this step's outputs by that id.
      for (const auto key : kKeptStepKeys)
        if (const auto* kept = yaml::find(*step, key)) yaml::set(stub, key, *kept);
      // A nameless step is shown under its action's name, as the `uses` text is otherwise lost.
      if (yaml::find(*step, "name") == nullptr) yaml::set(stub, "name", *uses_value);
      yaml::set(stub, "shell", yaml::string_value("bash"));
      yaml::set(stub, "run", yaml::string_value(script));
      // This destroys what `step`, `uses` and `uses_value` point to, so everything needed from
      // them is copied before. The job's key lies outside the item and can still be read.
      item = YamlValue{std::move(stub)};
      const auto* id = yaml::string_of(entry.key);
      // Added once per step: a job with two stubbed steps appears twice, and one whose key is not
      // text appears as an empty string.
      stubbed.push_back(id ? *id : std::string());
    }
  }
  return stubbed;
}

}  // namespace vorn_service::ci::pages_stub
