#include "vorn_service/docker_proxy_body.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "vorn_base/utf8.hpp"
#include "vorn_service/docker_proxy_framing.hpp"

namespace vorn_service::docker_proxy {

namespace {

using json = nlohmann::json;

// ---- strict reading ------------------------------------------------------------

// What a document's values take in memory, close to what the allocator
// hands out on a 64-bit build: a value in an array (its slot, with the
// array's growth, during which old and new slots are both held), a member
// of an object (its tree node with the key), an object's or array's own
// container, and a string's own heap text. An empty object in an array,
// three bytes of text, takes about 112.
constexpr std::size_t kArraySlotCost = 48;
constexpr std::size_t kMemberCost = 96;
constexpr std::size_t kObjectCost = 64;
constexpr std::size_t kArrayCost = 32;
constexpr std::size_t kStringCost = 48;
std::size_t text_cost(std::size_t length) { return length > 15 ? length + 17 : 0; }
// What the document may take charged in steps of this size.
constexpr std::size_t kChargeStep = 65536;

// Builds the document from the reader's events, refusing a member given
// twice, nesting past the limit and a document that would take more memory
// than `allowance`; what it takes is charged to the thread's current
// charge, if any, as it grows.
class StrictBuilder {
 public:
  StrictBuilder(json& root, std::size_t allowance) : root_(root), allowance_(allowance), charge_(current_charge()) {}

  bool null() { return put(nullptr, 0); }
  bool boolean(bool v) { return put(v, 0); }
  bool number_integer(json::number_integer_t v) { return put(v, 0); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v, 0); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(v, 0); }
  bool string(json::string_t& v) {
    // The reader's buffer moves into the document with the room it grew to.
    const std::size_t cost = kStringCost + text_cost(v.capacity());
    return put(std::move(v), cost);
  }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(json::object(), kObjectCost); }
  bool start_array(std::size_t) { return open(json::array(), kArrayCost); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    if (stack_.back()->contains(k)) return fail(fmt::format("member {} is given twice", shown(k)));
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(without_last_read(e.what()));
  }

  const std::string& error() const { return error_; }

 private:
  // The reader's message without the text it last read: a body carries the
  // container's environment, whose values must not reach the job's log.
  static std::string without_last_read(std::string message) {
    const std::size_t at = message.find("; last read: ");
    if (at == std::string::npos) return message;
    const std::size_t expected = message.find("; expected ", at + 1);
    message.erase(at, expected == std::string::npos ? std::string::npos : expected - at);
    return message;
  }

  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // Counts what a value takes where it goes; false past the allowance or
  // the charge.
  bool account(std::size_t own) {
    std::size_t cost = own;
    if (!stack_.empty()) cost += stack_.back()->is_array() ? kArraySlotCost : kMemberCost + text_cost(key_.size());
    cost_ += cost;
    if (cost_ > allowance_)
      return fail(fmt::format("it would take more than {} bytes of memory to read", allowance_));
    if (charge_ && cost_ > charged_) {
      const std::size_t step = std::max(kChargeStep, cost_ - charged_);
      if (!charge_->take(step)) return fail(std::string(kBusyText));
      charged_ += step;
    }
    return true;
  }

  json* place(json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    json& slot = top[key_];
    slot = std::move(value);
    return &slot;
  }
  bool put(json value, std::size_t own) {
    if (!account(own)) return false;
    place(std::move(value));
    return true;
  }
  bool open(json value, std::size_t own) {
    if (stack_.size() >= kMaxBodyDepth) return fail(fmt::format("nested deeper than {} levels", kMaxBodyDepth));
    if (!account(own)) return false;
    stack_.push_back(place(std::move(value)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  json& root_;
  const std::size_t allowance_;
  Charge* const charge_;
  std::size_t cost_ = 0;
  std::size_t charged_ = 0;
  std::vector<json*> stack_;
  std::string key_;
  std::string error_;
};

// ---- member tables -------------------------------------------------------------

// The place of a member, for messages: names joined by ".", without the
// leading HostConfig of its own members.
struct Walk {
  const Ceilings& ceilings;
  std::vector<std::string> path;

  std::string where() const {
    std::size_t from = path.size() > 1 && path.front() == "HostConfig" ? 1 : 0;
    std::string out;
    for (std::size_t i = from; i < path.size(); ++i) out += (out.empty() ? "" : ".") + path[i];
    return out;
  }
  std::string is_not_allowed() const { return where() + " is not allowed"; }
};

using Rule = std::optional<std::string> (*)(const json&, Walk&);
struct Member {
  std::string_view name;
  Rule rule;
};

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

// What the engine reads as absent: null, false, zero and the empty text.
bool zero(const json& v) {
  return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v == 0) ||
         (v.is_string() && v.get_ref<const std::string&>().empty());
}
// The engine's default of a member: zero, or an empty list or object.
bool engine_default_value(const json& v) { return zero(v) || ((v.is_array() || v.is_object()) && v.empty()); }

std::optional<std::string> check_object(const json& v, std::span<const Member> table, Walk& w);

std::optional<std::string> any(const json&, Walk&) { return std::nullopt; }

std::optional<std::string> engine_default(const json& v, Walk& w) {
  if (engine_default_value(v)) return std::nullopt;
  return w.is_not_allowed();
}

// Only null: an explicit list, even an empty one, replaces the engine's own.
std::optional<std::string> null_only(const json& v, Walk& w) {
  if (v.is_null()) return std::nullopt;
  return w.is_not_allowed();
}

template <const auto& Values>
std::optional<std::string> one_of(const json& v, Walk& w) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (std::find(std::begin(Values), std::end(Values), s) != std::end(Values)) return std::nullopt;
    return fmt::format("{} {} is not allowed", w.where(), shown(s));
  }
  return w.is_not_allowed();
}

