#include "vorn_service/docker_proxy_scope.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vorn_engine/docker_api.hpp"
#include "vorn_service/job_support.hpp"

namespace vorn_service::docker_proxy {

namespace {

using json = nlohmann::json;
using vorn_base::IoErrorKind;

// Ownership labels are the daemon's to give.
constexpr std::string_view kOwnerLabelPrefix = "com.brannoc.vorn.";
// HostConfig modes that may name another container as "container:NAME".
constexpr std::string_view kContainerModes[] = {"PidMode", "NetworkMode", "IpcMode"};
// The engine's CPU period when a container gives none, in microseconds.
constexpr std::int64_t kDefaultCpuPeriod = 100000;
// The members the body checks read, as the engine spells them.
constexpr std::string_view kUpdateMembers[] = {"NanoCpus", "CpuQuota", "CpuPeriod", "Memory"};
constexpr std::string_view kExecMembers[] = {"Privileged"};

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> seg;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    const std::size_t slash = path.find('/');
    seg.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return seg;
}

// The body as a JSON object; nothing when it is empty or not an object.
std::optional<json> object_of(std::string_view body) {
  if (body.find_first_not_of(" \t\n\r") == std::string_view::npos) return std::nullopt;
  try {
    json doc = json::parse(body);
    if (doc.is_object()) return doc;
  } catch (const json::parse_error&) {
  }
  return std::nullopt;
}

// The integer value of a member (0 for a missing, non-integer or too large one).
std::int64_t int_value(const json& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u)
                                                                                      : -1;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) return -1;  // not a ceiling the slot can hold to
  return 0;
}

std::expected<std::optional<json>, IoError> inspect(const ProxySettings& settings, std::string_view what,
                                                    const std::string& path) {
  const vorn_engine::DockerApi api(settings.upstream.string());
  auto got = api.request("GET", path);
  if (!got) return std::unexpected(got.error());
  if (got->status == 404) return std::optional<json>();
  if (got->status != 200)
    return std::unexpected(IoError::custom(IoErrorKind::Other, fmt::format("{} inspect: HTTP {}", what, got->status)));
  auto doc = got->json();
  if (!doc) return std::unexpected(doc.error());
  return std::optional<json>(std::move(*doc));
}

// What the container of `ref` needs to be allowed as a reference in a create.
std::expected<std::optional<std::string>, IoError> must_be_in_run(const ProxySettings& settings, std::string_view ref,
                                                                  std::string_view what) {
  auto owner = container_ownership(settings, ref);
  if (!owner) return std::unexpected(owner.error());
  if (*owner == Ownership::InRun) return std::optional<std::string>();
  return std::optional<std::string>(fmt::format("{} {} is not this run's container", what, job_support::lossy_utf8(ref)));
}

}  // namespace

std::optional<Scope> request_scope(std::string_view method, std::string_view path) {
  const auto seg = segments(path);
  if (seg.size() < 2 || seg[1].empty()) return std::nullopt;
  Scope scope;
  scope.id = std::string(seg[1]);
  scope.verb = seg.size() > 2 ? std::string(seg[2]) : "";
  if (seg[0] == "exec") {
    scope.kind = Scope::Kind::Exec;
    return scope;
  }
  if (seg[0] != "containers") return std::nullopt;
  // The container endpoints that name no container; under any other method
  // the same path names a container called "json", "create" or "prune".
  if (seg.size() == 2 && ((method == "GET" && seg[1] == "json") || (method == "POST" && seg[1] == "create") ||
                          (method == "POST" && seg[1] == "prune")))
    return std::nullopt;
  return scope;
}

std::expected<Ownership, IoError> container_ownership(const ProxySettings& settings, std::string_view ref) {
  auto doc = inspect(settings, "container", fmt::format("/containers/{}/json", vorn_engine::docker_api::encode(ref)));
  if (!doc) return std::unexpected(doc.error());
  if (!*doc) return Ownership::Absent;
  const auto config = (*doc)->find("Config");
  if (config != (*doc)->end() && config->is_object()) {
    const auto labels = config->find("Labels");
    if (labels != config->end() && labels->is_object()) {
      const auto run = labels->find(std::string(runners::kRunLabel));
      if (run != labels->end() && run->is_string() && run->get<std::string>() == settings.run_id) return Ownership::InRun;
    }
  }
  return Ownership::Foreign;
}

