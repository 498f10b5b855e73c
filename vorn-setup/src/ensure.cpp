/*
 * Brings one named container to the state a derived profile asks for, or proves that a container
 * already under that name matches it. Commands go to the engine as typed steps: invoke runs them
 * under one deadline, one cancellation and a shrinking output budget, and the JSON that comes back
 * is compared with the profile and with the image's own configuration. ensure_setup_app inspects
 * first, then either proves and starts what exists, or creates volumes and container, inspects
 * again, proves and starts. adopt_setup_app stops after the proof, and
 * execute_setup_ensure_pipeline prepares the image before ensuring. With an owner present, the
 * ensure puts objects on record before creating them and refuses existing ones that cannot be
 * shown to be the owner's.
 */
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "text.hpp"
#include "vorn_setup/ensure.hpp"

namespace vorn_setup {

namespace ae = hosket_api::async_engine;
using json = nlohmann::json;
using StepKind = EnsureStepKind;

// ---- inspection ------------------------------------------------------------------------

std::expected<SetupEnsureObservedContainer, CommandError> parse_inspection(std::string_view stdout_bytes) {
  // The observation keeps the few fields needed for the quick identity check as typed values, and
  // the whole document for the later field by field proof. Anything missing or of the wrong type
  // ends the parse with an incomplete error that names the part.
  const auto fail = [](std::string_view detail) { return std::unexpected(CommandError::incomplete(std::string(detail))); };
  auto doc = bounded_json(stdout_bytes);
  if (!doc || !doc->is_object()) return fail("invalid bounded container observation");
  const auto id = doc->find("Id");
  if (id == doc->end() || !id->is_string()) return fail("missing container ID");
  const auto image = doc->find("Image");
  if (image == doc->end() || !image->is_string()) return fail("missing image ID");
  const json::json_pointer running_ptr("/State/Running");
  // The path is tested before it is indexed, because indexing a mutable document by pointer would
  // add a missing path as null instead of failing.
  if (!doc->contains(running_ptr) || !(*doc)[running_ptr].is_boolean()) return fail("missing running state");
  // Shapes are checked before anything is copied, so an observation that leaves here has an ID of
  // exactly 64 lower-case hex digits.
  if (!is_lower_hex(id->get<std::string>(), 64) || !is_image_identity(image->get<std::string>()))
    return fail("invalid observed identities");
  SetupEnsureObservedContainer out;
  const json::json_pointer labels_ptr("/Config/Labels");
  // Only these four labels are copied and all four must be present as text. Other labels, such as
  // the owner registry's, stay in the document, so they cannot upset the exact comparison in
  // validate_observed.
  for (auto name : {kLabelManaged, kLabelContent, kLabelContainer, kLabelProfile}) {
    if (!doc->contains(labels_ptr) || !(*doc)[labels_ptr].is_object()) return fail("missing creation ownership label");
    const auto& labels = (*doc)[labels_ptr];
    const auto it = labels.find(std::string(name));
    if (it == labels.end() || !it->is_string()) return fail("missing creation ownership label");
    out.labels.emplace(std::string(name), it->get<std::string>());
  }
  out.id = id->get<std::string>();
  out.image = image->get<std::string>();
  out.running = (*doc)[running_ptr].get<bool>();
  // The document is moved last, since the iterators and pointer lookups above still read from it.
  out.document = std::move(*doc);
  return out;
}

// Status 1 alone could be some other failure, so the engine's message must also say that the
// container is missing. The text is lowered first, so "No such container" matches, and decoded
// leniently, so stray bytes do not hide the phrase.
bool is_absent_container(const CommandResult& result) {
  return result.status == 1 && ascii_lower(lossy_utf8(result.stderr)).find("no such container") != std::string::npos;
}

std::expected<std::string, SetupEnsureError> parse_created_id(std::string_view stdout_bytes) {
  if (!is_utf8(stdout_bytes)) return std::unexpected(SetupEnsureError::protocol("container create output is not UTF-8"));
  // The command ends its output with a newline, so space is trimmed before the length test. An ID
  // with a newline passes as 64 digits; an ID with another line of text before it is refused.
  const auto id = trim_space(stdout_bytes);
  if (!is_lower_hex(id, 64)) return std::unexpected(SetupEnsureError::protocol("container create did not return an ID"));
  return std::string(id);
}

// The quick check on typed fields, needing no further command. Labels are compared as whole maps,
// so a differing value, a missing label or an extra one among those copied is a refusal.
std::expected<void, SetupEnsureError> validate_observed(const SetupEnsureObservedContainer& observed,
                                                        const DerivedEnsure& profile) {
  if (!is_lower_hex(observed.id, 64) || observed.image != profile.image_id || observed.labels != profile.labels)
    return std::unexpected(SetupEnsureError::not_expected());
  return {};
}

// ---- configuration proof ------------------------------------------------------------------

namespace {

// Carries no detail, because each mismatch ends up as the same not_expected error.
struct Mismatch {};
// A value read from a document, or the finding that it does not have the expected shape.
template <class T>
using Read = std::expected<T, Mismatch>;
// One shared refusal that converts to a Read of whatever type the function returns.
const auto kNo = std::unexpected(Mismatch{});

// Returns a pointer into the object, valid only while that object lives unchanged. A missing
// member and a non-object both give nullptr, but a member holding JSON null gives a real pointer,
// so callers can treat absent and null differently.
const json* member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &*it;
}

// Bounds the text taken from a document: at most 16384 bytes and no NUL byte, which a command
// argument or an environment entry could not carry.
bool plain_text(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() <= 16384 && s.find('\0') == std::string::npos;
}

// Absent and null both read as the empty string, so a container that reports "" equals an image
// that leaves the member out. A value of another type is a mismatch, not an empty text.
Read<std::string> text_member(const json& object, std::string_view name) {
  const json* v = member(object, name);
  if (!v || v->is_null()) return std::string();
  if (!plain_text(*v)) return kNo;
  return v->get<std::string>();
}

// Absent and null read as an empty list. One element that is not plain text refuses the whole
// list, so a caller does not compare a shortened one.
Read<std::vector<std::string>> list_member(const json& object, std::string_view name) {
  const json* v = member(object, name);
  if (!v || v->is_null()) return std::vector<std::string>{};
  if (!v->is_array()) return kNo;
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!plain_text(e)) return kNo;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Reads the engine's way of writing a set, an object whose values are empty objects: {"/data": {}}
// gives the set of "/data". A value with content is refused, as it would say more than the path
// and be lost here.
Read<std::set<std::string>> path_set(const json& object, std::string_view name) {
  const json* v = member(object, name);
  if (!v || v->is_null()) return std::set<std::string>{};
  if (!v->is_object()) return kNo;
  std::set<std::string> out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_object() || !it.value().empty()) return kNo;
    out.insert(it.key());
  }
  return out;
}