template <const auto& Table>
std::optional<std::string> object(const json& v, Walk& w) {
  return check_object(v, Table, w);
}

template <const auto& Table>
std::optional<std::string> objects(const json& v, Walk& w) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) return w.where() + " is not a list";
  for (const auto& el : v)
    if (auto refused = check_object(el, Table, w)) return refused;
  return std::nullopt;
}

std::optional<std::string> strings(const json& v, Walk& w, std::optional<std::string> (*each)(const std::string&, Walk&)) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) return w.where() + " is not a list";
  for (const auto& el : v) {
    if (!el.is_string()) return w.where() + " holds an entry that is not a text";
    if (auto refused = each(el.get_ref<const std::string&>(), w)) return refused;
  }
  return std::nullopt;
}

std::optional<std::string> text(const json& v, Walk& w, std::optional<std::string> (*rule)(const std::string&, Walk&)) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return w.where() + " is not a text";
  return rule(v.get_ref<const std::string&>(), w);
}

bool host_path(std::string_view source) { return source.find_first_of("/\\") != std::string_view::npos; }

// ---- named rules ---------------------------------------------------------------

std::optional<std::string> privileged(const json& v, Walk&) {
  if (zero(v)) return std::nullopt;
  return "privileged containers are not allowed";
}

std::optional<std::string> exec_privileged(const json& v, Walk&) {
  if (zero(v)) return std::nullopt;
  return "privileged execs are not allowed";
}

std::optional<std::string> published_ports(const json& v, Walk& w) {
  if (engine_default_value(v)) return std::nullopt;
  return w.where() + " is not allowed: a published port listens on the host";
}

std::optional<std::string> cgroup_parent(const json& v, Walk&) {
  if (zero(v)) return std::nullopt;
  return "CgroupParent is not allowed";
}

std::optional<std::string> driver_options(const json& v, Walk&) {
  if (engine_default_value(v)) return std::nullopt;
  return "volume driver options are not allowed";
}

std::optional<std::string> labels(const json& v, Walk& w) {
  if (v.is_null() || v.is_object()) return std::nullopt;
  return w.where() + " is not an object";
}

// A bind is "source:target[:mode]"; only a named volume may be its source.
constexpr std::string_view kBindModes[] = {"ro", "rw", "nocopy"};
std::optional<std::string> bind(const std::string& b, Walk&) {
  const std::size_t c1 = b.find(':');
  const std::string_view source = std::string_view(b).substr(0, c1);
  if (host_path(source)) return fmt::format("host bind mounts are not allowed ({})", shown(source));
  const std::size_t c2 = c1 == std::string::npos ? c1 : b.find(':', c1 + 1);
  if (c2 == std::string::npos) return std::nullopt;
  for (std::string_view mode = std::string_view(b).substr(c2 + 1);;) {
    const std::size_t comma = mode.find(',');
    const std::string_view option = mode.substr(0, comma);
    if (std::find(std::begin(kBindModes), std::end(kBindModes), option) == std::end(kBindModes))
      return fmt::format("bind mode {} is not allowed", shown(option));
    if (comma == std::string_view::npos) return std::nullopt;
    mode.remove_prefix(comma + 1);
  }
}
std::optional<std::string> binds(const json& v, Walk& w) { return strings(v, w, bind); }

std::optional<std::string> mount_type(const json& v, Walk& w) {
  return text(v, w, [](const std::string& t, Walk&) -> std::optional<std::string> {
    if (t == "volume" || t == "tmpfs") return std::nullopt;
    return fmt::format("{} mounts are not allowed", shown(t));
  });
}
std::optional<std::string> mount_source(const json& v, Walk& w) {
  return text(v, w, [](const std::string& s, Walk&) -> std::optional<std::string> {
    if (host_path(s)) return fmt::format("host bind mounts are not allowed ({})", shown(s));
    return std::nullopt;
  });
}

// "NAME" or "NAME:ro" / "NAME:rw".
std::optional<std::string> volumes_from(const json& v, Walk& w) {
  return strings(v, w, [](const std::string& entry, Walk& w) -> std::optional<std::string> {
    const std::size_t colon = entry.find(':');
    const std::string_view name = std::string_view(entry).substr(0, colon);
    if (!plain_name(name)) return fmt::format("{} {} is not a plain name", w.where(), shown(name));
    if (colon == std::string::npos) return std::nullopt;
    const std::string_view mode = std::string_view(entry).substr(colon + 1);
    if (mode == "ro" || mode == "rw") return std::nullopt;
    return fmt::format("{} mode {} is not allowed", w.where(), shown(mode));
  });
}

