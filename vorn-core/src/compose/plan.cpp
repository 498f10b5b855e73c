// The canonical JSON of a Compose document, its digest, and the generic JSON
// tree that replies embed.

#include <fmt/format.h>

#include "hosket_api/hash.hpp"
#include "vorn_core/compose.hpp"

namespace vorn_core::compose {

namespace {

constexpr std::size_t kInitialCapacity = 16 * 1024;

class Writer {
 public:
  Writer() { out_.reserve(kInitialCapacity); }
  std::string take() { return std::move(out_); }

  void string(std::string_view s) {
    out_.push_back('"');
    // Copy runs of characters that need no escape in one append each.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(s.substr(run, i - run));
      run = i + 1;
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case 0x08: out_ += "\\b"; break;
        case 0x09: out_ += "\\t"; break;
        case 0x0A: out_ += "\\n"; break;
        case 0x0C: out_ += "\\f"; break;
        case 0x0D: out_ += "\\r"; break;
        default: out_ += fmt::format("\\u{:04x}", c);
      }
    }
    out_.append(s.substr(run));
    out_.push_back('"');
  }
  void raw(std::string_view s) { out_.append(s); }
  void boolean(bool b) { raw(b ? "true" : "false"); }
  void null() { raw("null"); }
  // A member whose name is one of the format's own constant field names,
  // which never need escaping.
  void member(std::string_view name) {
    out_.push_back('"');
    out_.append(name);
    out_.append("\":");
  }
  // A member named by the document (a service, variable or label name).
  void key(std::string_view name) {
    string(name);
    out_.push_back(':');
  }
  void comma() { out_.push_back(','); }

  void opt_string(const std::optional<std::string>& s) {
    if (s) string(*s);
    else null();
  }
  void strings(const auto& list) {
    out_.push_back('[');
    bool first = true;
    for (const auto& s : list) {
      if (!first) comma();
      first = false;
      string(s);
    }
    out_.push_back(']');
  }
  void opt_strings(const std::optional<std::vector<std::string>>& list) {
    if (list) strings(*list);
    else null();
  }
  void string_map(const StringMap& map) {
    out_.push_back('{');
    bool first = true;
    for (const auto& [k, v] : map) {
      if (!first) comma();
      first = false;
      key(k);
      string(v);
    }
    out_.push_back('}');
  }
  template <class Map, class Fn>
  void object_map(const Map& map, Fn&& fn) {
    out_.push_back('{');
    bool first = true;
    for (const auto& [k, v] : map) {
      if (!first) comma();
      first = false;
      key(k);
      fn(v);
    }
    out_.push_back('}');
  }

  void resource(const ResourceSpec& r) {
    raw("{");
    member("driver"); opt_string(r.driver); comma();
    member("driver_opts"); string_map(r.driver_opts); comma();
    member("labels"); string_map(r.labels); comma();
    member("external"); boolean(r.external); comma();
    member("name"); opt_string(r.name); comma();
    member("internal");
    if (r.internal) boolean(*r.internal);
    else null();
    raw("}");
  }

  void mount(const MountSpec& m) {
    raw("{");
    member("kind");
    switch (m.kind) {
      case MountSpec::Kind::Bind: string("bind"); break;
      case MountSpec::Kind::Volume: string("volume"); break;
      case MountSpec::Kind::Tmpfs:
        string("tmpfs"); comma();
        member("target"); string(m.target);
        raw("}");
        return;
    }
    comma();
    member("source"); string(m.source); comma();
    member("target"); string(m.target); comma();
    member("read_only"); boolean(m.read_only);
    raw("}");
  }

  void healthcheck(const HealthcheckSpec& h) {
    raw("{");
    member("test"); strings(h.test); comma();
    member("interval"); opt_string(h.interval); comma();
    member("timeout"); opt_string(h.timeout); comma();
    member("retries");
    if (h.retries) raw(std::to_string(*h.retries));
    else null();
    comma();
    member("start_period"); opt_string(h.start_period); comma();
    member("start_interval"); opt_string(h.start_interval); comma();
    member("disable"); boolean(h.disable);
    raw("}");
  }