std::expected<Ownership, IoError> exec_ownership(const ProxySettings& settings, std::string_view exec_id) {
  auto doc = inspect(settings, "exec", fmt::format("/exec/{}/json", vorn_engine::docker_api::encode(exec_id)));
  if (!doc) return std::unexpected(doc.error());
  if (!*doc) return Ownership::Absent;
  const auto container = (*doc)->find("ContainerID");
  if (container == (*doc)->end() || !container->is_string() || container->get<std::string>().empty())
    return Ownership::Foreign;
  auto owner = container_ownership(settings, container->get<std::string>());
  if (!owner) return std::unexpected(owner.error());
  // An exec whose container has gone is nobody's to start.
  return *owner == Ownership::Absent ? Ownership::Foreign : *owner;
}

std::expected<std::optional<std::string>, IoError> create_reach(std::string_view body, const ProxySettings& settings) {
  const auto doc = object_of(body);
  if (!doc) return std::optional<std::string>();
  if (const auto host = doc->find("HostConfig"); host != doc->end() && host->is_object()) {
    if (const auto from = host->find("VolumesFrom"); from != host->end() && from->is_array())
      for (const auto& v : *from) {
        if (!v.is_string()) continue;
        const std::string text = v.get<std::string>();
        auto refused = must_be_in_run(settings, text.substr(0, text.find(':')), "VolumesFrom");
        if (!refused || *refused) return refused;
      }
    for (const auto mode : kContainerModes) {
      const auto it = host->find(mode);
      if (it == host->end() || !it->is_string()) continue;
      const std::string text = it->get<std::string>();
      if (!text.starts_with("container:")) continue;
      auto refused = must_be_in_run(settings, text.substr(10), fmt::format("{} container:", mode));
      if (!refused || *refused) return refused;
    }
  }
  if (const auto image = doc->find("Image"); image != doc->end() && image->is_string() && !image->get<std::string>().empty()) {
    const std::string name = image->get<std::string>();
    auto found = inspect(settings, "image", fmt::format("/images/{}/json", vorn_engine::docker_api::encode(name)));
    if (!found) return std::unexpected(found.error());
    // An image the engine lacks is reported by the engine itself.
    if (*found) {
      const auto config = (*found)->find("Config");
      if (config != (*found)->end() && config->is_object()) {
        const auto labels = config->find("Labels");
        if (labels != config->end() && labels->is_object())
          for (const auto& [key, value] : labels->items())
            if (key.starts_with(kOwnerLabelPrefix))
              return std::optional<std::string>(fmt::format("image {} carries the ownership label {}",
                                                            job_support::lossy_utf8(name), key));
      }
    }
  }
  return std::optional<std::string>();
}

std::optional<std::string> start_refusal(std::string_view body) {
  if (body.find_first_not_of(" \t\n\r") == std::string_view::npos) return std::nullopt;
  try {
    const json doc = json::parse(body);
    if (doc.is_null() || (doc.is_object() && doc.empty())) return std::nullopt;
  } catch (const json::parse_error&) {
  }
  return "a start body may not set host configuration";
}

std::optional<std::string> update_refusal(std::string_view body, const ProxySettings& settings) {
  const auto doc = object_of(body);
  if (!doc) return std::nullopt;  // the engine refuses what it cannot read
  if (auto miscased = miscased_member(*doc, kUpdateMembers)) return miscased;
  if (settings.nano_cpus > 0) {
    const std::int64_t nano = int_value(*doc, "NanoCpus");
    if (nano < 0 || nano > settings.nano_cpus)
      return fmt::format("update may not raise NanoCpus past the slot's {}", settings.nano_cpus);
    const std::int64_t quota = int_value(*doc, "CpuQuota");
    if (quota != 0) {
      const std::int64_t asked = int_value(*doc, "CpuPeriod");
      const std::int64_t period = asked > 0 ? asked : kDefaultCpuPeriod;
      // quota / period CPUs, in billionths, against the slot's.
      if (quota < 0 || static_cast<long double>(quota) * 1e9L / static_cast<long double>(period) >
                           static_cast<long double>(settings.nano_cpus))
        return fmt::format("update may not raise the CPU quota past the slot's {} CPUs",
                           static_cast<double>(settings.nano_cpus) / 1e9);
    }
  }
  if (settings.memory_limit && *settings.memory_limit <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    const auto limit = static_cast<std::int64_t>(*settings.memory_limit);
    const std::int64_t memory = int_value(*doc, "Memory");
    if (memory < 0 || memory > limit) return fmt::format("update may not raise Memory past the slot's {}", limit);
  }
  return std::nullopt;
}

std::optional<std::string> exec_create_refusal(std::string_view body) {
  const auto doc = object_of(body);
  if (!doc) return std::nullopt;
  if (auto miscased = miscased_member(*doc, kExecMembers)) return miscased;
  const auto it = doc->find("Privileged");
  if (it != doc->end() && it->is_boolean() && it->get<bool>()) return "privileged execs are not allowed";
  return std::nullopt;
}

}  // namespace vorn_service::docker_proxy