// "NAME" or "NAME:ALIAS".
std::optional<std::string> links(const json& v, Walk& w) {
  return strings(v, w, [](const std::string& entry, Walk& w) -> std::optional<std::string> {
    const std::size_t colon = entry.find(':');
    const std::string_view name = std::string_view(entry).substr(0, colon);
    const std::string_view alias = colon == std::string::npos ? name : std::string_view(entry).substr(colon + 1);
    if (!plain_name(name) || !plain_name(alias)) return fmt::format("{} {} is not a plain name", w.where(), shown(entry));
    return std::nullopt;
  });
}

// "", or "container:NAME" of the run's own (resolved by the proxy); the
// host's namespace and every other mode keep to the default.
std::optional<std::string> container_mode(const std::string& mode, Walk& w, std::span<const std::string_view> also) {
  if (mode.empty() || std::find(also.begin(), also.end(), mode) != also.end()) return std::nullopt;
  if (mode.starts_with("container:")) {
    if (plain_name(std::string_view(mode).substr(10))) return std::nullopt;
    return fmt::format("{} {} is not a plain name", w.where(), shown(mode));
  }
  return fmt::format("{} {} is not allowed", w.where(), shown(mode));
}
constexpr std::string_view kIpcModes[] = {"none", "private", "shareable"};
std::optional<std::string> pid_mode(const json& v, Walk& w) {
  return text(v, w, [](const std::string& m, Walk& w) { return container_mode(m, w, {}); });
}
std::optional<std::string> ipc_mode(const json& v, Walk& w) {
  return text(v, w, [](const std::string& m, Walk& w) { return container_mode(m, w, kIpcModes); });
}
// The default network, none, or a network of the run's own (resolved by
// the proxy).
constexpr std::string_view kDefaultNetworks[] = {"default", "bridge", "none"};
std::optional<std::string> network_mode(const json& v, Walk& w) {
  return text(v, w, [](const std::string& m, Walk& w) -> std::optional<std::string> {
    if (m.starts_with("container:") || m.empty()) return container_mode(m, w, {});
    if (m == "host") return "NetworkMode host is not allowed";
    if (std::find(std::begin(kDefaultNetworks), std::end(kDefaultNetworks), m) != std::end(kDefaultNetworks) ||
        plain_name(m))
      return std::nullopt;
    return fmt::format("{} {} is not a plain name", w.where(), shown(m));
  });
}

// Only the option that adds to the confinement.
constexpr std::string_view kSecurityOpts[] = {"no-new-privileges", "no-new-privileges:true", "no-new-privileges=true",
                                              "no-new-privileges:false", "no-new-privileges=false"};
std::optional<std::string> security_opt(const json& v, Walk& w) {
  return strings(v, w, [](const std::string& opt, Walk&) -> std::optional<std::string> {
    if (std::find(std::begin(kSecurityOpts), std::end(kSecurityOpts), opt) != std::end(kSecurityOpts))
      return std::nullopt;
    return fmt::format("SecurityOpt {} is not allowed", shown(opt));
  });
}

// A tmpfs mount's options: what the tmpfs filesystem itself takes.
constexpr std::string_view kTmpfsFlags[] = {"rw", "ro", "exec", "noexec", "suid", "nosuid", "dev", "nodev", "sync",
                                            "async", "dirsync", "atime", "noatime", "diratime", "nodiratime",
                                            "relatime", "norelatime", "strictatime", "nostrictatime", "tmpcopyup",
                                            "notmpcopyup"};
constexpr std::string_view kTmpfsSettings[] = {"size", "mode", "uid", "gid", "nr_inodes", "nr_blocks"};
std::optional<std::string> tmpfs(const json& v, Walk& w) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return w.where() + " is not an object";
  for (const auto& [path, options] : v.items()) {
    if (!options.is_string()) return w.where() + " holds options that are not a text";
    for (std::string_view rest = options.get_ref<const std::string&>(); !rest.empty();) {
      const std::size_t comma = rest.find(',');
      const std::string_view option = rest.substr(0, comma);
      const std::string_view name = option.substr(0, option.find('='));
      const bool known = option.find('=') == std::string_view::npos
                             ? std::find(std::begin(kTmpfsFlags), std::end(kTmpfsFlags), name) != std::end(kTmpfsFlags)
                             : std::find(std::begin(kTmpfsSettings), std::end(kTmpfsSettings), name) !=
                                   std::end(kTmpfsSettings);
      if (!known) return fmt::format("tmpfs option {} is not allowed", shown(option));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return std::nullopt;
}

constexpr std::string_view kLogOptions[] = {"max-size", "max-file", "compress", "labels",
                                            "labels-regex", "env", "env-regex", "tag"};
std::optional<std::string> log_options(const json& v, Walk& w) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return w.where() + " is not an object";
  for (const auto& [key, value] : v.items())
    if (std::find(std::begin(kLogOptions), std::end(kLogOptions), key) == std::end(kLogOptions))
      return fmt::format("{}.{} is not allowed", w.where(), shown(key));
  return std::nullopt;
}

std::optional<std::string> oom_score_adj(const json& v, Walk&) {
  if (v.is_null() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) return std::nullopt;
  return "OomScoreAdj below 0 is not allowed";
}