// Stricter than list_member: a missing member gives false, so the engine has to report the setting
// as null or as an empty array. An empty object is not accepted either.
bool empty_or_null(const json& object, std::string_view name) {
  const json* v = member(object, name);
  return v && (v->is_null() || (v->is_array() && v->empty()));
}

// The member must be there and be the boolean false. Absent and null do not count as false, so a
// setting that was not reported is not taken to be off.
bool false_member(const json& object, std::string_view name) {
  const json* v = member(object, name);
  return v && v->is_boolean() && !v->get<bool>();
}

// False for a missing or non-text member, so asking for "" still requires the member to be
// present.
bool string_is(const json& object, std::string_view name, std::string_view value) {
  const json* v = member(object, name);
  return v && v->is_string() && v->get_ref<const std::string&>() == value;
}

// For settings the profile has no say in. Absent and null count as the same on either side;
// otherwise the two values must be deeply equal.
bool same_inherited(const json& c, const json& ic, std::string_view name) {
  const json* a = member(c, name);
  const json* b = member(ic, name);
  const bool a_none = !a || a->is_null();
  const bool b_none = !b || b->is_null();
  if (a_none || b_none) return a_none && b_none;
  return *a == *b;
}

// Turns "NAME=value" entries into a map, so the order of the list plays no part in later
// comparisons.
Read<std::map<std::string, std::string>> environment_of(const json& object) {
  auto list = list_member(object, "Env");
  if (!list) return kNo;
  std::map<std::string, std::string> out;
  for (const auto& entry : *list) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) return kNo;
    // The split is at the first equals sign, so "A=b=c" gives A the value "b=c" and "A=" gives it
    // an empty one. A repeated name is refused, since a map could keep only one of the two values.
    if (!out.emplace(entry.substr(0, eq), entry.substr(eq + 1)).second) return kNo;
  }
  return out;
}

using MountTable = std::map<std::string, std::tuple<std::string, std::string, bool>>;

// Builds the table that both the effective and the requested mounts must equal. The key is the
// path in the container; the value is the type, the source and whether it is writable. The flag is
// the reverse of read_only, so a read-only bind ends in false. Tmpfs mounts are left out because
// they are proved separately.
MountTable expected_mounts(const DerivedEnsure& p) {
  MountTable t;
  for (const auto& m : p.mounts) t[m.target] = {"bind", lossy_utf8(m.source), !m.read_only};
  for (const auto& v : p.volumes) t[v.target] = {"volume", v.name, true};
  if (p.host_docker_socket) {
    const auto& s = *p.host_docker_socket;
    t[s.target] = {"bind", std::string(host_path(s.source)), !s.read_only};
    // The proxy directory is mounted at the same path on both sides and writable, so its one path
    // serves as key and source.
    if (s.docker_proxy_dir) t[*s.docker_proxy_dir] = {"bind", *s.docker_proxy_dir, true};
  }
  return t;
}

// A guest container gets exactly the two devices, one capability, its two
// loopback ports and the long stop grace that its creation asked for.
Read<void> verify_guest_host(const json& c, const json& h, const SetupEnsureMacosGuest& g) {
  auto cap_add = list_member(h, "CapAdd");
  auto cap_drop = list_member(h, "CapDrop");
  // The engine records the capability in its canonical "CAP_" form.
  if (!cap_add || cap_add->size() != 1 || ((*cap_add)[0] != "NET_ADMIN" && (*cap_add)[0] != "CAP_NET_ADMIN") || !cap_drop ||
      !cap_drop->empty())
    return kNo;
  // Devices are collected as a set so that their order does not matter. Each must have the same
  // path on the host and in the container, with read, write and mknod rights.
  const json* devices = member(h, "Devices");
  if (!devices || !devices->is_array()) return kNo;
  std::set<std::string> paths;
  for (const auto& d : *devices) {
    if (!d.is_object() || !string_is(d, "CgroupPermissions", "rwm")) return kNo;
    const json* on_host = member(d, "PathOnHost");
    if (!on_host || !on_host->is_string()) return kNo;
    const std::string& path = on_host->get_ref<const std::string&>();
    // Refusing a repeated path matters to the comparison below: without it, three entries with one
    // doubled would still give the expected set of two.
    if (!string_is(d, "PathInContainer", path) || !paths.insert(path).second) return kNo;
  }
  if (paths != std::set<std::string>{"/dev/kvm", "/dev/net/tun"}) return kNo;
  const auto binding = [](std::uint16_t port) {
    return json::array({json{{"HostIp", "127.0.0.1"}, {"HostPort", std::to_string(port)}}});
  };
  const json expected_ports{{"22/tcp", binding(g.ssh_port)}, {"8006/tcp", binding(g.web_port)}};
  const json* ports = member(h, "PortBindings");
  // The whole object is compared, so an extra port, a second binding or another host address is
  // refused along with a wrong port number.
  if (!ports || *ports != expected_ports) return kNo;
  const json* stop = member(c, "StopTimeout");
  // The integer type is tested before the value is read, so 120 passes while a text "120" or a
  // fractional number does not.
  if (!stop || !stop->is_number_integer() || stop->get<std::int64_t>() != 120) return kNo;
  return {};
}

