/*
 * Runs one `docker inspect` for a resource and turns its output into an observed id, name and
 * label map. inspect() picks the template for the kind, runs Docker under a size and a time bound
 * and hands the outcome to read_inspection(), which decides between found, absent and failed.
 * These are three distinct results: a filled record, an empty optional, or an error text.
 */
#include "registry_v4_docker.hpp"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "args.hpp"
#include "vorn_engine/reinspect.hpp"

namespace vorn_native::registry {

namespace {

namespace v4 = vorn_service::python_v4;
using vorn_registry::ResourceKind;

struct KindForm {
  std::string_view word;
  std::string_view format;
};

// Each template prints id, name and labels with tabs between them. A volume and an image have a
// single identifier for both of the first fields, so it is printed twice and the field count stays
// three.
KindForm form_of(ResourceKind kind) {
  switch (kind) {
    case ResourceKind::Container: return {"container", "{{.Id}}\t{{.Name}}\t{{json .Config.Labels}}"};
    case ResourceKind::Volume: return {"volume", "{{.Name}}\t{{.Name}}\t{{json .Labels}}"};
    case ResourceKind::Image: return {"image", "{{.Id}}\t{{.Id}}\t{{json .Config.Labels}}"};
    case ResourceKind::Network:
    case ResourceKind::Builder: break;
  }
  return {"network", "{{.Id}}\t{{.Name}}\t{{json .Labels}}"};
}

bool says_absent(ResourceKind kind, const vorn_engine::CommandResult& result) {
  switch (kind) {
    case ResourceKind::Container: return vorn_engine::is_absent_container(result);
    case ResourceKind::Volume: return vorn_engine::is_absent_volume(result);
    case ResourceKind::Image: return vorn_engine::is_absent_image(result);
    case ResourceKind::Network:
    case ResourceKind::Builder: break;
  }
  return vorn_engine::is_absent_network(result);
}

v4::PythonV4Inspection fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Keeps empty fields, so `a\t\tb` gives three parts and empty text gives one. The views point into
// the caller's text.
std::vector<std::string_view> split_tabs(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto tab = text.find('\t');
    parts.push_back(text.substr(0, tab));
    if (tab == std::string_view::npos) return parts;
    text.remove_prefix(tab + 1);
  }
}

}  // namespace

v4::PythonV4Inspection read_inspection(ResourceKind kind, const vorn_engine::RunResult& run) {
  if (!run) return fail(kInspectFailed);
  if (run->status != 0) {
    if (says_absent(kind, *run)) return std::optional<v4::PythonV4ObservedResource>{};
    return fail(kInspectFailed);
  }
  std::string_view out = run->stdout;
  // Checked before the split because id and name are copied as they stand; only the labels go
  // through the JSON parser.
  if (!args::is_utf8(out)) return fail(kInvalidInspect);
  while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.remove_suffix(1);
  // JSON escapes a tab inside a string, so labels cannot add a field, while a raw tab in a name
  // gives four fields and is refused.
  const auto fields = split_tabs(out);
  if (fields.size() != 3 || fields[0].empty() || fields[1].empty()) return fail(kInvalidInspect);
  nlohmann::json labels;
  try {
    labels = nlohmann::json::parse(fields[2]);
  } catch (const nlohmann::json::exception&) {
    return fail(kInvalidInspectLabels);
  }
  if (!labels.is_object()) return fail(kInvalidInspectLabels);
  v4::PythonV4ObservedResource observed{std::string(fields[0]), std::string(fields[1]), {}};
  for (const auto& [key, value] : labels.items()) {
    // One value that is not a string refuses the whole object; no partial label set is returned.
    if (!value.is_string()) return fail(kInvalidInspectLabels);
    observed.labels.emplace(key, value.get<std::string>());
  }
  return observed;
}

v4::PythonV4Inspection OfflinePythonV4Docker::inspect(ResourceKind kind, std::string_view name) {
  if (kind == ResourceKind::Builder) return std::optional<v4::PythonV4ObservedResource>{};
  const KindForm form = form_of(kind);
  const std::vector<std::string> args = {std::string(form.word), "inspect", "--format", std::string(form.format), "--",
                                         std::string(name)};
  const auto run = docker_.with_args(args).capture(vorn_engine::CommandLimits{
      kInspectMaxBytes, std::chrono::duration_cast<std::chrono::nanoseconds>(kInspectDeadline)});
  return read_inspection(kind, run);
}

}  // namespace vorn_native::registry