// A weight above the default's would take CPU time from other containers.
std::optional<std::string> cpu_shares(const json& v, Walk&) {
  if (v.is_null() || (v.is_number_integer() && v.get<std::int64_t>() <= 1024)) return std::nullopt;
  return "CpuShares above 1024 is not allowed";
}

std::optional<std::string> container_name(const json& v, Walk& w) {
  return text(v, w, [](const std::string& name, Walk& w) -> std::optional<std::string> {
    if (plain_name(name)) return std::nullopt;
    return fmt::format("{} {} is not a plain name", w.where(), shown(name));
  });
}

// ---- the tables ----------------------------------------------------------------

constexpr std::string_view kEmpty[] = {""};
constexpr std::string_view kLogTypes[] = {"", "json-file", "local", "none"};
constexpr std::string_view kRestartNames[] = {"", "no", "always", "unless-stopped", "on-failure"};
constexpr std::string_view kLocalDriver[] = {"", "local"};
constexpr std::string_view kCgroupnsModes[] = {"", "private"};
constexpr std::string_view kRuntimes[] = {"", "runc"};
constexpr std::string_view kIsolations[] = {"", "default"};
constexpr std::string_view kIpamDrivers[] = {"", "default"};
constexpr std::string_view kNetworkDrivers[] = {"", "bridge"};
constexpr std::string_view kScopes[] = {"", "local"};

constexpr Member kLogConfig[] = {{"Type", one_of<kLogTypes>}, {"Config", log_options}};
constexpr Member kRestartPolicy[] = {{"Name", one_of<kRestartNames>}, {"MaximumRetryCount", any}};
constexpr Member kDriverConfig[] = {{"Name", one_of<kLocalDriver>}, {"Options", driver_options}};
constexpr Member kVolumeOptions[] = {
    {"NoCopy", any}, {"Labels", labels}, {"DriverConfig", object<kDriverConfig>}, {"Subpath", any}};
constexpr Member kTmpfsOptions[] = {{"SizeBytes", any}, {"Mode", any}, {"Options", engine_default}};
constexpr Member kMount[] = {
    {"Type", mount_type},           {"Source", mount_source},
    {"Target", any},                {"ReadOnly", any},
    {"Consistency", any},           {"BindOptions", engine_default},
    {"VolumeOptions", object<kVolumeOptions>}, {"TmpfsOptions", object<kTmpfsOptions>},
};
constexpr Member kEndpointIpam[] = {{"IPv4Address", any}, {"IPv6Address", any}, {"LinkLocalIPs", any}};
// What a container's endpoint on a network may set: its addresses and
// names there; the engine's own bookkeeping members keep their zero.
constexpr Member kEndpoint[] = {
    {"IPAMConfig", object<kEndpointIpam>},
    {"Links", links},
    {"Aliases", any},
    {"MacAddress", any},
    {"GwPriority", any},
    {"DNSNames", any},
    {"DriverOpts", engine_default},
    {"NetworkID", engine_default},
    {"EndpointID", engine_default},
    {"Gateway", engine_default},
    {"IPAddress", engine_default},
    {"IPPrefixLen", engine_default},
    {"IPv6Gateway", engine_default},
    {"GlobalIPv6Address", engine_default},
    {"GlobalIPv6PrefixLen", engine_default},
};

std::optional<std::string> endpoints(const json& v, Walk& w) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return w.where() + " is not an object";
  for (const auto& [network, endpoint] : v.items()) {
    if (network == "host") return "network host is not allowed";
    if (!plain_name(network)) return fmt::format("network {} is not a plain name", shown(network));
    w.path.push_back(network);
    auto refused = check_object(endpoint, kEndpoint, w);
    w.path.pop_back();
    if (refused) return refused;
  }
  return std::nullopt;
}
constexpr Member kNetworking[] = {{"EndpointsConfig", endpoints}};

// The resources of a container: the same members at create and at update.
constexpr Member kResources[] = {
    {"CpuShares", cpu_shares},
    {"CgroupParent", cgroup_parent},
    {"CpusetCpus", any},
    {"CpusetMems", any},
    {"MemoryReservation", any},
    {"MemorySwappiness", any},
    {"PidsLimit", any},
    {"Ulimits", any},
    {"Devices", engine_default},
    {"DeviceCgroupRules", engine_default},
    {"DeviceRequests", engine_default},
    {"BlkioWeight", engine_default},
    {"BlkioWeightDevice", engine_default},
    {"BlkioDeviceReadBps", engine_default},
    {"BlkioDeviceWriteBps", engine_default},
    {"BlkioDeviceReadIOps", engine_default},
    {"BlkioDeviceWriteIOps", engine_default},
    {"CpuRealtimePeriod", engine_default},
    {"CpuRealtimeRuntime", engine_default},
    {"KernelMemory", engine_default},
    {"KernelMemoryTCP", engine_default},
    {"OomKillDisable", engine_default},
    {"CpuCount", engine_default},
    {"CpuPercent", engine_default},
    {"IOMaximumIOps", engine_default},
    {"IOMaximumBandwidth", engine_default},
    // The ceilings: at create the proxy lowers them to the slot's, at
    // update it checks them against the slot's.
    {"Memory", any},
    {"MemorySwap", any},
    {"NanoCpus", any},
    {"CpuPeriod", any},
    {"CpuQuota", any},
};