// Proves the container from three inputs without running a command: its observed document, the
// profile, and the image's inspection. What the profile sets must appear as set, what it leaves
// open must equal the image's value, and the host settings it does not use must be at their
// neutral value. The first difference ends the check.
Read<void> verify(const SetupEnsureObservedContainer& observed, const DerivedEnsure& p, const json& image) {
  const json& d = observed.document;
  // Ties the three inputs together before their contents are compared. The engine reports names
  // with a leading slash, so a profile named "app" must show as "/app".
  if (!string_is(image, "Id", p.image_id) || !string_is(d, "Id", observed.id) || !string_is(d, "Image", p.image_id) ||
      !string_is(d, "Name", "/" + p.name))
    return kNo;
  const json::json_pointer running("/State/Running");
  // The running flag parsed earlier must agree with the document. The document is const here, and
  // indexing a missing path in it would throw, hence the contains test first.
  if (!d.contains(running) || d[running] != json(observed.running)) return kNo;
  const json* ic = member(image, "Config");
  const json* c = member(d, "Config");
  const json* h = member(d, "HostConfig");
  if (!ic || !c || !h || !ic->is_object() || !c->is_object() || !h->is_object()) return kNo;
  // Here the profile's labels need only be among the container's. The image's own labels and the
  // owner registry label may stand beside them.
  const json* labels = member(*c, "Labels");
  for (const auto& [k, v] : p.labels)
    if (!labels || !string_is(*labels, k, v)) return kNo;
  if (!same_inherited(*c, *ic, "Healthcheck") || !same_inherited(*c, *ic, "StopSignal")) return kNo;
  for (auto name : {"Tty", "OpenStdin", "StdinOnce", "AttachStdin"})
    if (!false_member(*c, name)) return kNo;
  // The container's declared volumes must be exactly the image's; the profile's mounts do not
  // appear in this member.
  auto image_volumes = path_set(*ic, "Volumes");
  auto volumes = path_set(*c, "Volumes");
  if (!image_volumes || !volumes || *image_volumes != *volumes) return kNo;
  // Each path the image declares as a volume must be covered by a profile mount, because the
  // engine fills an uncovered one with an anonymous volume that the profile knows nothing about.
  std::set<std::string> covered;
  for (const auto& m : p.mounts) covered.insert(m.target);
  for (const auto& v : p.volumes) covered.insert(v.target);
  for (const auto& t : p.tmpfs) covered.insert(t.target);
  if (p.host_docker_socket) {
    covered.insert(p.host_docker_socket->target);
    if (p.host_docker_socket->docker_proxy_dir) covered.insert(*p.host_docker_socket->docker_proxy_dir);
  }
  for (const auto& path : *image_volumes)
    if (!covered.contains(path)) return kNo;
  auto env = environment_of(*ic);
  auto actual_env = environment_of(*c);
  if (!env || !actual_env) return kNo;
  // Rebuilds the expected environment in layers, later ones winning: image first, then profile,
  // then the guest's values. With A=1 in the image and A=2 in the profile, the container must have
  // A=2.
  for (const auto& [k, v] : p.environment) (*env)[k] = v;
  if (const auto& g = p.macos_guest) {
    (*env)["VERSION"] = g->version;
    (*env)["RAM_SIZE"] = g->ram_size;
    (*env)["DISK_SIZE"] = g->disk_size;
    (*env)["CPU_CORES"] = std::to_string(g->cpu_cores);
  }
  // Equality works both ways, so a variable that neither image nor profile explains is refused
  // just like a missing one.
  if (*env != *actual_env) return kNo;
  auto cmd = list_member(*c, "Cmd");
  if (!cmd) return kNo;
  // A profile command is expected in its login shell form. Without one, or for a guest even when a
  // command is set, the image's own Cmd must be unchanged.
  if (p.command && !p.macos_guest) {
    if (*cmd != login_shell_args(*p.command)) return kNo;
  } else {
    auto image_cmd = list_member(*ic, "Cmd");
    if (!image_cmd || *cmd != *image_cmd) return kNo;
  }
  // The entry point and the user are always the image's. Reading both sides through the same
  // helpers makes an unreported value equal to an empty one.
  auto ep = list_member(*c, "Entrypoint");
  auto iep = list_member(*ic, "Entrypoint");
  auto user = text_member(*c, "User");
  auto iuser = text_member(*ic, "User");
  auto wd = text_member(*c, "WorkingDir");
  auto iwd = text_member(*ic, "WorkingDir");
  if (!ep || !iep || *ep != *iep || !user || !iuser || *user != *iuser || !wd || !iwd) return kNo;
  // The profile's working directory wins over the image's when set. Both sides pass through
  // lexical_container_path, so its result is compared and not the raw text.
  if (lexical_container_path(*wd) != lexical_container_path(p.workdir ? *p.workdir : *iwd)) return kNo;
  if (!false_member(*h, "Privileged")) return kNo;
  // The default network can be reported under either name, depending on how the container was
  // created.
  if (!string_is(*h, "NetworkMode", "bridge") && !string_is(*h, "NetworkMode", "default")) return kNo;
  // Binds must be empty although the profile may have bind mounts: those are expected in the
  // Mounts member, which is proved further down.
  for (auto name : {"Binds", "VolumesFrom", "DeviceRequests", "SecurityOpt", "GroupAdd", "DeviceCgroupRules"})
    if (!empty_or_null(*h, name)) return kNo;
  for (auto name : {"ReadonlyRootfs", "PublishAllPorts", "AutoRemove"})
    if (!false_member(*h, name)) return kNo;
  if (!string_is(*h, "CgroupnsMode", "private")) return kNo;
  const json* restart = member(*h, "RestartPolicy");
  // The whole policy object is compared, so a retry count other than 0 is refused even when the
  // name is "no".
  if (!restart || *restart != json{{"Name", "no"}, {"MaximumRetryCount", 0}}) return kNo;
  // An empty mode is the engine's default for these namespaces; "host" or "container:..." would
  // share one with something outside. IPC is also accepted as "private".
  for (auto name : {"PidMode", "UTSMode", "UsernsMode"})
    if (!string_is(*h, name, "")) return kNo;
  if (!string_is(*h, "IpcMode", "") && !string_is(*h, "IpcMode", "private")) return kNo;

  // Mounts are proved twice against this table: first as the engine reports them in effect, then
  // as the creation asked for them.
  const MountTable expected = expected_mounts(p);
  const json* mounts = member(d, "Mounts");
  if (!mounts || !mounts->is_array()) return kNo;
  MountTable seen;
  std::set<std::string> tmpfs_seen;
  for (const auto& m : *mounts) {
    const json* type = member(m, "Type");
    const json* dest = member(m, "Destination");
    if (!type || !dest || !type->is_string() || !dest->is_string()) return kNo;
    const std::string t = type->get<std::string>();
    const std::string destination = dest->get<std::string>();
    const json* rw = member(m, "RW");
    if (!rw || !rw->is_boolean()) return kNo;
    if (t == "tmpfs") {
      // A tmpfs is matched by its target alone and may appear once. RW is the reverse of
      // read_only, so the two being equal is the mismatch: RW true with read_only true is refused.
      // A tmpfs not listed here is still caught, since the Tmpfs member below must name them all.
      auto it = std::find_if(p.tmpfs.begin(), p.tmpfs.end(), [&](const auto& x) { return x.target == destination; });
      if (it == p.tmpfs.end() || !tmpfs_seen.insert(destination).second || rw->get<bool>() == it->read_only) return kNo;
      continue;
    }
    // A volume is identified by its name, because its Source is a path the engine chose. That path
    // is checked later against the volume's own mount point.
    const json* source = member(m, t == "volume" ? "Name" : "Source");
    if (!source || !source->is_string()) return kNo;
    if (t == "bind" && !string_is(m, "Propagation", "rprivate")) return kNo;
    if (t == "volume" && !string_is(m, "Driver", "local")) return kNo;
    // Two entries for one destination are refused, as the map would otherwise keep the first and
    // hide the second.
    if (!seen.emplace(destination, std::tuple{t, source->get<std::string>(), rw->get<bool>()}).second) return kNo;
  }
  if (seen != expected) return kNo;
  const json* requested = member(*h, "Mounts");
  // An unreported request list is acceptable only when the profile expects no bind or volume.
  if (!requested || requested->is_null()) {
    if (!expected.empty()) return kNo;
  } else {
    if (!requested->is_array()) return kNo;
    MountTable asked;
    for (const auto& m : *requested) {
      if (!m.is_object()) return kNo;
      // Only the four members that are compared may appear. Another, such as bind or volume
      // options, would change the mount without showing in the table, so it is refused.
      for (auto it = m.begin(); it != m.end(); ++it)
        if (it.key() != "Type" && it.key() != "Source" && it.key() != "Target" && it.key() != "ReadOnly") return kNo;
      const json* target = member(m, "Target");
      const json* type = member(m, "Type");
      const json* source = member(m, "Source");
      const json* ro = member(m, "ReadOnly");
      if (!target || !type || !source || !target->is_string() || !type->is_string() || !source->is_string()) return kNo;
      if (ro && !ro->is_boolean()) return kNo;
      // ReadOnly may be left out of a request, which means writable: absent or false gives true,
      // and true gives false, matching the flag in the expected table.
      const bool read_write = !(ro && ro->get<bool>());
      if (!asked.emplace(target->get<std::string>(), std::tuple{type->get<std::string>(), source->get<std::string>(), read_write})
               .second)
        return kNo;
    }
    if (asked != expected) return kNo;
  }
  if (!string_is(*h, "VolumeDriver", "")) return kNo;
  const json* tmpfs = member(*h, "Tmpfs");
  json expected_tmpfs = json::object();
  for (const auto& t : p.tmpfs) {
    // The options follow the first colon of the value, and the engine stores them under the
    // target. A value "/run:size=1m" gives "size=1m", and a value without a colon gives an empty
    // string.
    const std::string value = tmpfs_docker_value(t);
    const auto colon = value.find(':');
    expected_tmpfs[t.target] = colon == std::string::npos ? std::string() : value.substr(colon + 1);
  }
  // An absent or null member stands for no tmpfs at all. Otherwise targets and option texts must
  // match exactly.
  if (!(((!tmpfs || tmpfs->is_null()) ? json::object() : *tmpfs) == expected_tmpfs)) return kNo;
  // A guest has devices, a capability and ports of its own to prove, so it leaves here, after the
  // checks common to both kinds. Any other container must have none of the three.
  if (p.macos_guest) return verify_guest_host(*c, *h, *p.macos_guest);
  if (!empty_or_null(*h, "Devices") || !empty_or_null(*h, "CapAdd") || !empty_or_null(*h, "CapDrop")) return kNo;
  const json* ports = member(*h, "PortBindings");
  // No ports may be bound. Null and an empty object both say so, while a missing member is
  // refused.
  if (!ports || !(ports->is_null() || (ports->is_object() && ports->empty()))) return kNo;
  return {};
}

}  // namespace

