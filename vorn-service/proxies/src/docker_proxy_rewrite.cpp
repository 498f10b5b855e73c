#include "vorn_service/docker_proxy_rewrite.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vorn_engine/docker_api.hpp"
#include "vorn_service/job_support.hpp"

namespace vorn_service::docker_proxy {

namespace {

using json = nlohmann::json;
using vorn_base::IoErrorKind;

constexpr std::uint64_t kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// Ownership labels are the daemon's to give; a job may not name another owner.
constexpr std::string_view kOwnerLabelPrefix = "com.brannoc.vorn.";
// HostConfig modes that put a container into the host's namespaces.
constexpr std::string_view kHostModes[] = {"PidMode", "NetworkMode", "IpcMode", "UTSMode", "UsernsMode", "CgroupnsMode"};

// A member name as the engine compares it: ASCII case folded, and the two
// non-ASCII letters that fold onto ASCII ones (the long s and the Kelvin
// sign) taken as those.
std::string fold_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (name.substr(i).starts_with("\xC5\xBF")) {
      out += 's';
      i += 1;
    } else if (name.substr(i).starts_with("\xE2\x84\xAA")) {
      out += 'k';
      i += 2;
    } else {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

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

bool truthy(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Filesystem types whose device names no host path or disk.
constexpr std::string_view kDeviceTypes[] = {"tmpfs", "nfs", "nfs4", "cifs", "smb3"};
// The members of a create that the checks below read, as the engine spells
// them. The engine matches member names without regard to case, so a
// differently cased one would reach it unchecked.
constexpr std::string_view kBodyMembers[] = {"Labels", "HostConfig", "Image", "Volumes", "Name", "Driver", "DriverOpts"};
constexpr std::string_view kHostMembers[] = {
    "Privileged", "PidMode", "NetworkMode", "IpcMode", "UTSMode", "UsernsMode", "CgroupnsMode", "Binds", "Mounts",
    "Devices", "CapAdd", "DeviceCgroupRules", "SecurityOpt", "CgroupParent", "MaskedPaths", "ReadonlyPaths",
    "VolumesFrom", "CpuQuota", "CpuPeriod", "NanoCpus", "Memory", "MemorySwap"};
constexpr std::string_view kMountMembers[] = {"Type", "Source", "Target", "VolumeOptions"};
constexpr std::string_view kVolumeOptionMembers[] = {"DriverConfig"};
constexpr std::string_view kDriverConfigMembers[] = {"Name", "Options"};

std::string option_text(const json& opts, const char* name) {
  const auto it = opts.find(name);
  return it != opts.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The local driver's options that would mount a host path or disk: a bind
// ("o" holding bind or rbind), or a device of any filesystem type but
// tmpfs and network shares.
std::optional<std::string> host_volume_options(const json& opts) {
  if (!opts.is_object()) return std::nullopt;
  const std::string o = option_text(opts, "o");
  for (std::size_t at = 0; at <= o.size();) {
    const std::size_t comma = std::min(o.find(',', at), o.size());
    const std::string_view item = std::string_view(o).substr(at, comma - at);
    if (item == "bind" || item == "rbind") return "bind volume options are not allowed";
    at = comma + 1;
  }
  if (opts.contains("device")) {
    const std::string type = option_text(opts, "type");
    if (std::find(std::begin(kDeviceTypes), std::end(kDeviceTypes), type) == std::end(kDeviceTypes))
      return fmt::format("volume device options are not allowed for type {}",
                         type.empty() ? "(none)" : job_support::lossy_utf8(type));
  }
  return std::nullopt;
}

bool local_driver(const json& object, const char* member) {
  const auto it = object.find(member);
  return it == object.end() || it->is_null() || (it->is_string() && (it->get<std::string>().empty() || it->get<std::string>() == "local"));
}

// SecurityOpt entries that turn a confinement off ("seccomp=unconfined",
// "apparmor:unconfined", "systempaths=unconfined", "label=disable").
bool unconfining(std::string_view opt) {
  const std::size_t at = opt.find_first_of("=:");
  if (at == std::string_view::npos) return false;
  const std::string_view key = opt.substr(0, at);
  const std::string_view value = opt.substr(at + 1);
  if (key == "label") return value == "disable";
  return (key == "seccomp" || key == "apparmor" || key == "systempaths") && value == "unconfined";
}

// The first way the container would reach past its run, or nothing.
std::optional<std::string> host_access(const json& host) {
  if (truthy(host, "Privileged")) return "privileged containers are not allowed";
  for (const auto mode : kHostModes) {
    const auto it = host.find(mode);
    if (it != host.end() && it->is_string() && it->get<std::string>() == "host")
      return fmt::format("{} host is not allowed", mode);
  }
  if (const auto it = host.find("Binds"); it != host.end() && it->is_array())
    for (const auto& b : *it) {
      if (!b.is_string()) continue;
      const auto s = b.get<std::string>();
      const auto source = std::string_view(s).substr(0, s.find(':'));
      if (source.find_first_of("/\\") != std::string_view::npos)
        return fmt::format("host bind mounts are not allowed ({})", job_support::lossy_utf8(source));
    }
  if (const auto it = host.find("Mounts"); it != host.end() && it->is_array())
    for (const auto& m : *it) {
      if (!m.is_object()) continue;
      const auto type = m.find("Type");
      if (type != m.end() && type->is_string() && type->get<std::string>() != "volume" &&
          type->get<std::string>() != "tmpfs")
        return fmt::format("{} mounts are not allowed", type->get<std::string>());
    }
  if (const auto it = host.find("Mounts"); it != host.end() && it->is_array())
    for (const auto& m : *it) {
      if (!m.is_object()) continue;
      if (auto miscased = miscased_member(m, kMountMembers)) return miscased;
      const auto options = m.find("VolumeOptions");
      if (options == m.end() || !options->is_object()) continue;
      if (auto miscased = miscased_member(*options, kVolumeOptionMembers)) return miscased;
      const auto driver = options->find("DriverConfig");
      if (driver == options->end() || !driver->is_object()) continue;
      if (auto miscased = miscased_member(*driver, kDriverConfigMembers)) return miscased;
      if (!local_driver(*driver, "Name")) continue;
      if (const auto opts = driver->find("Options"); opts != driver->end())
        if (auto refused = host_volume_options(*opts)) return refused;
    }
  for (const char* list : {"Devices", "CapAdd", "DeviceCgroupRules"})
    if (const auto it = host.find(list); it != host.end() && it->is_array() && !it->empty())
      return fmt::format("{} are not allowed", list);
  if (const auto it = host.find("SecurityOpt"); it != host.end() && it->is_array())
    for (const auto& opt : *it)
      if (opt.is_string() && unconfining(opt.get<std::string>()))
        return fmt::format("SecurityOpt {} is not allowed", opt.get<std::string>());
  if (const auto it = host.find("CgroupParent"); it != host.end() && it->is_string() && !it->get<std::string>().empty())
    return "CgroupParent is not allowed";
  // An explicit list replaces the engine's masked and read-only /proc paths.
  for (const char* list : {"MaskedPaths", "ReadonlyPaths"})
    if (const auto it = host.find(list); it != host.end() && it->is_array())
      return fmt::format("{} are not allowed", list);
  return std::nullopt;
}

// The reader's message without the text it last read: a create body carries
// the container's environment, whose values must not reach the job's log or
// the refusal. The line and column stay.
std::string without_last_read(std::string message) {
  const std::size_t at = message.find("; last read: ");
  if (at == std::string::npos) return message;
  const std::size_t expected = message.find("; expected ", at + 1);
  message.erase(at, expected == std::string::npos ? std::string::npos : expected - at);
  return message;
}

}  // namespace

std::optional<std::string> miscased_member(const json& object, std::span<const std::string_view> names) {
  if (!object.is_object()) return std::nullopt;
  for (const auto& [key, unused] : object.items()) {
    const std::string folded = fold_name(key);
    for (const auto name : names)
      if (key != name && folded == fold_name(name))
        return fmt::format("member {} must be spelled {}", job_support::lossy_utf8(key), name);
  }
  return std::nullopt;
}

void note(const std::optional<NoteSink>& sink, const std::string& message) {
  if (sink && *sink) (*sink)(message);
}

std::expected<std::string, IoError> rewrite_create(std::string_view kind, std::string_view body,
                                                   const ProxySettings& settings) {
  // 1. The document.
  json doc = json::object();
  if (body.find_first_not_of(" \t\n\r") != std::string_view::npos) {
    try {
      doc = json::parse(body);
    } catch (const json::parse_error& e) {
      return std::unexpected(invalid(fmt::format("body: {}", without_last_read(e.what()))));
    }
    if (!doc.is_object()) return std::unexpected(invalid("body is not a JSON object"));
  }
  if (auto miscased = miscased_member(doc, kBodyMembers)) return std::unexpected(invalid(*miscased));

  // 2. The run's labels; a job cannot pass itself off as another run.
  auto labels = object_member(doc, "Labels", "Labels is not an object");
  if (!labels) return std::unexpected(labels.error());
  for (const auto& [key, value] : (*labels)->items()) {
    if (!key.starts_with(kOwnerLabelPrefix)) continue;
    const auto ours = settings.labels.find(key);
    if (ours == settings.labels.end() || !value.is_string() || value.get<std::string>() != ours->second)
      return std::unexpected(invalid(fmt::format("label {} belongs to the daemon", key)));
  }
  for (const auto& [key, value] : settings.labels) (**labels)[key] = value;

  if (kind == "volume") {
    // A local volume that would mount a host path or disk.
    if (local_driver(doc, "Driver"))
      if (const auto opts = doc.find("DriverOpts"); opts != doc.end())
        if (auto refused = host_volume_options(*opts)) return std::unexpected(invalid(*refused));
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
    if (auto miscased = miscased_member(host, kHostMembers)) return std::unexpected(invalid(*miscased));
    if (auto refused = host_access(host)) return std::unexpected(invalid(*refused));

    // 5. CPU ceiling.
    if (settings.nano_cpus > 0) {
      const bool own = int_value(host, "CpuQuota") != 0 || int_value(host, "CpuPeriod") != 0 ||
                       (int_value(host, "NanoCpus") != 0 && int_value(host, "NanoCpus") <= settings.nano_cpus);
      if (!own) host["NanoCpus"] = settings.nano_cpus;
    }
    // 6. Memory ceiling.
    if (settings.memory_limit && *settings.memory_limit <= kMaxSigned) {
      const auto m = static_cast<std::int64_t>(*settings.memory_limit);
      const std::int64_t asked = int_value(host, "Memory");
      if (asked == 0 || asked > m) host["Memory"] = m;
      const std::int64_t memory = int_value(host, "Memory");
      const std::int64_t swap = int_value(host, "MemorySwap");
      if (swap > 0 && swap < memory) host["MemorySwap"] = memory;
    }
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
        const auto source = m.find("Source");
        if (type == m.end() || !type->is_string() || type->get<std::string>() != "volume" || source == m.end() ||
            !source->is_string() || source->get<std::string>().empty() || !settings.volumes)
          continue;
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
  // 9. Compact, members in byte order of their names.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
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