template <std::size_t A, std::size_t B>
constexpr std::array<Member, A + B> join(const Member (&a)[A], const Member (&b)[B]) {
  std::array<Member, A + B> out{};
  for (std::size_t i = 0; i < A; ++i) out[i] = a[i];
  for (std::size_t i = 0; i < B; ++i) out[A + i] = b[i];
  return out;
}

constexpr Member kHostOwn[] = {
    {"Binds", binds},
    {"Mounts", objects<kMount>},
    {"VolumesFrom", volumes_from},
    {"VolumeDriver", engine_default},
    {"Tmpfs", tmpfs},
    {"Links", links},
    {"NetworkMode", network_mode},
    {"PidMode", pid_mode},
    {"IpcMode", ipc_mode},
    {"UTSMode", one_of<kEmpty>},
    {"UsernsMode", one_of<kEmpty>},
    {"CgroupnsMode", one_of<kCgroupnsModes>},
    {"Cgroup", engine_default},
    {"Privileged", privileged},
    {"CapAdd", engine_default},
    {"CapDrop", any},
    {"SecurityOpt", security_opt},
    {"MaskedPaths", null_only},
    {"ReadonlyPaths", null_only},
    {"Runtime", one_of<kRuntimes>},
    {"Isolation", one_of<kIsolations>},
    {"Sysctls", engine_default},
    {"StorageOpt", engine_default},
    {"Annotations", engine_default},
    {"PortBindings", published_ports},
    {"PublishAllPorts", published_ports},
    {"OomScoreAdj", oom_score_adj},
    {"LogConfig", object<kLogConfig>},
    {"RestartPolicy", object<kRestartPolicy>},
    {"AutoRemove", any},
    {"ContainerIDFile", any},
    {"ConsoleSize", any},
    {"Dns", any},
    {"DnsOptions", any},
    {"DnsSearch", any},
    {"ExtraHosts", any},
    {"GroupAdd", any},
    {"ReadonlyRootfs", any},
    {"ShmSize", any},
    {"Init", any},
};
constexpr auto kHostConfig = join(kResources, kHostOwn);

constexpr Member kContainerCreate[] = {
    {"HostConfig", object<kHostConfig>},
    {"NetworkingConfig", object<kNetworking>},
    {"Labels", labels},
    {"Image", any},
    {"Hostname", any},
    {"Domainname", any},
    {"User", any},
    {"AttachStdin", any},
    {"AttachStdout", any},
    {"AttachStderr", any},
    {"ExposedPorts", any},
    {"Tty", any},
    {"OpenStdin", any},
    {"StdinOnce", any},
    {"Env", any},
    {"Cmd", any},
    {"Healthcheck", any},
    {"ArgsEscaped", any},
    {"Volumes", any},
    {"WorkingDir", any},
    {"Entrypoint", any},
    {"NetworkDisabled", any},
    {"MacAddress", any},
    {"OnBuild", any},
    {"StopSignal", any},
    {"StopTimeout", any},
    {"Shell", any},
};

constexpr Member kUpdateOwn[] = {{"RestartPolicy", object<kRestartPolicy>}};
constexpr auto kContainerUpdate = join(kResources, kUpdateOwn);

constexpr Member kExecCreate[] = {
    {"Privileged", exec_privileged}, {"User", any}, {"Tty", any},        {"ConsoleSize", any}, {"AttachStdin", any},
    {"AttachStderr", any},           {"AttachStdout", any}, {"Detach", any}, {"DetachKeys", any},
    {"Env", any},                    {"WorkingDir", any},   {"Cmd", any},
};
constexpr Member kExecStart[] = {{"Detach", any}, {"Tty", any}, {"ConsoleSize", any}};

constexpr Member kVolumeCreate[] = {{"Name", any},
                                    {"Driver", one_of<kLocalDriver>},
                                    {"DriverOpts", driver_options},
                                    {"Labels", labels},
                                    {"ClusterVolumeSpec", engine_default}};

std::optional<std::string> ipam_config(const json& v, Walk&) {
  if (engine_default_value(v)) return std::nullopt;
  return "IPAM.Config is not allowed: a network's address range becomes a route of the host";
}
constexpr Member kIpam[] = {{"Driver", one_of<kIpamDrivers>}, {"Config", ipam_config}, {"Options", engine_default}};
constexpr Member kNetworkCreate[] = {
    {"Name", any},          {"CheckDuplicate", any},          {"Driver", one_of<kNetworkDrivers>},
    {"Scope", one_of<kScopes>}, {"EnableIPv6", any},          {"EnableIPv4", any},
    {"IPAM", object<kIpam>},    {"Internal", any},            {"Attachable", any},
    {"Ingress", engine_default}, {"ConfigOnly", engine_default}, {"ConfigFrom", engine_default},
    {"Options", engine_default}, {"Labels", labels},
};
constexpr Member kNetworkConnect[] = {{"Container", container_name}, {"EndpointConfig", object<kEndpoint>}};
constexpr Member kNetworkDisconnect[] = {{"Container", container_name}, {"Force", any}};

