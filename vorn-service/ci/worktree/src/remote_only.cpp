/*
 * Decides which steps and jobs cannot do their work away from GitHub, and swaps such jobs for a
 * placeholder. Steps are judged by the start of their `uses` text against a fixed table; a job is
 * judged by its own declaration first, then its steps, then its permissions. A job found
 * remote-only keeps its place in the workflow but loses its real steps, and the reason goes both
 * into its environment and to the caller.
 */
#include "vorn_service/ci/remote_only.hpp"

#include <fmt/format.h>

#include <array>

#include "vorn_service/ci/yaml_edit.hpp"

namespace vorn_service::ci::remote_only {

using vorn_core::YamlMapping;
using vorn_core::YamlValue;

namespace {

// A row matches by prefix, so `actions/deploy-pages@v4` is caught whatever follows the name.
struct HostedAction {
  std::string_view prefix;
  std::string_view reason;
};

// Searched in order; the first prefix the step's `uses` begins with decides.
// The first row is the Pages configuration, judged by its inputs.
constexpr std::array<HostedAction, 14> kHostedActions = {{
    {kConfigurePages, ""},
    {"github/codeql-action/", "code scanning needs GitHub's code-scanning backend"},
    {"actions/dependency-review-action", "needs GitHub's dependency graph API"},
    {"actions/deploy-pages", "deploys to GitHub Pages"},
    {"actions/attest-build-provenance", "needs an OIDC token and sigstore"},
    {"actions/attest-sbom", "needs an OIDC token and sigstore"},
    {"actions/attest", "needs an OIDC token and sigstore"},
    {"pypa/gh-action-pypi-publish", "trusted publishing needs an OIDC token"},
    {"dependabot/fetch-metadata", "needs a Dependabot PR"},
    {"codecov/codecov-action", "uploads to the hosted Codecov service"},
    {"coverallsapp/github-action", "uploads to the hosted Coveralls service"},
    {"sonarsource/sonarcloud-github-action", "runs on the hosted SonarCloud service"},
    {"sonarsource/sonarqube-scan-action", "runs on a hosted SonarQube server"},
    {"coderabbitai/", "a CodeRabbit (GitHub App) action"},
}};

// The configure-pages inputs that edit a generator's config from the live site.
constexpr std::array<std::string_view, 2> kGeneratorInputs = {"static_site_generator", "generator_config_file"};

// The keys a stand-by job keeps, in this order.
constexpr std::array<std::string_view, 7> kKeptJobKeys = {"name",     "needs",           "if",
                                                          "runs-on",  "strategy",        "timeout-minutes",
                                                          "continue-on-error"};

}  // namespace

// The order of the rows matters: `actions/attest-sbom@v1` also begins with `actions/attest`, and
// the longer row has to come first to be the one named in the reason.
StepClass classify(std::string_view uses, const YamlMapping& with) {
  for (std::size_t row = 0; row < kHostedActions.size(); ++row) {
    const auto& action = kHostedActions[row];
    if (!uses.starts_with(action.prefix)) continue;
    // Tied to the table's order: the Pages configuration must stay the first row. It can be
    // stubbed unless a generator input is present, and presence alone counts, even with a null
    // value.
    if (row == 0) {
      for (const auto input : kGeneratorInputs)
        if (yaml::find(with, input) != nullptr)
          return {StepClass::Kind::RemoteOnly,
                  fmt::format("uses {} with {}: it edits the generator's config from the live Pages site",
                              kConfigurePages, input)};
      return {StepClass::Kind::PagesStub, {}};
    }
    return {StepClass::Kind::RemoteOnly, fmt::format("uses {}: {}", action.prefix, action.reason)};
  }
  return {StepClass::Kind::Local, {}};
}

std::optional<std::string> reason(const workflow::Job& job) {
  // A declaration overrides the checks below, and its text becomes the reason. A null one counts
  // as absent.
  if (const auto* declared = yaml::find(job.env, kDeclarationVariable);
      declared != nullptr && !declared->untagged().is_null()) {
    std::string text;
    if (const auto* s = yaml::string_of(*declared)) {
      text = std::string(yaml::trim(*s));
    } else if (auto written = vorn_core::write_yaml(*declared)) {
      text = std::string(yaml::trim(*written));
    }
    // A blank declaration still makes the job remote-only, so it needs some words to show.
    if (text.empty()) return fmt::format("declared {}", kDeclarationVariable);
    return text;
  }
  for (const auto& step : job.steps) {
    if (!step.uses) continue;
    auto judged = classify(*step.uses, step.with);
    // The first remote-only step decides. A step that can be stubbed does not hold the job back.
    if (judged.kind == StepClass::Kind::RemoteOnly) return std::move(judged.reason);
  }
  if (job.permissions) {
    if (const auto* scopes = std::get_if<std::map<std::string, std::string>>(&*job.permissions)) {
      if (auto it = scopes->find("id-token"); it != scopes->end() && it->second == "write")
        return "requests id-token: write; act has no OIDC issuer";
    }
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> confine(YamlValue& document) {
  std::vector<std::pair<std::string, std::string>> confined;
  auto* top = yaml::mapping_of(document);
  auto* jobs_value = top ? yaml::find(*top, "jobs") : nullptr;
  auto* jobs = jobs_value ? yaml::mapping_of(*jobs_value) : nullptr;
  if (jobs == nullptr) return confined;
  for (auto& entry : *jobs) {
    const auto* id = yaml::string_of(entry.key);
    const auto* job_map = yaml::mapping_of(entry.value);
    // Jobs without `steps`, such as calls to reusable workflows, are left as they are.
    if (id == nullptr || job_map == nullptr || yaml::find(*job_map, "steps") == nullptr) continue;
    auto job = workflow::read_job(entry.value);
    if (!job) continue;
    auto why = reason(*job);
    if (!why) continue;
    YamlMapping stand_by;
    // `needs`, `if` and `strategy` keep the job's place in the graph and its matrix legs. Keys
    // outside the list, such as `permissions`, are dropped.
    for (const auto key : kKeptJobKeys)
      if (const auto* kept = yaml::find(*job_map, key)) yaml::set(stand_by, key, *kept);
    YamlMapping env;
    // The reason is stored as a declaration, so judging the rewritten job again gives the same
    // reason although its steps are gone.
    yaml::set(env, kDeclarationVariable, yaml::string_value(*why));
    yaml::set(stand_by, "env", YamlValue{std::move(env)});
    YamlMapping step;
    yaml::set(step, "name", yaml::string_value(std::string(kStandByStepName)));
    yaml::set(step, "run", yaml::string_value(std::string(kStandByScript)));
    yaml::set(stand_by, "steps", YamlValue{vorn_core::YamlSequence{YamlValue{std::move(step)}}});
    confined.emplace_back(*id, *why);
    // Comes last because `job_map` points into the value that is replaced here.
    entry.value = YamlValue{std::move(stand_by)};
  }
  return confined;
}

}  // namespace vorn_service::ci::remote_only