// Reduces the detailed comparison to one public error, which does not say which field differed.
std::expected<void, SetupEnsureError> verify_actual_configuration(const SetupEnsureObservedContainer& observed,
                                                                  const DerivedEnsure& profile, const json& image) {
  if (!verify(observed, profile, image)) return std::unexpected(SetupEnsureError::not_expected());
  return {};
}

// Proves a named volume from its inspection. The mount point is given once a container uses the
// volume, and then must equal the source that container reports; before that it is nullopt and
// only its form is checked.
std::expected<void, SetupEnsureError> verify_volume_observation(const SetupNamedVolume& volume, const json& v,
                                                                const std::optional<std::string>& mountpoint) {
  const auto no = std::unexpected(SetupEnsureError::not_expected());
  if (!string_is(v, "Name", volume.name) || !string_is(v, "Driver", "local") || !string_is(v, "Scope", "local")) return no;
  const json* options = member(v, "Options");
  // Driver options must be absent or empty, because the local driver can be told through them to
  // mount some other device or directory under the volume's name.
  if (options && !options->is_null() && !(options->is_object() && options->empty())) return no;
  const json* labels = member(v, "Labels");
  // The expected labels must be present, but others are allowed, so a volume that also carries the
  // owner registry label still passes.
  for (const auto& [k, value] : volume.labels)
    if (!labels || !string_is(*labels, k, value)) return no;
  const json* mp = member(v, "Mountpoint");
  // Equality with the reported source would be worth little if both were the root, so that path is
  // ruled out by itself.
  if (!mp || !mp->is_string() || *mp == "/" || !validate_container_path(mp->get<std::string>())) return no;
  if (mountpoint && mp->get<std::string>() != *mountpoint) return no;
  return {};
}

// ---- steps --------------------------------------------------------------------------------

namespace {

std::vector<std::string> inspect_args(std::string_view what, std::string_view name) {
  // "--" keeps a name from ever reading as an option.
  return {std::string(what), "inspect", "--format", "{{json .}}", "--", std::string(name)};
}

// Maps each step to its engine arguments, one vector element per argument, so names and label
// values need no quoting. std::visit needs an overload for each alternative, so a new step does
// not compile until it has one here.
struct StepArgs {
  std::vector<std::string> operator()(const EnsureVolumeInspect& c) const { return inspect_args("volume", c.name); }
  std::vector<std::string> operator()(const EnsureVolumeCreate& c) const {
    std::vector<std::string> args{"volume", "create"};
    // Each label becomes two arguments, the flag and one "key=value" text.
    for (const auto& [k, v] : c.volume.labels) args.insert(args.end(), {"--label", fmt::format("{}={}", k, v)});
    args.insert(args.end(), {"--", c.volume.name});
    return args;
  }
  std::vector<std::string> operator()(const EnsureContainerInspect& c) const { return inspect_args("container", c.name); }
  std::vector<std::string> operator()(const EnsureImageInspect& c) const { return inspect_args("image", c.reference); }
  std::vector<std::string> operator()(const EnsureContainerCreate& c) const { return c.profile.create_args(); }
  std::vector<std::string> operator()(const EnsureContainerStart& c) const { return {"container", "start", "--", c.name}; }
  std::vector<std::string> operator()(const EnsureContainerRemove& c) const {
    // Names the container by ID, since another one could by now hold the same name. Force covers a
    // container that is already running. The volumes flag removes anonymous volumes with it and
    // leaves named ones alone.
    return {"container", "rm", "--force", "--volumes", "--", c.id};
  }
};

// The same visit without the payload, giving callers a plain kind to branch on.
struct StepKindOf {
  StepKind operator()(const EnsureVolumeInspect&) const { return StepKind::VolumeInspect; }
  StepKind operator()(const EnsureVolumeCreate&) const { return StepKind::VolumeCreate; }
  StepKind operator()(const EnsureContainerInspect&) const { return StepKind::ContainerInspect; }
  StepKind operator()(const EnsureImageInspect&) const { return StepKind::ImageInspect; }
  StepKind operator()(const EnsureContainerCreate&) const { return StepKind::ContainerCreate; }
  StepKind operator()(const EnsureContainerStart&) const { return StepKind::ContainerStart; }
  StepKind operator()(const EnsureContainerRemove&) const { return StepKind::ContainerRemove; }
};

}  // namespace