  void service(const ServiceSpec& s) {
    raw("{");
    member("image"); opt_string(s.image); comma();
    member("build");
    if (s.build) {
      raw("{");
      member("context"); string(s.build->context); comma();
      member("dockerfile"); string(s.build->dockerfile);
      raw("}");
    } else {
      null();
    }
    comma();
    member("profiles"); strings(s.profiles); comma();
    member("mounts");
    raw("[");
    for (std::size_t i = 0; i < s.mounts.size(); ++i) {
      if (i) comma();
      mount(s.mounts[i]);
    }
    raw("]");
    comma();
    member("networks"); strings(s.networks); comma();
    member("environment"); string_map(s.environment); comma();
    member("ports"); strings(s.ports); comma();
    member("depends_on");
    object_map(s.depends_on, [&](const DependencySpec& d) {
      raw("{");
      member("condition"); string(d.condition); comma();
      member("restart"); boolean(d.restart); comma();
      member("required"); boolean(d.required);
      raw("}");
    });
    comma();
    member("healthcheck");
    if (s.healthcheck) healthcheck(*s.healthcheck);
    else null();
    comma();
    member("labels"); string_map(s.labels); comma();
    member("command"); opt_strings(s.command); comma();
    member("entrypoint"); opt_strings(s.entrypoint); comma();
    member("working_dir"); opt_string(s.working_dir); comma();
    member("restart"); opt_string(s.restart); comma();
    member("container_name"); opt_string(s.container_name);
    raw("}");
  }

  void document(const ComposeDocument& d) {
    raw("{");
    member("name"); opt_string(d.name); comma();
    member("version"); opt_string(d.version); comma();
    member("services"); object_map(d.services, [&](const ServiceSpec& s) { service(s); }); comma();
    member("volumes"); object_map(d.volumes, [&](const ResourceSpec& r) { resource(r); }); comma();
    member("networks"); object_map(d.networks, [&](const ResourceSpec& r) { resource(r); });
    raw("}");
  }

 private:
  std::string out_;
};

nlohmann::json opt(const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(nullptr); }
nlohmann::json opt(const std::optional<std::vector<std::string>>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}
nlohmann::json string_map(const StringMap& m) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

}  // namespace

std::string canonical_json(const ComposeDocument& document) {
  Writer w;
  w.document(document);
  return w.take();
}

void to_json(nlohmann::json& out, const ResourceSpec& r) {
  out = nlohmann::json::object();
  out["driver"] = opt(r.driver);
  out["driver_opts"] = string_map(r.driver_opts);
  out["labels"] = string_map(r.labels);
  out["external"] = r.external;
  out["name"] = opt(r.name);
  out["internal"] = r.internal ? nlohmann::json(*r.internal) : nlohmann::json(nullptr);
}

void to_json(nlohmann::json& out, const ServiceSpec& s) {
  out = nlohmann::json::object();
  out["image"] = opt(s.image);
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
  for (const auto& [name, s] : d.services) services[name] = s;
  out["services"] = std::move(services);
  nlohmann::json volumes = nlohmann::json::object();
  for (const auto& [name, r] : d.volumes) volumes[name] = r;
  out["volumes"] = std::move(volumes);
  nlohmann::json networks = nlohmann::json::object();
  for (const auto& [name, r] : d.networks) networks[name] = r;
  out["networks"] = std::move(networks);
}

std::expected<ComposePlan, ComposeError> plan_compose(ComposeDocument document) {
  ComposePlan plan;
  plan.normalized_json = canonical_json(document);
  plan.digest = "sha256:" + hosket_api::hash::sha256_bytes(std::string_view(plan.normalized_json)).to_hex();
  plan.document = std::move(document);
  plan.version = 1;
  return plan;
}

std::expected<ComposePlan, ComposeError> parse_and_plan_compose_yaml(std::string_view text) {
  auto document = parse_compose_yaml(text);
  if (!document) return std::unexpected(std::move(document).error());
  return plan_compose(std::move(*document));
}

}  // namespace vorn_core::compose