std::optional<std::string> check_object(const json& v, std::span<const Member> table, Walk& w) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return (w.path.empty() ? std::string("body") : w.where()) + " is not " +
                             (w.path.empty() ? "a JSON object" : "an object");
  for (const auto& [key, value] : v.items()) {
    const auto member = std::find_if(table.begin(), table.end(), [&](const Member& m) { return m.name == key; });
    w.path.push_back(key);
    std::optional<std::string> refused;
    if (member != table.end()) {
      refused = member->rule(value, w);
    } else {
      const std::string folded = fold_name(key);
      const auto like = std::find_if(table.begin(), table.end(),
                                     [&](const Member& m) { return fold_name(m.name) == folded; });
      if (like != table.end())
        refused = fmt::format("member {} must be spelled {}", shown(key), like->name);
      else if (!zero(value))
        refused = fmt::format("{} is not a member the proxy knows", shown(w.where()));
    }
    w.path.pop_back();
    if (refused) return refused;
  }
  return std::nullopt;
}

std::span<const Member> table_of(BodySchema schema) {
  switch (schema) {
    case BodySchema::ContainerCreate: return kContainerCreate;
    case BodySchema::ContainerUpdate: return kContainerUpdate;
    case BodySchema::ExecCreate: return kExecCreate;
    case BodySchema::ExecStart: return kExecStart;
    case BodySchema::VolumeCreate: return kVolumeCreate;
    case BodySchema::NetworkCreate: return kNetworkCreate;
    case BodySchema::NetworkConnect: return kNetworkConnect;
    case BodySchema::NetworkDisconnect: return kNetworkDisconnect;
  }
  return {};
}

// ---- ceilings of an update ---------------------------------------------------------

// The integer value of a member (0 when missing or null); -1 for one the
// slot cannot hold to (floating point, too large, not a number).
std::int64_t integer_member(const json& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return 0;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u)
                                                                                      : -1;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return -1;
}

constexpr std::int64_t kLargestSigned = std::numeric_limits<std::int64_t>::max();

std::optional<std::int64_t> memory_ceiling(const Ceilings& c) {
  if (!c.memory || *c.memory > static_cast<std::uint64_t>(kLargestSigned)) return std::nullopt;
  return static_cast<std::int64_t>(*c.memory);
}

// An update changes only what it names (0 leaves a value as it is), so each
// value it names must keep the container within the slot.
std::optional<std::string> update_ceilings(const json& doc, const Ceilings& c) {
  if (c.nano_cpus > 0) {
    const std::int64_t nano = integer_member(doc, "NanoCpus");
    if (nano < 0 || nano > c.nano_cpus)
      return fmt::format("update may not raise NanoCpus past the slot's {}", c.nano_cpus);
    const std::int64_t quota = integer_member(doc, "CpuQuota");
    const std::int64_t period = integer_member(doc, "CpuPeriod");
    if (quota != 0 || period != 0) {
      if (quota == 0 || period == 0) return "update may change CpuQuota and CpuPeriod only together";
      // quota / period CPUs, in billionths, against the slot's.
      if (quota < 0 || period < 0 ||
          static_cast<long double>(quota) * 1e9L / static_cast<long double>(period) >
              static_cast<long double>(c.nano_cpus))
        return fmt::format("update may not raise the CPU quota past the slot's {} CPUs",
                           static_cast<double>(c.nano_cpus) / 1e9);
    }
  }
  if (const auto limit = memory_ceiling(c)) {
    const std::int64_t memory = integer_member(doc, "Memory");
    if (memory < 0 || memory > *limit) return fmt::format("update may not raise Memory past the slot's {}", *limit);
    const std::int64_t swap = integer_member(doc, "MemorySwap");
    // The slot's own container has no swap: memory and swap together stay
    // within the slot's memory.
    if (swap < 0 || swap > *limit) return fmt::format("update may not raise MemorySwap past the slot's {}", *limit);
    const std::int64_t reservation = integer_member(doc, "MemoryReservation");
    if (reservation < 0 || reservation > *limit)
      return fmt::format("update may not raise MemoryReservation past the slot's {}", *limit);
  }
  return std::nullopt;
}

// ---- references ------------------------------------------------------------------

const json* member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

void add_links(std::vector<BodyReference>& out, const json* list, const json::json_pointer& at, std::string_view what) {
  if (!list || !list->is_array()) return;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json& el = (*list)[i];
    if (!el.is_string()) continue;
    const std::string& entry = el.get_ref<const std::string&>();
    const std::size_t colon = entry.find(':');
    const std::string name = entry.substr(0, colon);
    // Named by its id, a link keeps the alias the name gave it.
    const std::string suffix = colon == std::string::npos ? ":" + name : entry.substr(colon);
    out.push_back({ObjectKind::Container, name, std::string(what), at / i, "", suffix});
  }
}

void add_mode(std::vector<BodyReference>& out, const json& host, std::string_view name, const json::json_pointer& at) {
  const json* mode = member(host, name);
  if (!mode || !mode->is_string()) return;
  const std::string& m = mode->get_ref<const std::string&>();
  if (m.starts_with("container:"))
    out.push_back({ObjectKind::Container, m.substr(10), fmt::format("{} container:", name), at / std::string(name),
                   "container:", ""});
}