std::vector<std::string> docker_args(const SetupEnsureCommand& command) { return std::visit(StepArgs{}, command); }

StepKind step_kind(const SetupEnsureCommand& command) { return std::visit(StepKindOf{}, command); }

namespace {

// What a step gave back. The observation is filled only when the engine labelled the answer as an
// inspected container, so its presence is the sign that one exists.
struct StepResponse {
  EnsureStepOutcome::Kind kind;
  CommandResult result;
  std::optional<SetupEnsureObservedContainer> observed;
};

// One step within the ensure's deadline, cancellation and remaining budget;
// the budget is charged by the callers.
Async<std::expected<StepResponse, SetupEnsureError>> invoke(const SetupEnsureEngine& engine, SetupEnsureCommand command,
                                                            ae::Deadline deadline, std::uint64_t budget,
                                                            const SetupEnsureRequest& request) {
  // Cancellation, budget and deadline are tested before the engine is touched, so a spent ensure
  // sends no further command. When several apply, cancellation is reported first, then the budget.
  if (request.cancellation.is_cancelled()) co_return std::unexpected(SetupEnsureError::cancelled());
  if (budget == 0)
    co_return std::unexpected(SetupEnsureError::from_command(CommandError::output_limit_exceeded(request.output_limit)));
  // Read afresh for each step from the one deadline: if 60 seconds were allowed and earlier steps
  // took 45, this step gets 15.
  const auto left = deadline.remaining();
  if (left == ae::Deadline::Clock::duration::zero()) co_return std::unexpected(SetupEnsureError::deadline());
  const bool inspection = is_inspection(step_kind(command));
  // An inspection is held to the smaller of the remaining budget and kMaxInspectBytes, so one
  // document cannot use up a large budget. Other steps may use all that is left.
  const std::uint64_t limit = inspection ? std::min<std::uint64_t>(budget, kMaxInspectBytes) : budget;
  CommandLimits limits{limit, std::chrono::duration_cast<std::chrono::nanoseconds>(left)};
  std::optional<CancellationToken> cancel = request.cancellation;
  EventSender sink = request.events;
  auto ran = co_await engine.stream(std::move(command), limits, std::move(cancel), std::move(sink));
  if (!ran) co_return std::unexpected(SetupEnsureError::from_command(std::move(ran.error())));
  StepResponse out{ran->kind, std::move(ran->result), std::nullopt};
  if (out.kind == EnsureStepOutcome::Kind::Inspected) {
    // Parsing here means that callers find either a well-formed observation or an error. An
    // unreadable document is reported as a command failure, not as a container that differs.
    auto parsed = parse_inspection(out.result.stdout);
    if (!parsed) co_return std::unexpected(SetupEnsureError::from_command(std::move(parsed.error())));
    out.observed = std::move(*parsed);
  }
  co_return out;
}

// Takes the bytes a step used, standard output and standard error together, off the budget. From
// 1000, a step with 600 and 100 leaves 300. Using exactly what is left is allowed and leaves 0,
// which makes the next invoke refuse. The limit is the request's full figure and serves only the
// error.
std::expected<void, SetupEnsureError> charge(const CommandResult& result, std::uint64_t& budget, std::uint64_t limit) {
  const std::uint64_t used = result.stdout.size() + result.stderr.size();
  if (used > budget) return std::unexpected(SetupEnsureError::from_command(CommandError::output_limit_exceeded(limit)));
  budget -= used;
  return {};
}

// A step that had to answer as a completed command (not an inspection),
// its output charged to the budget; `mismatch` is the protocol refusal.
std::expected<void, SetupEnsureError> require_completed(const StepResponse& response, std::string_view mismatch,
                                                        std::uint64_t& budget, std::uint64_t limit) {
  // The kind is tested before anything is charged, so an answer of the wrong sort is reported as a
  // protocol error even when it is also too long.
  if (response.kind != EnsureStepOutcome::Kind::Completed) return std::unexpected(SetupEnsureError::protocol(std::string(mismatch)));
  return charge(response.result, budget, limit);
}

// For steps that change something. Output is charged before the status is read, so a failed
// command still pays for its text, and an overrun is reported ahead of the failure.
std::expected<CommandResult, SetupEnsureError> require_action_success(std::string_view op, const StepResponse& response,
                                                                      std::uint64_t& budget, std::uint64_t limit) {
  if (auto c = require_completed(response, "mutation returned an inspection response", budget, limit); !c)
    return std::unexpected(c.error());
  if (response.result.status != 0)
    return std::unexpected(SetupEnsureError::failed(std::string(op), failure_text(response.result.stdout, response.result.stderr)));
  return response.result;
}

// Finds where the container says this volume lives on the host. Destination and name must both
// match, so the same volume at another path does not count. The result points into the observation
// and must not outlive it.
const json* container_volume_source(const SetupEnsureObservedContainer& observed, const SetupNamedVolume& volume) {
  const json* mounts = member(observed.document, "Mounts");
  if (!mounts || !mounts->is_array()) return nullptr;
  for (const auto& m : *mounts)
    if (string_is(m, "Destination", volume.target) && string_is(m, "Name", volume.name)) {
      const json* s = member(m, "Source");
      return s && s->is_string() ? s : nullptr;
    }
  return nullptr;
}

// The costly half of the proof: one image inspection and one for each profile volume, so a profile
// with two volumes runs three commands. All of them are charged to the caller's budget, which is
// why it is passed by reference.
Async<std::expected<void, SetupEnsureError>> verify_configuration(const SetupEnsureEngine& engine,
                                                                  const SetupEnsureObservedContainer& observed,
                                                                  const DerivedEnsure& profile, ae::Deadline deadline,
                                                                  std::uint64_t& budget,
                                                                  const SetupEnsureRequest& request) {
  // The image is asked for by its ID and not by a tag, since a tag may have moved to another image
  // since the container was created.
  SetupEnsureCommand image_step = EnsureImageInspect{profile.image_id};
  auto image = co_await invoke(engine, std::move(image_step), deadline, budget, request);
  if (!image) co_return std::unexpected(image.error());
  auto image_done = require_completed(*image, "image configuration observation protocol mismatch", budget,
                                      request.output_limit);
  if (!image_done) co_return std::unexpected(image_done.error());
  if (image->result.status != 0)
    co_return std::unexpected(SetupEnsureError::protocol("private image configuration inspect failed"));
  auto image_doc = bounded_json(image->result.stdout);
  if (!image_doc) co_return std::unexpected(SetupEnsureError::not_expected());
  if (auto v = verify_actual_configuration(observed, profile, *image_doc); !v) co_return std::unexpected(v.error());
  for (const auto& volume : profile.volumes) {
    SetupEnsureCommand volume_step = EnsureVolumeInspect{volume.name};
    auto step = co_await invoke(engine, std::move(volume_step), deadline, budget, request);
    if (!step) co_return std::unexpected(step.error());
    auto done = require_completed(*step, "private volume observation protocol mismatch", budget, request.output_limit);
    if (!done) co_return std::unexpected(done.error());
    if (step->result.status != 0) co_return std::unexpected(SetupEnsureError::not_expected());
    auto doc = bounded_json(step->result.stdout);
    // The container's source path and the volume's own mount point come from two separate
    // inspections and must agree. This shows that the container uses this volume and not merely
    // one with the same name.
    const json* source = container_volume_source(observed, volume);
    if (!doc || !source) co_return std::unexpected(SetupEnsureError::not_expected());
    if (auto v = verify_volume_observation(volume, *doc, source->get<std::string>()); !v)
      co_return std::unexpected(v.error());
  }
  co_return std::expected<void, SetupEnsureError>{};
}

// Checks the request's own limits before a deadline is set up. A zero or negative timeout is
// reported as an exceeded deadline, while a zero output limit is an invalid request.
std::expected<void, SetupEnsureError> ready_to_start(const SetupEnsureRequest& request) {
  if (request.cancellation.is_cancelled()) return std::unexpected(SetupEnsureError::cancelled());
  if (request.timeout <= std::chrono::nanoseconds::zero()) return std::unexpected(SetupEnsureError::deadline());
  if (request.output_limit == 0) return std::unexpected(SetupEnsureError::invalid("output budget is zero"));
  return {};
}

// The profile the request derives, once the request may start at all.
std::expected<DerivedEnsure, SetupEnsureError> startable_profile(const SetupEnsureRequest& request) {
  // The profile is derived first, so an error in the plan is reported even when the request is
  // also cancelled. Plan and image are dereferenced here and must not be null.
  auto profile = derive_creation(*request.plan, request.workspace, *request.image);
  if (!profile) return std::unexpected(profile.error());
  if (auto r = ready_to_start(request); !r) return std::unexpected(r.error());
  return profile;
}

// A container already under the derived name: its inspection succeeded, and
// its record and configuration are the profile's.
Async<std::expected<void, SetupEnsureError>> verify_present(const SetupEnsureEngine& engine, const StepResponse& found,
                                                            const DerivedEnsure& profile, ae::Deadline deadline,
                                                            std::uint64_t& budget, const SetupEnsureRequest& request) {
  if (found.result.status != 0)
    co_return std::unexpected(SetupEnsureError::protocol("present inspection has a nonzero result"));
  // The typed fields are compared first because that costs no command. The observation is
  // dereferenced, so callers must have made sure there is one.
  if (auto v = validate_observed(*found.observed, profile); !v) co_return std::unexpected(v.error());
  auto verified = co_await verify_configuration(engine, *found.observed, profile, deadline, budget, request);
  co_return verified;
}

// Starts by name, so callers must already have proved which container holds it.
Async<std::expected<void, SetupEnsureError>> start_container(const SetupEnsureEngine& engine, const DerivedEnsure& profile,
                                                             ae::Deadline deadline, std::uint64_t& budget,
                                                             const SetupEnsureRequest& request) {
  SetupEnsureCommand start_step = EnsureContainerStart{profile.name};
  auto started = co_await invoke(engine, std::move(start_step), deadline, budget, request);
  if (!started) co_return std::unexpected(started.error());
  if (auto r = require_action_success("container start", *started, budget, request.output_limit); !r)
    co_return std::unexpected(r.error());
  co_return std::expected<void, SetupEnsureError>{};
}

// The registry label of an existing object, when it carries one as text.
std::optional<std::string> owner_label(const json* labels) {
  // No labels, a labels value that is not an object and a label that is not text all read as no
  // label.
  const json* value = labels ? member(*labels, kLabelOwnerRegistry) : nullptr;
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Nothing when the existing object is this owner's: it carries the owner's
// registry label, or the owner's registry records it. Otherwise the refusal
// that names it and says whose it is.
Async<std::expected<void, SetupEnsureError>> require_owned(const SetupEnsureOwner* owner,
                                                           SetupEnsureOwner::Object object, const std::string& name,
                                                           std::optional<std::string> label) {
  // Without an owner there is no ownership to check and the object passes. An absent label never
  // equals the registry ID, so an unlabelled object goes on to the registry's records, while a
  // matching label settles it without asking.
  if (!owner || label == owner->registry_id()) co_return std::expected<void, SetupEnsureError>{};
  const std::string_view word = object == SetupEnsureOwner::Object::Container ? "container" : "volume";
  auto asking = owner->records(object, name);
  auto recorded = co_await std::move(asking);
  // A registry that cannot answer leads to a refusal: the object is not assumed to be the owner's,
  // and the reason is passed on.
  if (!recorded)
    co_return std::unexpected(SetupEnsureError::not_owned(
        fmt::format("{} {} exists, and this state directory's registry cannot say whether it is its own: {}", word,
                    name, recorded.error())));
  if (*recorded) co_return std::expected<void, SetupEnsureError>{};
  // Both refusals are final; they differ only in whether the label can name the registry the
  // object belongs to.
  if (label && !label->empty())
    co_return std::unexpected(SetupEnsureError::not_owned(fmt::format(
        "{} {} belongs to another state directory (registry {}); it is not taken as this one's own", word, name,
        *label)));
  co_return std::unexpected(SetupEnsureError::not_owned(fmt::format(
      "{} {} was not made for this state directory and is not recorded in it; it is not taken as this one's own",
      word, name)));
}

// Removes the container of `id` that this ensure created and proved by its
// id, after a later step failed. It runs under bounds and a cancellation of
// its own, since the ensure's may be what ran out; a removal that fails
// leaves the first failure to be reported alone.
Async<void> remove_created(const SetupEnsureEngine& engine, const std::string& id, const SetupEnsureRequest& request) {
  ae::CancellationSource own;
  SetupEnsureCommand step = EnsureContainerRemove{id};
  CommandLimits limits{kRemoveOutputLimit, std::chrono::duration_cast<std::chrono::nanoseconds>(kRemoveTimeLimit)};
  std::optional<CancellationToken> cancel = own.token();
  EventSender sink = request.events;
  // The engine is called directly, because invoke would refuse at once when the request is
  // cancelled, its time is up or its budget is spent.
  auto removed = co_await engine.stream(std::move(step), limits, std::move(cancel), std::move(sink));
  (void)removed;
}

}  // namespace

// Runs the whole ensure as a coroutine. The request is held by value, but the engine and the plan,
// image and owner it points to must live until the coroutine ends. An existing container is only
// proved and started, never altered to fit; one created here is removed again if its proof or
// start fails.
Async<std::expected<SetupEnsureResult, SetupEnsureError>> ensure_setup_app(const SetupEnsureEngine& engine,
                                                                          SetupEnsureRequest request) {
  auto profile = startable_profile(request);
  if (!profile) co_return std::unexpected(profile.error());
  // One deadline covers all steps that follow, so they share the request's timeout and do not each
  // get it anew.
  const auto deadline = ae::Deadline::after(request.timeout);
  std::uint64_t budget = request.output_limit;
  // The flags start as neither created nor started. The last one is already true, because both
  // ways to succeed end with the container running.
  SetupEnsureResult out{profile->name, {}, profile->image_id, false, false, true};
  SetupEnsureCommand first_step = EnsureContainerInspect{profile->name};
  auto first = co_await invoke(engine, std::move(first_step), deadline, budget, request);
  if (!first) co_return std::unexpected(first.error());
  if (auto c = charge(first->result, budget, request.output_limit); !c) co_return std::unexpected(c.error());
  const auto observation_failed = [] { return SetupEnsureError::failed("container inspect", "private container observation failed"); };
  // A container inspection should answer as either present or absent. A plain completed command is
  // neither, so it is reported as a failed observation.
  if (first->kind == EnsureStepOutcome::Kind::Completed) co_return std::unexpected(observation_failed());
  if (first->observed) {
    // The configuration is proved before ownership is asked, and both before the start, so a
    // foreign or altered container under this name is left as it was found.
    if (auto v = co_await verify_present(engine, *first, *profile, deadline, budget, request); !v)
      co_return std::unexpected(v.error());
    const json* labels = first->observed->document.contains(json::json_pointer("/Config/Labels"))
                             ? &first->observed->document[json::json_pointer("/Config/Labels")]
                             : nullptr;
    auto checking = require_owned(request.owner, SetupEnsureOwner::Object::Container, profile->name,
                                  owner_label(labels));
    auto owned = co_await std::move(checking);
    if (!owned) co_return std::unexpected(owned.error());
    out.container_id = first->observed->id;
    // A running container is left alone, and the result then shows neither created nor started.
    if (!first->observed->running) {
      if (auto s = co_await start_container(engine, *profile, deadline, budget, request); !s)
        co_return std::unexpected(s.error());
      out.started = true;
    }
    co_return out;
  }
  // Only status 1 counts as absence. A status of 0 contradicts the answer and any other means the
  // inspection failed; creating after either could act on a name that is in use.
  if (first->result.status == 0)
    co_return std::unexpected(SetupEnsureError::protocol("absent inspection has a successful result"));
  if (first->result.status != 1) co_return std::unexpected(observation_failed());
  // Volumes come before the container, because the engine would create a missing named volume by
  // itself during the container's creation, without the labels that later proofs require.
  for (const auto& volume : profile->volumes) {
    SetupEnsureCommand volume_step = EnsureVolumeInspect{volume.name};
    auto step = co_await invoke(engine, std::move(volume_step), deadline, budget, request);
    if (!step) co_return std::unexpected(step.error());
    auto done = require_completed(*step, "volume inspection returned container response", budget, request.output_limit);
    if (!done) co_return std::unexpected(done.error());
    if (step->result.status == 0) {
      auto doc = bounded_json(step->result.stdout);
      // No container uses the volume yet as far as this run knows, so there is no source path to
      // compare with its mount point.
      if (!doc || !verify_volume_observation(volume, *doc, std::nullopt))
        co_return std::unexpected(SetupEnsureError::not_expected());
      auto checking = require_owned(request.owner, SetupEnsureOwner::Object::Volume, volume.name,
                                    owner_label(member(*doc, "Labels")));
      auto owned = co_await std::move(checking);
      if (!owned) co_return std::unexpected(owned.error());
    } else if (step->result.status == 1) {
      // The registry label goes on a copy. The profile's volume stays as derived, so the later
      // proof does not demand a label that an older or recorded volume may lack.
      SetupNamedVolume labelled = volume;
      if (request.owner) {
        labelled.labels[std::string(kLabelOwnerRegistry)] = request.owner->registry_id();
        // Recorded before it is created: if the run stops between the two, a record without a
        // volume is left, and not a volume that no registry knows.
        auto recording = request.owner->creating(SetupEnsureOwner::Object::Volume, volume.name);
        auto recorded = co_await std::move(recording);
        if (!recorded)
          co_return std::unexpected(SetupEnsureError::failed(
              "volume create", fmt::format("the volume could not be put on record first: {}", recorded.error())));
      }
      SetupEnsureCommand create_step = EnsureVolumeCreate{std::move(labelled)};
      auto created = co_await invoke(engine, std::move(create_step), deadline, budget, request);
      if (!created) co_return std::unexpected(created.error());
      if (auto r = require_action_success("volume create", *created, budget, request.output_limit); !r)
        co_return std::unexpected(r.error());
    } else {
      co_return std::unexpected(SetupEnsureError::protocol("private volume inspect failed"));
    }
  }
  // The registry label goes on the container only: it is no part of the
  // profile, whose labels every later proof compares.
  DerivedEnsure labelled = *profile;
  if (request.owner) {
    labelled.labels[std::string(kLabelOwnerRegistry)] = request.owner->registry_id();
    // Same order as for volumes: the record comes first, and a registry that cannot take it stops
    // the creation.
    auto recording = request.owner->creating(SetupEnsureOwner::Object::Container, profile->name);
    auto recorded = co_await std::move(recording);
    if (!recorded)
      co_return std::unexpected(SetupEnsureError::failed(
          "container create", fmt::format("the container could not be put on record first: {}", recorded.error())));
  }
  SetupEnsureCommand create_step = EnsureContainerCreate{std::move(labelled)};
  auto created = co_await invoke(engine, std::move(create_step), deadline, budget, request);
  if (!created) co_return std::unexpected(created.error());
  auto create_result = require_action_success("container create", *created, budget, request.output_limit);
  if (!create_result) co_return std::unexpected(create_result.error());
  auto id = parse_created_id(create_result->stdout);
  if (!id) co_return std::unexpected(id.error());
  // Looks the container up by name and compares the ID with the one that create returned, which
  // proves that the name used for the start belongs to the new container.
  SetupEnsureCommand again_step = EnsureContainerInspect{profile->name};
  auto again = co_await invoke(engine, std::move(again_step), deadline, budget, request);
  if (!again) co_return std::unexpected(again.error());
  if (!again->observed) co_return std::unexpected(SetupEnsureError::not_expected());
  if (auto c = charge(again->result, budget, request.output_limit); !c) co_return std::unexpected(c.error());
  if (again->result.status != 0 || again->observed->id != *id) co_return std::unexpected(SetupEnsureError::not_expected());
  // From here the container under the derived name is the one just created.
  std::optional<SetupEnsureError> failed;
  if (auto v = validate_observed(*again->observed, *profile); !v) failed = v.error();
  if (!failed)
    if (auto v = co_await verify_configuration(engine, *again->observed, *profile, deadline, budget, request); !v)
      failed = v.error();
  if (!failed)
    if (auto s = co_await start_container(engine, *profile, deadline, budget, request); !s) failed = s.error();
  if (failed) {
    // Only the container is removed. Named volumes created above stay, and a later run finds them
    // by inspection and proves them again.
    co_await remove_created(engine, *id, request);
    co_return std::unexpected(std::move(*failed));
  }
  out.container_id = *id;
  out.created = true;
  out.started = true;
  co_return out;
}

// Proves an existing container and reports on it, sending nothing but inspections: it creates,
// starts and removes nothing.
Async<std::expected<SetupEnsureResult, SetupEnsureError>> adopt_setup_app(const SetupEnsureEngine& engine,
                                                                         SetupEnsureRequest request) {
  auto profile = startable_profile(request);
  if (!profile) co_return std::unexpected(profile.error());
  const auto deadline = ae::Deadline::after(request.timeout);
  std::uint64_t budget = request.output_limit;
  SetupEnsureCommand first_step = EnsureContainerInspect{profile->name};
  auto first = co_await invoke(engine, std::move(first_step), deadline, budget, request);
  if (!first) co_return std::unexpected(first.error());
  if (first->kind == EnsureStepOutcome::Kind::Completed)
    co_return std::unexpected(SetupEnsureError::protocol("inspection returned a mutation response"));
  if (auto c = charge(first->result, budget, request.output_limit); !c) co_return std::unexpected(c.error());
  if (!first->observed) {
    // Absence is an ordinary path in ensure_setup_app, but here there is then nothing to adopt, so
    // it becomes not_expected.
    if (first->result.status == 1) co_return std::unexpected(SetupEnsureError::not_expected());
    if (first->result.status == 0)
      co_return std::unexpected(SetupEnsureError::protocol("absent inspection has a successful result"));
    co_return std::unexpected(SetupEnsureError::failed("container inspect", "private container observation failed"));
  }
  if (auto v = co_await verify_present(engine, *first, *profile, deadline, budget, request); !v)
    co_return std::unexpected(v.error());
  // The last flag is the observed state, so a stopped container is adopted as well and the caller
  // learns that it is not running.
  co_return SetupEnsureResult{profile->name, first->observed->id, profile->image_id, false, false, first->observed->running};
}

// ---- pipeline ---------------------------------------------------------------------------------

std::string output_share_note(std::uint64_t prepare_budget, std::uint64_t ensure_budget) {
  // The stages report only their own limit, so this text relates it to the total: parts of 600 and
  // 400 bytes are shown as a split of 1000.
  return fmt::format(
      " (the ensure's output limit of {} bytes is split: {} for preparing the image, {} for ensuring the container; "
      "each step may use what its part has left, standard output and standard error together)",
      prepare_budget + ensure_budget, prepare_budget, ensure_budget);
}

// An error that does not come from the engine has no command error inside, and then the note about
// the split is left out.
bool over_output_limit(const std::optional<CommandError>& error) {
  return error && error->kind() == CommandError::Kind::OutputLimitExceeded;
}

// Prepares the image and then ensures its container, under one deadline but with separate output
// budgets. What preparation leaves unused is not passed on. Engines, plan and owner are only
// referred to, so they must outlive the coroutine.
Async<std::expected<PreparedSetupEnsure, std::string>> execute_setup_ensure_pipeline(
    const SetupImageEngine& image_engine, const SetupEnsureEngine& ensure_engine, std::filesystem::path workspace,
    const SetupPlan& plan, ae::Deadline deadline,
    std::uint64_t prepare_budget, std::uint64_t ensure_budget, CancellationToken cancellation, EventSender events,
    LogSender log, const SetupEnsureOwner* owner) {
  if (cancellation.is_cancelled()) co_return std::unexpected(std::string("setup ensure cancelled"));
  auto left = deadline.remaining();
  if (left == ae::Deadline::Clock::duration::zero()) co_return std::unexpected(std::string("setup ensure exceeded its deadline"));
  std::string line = "[setup] preparing application image";
  // A log consumer that has gone away ends the run before the stage begins, so no work starts that
  // nobody is following.
  if (!co_await log.send(std::move(line)))
    co_return std::unexpected(std::string("setup log consumer closed"));
  const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
  std::string owner_registry = owner ? owner->registry_id() : std::string();
  auto image = co_await prepare_setup_image(image_engine, plan, cancellation, events, prepare_budget, timeout,
                                            std::move(owner_registry));
  if (!image) {
    std::string text = image.error().message();
    if (over_output_limit(image.error().engine_error())) text += output_share_note(prepare_budget, ensure_budget);
    co_return std::unexpected(std::move(text));
  }
  // Only an image that was built in this run is recorded; one that was already there is not. The
  // owner gets a copy, since the image is still needed for the container and the result.
  if (owner && image->kind == PreparedImageKind::Built) {
    PreparedImage made = *image;
    auto recording = owner->built(std::move(made));
    auto recorded = co_await std::move(recording);
    if (!recorded) co_return std::unexpected(fmt::format("setup image record unavailable: {}", recorded.error()));
  }
  // Preparation may have taken long, so cancellation and time are checked again. With ten minutes
  // allowed and seven used, the ensure gets three.
  if (cancellation.is_cancelled()) co_return std::unexpected(std::string("setup ensure cancelled"));
  left = deadline.remaining();
  if (left == ae::Deadline::Clock::duration::zero()) co_return std::unexpected(std::string("setup ensure exceeded its deadline"));
  line = "[setup] ensuring application container";
  if (!co_await log.send(std::move(line)))
    co_return std::unexpected(std::string("setup log consumer closed"));
  // The request points to the local image, which therefore stays in place until the ensure has
  // finished and is moved out only with the final result.
  SetupEnsureRequest request{std::move(workspace), ensure_budget, std::chrono::duration_cast<std::chrono::nanoseconds>(left),
                             &plan, &*image, cancellation, events, owner};
  auto ensured = co_await ensure_setup_app(ensure_engine, std::move(request));
  if (!ensured) {
    std::string text = ensured.error().message();
    if (over_output_limit(ensured.error().engine_error())) text += output_share_note(prepare_budget, ensure_budget);
    co_return std::unexpected(std::move(text));
  }
  co_return PreparedSetupEnsure{std::move(*image), std::move(*ensured)};
}

}  // namespace vorn_setup
