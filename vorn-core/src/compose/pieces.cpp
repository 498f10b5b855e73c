// The readers of a service's mounts, network attachments, dependencies and
// health check.

#include <fmt/format.h>

#include "vorn_core/compose.hpp"
#include "vorn_core/compose/yaml.hpp"

namespace vorn_core::compose {

using namespace yaml;

namespace {

std::unexpected<ComposeError> shape(std::string_view path, std::string_view message) {
  return std::unexpected(ComposeError::make(ComposeErrorKind::InvalidShape, path, message, kShapeRemedy));
}

// Cuts text at every colon and keeps empty pieces: "data:/var:ro" gives three parts, "data:" gives
// "data" and an empty one, and an empty text gives one empty part, so the result is never empty.
// The parts are views into text and must not outlive it.
std::vector<std::string_view> split_colons(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto colon = text.find(':', start);
    if (colon == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
}

// Reads "source:target" with an optional ":ro" or ":rw". The first character of the source picks
// the kind: "./src:/app" is a bind mount, "data:/app" a named volume. A source that does not start
// with a dot, an absolute host path included, has to pass identifier as a volume name.
Result<MountSpec> short_mount(std::string_view text, const std::string& entry) {
  const auto parts = split_colons(text);
  // Refuses a lone "/cache", which names no source, and anything with four or more parts. It also
  // guarantees a non-empty source, which the front() call further down relies on.
  if (parts.size() < 2 || parts.size() > 3 || parts[0].empty() || parts[1].empty())
    return std::unexpected(ComposeError::make(ComposeErrorKind::Ambiguous, entry,
                                              "anonymous or ambiguous short-form mounts are not representable",
                                              "use an explicit bind/volume mapping with source and target"));
  MountSpec mount;
  // The mode must be exactly ro or rw; a combined one such as "ro,z" is refused, and so is the
  // empty mode left by a trailing colon. With rw, or with no mode, read_only keeps its default.
  if (parts.size() == 3) {
    if (parts[2] == "ro") mount.read_only = true;
    else if (parts[2] != "rw")
      return std::unexpected(ComposeError::unsupported(
          entry, "short-form mounts support only :ro or :rw; use an explicit mapping for other modes"));
  }
  // The target is checked before the source, so an entry with both wrong reports the target.
  auto target = normalize_container_path(parts[1], entry);
  if (!target) return std::unexpected(target.error());
  mount.target = std::move(*target);
  if (parts[0].front() == '.') {
    auto source = normalize_relative_path(parts[0], entry);
    if (!source) return std::unexpected(source.error());
    mount.kind = MountSpec::Kind::Bind;
    mount.source = std::move(*source);
  } else {
    if (auto ok = identifier(parts[0], entry); !ok) return std::unexpected(ok.error());
    mount.kind = MountSpec::Kind::Volume;
    mount.source = std::string(parts[0]);
  }
  return mount;
}

// Reads the mapping form of a mount. The fields shared by the types come first and the value of
// type is judged afterwards, so an entry with an unknown type and no target is refused for the
// missing target.
Result<MountSpec> long_mount(const YamlMapping& m, const std::string& entry) {
  static const std::vector<std::string_view> kAllowed = {"type", "source", "target", "read_only",
                                                         "bind", "volume", "tmpfs"};
  if (auto ok = check_keys(m, kAllowed, entry); !ok) return std::unexpected(ok.error());
  auto type = required_string(m, "type", join(entry, "type"));
  if (!type) return std::unexpected(type.error());
  const std::string target_path = join(entry, "target");
  auto target_text = required_string(m, "target", target_path);
  if (!target_text) return std::unexpected(target_text.error());
  auto target = normalize_container_path(*target_text, target_path);
  if (!target) return std::unexpected(target.error());
  auto read_only = optional_at(m, "read_only", entry, optional_bool);
  if (!read_only) return std::unexpected(read_only.error());

  MountSpec mount;
  mount.target = std::move(*target);
  mount.read_only = read_only->value_or(false);
  if (*type == "bind" || *type == "volume") {
    if (auto ok = reject_present(m, *type, join(entry, *type)); !ok) return std::unexpected(ok.error());
    const std::string source_path = join(entry, "source");
    auto source = required_string(m, "source", source_path);
    if (!source) return std::unexpected(source.error());
    // The written type decides here, not the first character of the source as in short_mount:
    // source "src" under type bind is read as a relative path, while the short form "src:/app"
    // makes a volume named src.
    if (*type == "bind") {
      auto normal = normalize_relative_path(*source, source_path);
      if (!normal) return std::unexpected(normal.error());
      mount.kind = MountSpec::Kind::Bind;
      mount.source = std::move(*normal);
    } else {
      if (auto ok = identifier(*source, source_path); !ok) return std::unexpected(ok.error());
      mount.kind = MountSpec::Kind::Volume;
      mount.source = std::move(*source);
    }
    return mount;
  }
  if (*type == "tmpfs") {
    if (auto ok = reject_present(m, "tmpfs", join(entry, "tmpfs")); !ok) return std::unexpected(ok.error());
    // A source key is refused whatever its value, even null. For read_only only true is refused;
    // writing false is the same as leaving it out.
    if (get(m, "source") || mount.read_only)
      return std::unexpected(
          ComposeError::unsupported(entry, "tmpfs mounts may set only type and target in this planning foundation"));
    mount.kind = MountSpec::Kind::Tmpfs;
    mount.read_only = false;
    return mount;
  }
  return std::unexpected(ComposeError::unsupported(join(entry, "type"), "use bind, volume, or tmpfs"));
}

// The names of a list of identifiers, each checked at its own index.
Result<std::vector<std::string>> identifier_list(const YamlSequence& seq, const std::string& path) {
  // Order and repeats are kept here. The callers drop repeats by moving the names into a set or a
  // map.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < seq.size(); ++i) {
    const std::string item = index_path(path, i);
    auto name = scalar_string(seq[i], item);
    if (!name) return std::unexpected(name.error());
    if (auto ok = identifier(*name, item); !ok) return std::unexpected(ok.error());
    out.push_back(std::move(*name));
  }
  return out;
}

}  // namespace

// Reads the volumes list of a service, keeping document order; the first bad entry ends the read
// and is reported with its index. An empty list gives no mounts, but a null value is refused.
// Repeated targets are not compared here.
Result<std::vector<MountSpec>> parse_mounts(const YamlValue& value, const std::string& path) {
  const auto* seq = value.untagged().as_sequence();
  if (!seq) return shape(path, "must be a YAML list");
  std::vector<MountSpec> out;
  out.reserve(seq->size());
  for (std::size_t i = 0; i < seq->size(); ++i) {
    auto mount = parse_mount((*seq)[i], index_path(path, i));
    if (!mount) return std::unexpected(mount.error());
    out.push_back(std::move(*mount));
  }
  return out;
}

// Picks the reader by the form of the entry. Tags are not looked through at this level, so a
// tagged entry is refused, while parse_mounts accepts a tag on the list itself.
Result<MountSpec> parse_mount(const YamlValue& value, const std::string& entry) {
  if (const auto* s = value.as_string()) return short_mount(*s, entry);
  if (const auto* m = value.as_mapping()) return long_mount(*m, entry);
  return shape(entry, "volume entry must be a string or mapping");
}

// Reduces both forms to a set of names: the list [front, back] and the mapping {front: , back: {}}
// give the same result. The set sorts the names and drops repeats, so the order in the document is
// lost. Whether a name is declared at top level is left to validate_references.
Result<std::set<std::string>> parse_network_refs(const YamlValue& value, const std::string& path) {
  std::set<std::string> out;
  if (const auto* seq = value.as_sequence()) {
    auto names = identifier_list(*seq, path);
    if (!names) return std::unexpected(names.error());
    for (auto& name : *names) out.insert(std::move(name));
    return out;
  }
  if (const auto* m = value.as_mapping()) {
    static const std::vector<std::string_view> kAllowed = {"aliases",  "ipv4_address", "ipv6_address",
                                                           "link_local_ips", "priority", "gw_priority",
                                                           "mac_address"};
    for (const auto& e : *m) {
      const auto* key = e.key.untagged().as_string();
      if (!key) return shape(path, "mapping keys must be strings");
      const std::string member = join(path, *key);
      if (auto ok = identifier(*key, member); !ok) return std::unexpected(ok.error());
      if (e.value.is_null()) {
        out.insert(*key);
        continue;
      }
      const auto* options = e.value.as_mapping();
      if (!options) return shape(member, "network configuration must be null or a mapping");
      if (auto ok = check_keys(*options, kAllowed, member); !ok) return std::unexpected(ok.error());
      // A null or empty body is just a name. Any option is refused, even one in kAllowed:
      // {aliases: [db]} gets through the key list and ends here, so that it is not silently lost.
      if (!options->empty())
        return std::unexpected(ComposeError::unsupported(
            member, "per-service network options are not yet represented; use a name-only network reference"));
      out.insert(*key);
    }
    return out;
  }
  return shape(path, "networks must be a list or mapping");
}

// Reads both forms of depends_on into a map by service name. A list entry gets a default
// DependencySpec; a mapping entry must have a mapping as its body, so a bare "db:" is refused here
// although parse_network_refs accepts the same form. An empty body {} is accepted and takes the
// fallbacks below.
Result<std::map<std::string, DependencySpec>> parse_dependencies(const YamlValue& value, const std::string& path) {
  std::map<std::string, DependencySpec> out;
  if (const auto* seq = value.as_sequence()) {
    auto names = identifier_list(*seq, path);
    if (!names) return std::unexpected(names.error());
    for (auto& name : *names) out.insert_or_assign(std::move(name), DependencySpec{});
    return out;
  }
  if (const auto* m = value.as_mapping()) {
    static const std::vector<std::string_view> kAllowed = {"condition", "restart", "required"};
    for (const auto& e : *m) {
      const auto* key = e.key.untagged().as_string();
      if (!key) return shape(path, "mapping keys must be strings");
      const std::string member = join(path, *key);
      if (auto ok = identifier(*key, member); !ok) return std::unexpected(ok.error());
      const auto* dep = e.value.untagged().as_mapping();
      if (!dep) return shape(member, "must be a YAML mapping");
      if (auto ok = check_keys(*dep, kAllowed, member); !ok) return std::unexpected(ok.error());
      const std::string condition_path = join(member, "condition");
      auto condition = optional_string(*dep, "condition", condition_path);
      if (!condition) return std::unexpected(condition.error());
      DependencySpec spec;
      if (*condition) spec.condition = std::move(**condition);
      // Runs on the default as well: when no condition is written, spec.condition still holds the
      // value DependencySpec starts with, so that value has to be one of these three or each entry
      // without a condition would be refused.
      if (spec.condition != "service_started" && spec.condition != "service_healthy" &&
          spec.condition != "service_completed_successfully")
        return std::unexpected(ComposeError::unsupported(
            condition_path, "use service_started, service_healthy, or service_completed_successfully"));
      auto restart = optional_at(*dep, "restart", member, optional_bool);
      if (!restart) return std::unexpected(restart.error());
      auto required = optional_at(*dep, "required", member, optional_bool);
      if (!required) return std::unexpected(required.error());
      spec.restart = restart->value_or(false);
      // The two flags fall back in opposite directions. For {condition: service_healthy} the
      // result is restart false and required true.
      spec.required = required->value_or(true);
      out.insert_or_assign(*key, std::move(spec));
    }
    return out;
  }
  return shape(path, "depends_on must be a list or mapping");
}

// Reads a health check mapping, looking through tags. A null value is refused here; parse_service
// filters it out before the call.
Result<HealthcheckSpec> parse_healthcheck(const YamlValue& value, const std::string& path) {
  const auto* m = value.untagged().as_mapping();
  if (!m) return shape(path, "must be a YAML mapping");
  static const std::vector<std::string_view> kAllowed = {"test",         "interval",       "timeout", "retries",
                                                         "start_period", "start_interval", "disable"};
  if (auto ok = check_keys(*m, kAllowed, path); !ok) return std::unexpected(ok.error());
  HealthcheckSpec spec;
  if (const YamlValue* test = get(*m, "test")) {
    auto list = string_or_list(*test, join(path, "test"));
    if (!list) return std::unexpected(list.error());
    spec.test = std::move(*list);
  }
  // One test covers both a missing key and an empty list. It applies whatever disable says, so
  // {disable: true} without a test is refused too.
  if (spec.test.empty())
    return std::unexpected(ComposeError::make(ComposeErrorKind::InvalidValue, join(path, "test"),
                                              "healthcheck.test must not be empty", kCorrectionRemedy));
  auto interval = optional_at(*m, "interval", path, optional_string);
  if (!interval) return std::unexpected(interval.error());
  auto timeout = optional_at(*m, "timeout", path, optional_string);
  if (!timeout) return std::unexpected(timeout.error());
  auto retries = optional_at(*m, "retries", path, optional_u64);
  if (!retries) return std::unexpected(retries.error());
  auto start_period = optional_at(*m, "start_period", path, optional_string);
  if (!start_period) return std::unexpected(start_period.error());
  auto start_interval = optional_at(*m, "start_interval", path, optional_string);
  if (!start_interval) return std::unexpected(start_interval.error());
  auto disable = optional_at(*m, "disable", path, optional_bool);
  if (!disable) return std::unexpected(disable.error());
  // The durations stay as text, so an interval of "30s" is stored as "30s" and neither its syntax
  // nor its range is checked here. Apart from disable, which falls back to false, these fields get
  // no fallback, so a later stage can tell an absent setting from a written one.
  spec.interval = std::move(*interval);
  spec.timeout = std::move(*timeout);
  spec.retries = *retries;
  spec.start_period = std::move(*start_period);
  spec.start_interval = std::move(*start_interval);
  spec.disable = disable->value_or(false);
  return spec;
}

}  // namespace vorn_core::compose