bool default_network(std::string_view name) {
  return std::find(std::begin(kDefaultNetworks), std::end(kDefaultNetworks), name) != std::end(kDefaultNetworks);
}

void add_endpoint(std::vector<BodyReference>& out, const json* endpoint, const json::json_pointer& at) {
  if (endpoint) add_links(out, member(*endpoint, "Links"), at / "Links", "Links");
}

}  // namespace

std::expected<json, std::string> parse_body(std::string_view body) {
  if (body.find_first_not_of(" \t\n\r") == std::string_view::npos) return json();
  // The reader's own buffers (one token at a time, up to twice its length)
  // and, once they are gone, the text written again for the engine: about
  // twice the body, charged at once.
  if (Charge* c = current_charge(); c && !c->take(2 * body.size())) return std::unexpected("body: " + std::string(kBusyText));
  json doc;
  StrictBuilder builder(doc, document_allowance(body.size()));
  const bool ok = json::sax_parse(body, &builder, json::input_format_t::json, true, false);
  if (!ok) return std::unexpected("body: " + (builder.error().empty() ? std::string("not JSON") : builder.error()));
  return doc;
}

std::optional<std::string> check_body(BodySchema schema, const json& doc, const Ceilings& ceilings) {
  Walk w{ceilings, {}};
  if (auto refused = check_object(doc, table_of(schema), w)) return refused;
  if (schema == BodySchema::ContainerUpdate && doc.is_object()) return update_ceilings(doc, ceilings);
  return std::nullopt;
}

std::vector<BodyReference> body_references(BodySchema schema, const json& doc) {
  std::vector<BodyReference> out;
  const json::json_pointer root;
  if (schema == BodySchema::NetworkConnect || schema == BodySchema::NetworkDisconnect) {
    if (const json* c = member(doc, "Container"); c && c->is_string())
      out.push_back({ObjectKind::Container, c->get<std::string>(), "Container", root / "Container", "", ""});
    add_endpoint(out, member(doc, "EndpointConfig"), root / "EndpointConfig");
    return out;
  }
  if (schema != BodySchema::ContainerCreate) return out;
  if (const json* image = member(doc, "Image"); image && image->is_string() && !image->get_ref<const std::string&>().empty())
    out.push_back({ObjectKind::Image, image->get<std::string>(), "Image", root / "Image", "", ""});
  if (const json* host = member(doc, "HostConfig"); host && host->is_object()) {
    const auto at = root / "HostConfig";
    if (const json* from = member(*host, "VolumesFrom"); from && from->is_array())
      for (std::size_t i = 0; i < from->size(); ++i) {
        if (!(*from)[i].is_string()) continue;
        const std::string& entry = (*from)[i].get_ref<const std::string&>();
        const std::size_t colon = entry.find(':');
        out.push_back({ObjectKind::Container, entry.substr(0, colon), "VolumesFrom", at / "VolumesFrom" / i, "",
                       colon == std::string::npos ? "" : entry.substr(colon)});
      }
    add_links(out, member(*host, "Links"), at / "Links", "Links");
    for (const std::string_view mode : {"PidMode", "IpcMode", "NetworkMode"}) add_mode(out, *host, mode, at);
    if (const json* mode = member(*host, "NetworkMode"); mode && mode->is_string()) {
      const std::string& m = mode->get_ref<const std::string&>();
      if (!m.empty() && !m.starts_with("container:") && !default_network(m))
        out.push_back({ObjectKind::Network, m, "NetworkMode", at / "NetworkMode", "", ""});
    }
    if (const json* list = member(*host, "Binds"); list && list->is_array())
      for (const auto& b : *list) {
        if (!b.is_string()) continue;
        const std::string& s = b.get_ref<const std::string&>();
        const std::string source = s.substr(0, s.find(':'));
        if (!source.empty() && !host_path(source)) out.push_back({ObjectKind::Volume, source, "Binds", json::json_pointer(), "", ""});
      }
    if (const json* list = member(*host, "Mounts"); list && list->is_array())
      for (const auto& m : *list) {
        const json* type = member(m, "Type");
        const json* source = member(m, "Source");
        if (type && *type == "volume" && source && source->is_string() && !source->get_ref<const std::string&>().empty())
          out.push_back({ObjectKind::Volume, source->get<std::string>(), "Mounts", json::json_pointer(), "", ""});
      }
  }
  if (const json* net = member(doc, "NetworkingConfig"))
    if (const json* eps = member(*net, "EndpointsConfig"); eps && eps->is_object())
      for (const auto& [name, endpoint] : eps->items()) {
        if (!default_network(name)) out.push_back({ObjectKind::Network, name, "EndpointsConfig", json::json_pointer(), "", ""});
        add_endpoint(out, &endpoint, root / "NetworkingConfig" / "EndpointsConfig" / name);
      }
  return out;
}

std::optional<std::string> miscased_member(const json& object, std::span<const std::string_view> names) {
  if (!object.is_object()) return std::nullopt;
  for (const auto& [key, unused] : object.items()) {
    const std::string folded = fold_name(key);
    for (const auto name : names)
      if (key != name && folded == fold_name(name)) return fmt::format("member {} must be spelled {}", shown(key), name);
  }
  return std::nullopt;
}

