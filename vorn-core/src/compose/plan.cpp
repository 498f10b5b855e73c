// The canonical JSON of a Compose document, its digest, and the generic JSON
// tree that replies embed.

#include "hosket_api/hash.hpp"
#include "vorn_core/compose.hpp"
#include "vorn_core/json_writer.hpp"

namespace vorn_core::compose {

namespace {

// Starting reservation of 16384 bytes, made once in canonical_json before the first field is
// written.
constexpr std::size_t kInitialCapacity = 16 * 1024;

using json::Writer;

// Entries are written in the map's iteration order, so that order is part of the bytes that get
// hashed. An empty map still writes an object, not null.
void string_map(Writer& w, const StringMap& map) {
  w.begin_object();
  for (const auto& [k, v] : map) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
}

// Writes the keys itself and leaves the value to fn, which must write exactly one complete value
// per call. A callback that wrote nothing, or two values, would break the pairing of keys and
// values.
template <class Map, class Fn>
void object_map(Writer& w, const Map& map, Fn&& fn) {
  w.begin_object();
  for (const auto& [k, v] : map) {
    w.key(k);
    fn(v);
  }
  w.end_object();
}

// The sequence of fields here is part of the digest: adding, renaming or reordering one changes
// the digest of each document that declares a volume or a network. Optional members go through
// nullable instead of being skipped, so the set of keys is the same for each resource.
void resource(Writer& w, const ResourceSpec& r) {
  w.begin_object();
  w.field("driver"); w.nullable(r.driver);
  w.field("driver_opts"); string_map(w, r.driver_opts);
  w.field("labels"); string_map(w, r.labels);
  w.field("external"); w.boolean(r.external);
  w.field("name"); w.nullable(r.name);
  w.field("internal"); w.nullable(r.internal);
  w.end_object();
}

void mount(Writer& w, const MountSpec& m) {
  w.begin_object();
  w.field("kind");
  switch (m.kind) {
    case MountSpec::Kind::Bind: w.string("bind"); break;
    case MountSpec::Kind::Volume: w.string("volume"); break;
    // A tmpfs mount has no source, so its object holds just kind and target. The early return must
    // close the object itself, because the shared tail below would add source and read_only.
    case MountSpec::Kind::Tmpfs:
      w.string("tmpfs");
      w.field("target"); w.string(m.target);
      w.end_object();
      return;
  }
  w.field("source"); w.string(m.source);
  w.field("target"); w.string(m.target);
  w.field("read_only"); w.boolean(m.read_only);
  w.end_object();
}

void healthcheck(Writer& w, const HealthcheckSpec& h) {
  w.begin_object();
  w.field("test"); w.strings(h.test);
  w.field("interval"); w.nullable(h.interval);
  w.field("timeout"); w.nullable(h.timeout);
  w.field("retries"); w.nullable(h.retries);
  w.field("start_period"); w.nullable(h.start_period);
  w.field("start_interval"); w.nullable(h.start_interval);
  w.field("disable"); w.boolean(h.disable);
  w.end_object();
}

// Like resource, this fixes the field order that the digest depends on. Parts that may be missing,
// such as build and healthcheck, still get their key, with null as the value.
void service(Writer& w, const ServiceSpec& s) {
  w.begin_object();
  w.field("image"); w.nullable(s.image);
  w.field("build");
  if (s.build) {
    w.begin_object();
    w.field("context"); w.string(s.build->context);
    w.field("dockerfile"); w.string(s.build->dockerfile);
    w.end_object();
  } else {
    w.null();
  }
  w.field("profiles"); w.strings(s.profiles);
  w.field("mounts");
  // Mounts are written in list order, so swapping two of them gives a different digest.
  w.begin_array();
  for (const auto& m : s.mounts) mount(w, m);
  w.end_array();
  w.field("networks"); w.strings(s.networks);
  w.field("environment"); string_map(w, s.environment);
  w.field("ports"); w.strings(s.ports);
  w.field("depends_on");
  object_map(w, s.depends_on, [&](const DependencySpec& d) {
    w.begin_object();
    w.field("condition"); w.string(d.condition);
    w.field("restart"); w.boolean(d.restart);
    w.field("required"); w.boolean(d.required);
    w.end_object();
  });
  w.field("healthcheck");
  // A missing healthcheck and one that sets disable are different inputs and stay different here:
  // null for the first, a full object for the second.
  if (s.healthcheck) healthcheck(w, *s.healthcheck);
  else w.null();
  w.field("labels"); string_map(w, s.labels);
  w.field("command"); w.nullable_strings(s.command);
  w.field("entrypoint"); w.nullable_strings(s.entrypoint);
  w.field("working_dir"); w.nullable(s.working_dir);
  w.field("restart"); w.nullable(s.restart);
  w.field("container_name"); w.nullable(s.container_name);
  w.end_object();
}

void document(Writer& w, const ComposeDocument& d) {
  w.begin_object();
  w.field("name"); w.nullable(d.name);
  w.field("version"); w.nullable(d.version);
  w.field("services"); object_map(w, d.services, [&](const ServiceSpec& s) { service(w, s); });
  w.field("volumes"); object_map(w, d.volumes, [&](const ResourceSpec& r) { resource(w, r); });
  w.field("networks"); object_map(w, d.networks, [&](const ResourceSpec& r) { resource(w, r); });
  w.end_object();
}

// Both arms are wrapped in nlohmann::json because the conditional operator needs a common type. An
// absent value becomes null, so readers of the tree find the key either way.
nlohmann::json opt(const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(nullptr); }
// Keeps an absent list apart from an empty one: the first gives null, the second [].
nlohmann::json opt(const std::optional<std::vector<std::string>>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}
// Starts from object() because a default-constructed json is null, and an empty map has to come
// out as {}.
nlohmann::json string_map(const StringMap& m) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

}  // namespace

// The canonical text keeps a string's bytes as they are, UTF-8 or not: the
// plan's digest is of exactly these bytes and is stored with the stack.
std::string canonical_json(const ComposeDocument& d) {
  Writer w(false, json::InvalidUtf8::kept);
  w.reserve(kInitialCapacity);
  document(w, d);
  return w.take();
}

// nlohmann::json finds these to_json overloads by argument-dependent lookup, so assigning a spec
// to a json value calls them. The tree keeps its object keys sorted, unlike the field order of the
// writers above; dumping it does not reproduce the canonical text and must not be used for the
// digest.
void to_json(nlohmann::json& out, const ResourceSpec& r) {
  out = nlohmann::json::object();
  out["driver"] = opt(r.driver);
  out["driver_opts"] = string_map(r.driver_opts);
  out["labels"] = string_map(r.labels);
  out["external"] = r.external;
  out["name"] = opt(r.name);
  // Wrapped by hand because opt has overloads for strings and string lists, not for this type.
  out["internal"] = r.internal ? nlohmann::json(*r.internal) : nlohmann::json(nullptr);
}

void to_json(nlohmann::json& out, const ServiceSpec& s) {
  out = nlohmann::json::object();
  out["image"] = opt(s.image);
  // nlohmann::json reads a braced list of pairs whose first items are strings as an object, so
  // this yields the keys context and dockerfile.
  if (s.build) out["build"] = nlohmann::json{{"context", s.build->context}, {"dockerfile", s.build->dockerfile}};
  else out["build"] = nullptr;
  out["profiles"] = s.profiles;
  nlohmann::json mounts = nlohmann::json::array();
  for (const auto& m : s.mounts) {
    nlohmann::json j = nlohmann::json::object();
    switch (m.kind) {
      case MountSpec::Kind::Bind: j["kind"] = "bind"; break;
      case MountSpec::Kind::Volume: j["kind"] = "volume"; break;
      case MountSpec::Kind::Tmpfs: j["kind"] = "tmpfs"; break;
    }
    j["target"] = m.target;
    // Mirrors mount above: a tmpfs entry carries kind and target and nothing else, so both forms
    // of the document show the same fields.
    if (m.kind != MountSpec::Kind::Tmpfs) {
      j["source"] = m.source;
      j["read_only"] = m.read_only;
    }
    mounts.push_back(std::move(j));
  }
  out["mounts"] = std::move(mounts);
  out["networks"] = nlohmann::json(std::vector<std::string>(s.networks.begin(), s.networks.end()));
  out["environment"] = string_map(s.environment);
  out["ports"] = s.ports;
  // Built from object() so that a service without dependencies shows {} and not null.
  nlohmann::json deps = nlohmann::json::object();
  for (const auto& [name, d] : s.depends_on)
    deps[name] = nlohmann::json{{"condition", d.condition}, {"restart", d.restart}, {"required", d.required}};
  out["depends_on"] = std::move(deps);
  if (s.healthcheck) {
    const auto& h = *s.healthcheck;
    nlohmann::json j = nlohmann::json::object();
    j["test"] = h.test;
    j["interval"] = opt(h.interval);
    j["timeout"] = opt(h.timeout);
    j["retries"] = h.retries ? nlohmann::json(*h.retries) : nlohmann::json(nullptr);
    j["start_period"] = opt(h.start_period);
    j["start_interval"] = opt(h.start_interval);
    j["disable"] = h.disable;
    out["healthcheck"] = std::move(j);
  } else {
    out["healthcheck"] = nullptr;
  }
  out["labels"] = string_map(s.labels);
  out["command"] = opt(s.command);
  out["entrypoint"] = opt(s.entrypoint);
  out["working_dir"] = opt(s.working_dir);
  out["restart"] = opt(s.restart);
  out["container_name"] = opt(s.container_name);
}

void to_json(nlohmann::json& out, const ComposeDocument& d) {
  out = nlohmann::json::object();
  out["name"] = opt(d.name);
  out["version"] = opt(d.version);
  nlohmann::json services = nlohmann::json::object();
  // The assignment converts s through the ServiceSpec overload above; volumes and networks below
  // use the ResourceSpec one in the same way.
  for (const auto& [name, s] : d.services) services[name] = s;
  out["services"] = std::move(services);
  nlohmann::json volumes = nlohmann::json::object();
  for (const auto& [name, r] : d.volumes) volumes[name] = r;
  out["volumes"] = std::move(volumes);
  nlohmann::json networks = nlohmann::json::object();
  for (const auto& [name, r] : d.networks) networks[name] = r;
  out["networks"] = std::move(networks);
}

// Takes the document by value and keeps it in the plan. It has no failure of its own; the expected
// return type lets parse_and_plan_compose_yaml return its result directly.
std::expected<ComposePlan, ComposeError> plan_compose(ComposeDocument document) {
  ComposePlan plan;
  // Serializing has to come before the move into plan.document below, or the digest would describe
  // a moved-from document.
  plan.normalized_json = canonical_json(document);
  // The digest covers normalized_json byte for byte, so hashing that stored text again gives the
  // same value: the prefix and 64 hex digits.
  plan.digest = "sha256:" + hosket_api::hash::sha256_bytes(std::string_view(plan.normalized_json)).to_hex();
  plan.document = std::move(document);
  // Version of the plan itself, separate from the document's own version field. It is not in
  // normalized_json, so changing it leaves digests as they are.
  plan.version = 1;
  return plan;
}

// A parse error is handed on unchanged, and nothing is hashed in that case.
std::expected<ComposePlan, ComposeError> parse_and_plan_compose_yaml(std::string_view text) {
  auto document = parse_compose_yaml(text);
  if (!document) return std::unexpected(std::move(document).error());
  return plan_compose(std::move(*document));
}

}  // namespace vorn_core::compose
