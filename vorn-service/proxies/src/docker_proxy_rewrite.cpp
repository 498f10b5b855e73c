#include "vorn_service/docker_proxy_rewrite.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vorn_engine/docker_api.hpp"
#include "vorn_service/docker_proxy_body.hpp"
#include "vorn_service/job_support.hpp"

namespace vorn_service::docker_proxy {

namespace {

using json = nlohmann::json;
using vorn_base::IoErrorKind;

constexpr std::uint64_t kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// The engine's CFS period when a container gives none, in microseconds, and
// the smallest quota it takes.
constexpr std::int64_t kDefaultCpuPeriod = 100000;
constexpr std::int64_t kMinCpuQuota = 1000;

IoError invalid(std::string message) { return IoError::custom(IoErrorKind::InvalidData, std::move(message)); }

// The integer value of a member: unsigned up to 2^63 - 1, or negative; 0
// for anything else (missing, floating point, not a number, too large).
std::int64_t int_value(const json& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u <= kMaxSigned ? static_cast<std::int64_t>(u) : 0;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

// The member as an object, added when missing or null.
std::expected<json*, IoError> object_member(json& parent, const char* name, std::string_view error) {
  json& m = parent[name];
  if (m.is_null()) m = json::object();
  if (!m.is_object()) return std::unexpected(invalid(std::string(error)));
  return &m;
}

std::string strip_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

std::optional<BodySchema> schema_of(std::string_view kind) {
  if (kind == "container") return BodySchema::ContainerCreate;
  if (kind == "volume") return BodySchema::VolumeCreate;
  if (kind == "network") return BodySchema::NetworkCreate;
  return std::nullopt;
}

// The slot's CPU ceiling, whatever CPU members the container gives: without
// a CFS period or quota of its own it gets NanoCpus within the slot's; with
// one, its quota is kept within the slot's share of its period. A negative
// quota (no quota at all) is taken for none.
std::expected<void, IoError> cpu_ceiling(json& host, std::int64_t slot) {
  if (int_value(host, "CpuQuota") < 0) host.erase("CpuQuota");
  const std::int64_t nano = int_value(host, "NanoCpus");
  const std::int64_t quota = int_value(host, "CpuQuota");
  const std::int64_t period = int_value(host, "CpuPeriod");
  if (quota == 0 && period == 0) {
    if (nano <= 0 || nano > slot) host["NanoCpus"] = slot;
    return {};
  }
  // NanoCpus beside a period or quota: the engine refuses the pair.
  if (nano != 0) return {};
  const std::int64_t p = period > 0 ? period : kDefaultCpuPeriod;
  const auto allowed = static_cast<std::int64_t>(static_cast<long double>(slot) * static_cast<long double>(p) / 1e9L);
  if (allowed < kMinCpuQuota)
    return std::unexpected(invalid(fmt::format("CpuPeriod {} leaves no room for the slot's CPU ceiling", p)));
  if (quota <= 0 || quota > allowed) host["CpuQuota"] = allowed;
  return {};
}

// The slot's memory ceiling: Memory within it, and no swap, as the slot's
// own container has none (MemorySwap, memory and swap together, is the
// memory itself).
void memory_ceiling(json& host, std::int64_t slot) {
  const std::int64_t asked = int_value(host, "Memory");
  if (asked <= 0 || asked > slot) host["Memory"] = slot;
  host["MemorySwap"] = int_value(host, "Memory");
}

}  // namespace

void note(const std::optional<NoteSink>& sink, const std::string& message) {
  if (sink && *sink) (*sink)(message);
}

std::expected<std::string, IoError> rewrite_create(std::string_view kind, std::string_view body,
                                                   const ProxySettings& settings) {
  auto doc = parse_body(body);
  if (!doc) return std::unexpected(invalid(doc.error()));
  if (auto r = require_object(body, *doc); !r) return std::unexpected(r.error());
  if (const auto schema = schema_of(kind)) {
    const Ceilings ceilings{settings.nano_cpus, settings.memory_limit};
    if (auto refused = check_body(*schema, *doc, ceilings)) return std::unexpected(invalid(*refused));
  }
  if (auto r = rewrite_document(kind, *doc, settings); !r) return std::unexpected(r.error());
  return doc->dump(-1, ' ', false, json::error_handler_t::replace);
}

std::expected<void, IoError> require_object(std::string_view body, const json& doc) {
  // A blank body reads as null and stands for an empty object; the text
  // null is a value, and not an object.
  if (doc.is_object() || (doc.is_null() && body.find_first_not_of(" \t\n\r") == std::string_view::npos)) return {};
  return std::unexpected(invalid("body is not a JSON object"));
}

std::expected<void, IoError> rewrite_document(std::string_view kind, json& doc, const ProxySettings& settings) {
  // 1. The document.
  if (doc.is_null()) doc = json::object();
  if (!doc.is_object()) return std::unexpected(invalid("body is not a JSON object"));

  // 2. The run's labels; a job cannot pass itself off as another run.
  auto labels = object_member(doc, "Labels", "Labels is not an object");
  if (!labels) return std::unexpected(labels.error());
  if (auto foreign = foreign_owner_label(**labels, settings.labels)) return std::unexpected(invalid(*foreign));
  for (const auto& [key, value] : settings.labels) (**labels)[key] = value;

  if (kind == "volume") {
    // 3. A named volume goes through the job's policy.
    const auto it = doc.find("Name");
    if (it != doc.end() && it->is_string() && settings.volumes) {
      const std::string name = it->get<std::string>();
      auto mapped = settings.volumes->map_volume(name);
      if (!mapped) return std::unexpected(mapped.error());
      if (*mapped != name) {
        note(settings.note_sink, fmt::format("[vorn] cache volume {} -> {}", name, *mapped));
        *it = *mapped;
      }
    }
  } else if (kind == "container") {
    // 4. HostConfig.
    auto hc = object_member(doc, "HostConfig", "HostConfig is not an object");
    if (!hc) return std::unexpected(hc.error());
    json& host = **hc;

    // 5. CPU ceiling.
    if (settings.nano_cpus > 0)
      if (auto r = cpu_ceiling(host, settings.nano_cpus); !r) return r;
    // 6. Memory ceiling.
    if (settings.memory_limit && *settings.memory_limit <= kMaxSigned)
      memory_ceiling(host, static_cast<std::int64_t>(*settings.memory_limit));
    // 6b. The slot's cgroup as the parent: the slot's ceilings then hold for
    // all of the job's containers together, not for each one alone.
    if (!settings.cgroup_parent.empty()) host["CgroupParent"] = settings.cgroup_parent;
    // 7. Volume names and taken paths.
    std::vector<std::string> taken;
    if (auto binds = host.find("Binds"); binds != host.end() && binds->is_array()) {
      for (auto& b : *binds) {
        if (!b.is_string()) continue;
        const std::string s = b.get<std::string>();
        const std::size_t c1 = s.find(':');
        const std::string source = s.substr(0, c1);
        const std::size_t c2 = c1 == std::string::npos ? c1 : s.find(':', c1 + 1);
        const std::string target = c1 == std::string::npos ? "" : s.substr(c1 + 1, c2 == std::string::npos ? c2 : c2 - c1 - 1);
        const std::optional<std::string> mode =
            c2 == std::string::npos ? std::nullopt : std::optional<std::string>(s.substr(c2 + 1));
        taken.push_back(target);
        if (source.empty() || source.find_first_of("/\\") != std::string::npos || !settings.volumes) continue;
        auto mapped = settings.volumes->map_volume(source);
        if (!mapped) return std::unexpected(mapped.error());
        if (*mapped == source) continue;
        note(settings.note_sink, fmt::format("[vorn] cache volume {} -> {} at {}", source, *mapped, target));
        b = mode ? fmt::format("{}:{}:{}", *mapped, target, *mode) : fmt::format("{}:{}", *mapped, target);
      }
    }
    if (auto mounts = host.find("Mounts"); mounts != host.end() && mounts->is_array()) {
      for (auto& m : *mounts) {
        if (!m.is_object() || m.empty()) continue;
        const auto target = m.find("Target");
        const std::string target_text = target != m.end() && target->is_string() ? target->get<std::string>() : "";
        if (target != m.end() && target->is_string()) taken.push_back(target_text);
        const auto type = m.find("Type");
        if (type == m.end() || *type != "volume") continue;
        const auto source = m.find("Source");
        if (source == m.end() || !source->is_string() || source->get<std::string>().empty()) {
          // An anonymous volume, made by the engine for this container: it
          // carries the run's labels, so that the run's teardown finds it.
          json& options = m["VolumeOptions"];
          if (options.is_null()) options = json::object();
          if (!options.is_object()) continue;
          json& volume_labels = options["Labels"];
          if (volume_labels.is_null()) volume_labels = json::object();
          if (!volume_labels.is_object()) continue;
          if (auto foreign = foreign_owner_label(volume_labels, settings.labels)) return std::unexpected(invalid(*foreign));
          for (const auto& [key, value] : settings.labels) volume_labels[key] = value;
          continue;
        }
        if (!settings.volumes) continue;
        const std::string name = source->get<std::string>();
        auto mapped = settings.volumes->map_volume(name);
        if (!mapped) return std::unexpected(mapped.error());
        if (*mapped == name) continue;
        note(settings.note_sink, fmt::format("[vorn] cache volume {} -> {} at {}", name, *mapped, target_text));
        m["Source"] = *mapped;
      }
    }
    if (auto vols = doc.find("Volumes"); vols != doc.end() && vols->is_object())
      for (const auto& [path, unused] : vols->items()) taken.push_back(path);

    // 8. The job's cache mounts.
    if (settings.volumes) {
      auto injected = settings.volumes->injected_mounts();
      if (!injected) return std::unexpected(injected.error());
      if (!injected->empty()) {
        json& mounts = host["Mounts"];
        if (mounts.is_null()) mounts = json::array();
        if (!mounts.is_array()) return std::unexpected(invalid("Mounts is not an array"));
        for (const auto& [path, volume] : *injected) {
          const std::string want = strip_slashes(path);
          if (std::any_of(taken.begin(), taken.end(), [&](const std::string& t) { return strip_slashes(t) == want; }))
            continue;
          note(settings.note_sink, fmt::format("[vorn] cache volume {} mounted at {}", volume, path));
          mounts.push_back(json{{"Type", "volume"}, {"Source", volume}, {"Target", path}});
        }
      }
    }
  }
  return {};
}

std::string api_path(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (path.size() > 1 && path.starts_with("/v")) {
    const std::size_t slash = path.find('/', 2);
    if (slash != std::string_view::npos) {
      const std::string_view version = path.substr(2, slash - 2);
      if (std::all_of(version.begin(), version.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
        return std::string(path.substr(slash));
    }
  }
  return std::string(path);
}

std::string decode(std::string_view component) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(component.size());
  for (std::size_t i = 0; i < component.size(); ++i) {
    const char c = component[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < component.size() && hex(component[i + 1]) >= 0 && hex(component[i + 2]) >= 0) {
      out += static_cast<char>(hex(component[i + 1]) * 16 + hex(component[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return job_support::lossy_utf8(out);
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      pairs.emplace_back(decode(piece.substr(0, eq)), eq == std::string_view::npos ? "" : decode(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

std::string join_query(std::string_view path, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out(path);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    out += i == 0 ? "?" : "&";
    out += vorn_engine::docker_api::encode(pairs[i].first);
    out += "=";
    out += vorn_engine::docker_api::encode(pairs[i].second);
  }
  return out;
}

}  // namespace vorn_service::docker_proxy