std::optional<std::string> foreign_owner_label(const json& labels, const std::map<std::string, std::string>& run_labels) {
  if (!labels.is_object()) return std::nullopt;
  for (const auto& [key, value] : labels.items()) {
    if (!key.starts_with(kOwnerLabelPrefix)) continue;
    const auto ours = run_labels.find(key);
    if (ours == run_labels.end() || !value.is_string() || value.get_ref<const std::string&>() != ours->second)
      return fmt::format("label {} belongs to the daemon", shown(key));
  }
  return std::nullopt;
}

std::expected<std::string, std::string> narrow_filters(std::optional<std::string_view> filters,
                                                       std::string_view run_label) {
  json doc = json::object();
  if (filters && filters->find_first_not_of(" \t\n\r") != std::string_view::npos) {
    auto parsed = parse_body(*filters);
    if (!parsed || !parsed->is_object()) return std::unexpected(std::string("malformed filters"));
    doc = std::move(*parsed);
  }
  json& label = doc["label"];
  if (label.is_array()) label.push_back(run_label);
  else if (label.is_object()) label[std::string(run_label)] = true;
  else label = json::array({run_label});
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::expected<std::vector<std::string>, std::string> bind_build(RouteMatch& m,
                                                                const std::map<std::string, std::string>& run_labels,
                                                                const Ceilings& c) {
  const auto value = [&](std::string_view key) { return std::string(m.param(key).value_or("")); };
  const auto integer = [&](std::string_view key) -> std::optional<std::int64_t> {
    const std::string v = value(key);
    if (v.empty()) return 0;
    std::int64_t n = 0;
    const char* end = v.data() + v.size();
    const auto [ptr, ec] = std::from_chars(v.data(), end, n);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return n;
  };
  const auto json_setting = [&](std::string_view key, bool (json::*kind)() const noexcept) -> std::expected<json, std::string> {
    const std::string v = value(key);
    if (v.empty()) return json();
    auto doc = parse_body(v);
    if (!doc || !((*doc).*kind)()) return std::unexpected(fmt::format("build setting {} is malformed", key));
    return *doc;
  };

  const std::string network = value("networkmode");
  if (!network.empty() && network != "default" && network != "bridge" && network != "none")
    return std::unexpected(fmt::format("build network mode {} is not allowed", shown(network)));
  if (!value("cgroupparent").empty()) return std::unexpected(std::string("build setting cgroupparent is not allowed"));
  if (const std::string v = value("isolation"); !v.empty() && v != "default")
    return std::unexpected(fmt::format("build isolation {} is not allowed", shown(v)));
  if (const std::string v = value("version"); !v.empty() && v != "1")
    return std::unexpected(fmt::format("build version {} is not allowed (only the classic builder is served)", shown(v)));
  if (auto shares = integer("cpushares"); !shares || *shares > 1024)
    return std::unexpected(std::string("build setting cpushares above 1024 is not allowed"));
  for (const auto& [key, kind] : {std::pair<std::string_view, bool (json::*)() const noexcept>{"buildargs", &json::is_object},
                                  {"cachefrom", &json::is_array},
                                  {"ulimits", &json::is_array}})
    if (auto doc = json_setting(key, kind); !doc) return std::unexpected(doc.error());

  // The image carries the run's labels.
  auto labels = json_setting("labels", &json::is_object);
  if (!labels) return std::unexpected(labels.error());
  json merged = labels->is_object() ? *labels : json::object();
  if (auto foreign = foreign_owner_label(merged, run_labels)) return std::unexpected(*foreign);
  for (const auto& [k, v] : run_labels) merged[k] = v;
  m.set_param("labels", merged.dump(-1, ' ', false, json::error_handler_t::replace));

  // Every step's container keeps within the slot, and goes when the step ends.
  m.set_param("rm", "1");
  m.set_param("forcerm", "1");
  if (const auto limit = memory_ceiling(c)) {
    const auto memory = integer("memory");
    const auto swap = integer("memswap");
    if (!memory || !swap) return std::unexpected(std::string("build memory settings are malformed"));
    const std::int64_t mem = *memory <= 0 || *memory > *limit ? *limit : *memory;
    m.set_param("memory", std::to_string(mem));
    // No swap, as the slot's own container has none.
    m.set_param("memswap", std::to_string(mem));
  }
  if (c.nano_cpus > 0) {
    const auto period = integer("cpuperiod");
    const auto quota = integer("cpuquota");
    if (!period || !quota) return std::unexpected(std::string("build CPU settings are malformed"));
    const std::int64_t p = *period > 0 ? *period : 100000;
    const auto allowed = static_cast<std::int64_t>(static_cast<long double>(c.nano_cpus) * p / 1e9L);
    if (allowed < 1000) return std::unexpected(fmt::format("build CPU period {} leaves no room for the slot's ceiling", p));
    m.set_param("cpuperiod", std::to_string(p));
    if (*quota <= 0 || *quota > allowed) m.set_param("cpuquota", std::to_string(allowed));
  }

  std::vector<std::string> tags;
  for (const auto& [k, v] : m.query)
    if (k == "t" && !v.empty()) tags.push_back(v);
  return tags;
}

}  // namespace vorn_service::docker_proxy
