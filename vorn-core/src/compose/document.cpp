// The Compose document parser: top-level and service keys, the build reader,
// top-level volumes and networks, and the cross-reference check.

#include <fmt/format.h>

#include "vorn_base/try.hpp"
#include "vorn_core/compose.hpp"
#include "vorn_core/compose/yaml.hpp"
#include "vorn_core/quoted.hpp"

namespace vorn_core::compose {

using namespace yaml;

namespace {

// Wraps ComposeError::make in std::unexpected, so a refusal can be returned directly from a
// function whatever type its Result holds.
std::unexpected<ComposeError> error(ComposeErrorKind kind, std::string_view path, std::string_view message,
                                    std::string_view remedy) {
  return std::unexpected(ComposeError::make(kind, path, message, remedy));
}

// Reads one top-level volume or network. A null body, as in a bare "data:", is accepted and gives
// the defaults. Null and mapping are tested without looking through tags, so a tagged body is
// refused, although parse_resources does look through a tag on the map around it. The arguments
// allowed and network have to agree: internal is read only when network is true, so adding that
// key to the list for volumes would not get it read.
Result<ResourceSpec> parse_resource(const YamlValue& value, const std::string& member,
                                    const std::vector<std::string_view>& allowed, bool network) {
  ResourceSpec spec;
  // Set before the null return below, so that a network without a body still says internal is
  // false. For a volume the field keeps the default of ResourceSpec.
  if (network) spec.internal = false;
  if (value.is_null()) return spec;
  const auto* m = value.as_mapping();
  if (!m)
    return error(ComposeErrorKind::InvalidShape, member, "resource must be null or a mapping", kShapeRemedy);
  VORN_CHECK(check_keys(*m, allowed, member));
  VORN_TRY(driver, optional_at(*m, "driver", member, optional_string));
  spec.driver = std::move(*driver);
  if (const YamlValue* opts = get(*m, "driver_opts")) {
    VORN_TRY(map, parse_string_map(*opts, join(member, "driver_opts")));
    spec.driver_opts = std::move(*map);
  }
  if (const YamlValue* labels = get(*m, "labels")) {
    VORN_TRY(map, parse_string_map_or_list(*labels, join(member, "labels")));
    spec.labels = std::move(*map);
  }
  VORN_TRY(external, optional_at(*m, "external", member, optional_bool));
  spec.external = external->value_or(false);
  VORN_TRY(name, optional_at(*m, "name", member, optional_string));
  spec.name = std::move(*name);
  if (network) {
    VORN_TRY(internal, optional_at(*m, "internal", member, optional_bool));
    spec.internal = internal->value_or(false);
  }
  return spec;
}

// Reads the build key in its two forms. No key gives an empty optional, which parse_service takes
// as "no build"; a key with a null value is neither string nor mapping and is refused. The string
// form "build: ./app" sets only the context and leaves dockerfile at the default of BuildSpec,
// while the mapping form sets both fields.
Result<std::optional<BuildSpec>> parse_build(const YamlMapping& service, const std::string& service_path) {
  const YamlValue* value = get(service, "build");
  if (!value) return std::optional<BuildSpec>{};
  const std::string bp = join(service_path, "build");
  BuildSpec build;
  if (const auto* s = value->as_string()) {
    VORN_TRY(context, normalize_relative_path(*s, bp));
    build.context = std::move(*context);
    return std::optional<BuildSpec>(std::move(build));
  }
  const auto* m = value->as_mapping();
  if (!m)
    return error(ComposeErrorKind::InvalidShape, bp, "build must be a relative context string or mapping",
                 kShapeRemedy);
  static const std::vector<std::string_view> kBuildKeys = {"context", "dockerfile"};
  VORN_CHECK(check_keys(*m, kBuildKeys, bp));
  const std::string context_path = bp + ".context";
  const std::string dockerfile_path = bp + ".dockerfile";
  VORN_TRY(context, required_string(*m, "context", context_path));
  VORN_TRY(dockerfile, optional_string(*m, "dockerfile", dockerfile_path));
  VORN_TRY(context_norm, normalize_relative_path(*context, context_path));
  // The fallback name goes through the same normalization as a written one. With {context: ./app}
  // alone, "Dockerfile" is normalized on its own and is not joined to the context here.
  VORN_TRY(dockerfile_norm, normalize_relative_path(dockerfile->value_or("Dockerfile"), dockerfile_path));
  build.context = std::move(*context_norm);
  build.dockerfile = std::move(*dockerfile_norm);
  return std::optional<BuildSpec>(std::move(build));
}

// Reads one service; sp is its path in the document, such as the one joined from "services" and
// "web", and prefixes the path of each field's error. Fields are read in a fixed order and the
// first failure ends the read, so a service with several faults reports one. A new key needs both
// an entry in kServiceKeys and code below that stores it.
Result<ServiceSpec> parse_service(const YamlValue& value, const std::string& sp) {
  static const std::vector<std::string_view> kServiceKeys = {
      "image",  "build",  "profiles", "volumes",    "networks",   "environment",    "ports", "depends_on",
      "healthcheck", "labels", "command", "entrypoint", "restart", "container_name", "tmpfs", "working_dir"};
  VORN_TRY(m_ptr, mapping(value, sp));
  const YamlMapping& m = **m_ptr;
  VORN_CHECK(check_keys(m, kServiceKeys, sp));
  ServiceSpec service;

  const std::string image_path = join(sp, "image");
  VORN_TRY(image, optional_string(m, "image", image_path));
  // A missing image is fine at this point, because build may stand in for it; an image that is
  // written but empty is refused even when build is present.
  if (*image && (*image)->empty())
    return error(ComposeErrorKind::InvalidValue, image_path, "image must not be empty", kCorrectionRemedy);
  service.image = std::move(*image);
  VORN_TRY(build, parse_build(m, sp));
  service.build = std::move(*build);
  // Can only be decided once both keys are read. Declaring both is accepted, and both are then
  // kept.
  if (!service.image && !service.build)
    return error(ComposeErrorKind::InvalidValue, sp, "a planned service must declare image or build",
                 kCorrectionRemedy);

  VORN_TRY(profiles, optional_at(m, "profiles", sp, optional_string_list));
  if (*profiles) service.profiles = std::move(**profiles);
  if (const YamlValue* v = get(m, "volumes")) {
    VORN_TRY(mounts, parse_mounts(*v, join(sp, "volumes")));
    service.mounts = std::move(*mounts);
  }
  if (const YamlValue* v = get(m, "networks")) {
    VORN_TRY(networks, parse_network_refs(*v, join(sp, "networks")));
    service.networks = std::move(*networks);
  }
  if (const YamlValue* v = get(m, "environment")) {
    VORN_TRY(env, parse_string_map_or_list(*v, join(sp, "environment")));
    service.environment = std::move(*env);
  }
  if (const YamlValue* v = get(m, "ports")) {
    VORN_TRY(ports, string_list(*v, join(sp, "ports")));
    service.ports = std::move(*ports);
  }
  if (const YamlValue* v = get(m, "depends_on")) {
    VORN_TRY(deps, parse_dependencies(*v, join(sp, "depends_on")));
    service.depends_on = std::move(*deps);
  }
  // A null healthcheck counts as absent. Without the null test it would reach parse_healthcheck,
  // which refuses anything but a mapping. The other list and map keys have no such exception: a
  // bare "networks:" or "depends_on:" is refused by its reader.
  if (const YamlValue* v = get(m, "healthcheck"); v && !v->is_null()) {
    VORN_TRY(health, parse_healthcheck(*v, join(sp, "healthcheck")));
    service.healthcheck = std::move(*health);
  }
  if (const YamlValue* v = get(m, "labels")) {
    VORN_TRY(labels, parse_string_map_or_list(*v, join(sp, "labels")));
    service.labels = std::move(*labels);
  }
  VORN_TRY(command, optional_at(m, "command", sp, optional_command));
  service.command = std::move(*command);
  VORN_TRY(entrypoint, optional_at(m, "entrypoint", sp, optional_command));
  service.entrypoint = std::move(*entrypoint);

  if (const YamlValue* v = get(m, "working_dir")) {
    const std::string wd_path = join(sp, "working_dir");
    VORN_TRY(working_dir, scalar_string(*v, wd_path));
    VORN_TRY(normal, normalize_container_path(*working_dir, wd_path));
    service.working_dir = std::move(*normal);
  }
  if (const YamlValue* v = get(m, "restart")) {
    const std::string restart_path = join(sp, "restart");
    VORN_TRY(restart, scalar_string(*v, restart_path));
    const auto& r = *restart;
    // The comparison is exact, so a form with a retry count such as "on-failure:3" is refused. An
    // unquoted no arrives here as a string, because the YAML reader follows the core schema and
    // does not turn it into false.
    if (r != "no" && r != "always" && r != "on-failure" && r != "unless-stopped")
      return std::unexpected(ComposeError::unsupported(restart_path, "use no, always, on-failure, or unless-stopped"));
    service.restart = std::move(*restart);
  }
  if (const YamlValue* v = get(m, "container_name")) {
    const std::string cn_path = join(sp, "container_name");
    VORN_TRY(container_name, scalar_string(*v, cn_path));
    if (container_name->empty())
      return error(ComposeErrorKind::InvalidValue, cn_path, "container_name must not be empty", kCorrectionRemedy);
    service.container_name = std::move(*container_name);
  }
  // Must stay after the volumes block, whose assignment replaces the whole mount list and would
  // discard entries added earlier. Two volumes and one tmpfs entry "/run" give three mounts, the
  // tmpfs one last. The whole entry is taken as the target path, with no options split off, and a
  // bad entry is reported at the key's path without an index.
  if (const YamlValue* v = get(m, "tmpfs")) {
    const std::string tmpfs_path = join(sp, "tmpfs");
    VORN_TRY(entries, string_or_list(*v, tmpfs_path));
    for (const auto& entry : *entries) {
      VORN_TRY(target, normalize_container_path(entry, tmpfs_path));
      MountSpec mount;
      mount.kind = MountSpec::Kind::Tmpfs;
      mount.target = std::move(*target);
      service.mounts.push_back(std::move(mount));
    }
  }
  return service;
}

}  // namespace

// Reads a whole top-level volumes or networks section into a map sorted by name. A null pointer
// means the key is absent and gives an empty map, whereas a key written with nothing under it is a
// null value, not a mapping, and is refused. Each name has to pass identifier before its body is
// read.
Result<std::map<std::string, ResourceSpec>> parse_resources(const YamlValue* value, const std::string& path,
                                                            const std::vector<std::string_view>& allowed,
                                                            bool network) {
  std::map<std::string, ResourceSpec> out;
  if (!value) return out;
  const auto* m = value->untagged().as_mapping();
  if (!m) return error(ComposeErrorKind::InvalidShape, path, "must be a YAML mapping", kShapeRemedy);
  for (const auto& e : *m) {
    const auto* key = e.key.untagged().as_string();
    if (!key) return error(ComposeErrorKind::InvalidShape, path, "mapping keys must be strings", kShapeRemedy);
    const std::string member = join(path, *key);
    VORN_CHECK(identifier(*key, member));
    VORN_TRY(spec, parse_resource(e.value, member, allowed, network));
    // Should two keys give the same text, for instance one of them carrying a tag, the later entry
    // replaces the earlier.
    out.insert_or_assign(*key, std::move(*spec));
  }
  return out;
}

// Checks that the names services use are declared, and stops at the first one that is not.
// Services are visited in name order, not document order, and within each the order is mounts,
// networks, dependencies. Bind and tmpfs mounts are passed over because their source names no
// top-level volume. Compose's implicit default network gets no exception: a service that lists
// "default" needs it under top-level networks too.
Result<void> validate_references(const std::map<std::string, ServiceSpec>& services,
                                 const std::map<std::string, ResourceSpec>& volumes,
                                 const std::map<std::string, ResourceSpec>& networks) {
  for (const auto& [name, service] : services) {
    const std::string sp = join("services", name);
    for (const auto& mount : service.mounts)
      if (mount.kind == MountSpec::Kind::Volume && !volumes.contains(mount.source))
        return error(ComposeErrorKind::Ambiguous, join(sp, "volumes"),
                     fmt::format("references undeclared top-level volume {}", quoted_text(mount.source)),
                     "declare it under top-level volumes before planning");
    for (const auto& network : service.networks)
      if (!networks.contains(network))
        return error(ComposeErrorKind::Ambiguous, join(sp, "networks"),
                     fmt::format("references undeclared top-level network {}", quoted_text(network)),
                     "declare it under top-level networks before planning");
    for (const auto& [dep, spec] : service.depends_on)
      if (!services.contains(dep))
        return error(ComposeErrorKind::Ambiguous, join(sp, "depends_on"),
                     fmt::format("references missing service {}", quoted_text(dep)),
                     "declare the dependency under services before planning");
  }
  return {};
}

// Turns Compose text into a ComposeDocument in stages: read the YAML, resolve merges, check the
// root keys, read each section, then compare the sections with each other. A stage that fails ends
// the parse with its own error, so no partly filled document is returned.
Result<ComposeDocument> parse_compose_yaml(std::string_view text) {
  auto read = read_yaml(text);
  // Keeps only the reader's message, which may name a line and column; its duplicate_key and
  // no_document details are dropped. An empty text therefore ends here as MalformedYaml.
  if (!read)
    return error(ComposeErrorKind::MalformedYaml, "compose", read.error().message,
                 "supply one YAML mapping using Vorn's documented Compose subset");
  const std::string root_path = "compose";
  // Merges are resolved on the whole tree before any key is checked, so all readers below work on
  // the result. The pointer root and the values fetched through it point into resolved, which has
  // to stay alive and unchanged until the last section is read.
  VORN_TRY(resolved, resolve_merges(std::move(*read), root_path));
  const auto* root = resolved->untagged().as_mapping();
  if (!root) return error(ComposeErrorKind::InvalidShape, root_path, "must be a YAML mapping", kShapeRemedy);
  static const std::vector<std::string_view> kRootKeys = {"name", "version", "services", "volumes", "networks"};
  VORN_CHECK(check_keys(*root, kRootKeys, root_path));

  ComposeDocument doc;
  if (const YamlValue* v = get(*root, "name")) {
    VORN_TRY(name, scalar_string(*v, "name"));
    VORN_CHECK(identifier(*name, "name"));
    doc.name = std::move(*name);
  }
  // The version is stored as text and compared with nothing, so it does not change how the rest is
  // read.
  if (const YamlValue* v = get(*root, "version")) {
    VORN_TRY(version, scalar_string(*v, "version"));
    doc.version = std::move(*version);
  }
  VORN_TRY(services, required_mapping(*root, "services", "services"));
  // An empty mapping has the right shape but no content, hence InvalidValue and not InvalidShape.
  if ((*services)->empty())
    return error(ComposeErrorKind::InvalidValue, "services", "services must not be empty", kCorrectionRemedy);
  for (const auto& e : **services) {
    VORN_TRY(name, key_string(e.key, "services"));
    const std::string sp = join("services", *name);
    VORN_CHECK(identifier(*name, sp));
    VORN_TRY(service, parse_service(e.value, sp));
    // The name is moved only here, after the path, the identifier check and the service read have
    // finished with it.
    doc.services.insert_or_assign(std::move(*name), std::move(*service));
  }
  static const std::vector<std::string_view> kVolumeKeys = {"driver", "driver_opts", "labels", "external", "name"};
  // The volume keys plus internal, matching the true passed as the network flag below.
  static const std::vector<std::string_view> kNetworkKeys = {"driver",   "driver_opts", "labels",
                                                             "external", "internal",    "name"};
  VORN_TRY(volumes, parse_resources(get(*root, "volumes"), "volumes", kVolumeKeys, false));
  doc.volumes = std::move(*volumes);
  VORN_TRY(networks, parse_resources(get(*root, "networks"), "networks", kNetworkKeys, true));
  doc.networks = std::move(*networks);
  // Has to come last: services are read before the volumes and networks they name, so a reference
  // can be judged only when all three maps are filled.
  VORN_CHECK(validate_references(doc.services, doc.volumes, doc.networks));
  return doc;
}

}  // namespace vorn_core::compose
