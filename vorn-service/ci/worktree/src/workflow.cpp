#include "vorn_service/ci/workflow.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "vorn_service/ci/markers.hpp"
#include "vorn_service/ci/remote_only.hpp"
#include "vorn_service/ci/yaml_edit.hpp"

namespace vorn_service::ci::workflow {

using vorn_core::YamlMapping;
using vorn_core::YamlValue;

namespace {

// Workflow files are small; a bigger file is not read for the declared steps.
constexpr std::uintmax_t kMaxWorkflowBytes = 16u << 20;

std::unexpected<ReadError> type_error(const YamlValue& value, std::string_view expected) {
  return std::unexpected(ReadError{fmt::format("invalid type: {}, expected {}", yaml::kind_name(value), expected)});
}

bool absent(const YamlValue* value) { return value == nullptr || value->untagged().is_null(); }

// A mapping whose keys are all strings, read through `field`.
template <typename Field>
std::expected<void, ReadError> each_field(const YamlValue& value, std::string_view expected, Field&& field) {
  const auto* map = yaml::mapping_of(value);
  if (map == nullptr) return type_error(value, expected);
  for (const auto& entry : *map) {
    const auto* key = yaml::string_of(entry.key);
    if (key == nullptr) return type_error(entry.key, "field identifier");
    if (auto r = field(*key, entry.value); !r) return r;
  }
  return {};
}

std::expected<std::optional<std::string>, ReadError> optional_text(const YamlValue& value) {
  if (value.untagged().is_null()) return std::nullopt;
  if (const auto* s = yaml::string_of(value)) return *s;
  return type_error(value, "a string");
}

std::expected<YamlMapping, ReadError> text_keyed_map(const YamlValue& value) {
  if (value.untagged().is_null()) return YamlMapping{};
  const auto* map = yaml::mapping_of(value);
  if (map == nullptr) return type_error(value, "a map");
  for (const auto& entry : *map)
    if (yaml::string_of(entry.key) == nullptr) return type_error(entry.key, "a string");
  return *map;
}

std::expected<std::optional<Permissions>, ReadError> read_permissions(const YamlValue& value) {
  if (value.untagged().is_null()) return std::nullopt;
  std::optional<Permissions> out;
  if (const auto* s = yaml::string_of(value)) {
    out.emplace(std::in_place_index<0>, *s);
    return out;
  }
  const ReadError no_variant{"data did not match any variant of untagged enum Permissions"};
  const auto* map = yaml::mapping_of(value);
  if (map == nullptr) return std::unexpected(no_variant);
  std::map<std::string, std::string> scopes;
  for (const auto& entry : *map) {
    const auto* scope = yaml::string_of(entry.key);
    const auto* level = yaml::string_of(entry.value);
    if (scope == nullptr || level == nullptr) return std::unexpected(no_variant);
    scopes.emplace(*scope, *level);
  }
  out.emplace(std::in_place_index<1>, std::move(scopes));
  return out;
}

std::expected<Step, ReadError> read_step(const YamlValue& value) {
  Step step;
  auto r = each_field(value, "struct Step", [&](const std::string& key, const YamlValue& v) -> std::expected<void, ReadError> {
    std::optional<std::string>* text = key == "id"     ? &step.id
                                       : key == "name" ? &step.name
                                       : key == "uses" ? &step.uses
                                       : key == "run"  ? &step.run
                                                       : nullptr;
    if (text != nullptr) {
      auto read = optional_text(v);
      if (!read) return std::unexpected(read.error());
      *text = std::move(*read);
    } else if (key == "with") {
      auto read = text_keyed_map(v);
      if (!read) return std::unexpected(read.error());
      step.with = std::move(*read);
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return step;
}

ReadError from_yaml_error(const vorn_core::YamlError& error) {
  if (error.duplicate_key) return ReadError{fmt::format("duplicate field `{}`", *error.duplicate_key)};
  return ReadError{error.message};
}

}  // namespace

std::string Step::display() const {
  if (name) return *name;
  if (uses) return *uses;
  if (run) return std::string(yaml::trim(flush::untrap(*run)));
  return {};
}

std::expected<Job, ReadError> read_job(const YamlValue& value) {
  Job job;
  if (value.untagged().is_null()) return job;
  auto r = each_field(value, "struct Job", [&](const std::string& key, const YamlValue& v) -> std::expected<void, ReadError> {
    if (key == "steps") {
      if (v.untagged().is_null()) return {};
      const auto* list = yaml::sequence_of(v);
      if (list == nullptr) return type_error(v, "a sequence");
      for (const auto& item : *list) {
        auto step = read_step(item);
        if (!step) return std::unexpected(step.error());
        job.steps.push_back(std::move(*step));
      }
    } else if (key == "env") {
      auto env = text_keyed_map(v);
      if (!env) return std::unexpected(env.error());
      job.env = std::move(*env);
    } else if (key == "permissions") {
      auto permissions = read_permissions(v);
      if (!permissions) return std::unexpected(permissions.error());
      job.permissions = std::move(*permissions);
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return job;
}

std::expected<Workflow, ReadError> from_value(const YamlValue& document) {
  Workflow workflow;
  if (document.untagged().is_null()) return workflow;
  auto r = each_field(document, "struct Workflow", [&](const std::string& key, const YamlValue& v) -> std::expected<void, ReadError> {
    if (key != "jobs" || absent(&v)) return {};
    const auto* jobs = yaml::mapping_of(v);
    if (jobs == nullptr) return type_error(v, "a map");
    for (const auto& entry : *jobs) {
      const auto* id = yaml::string_of(entry.key);
      if (id == nullptr) return type_error(entry.key, "a string");
      auto job = read_job(entry.value);
      if (!job) return std::unexpected(job.error());
      workflow.jobs.insert_or_assign(*id, std::move(*job));
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return workflow;
}

std::expected<Workflow, ReadError> read(std::string_view text) {
  auto document = vorn_core::read_yaml(text);
  if (!document) {
    if (document.error().no_document) return Workflow{};
    return std::unexpected(from_yaml_error(document.error()));
  }
  return from_value(*document);
}

Declared declared(const std::filesystem::path& directory, const std::filesystem::path& relative) {
  std::error_code ec;
  const auto path = directory / relative;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxWorkflowBytes) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) return {};
  auto workflow = read(text.str());
  if (!workflow) return {};
  Declared out;
  for (const auto& [id, job] : workflow->jobs) {
    if (auto why = remote_only::reason(job)) out.remote_only.emplace(id, std::move(*why));
    auto& steps = out.steps[id];
    for (std::size_t i = 0; i < job.steps.size(); ++i) {
      const auto& step = job.steps[i];
      if (step.id == matrix_runner::kGateStepId) continue;
      steps.push_back(DeclaredStep{step.id.value_or(std::to_string(i)), step.display()});
    }
  }
  return out;
}

}  // namespace vorn_service::ci::workflow
