/*
 * Edits workflow documents in place for a local run and reads the marks those edits leave in the
 * log. One half puts a prefix before `run` scripts meant for bash or sh, and later cuts it and an
 * end-of-line marker out of text. The other half takes jobs whose `runs-on` comes from the matrix,
 * moves them to one fixed label and ties their steps to a test of the leg's label. A last step
 * prints a marker on legs that fail the test.
 */
#include "vorn_service/ci/markers.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "vorn_service/ci/yaml_edit.hpp"

namespace vorn_service::ci::flush {

using vorn_core::YamlValue;

namespace {

// A `defaults` value's `run.shell`: none when absent, null or unreadable.
// `readable` tells an unreadable value from one that names no shell.
std::optional<std::string> defaults_shell(const YamlValue* defaults, bool& readable) {
  readable = true;
  // `defaults`, its `run`, then that one's `shell`: an absent or null one
  // names no shell, and a mapping that is not one is unreadable.
  const YamlValue* at = defaults;
  for (std::string_view key : {"run", "shell"}) {
    if (at == nullptr || at->untagged().is_null()) return std::nullopt;
    const auto* map = yaml::mapping_of(*at);
    if (map == nullptr) {
      readable = false;
      return std::nullopt;
    }
    at = yaml::find(*map, key);
  }
  if (at == nullptr || at->untagged().is_null()) return std::nullopt;
  if (const auto* s = yaml::string_of(*at)) return *s;
  readable = false;
  return std::nullopt;
}

}  // namespace

// Judges the first word without its directory, so `/usr/bin/bash -e {0}` passes as `bash` and
// `pwsh` fails. A missing or blank shell passes too.
bool eligible_shell(const std::optional<std::string>& shell) {
  if (!shell || yaml::blank(*shell)) return true;
  const std::string_view trimmed = yaml::trim(*shell);
  // An expression has no value yet at this point, so the shell it will name is unknown.
  if (trimmed.find("${{") != std::string_view::npos) return false;
  const auto word_end = trimmed.find_first_of(" \t\n\r\f\v");
  const std::string_view word = trimmed.substr(0, word_end);
  const auto slash = word.rfind('/');
  const std::string_view program = slash == std::string_view::npos ? word : word.substr(slash + 1);
  return program == "bash" || program == "sh";
}

std::uint64_t trap_steps(YamlValue* steps, const std::optional<std::string>& default_shell) {
  if (steps == nullptr) return 0;
  auto* list = yaml::sequence_of(*steps);
  if (list == nullptr) return 0;
  std::uint64_t changed = 0;
  for (auto& item : *list) {
    auto* step = yaml::mapping_of(item);
    if (step == nullptr) continue;
    auto* run = yaml::find(*step, "run");
    if (run == nullptr || yaml::string_of(*run) == nullptr) continue;
    std::optional<std::string> own_shell;
    // A null `shell` counts as unset; one that is present but not text leaves the step alone.
    if (const auto* shell = yaml::find(*step, "shell"); shell != nullptr && !shell->untagged().is_null()) {
      const auto* s = yaml::string_of(*shell);
      if (s == nullptr) continue;
      own_shell = *s;
    }
    const auto& effective = own_shell && !yaml::blank(*own_shell) ? own_shell : default_shell;
    if (!eligible_shell(effective)) continue;
    auto& script = std::get<std::string>(yaml::untagged(*run).data);
    // A script that already has the prefix is neither changed nor counted, so a second pass over
    // the same document returns 0.
    if (script.starts_with(kTrapPrefix)) continue;
    script.insert(0, kTrapPrefix);
    ++changed;
  }
  return changed;
}

std::uint64_t add_traps(YamlValue& document) {
  auto* top = yaml::mapping_of(document);
  if (top == nullptr) return 0;
  bool readable = true;
  const auto workflow_shell = defaults_shell(yaml::find(*top, "defaults"), readable);
  std::uint64_t changed = 0;
  if (auto* jobs_value = yaml::find(*top, "jobs")) {
    if (auto* jobs = yaml::mapping_of(*jobs_value)) {
      for (auto& job_entry : *jobs) {
        auto* job = yaml::mapping_of(job_entry.value);
        if (job == nullptr) continue;
        bool job_readable = true;
        auto job_shell = defaults_shell(yaml::find(*job, "defaults"), job_readable);
        // The nearest shell wins: with `pwsh` for the workflow and `bash` for the job, a step that
        // names none is judged by `bash`.
        if (!job_readable || !job_shell) job_shell = workflow_shell;
        changed += trap_steps(yaml::find(*job, "steps"), job_shell);
      }
    }
  }
  // Steps under `runs` get no default shell, so one that names none counts as eligible.
  if (auto* runs_value = yaml::find(*top, "runs")) {
    if (auto* runs = yaml::mapping_of(*runs_value)) changed += trap_steps(yaml::find(*runs, "steps"), std::nullopt);
  }
  return changed;
}

// Cuts out every copy of the prefix, not just a leading one. With P for the prefix, `aPbPc` is
// gathered from `a`, `b` and the tail `c`.
std::string untrap(std::string text) {
  auto at = text.find(kTrapPrefix);
  if (at == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (at != std::string::npos) {
    out.append(text, from, at - from);
    from = at + kTrapPrefix.size();
    at = text.find(kTrapPrefix, from);
  }
  out.append(text, from);
  return out;
}

// None means the marker stood alone; an empty view means there was no text besides newlines. The
// result points into the caller's text, which must outlive it.
std::optional<std::string_view> strip_eol(std::string_view message) {
  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  if (!message.ends_with(kEolMarker)) return message;
  message.remove_suffix(kEolMarker.size());
  if (message.empty()) return std::nullopt;
  return message;
}

}  // namespace vorn_service::ci::flush

namespace vorn_service::ci::matrix_runner {

using vorn_core::YamlMapping;
using vorn_core::YamlValue;

namespace {

// The leg expression of a job the gate applies to, or none.
std::optional<std::string> leg_expression(const YamlMapping& job) {
  const auto* container = yaml::find(job, "container");
  if (container != nullptr && !container->untagged().is_null()) return std::nullopt;
  const auto* steps = yaml::find(job, "steps");
  if (steps == nullptr) return std::nullopt;
  const auto* list = yaml::sequence_of(*steps);
  if (list == nullptr || list->empty()) return std::nullopt;
  const auto* runs_on = yaml::find(job, "runs-on");
  if (runs_on == nullptr) return std::nullopt;
  const auto* label = yaml::string_of(*runs_on);
  if (label == nullptr) return std::nullopt;
  const auto inside = yaml::expression_inside(yaml::trim(*label));
  if (!inside) return std::nullopt;
  const std::string_view expression = yaml::trim(*inside);
  // The label must be a single expression that mentions the matrix. A further `${{` inside means
  // several expressions, which could not be placed within a larger one.
  if (expression.empty() || expression.find("${{") != std::string_view::npos ||
      expression.find("matrix") == std::string_view::npos)
    return std::nullopt;
  return std::string(expression);
}

// Gives a call such as `contains(fromJSON('["a","b"]'), matrix.os)`. On an array `contains`
// compares whole items, so part of a label does not match. dump() leaves single quotes as they
// are, so no local label may hold one.
std::string support_test(std::string_view leg) {
  const nlohmann::json labels(std::vector<std::string>(kLocalLabels.begin(), kLocalLabels.end()));
  return fmt::format("contains(fromJSON('{}'), {})", labels.dump(), leg);
}

// The step's new `if`: its own condition, if any, behind the support test.
std::string gated_condition(const YamlValue* condition, const std::string& support) {
  if (condition != nullptr) {
    const auto& v = condition->untagged();
    if (const auto* text = v.as_string(); text != nullptr && !yaml::blank(*text)) {
      const std::string_view trimmed = yaml::trim(*text);
      std::string_view inner = trimmed;
      if (const auto inside = yaml::expression_inside(trimmed)) {
        const std::string_view candidate = yaml::trim(*inside);
        if (!candidate.empty() && candidate.find("${{") == std::string_view::npos) inner = candidate;
      }
      // Without the parentheses, `S && a || b` would run the step on an unsupported leg whenever b
      // holds. fmt prints each doubled brace as one.
      return fmt::format("${{{{ {} && ({}) }}}}", support, inner);
    }
    if (const auto* flag = std::get_if<bool>(&v.data))
      return fmt::format("${{{{ {} && ({}) }}}}", support, *flag ? "true" : "false");
  }
  return fmt::format("${{{{ {} }}}}", support);
}

}  // namespace

std::vector<std::string> gate(YamlValue& document) {
  std::vector<std::string> gated;
  auto* top = yaml::mapping_of(document);
  if (top == nullptr) return gated;
  auto* jobs_value = yaml::find(*top, "jobs");
  auto* jobs = jobs_value ? yaml::mapping_of(*jobs_value) : nullptr;
  if (jobs == nullptr) return gated;
  for (auto& entry : *jobs) {
    const auto* id = entry.key.as_string();
    auto* job = yaml::mapping_of(entry.value);
    if (id == nullptr || job == nullptr) continue;
    const auto leg = leg_expression(*job);
    if (!leg) continue;
    const std::string support = support_test(*leg);
    yaml::set(*job, "runs-on", yaml::string_value("ubuntu-latest"));
    // Looked up after `runs-on` is set, so no pointer into the job is held across that change.
    // leg_expression has already shown that `steps` is a sequence.
    auto& steps = *yaml::sequence_of(*yaml::find(*job, "steps"));
    for (auto& item : steps) {
      auto* step = yaml::mapping_of(item);
      if (step == nullptr) continue;
      yaml::set(*step, "if", yaml::string_value(gated_condition(yaml::find(*step, "if"), support)));
    }
    YamlMapping env;
    yaml::set(env, "VORN_RUNS_ON", yaml::string_value(fmt::format("${{{{ {} }}}}", *leg)));
    YamlMapping gate_step;
    yaml::set(gate_step, "id", yaml::string_value(std::string(kGateStepId)));
    yaml::set(gate_step, "name", yaml::string_value(std::string(kGateStepName)));
    // The opposite of the test put on the job's own steps, so a leg runs either those or this one.
    yaml::set(gate_step, "if", yaml::string_value(fmt::format("${{{{ !{} }}}}", support)));
    yaml::set(gate_step, "shell", yaml::string_value("bash"));
    yaml::set(gate_step, "env", YamlValue{std::move(env)});
    // The shell's printf turns `\036` into the byte 0x1E. The label comes through the environment,
    // so quotes or `$` in it do not become part of the script.
    yaml::set(gate_step, "run", yaml::string_value("printf '\\036vorn:unsupported-runner %s\\n' \"$VORN_RUNS_ON\""));
    steps.push_back(YamlValue{std::move(gate_step)});
    gated.push_back(*id);
  }
  return gated;
}

bool is_unsupported_marker(std::string_view line) { return line.starts_with(kUnsupportedMarker); }

// act's own text may stand anywhere in the message, the marker only at its start.
bool is_unsupported_notice(std::string_view message) {
  return message.find(kActUnsupportedText) != std::string_view::npos || is_unsupported_marker(message);
}

std::string describe(std::string_view line) {
  if (!is_unsupported_marker(line)) return std::string(line);
  const std::string_view label = yaml::trim(line.substr(kUnsupportedMarker.size()));
  return fmt::format("vorn: runs-on {} is not a local runner; this leg is unsupported", label);
}

}  // namespace vorn_service::ci::matrix_runner
