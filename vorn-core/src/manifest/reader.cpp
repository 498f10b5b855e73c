// The manifest reader: document, stacks with their storage sections,
// environment, working directory, macOS guest and job caches, and tasks.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "float_text.hpp"
#include "manifest/fields.hpp"
#include "shown_text.hpp"
#include "toml_keys.hpp"
#include "vorn_base/text.hpp"
#include "vorn_base/try.hpp"
#include "vorn_core/quoted.hpp"
#include "vorn_core/setup.hpp"

namespace vorn_core::manifest {

namespace {


// The std::unexpected returned here converts to a Result of any T, so one helper serves readers
// with different value types.
std::unexpected<ManifestError> fail(std::string message) {
  return std::unexpected(ManifestError{std::move(message)});
}

// A function-local static, so the pointer optional_table hands out for an absent section stays
// valid after the call. Callers loop over an empty table and need no branch for absence.
const toml::table& empty_table() {
  static const toml::table kEmpty;
  return kEmpty;
}

// Absent gives an empty optional, which callers turn into their own default. Other kinds are not
// converted, so `default = "true"` and `default = 1` both fail.
Result<std::optional<bool>> optional_bool(const toml::table& t, std::string_view key, std::string_view context) {
  const toml::node* n = t.get(key);
  if (!n) return std::optional<bool>{};
  if (const auto* b = n->as_boolean()) return std::optional<bool>(b->get());
  return fail(fmt::format("[{}] must be a boolean", context));
}

// ---- storage sections -------------------------------------------------------

Result<std::vector<Volume>> read_volumes(const toml::table& volumes) {
  std::vector<Volume> out;
  for (auto&& [key, value] : volumes) {
    const std::string name(key.str());
    const auto* entry = value.as_table();
    if (!entry) return fail("volume must be a table");
    VORN_CHECK(reject_unknown(*entry, {"scope", "destination", "retention"}, "volume"));
    // The name becomes the last segment of the default target in Volume::mount_at, so it must not
    // add a level or climb out: ".." would give "/vorn/..". The explicit length 3 keeps the NUL in
    // the searched set; a plain literal would end before it.
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
      return fail(fmt::format("volume {} must be a single safe path component", quoted_text(name)));
    if (!setup::is_mount_option_safe(name))
      return fail(fmt::format("volume {} cannot be represented safely in a Docker mount option", quoted_text(name)));
    Volume volume;
    volume.name = name;
    // VORN_TRY leaves the Result itself in the variable: the first `*` or `->` unwraps the Result,
    // a second `*` the optional inside. An absent key thus reaches value_or as an empty optional
    // and becomes "spec".
    VORN_TRY(scope, optional_string(*entry, "scope", "volume"));
    const std::string scope_text = scope->value_or("spec");
    if (scope_text == "spec") volume.scope = VolumeScope::Spec;
    else if (scope_text == "stack") volume.scope = VolumeScope::Stack;
    else if (scope_text == "machine") volume.scope = VolumeScope::Machine;
    else return fail(fmt::format("volume {} has unknown scope {}", quoted_text(name), quoted_text(scope_text)));
    VORN_TRY(retention, optional_string(*entry, "retention", "volume"));
    const std::string retention_text = retention->value_or("warm");
    if (retention_text == "warm") volume.retention = VolumeRetention::Warm;
    else if (retention_text == "pinned") volume.retention = VolumeRetention::Pinned;
    else
      return fail(
          fmt::format("volume {} has unknown retention {}", quoted_text(name), quoted_text(retention_text)));
    VORN_TRY(dest, optional_string(*entry, "destination", "volume"));
    if (*dest) {
      // Stored normalized, so that check_mount_targets can compare targets as text: "/data/" and
      // "/data/./" both become "/data". Without the key the optional stays empty and mount_at
      // supplies the target.
      VORN_TRY(normal, destination(**dest, "volume", name));
      volume.destination = std::move(*normal);
    }
    out.push_back(std::move(volume));
  }
  return out;
}

// Unlike a volume, a mount must name both ends; only `readonly` has a default, false. The source
// is kept as written, neither normalized nor required to be absolute, while the destination goes
// through the shared container path rule.
Result<std::vector<Mount>> read_mounts(const toml::table& mounts, std::string_view stack) {
  std::vector<Mount> out;
  for (auto&& [key, value] : mounts) {
    const std::string name(key.str());
    const auto* entry = value.as_table();
    if (!entry) return fail("mount must be a table");
    VORN_CHECK(reject_unknown(*entry, {"source", "destination", "readonly"}, "mount"));
    const std::string context = fmt::format("stack.{}.mounts.{}", stack, shown_text(name));
    VORN_TRY(source, required_string(*entry, "source", context));
    if (source->empty()) return fail(fmt::format("mount {} must set `source`", quoted_text(name)));
    if (!setup::is_mount_option_safe(*source))
      return fail(fmt::format("mount {} has source {}; it cannot be represented safely in a Docker mount option",
                              quoted_text(name), quoted_text(*source)));
    VORN_TRY(dest, required_string(*entry, "destination", "mount"));
    VORN_TRY(normal, destination(*dest, "mount", name));
    VORN_TRY(readonly, optional_bool(*entry, "readonly", "mount"));
    out.push_back(Mount{name, std::move(*source), std::move(*normal), readonly->value_or(false)});
  }
  return out;
}

// Turns each "path" or "path:options" string into a Tmpfs: "/tmp/:size=64m,ro" gives destination
// "/tmp", spec "/tmp:size=64m,ro" and writable false. It takes the node itself because the key
// holds an array; null, for an absent key, gives an empty list.
Result<std::vector<Tmpfs>> read_tmpfs(const toml::node* value, std::string_view stack) {
  std::vector<Tmpfs> out;
  if (!value) return out;
  const std::string array_message = fmt::format("[stack.{}].tmpfs must be an array of strings", stack);
  const auto* array = value->as_array();
  if (!array) return fail(array_message);
  // The kinds are checked in a pass of their own, so as_string() below cannot return null and a
  // wrong kind anywhere is reported ahead of a bad path.
  for (const auto& item : *array)
    if (!item.is_string()) return fail(array_message);
  for (const auto& item : *array) {
    const std::string& element = item.as_string()->get();
    // Only the first colon splits. With none, substr(0, npos) takes the whole text and `options`
    // stays unset; "/tmp:" instead gives a set but empty string, which the next check refuses.
    const auto colon = element.find(':');
    const std::string path = element.substr(0, colon);
    std::optional<std::string> options;
    if (colon != std::string::npos) options = element.substr(colon + 1);
    if (options) {
      // Looks for an empty piece between commas. For "ro," the comma at 2 moves `start` to 3, the
      // end of the text, where substr gives "" and the flag is set. `start` never passes size(),
      // so substr cannot throw.
      bool empty_piece = options->empty();
      std::size_t start = 0;
      while (!empty_piece) {
        const auto comma = options->find(',', start);
        const auto piece = options->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (piece.empty()) empty_piece = true;
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      if (empty_piece) return fail(fmt::format("tmpfs {} has an empty mount option", quoted_text(element)));
      // The options are handed to Docker verbatim; a quote or control
      // character would change how it splits them.
      if (vorn_base::has_ascii_control(*options) || options->find('"') != std::string::npos)
        return fail(fmt::format("tmpfs {} cannot be represented safely in a Docker mount option",
                                quoted_text(element)));
    }
    // A tmpfs has no name of its own, so its path, as written, takes that place in the messages.
    VORN_TRY(normal, destination(path, "tmpfs", path));
    Tmpfs entry;
    entry.destination = *normal;
    entry.spec = *normal;
    entry.writable = true;
    if (options) {
      entry.spec += ":" + *options;
      std::vector<std::string> pieces;
      std::size_t start = 0;
      for (;;) {
        const auto comma = options->find(',', start);
        pieces.push_back(options->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      // Searched from the back, so the last of "ro" and "rw" decides: "ro,size=1m,rw" is writable,
      // "rw,ro" is not. With neither, the true set above stands.
      for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        if (*it == "ro") {
          entry.writable = false;
          break;
        }
        if (*it == "rw") {
          entry.writable = true;
          break;
        }
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Refuses two entries of one stack at the same container path, within a kind or across kinds.
// Targets must arrive normalized, since only equal text clashes; nested paths such as "/a" and
// "/a/b" pass. A volume without a destination counts at "/vorn/" plus its name.
Result<void> check_mount_targets(std::string_view stack, const std::vector<Volume>& volumes,
                                 const std::vector<Mount>& mounts, const std::vector<Tmpfs>& tmpfs) {
  std::map<std::string, std::string> seen;
  const auto record = [&](const std::string& path, std::string label) -> Result<void> {
    // The label is copied in, not moved, because the message needs it when insertion fails: `it`
    // then points at the entry that took the path first, and `label` names the newcomer.
    const auto [it, inserted] = seen.emplace(path, label);
    if (!inserted) return fail(fmt::format("[stack.{}] mounts {} twice: {} and {}", stack, path, it->second, label));
    return {};
  };
  for (const auto& v : volumes) VORN_CHECK(record(v.mount_at(), "volume " + quoted_text(v.name)));
  for (const auto& m : mounts) VORN_CHECK(record(m.destination, "mount " + quoted_text(m.name)));
  for (const auto& t : tmpfs) VORN_CHECK(record(t.destination, "tmpfs"));
  return {};
}

// Each value ends up as text, whatever scalar kind it had. Arrays, tables, dates and times, and
// the floats inf and nan, match no branch, leave `text` unset and fail.
Result<std::map<std::string, std::string>> read_env(const toml::table& env, std::string_view stack) {
  std::map<std::string, std::string> out;
  for (auto&& [key, value] : env) {
    const std::string name(key.str());
    if (name.empty()) return fail(fmt::format("[stack.{}.env] has an empty key", stack));
    // In the NAME=value form of an environment entry the first "=" ends the name, so a key holding
    // one would set a different variable.
    if (name.find('=') != std::string::npos)
      return fail(fmt::format("[stack.{}.env] key {} must not contain '='", stack, quoted_text(name)));
    // Floats are written without an exponent, and without a point when whole: 1.0 becomes "1" and
    // 1e3 "1000", while 0.25, with digits "25" and exponent -1, becomes "0.25".
    std::optional<std::string> text;
    if (const auto* s = value.as_string()) text = s->get();
    else if (const auto* i = value.as_integer()) text = std::to_string(i->get());
    else if (const auto* b = value.as_boolean()) text = b->get() ? "true" : "false";
    else if (const auto* f = value.as_floating_point(); f && std::isfinite(f->get()))
      text = detail::plain_decimal(detail::shortest_decimal(f->get()), false);
    if (!text) return fail(fmt::format("[stack.{}.env] key {} must be a scalar", stack, quoted_text(name)));
    out.emplace(name, std::move(*text));
  }
  return out;
}

// Lets through more than destination() does: "/" and "/vorn-daemon" are accepted as working
// directories, and no mount option check is made.
Result<std::optional<std::string>> read_workdir(const toml::table& stack_table, std::string_view stack) {
  VORN_TRY(value, optional_string(stack_table, "workdir", fmt::format("stack.{}", stack)));
  if (!*value) return std::optional<std::string>{};
  const std::string& v = **value;
  if (v.empty() || v.front() != '/')
    return fail(fmt::format("workdir {} has destination {}; it must be an absolute path", quoted_text(stack),
                            quoted_text(v)));
  // Folded before the comparison, or "/work/../vorn" would not match. The trailing slash in the
  // prefixes leaves siblings such as "/vornado" allowed.
  std::string p = normalized_path(v);
  if (p == "/vorn" || p.starts_with("/vorn/") || p == "/vorn-daemon/heartbeat" ||
      p.starts_with("/vorn-daemon/heartbeat/"))
    return fail(fmt::format("workdir {} would use vorn's reserved namespace", quoted_text(stack)));
  return std::optional<std::string>(std::move(p));
}

// ---- guest and job caches ---------------------------------------------------

bool plain_user_name(std::string_view user) {
  // The limit counts bytes, and the sets below are ASCII only, so a name with any other byte fails
  // whatever its length. "a-b" passes; "-b" and "1b" fail on the first character.
  constexpr std::size_t kMaxUserBytes = 32;
  if (user.empty() || user.size() > kMaxUserBytes) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!(letter(user[0]) || user[0] == '_')) return false;
  for (char c : user.substr(1))
    if (!(letter(c) || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

// A filter on single bytes, not a parse of host syntax: it refuses what would split the operand,
// start an option or move the "@" that ends the user part.
bool plain_host_name(std::string_view host) {
  if (host.empty() || host.front() == '-') return false;
  for (char ch : host) {
    // As a signed char, a byte from 0x80 up would be negative and fail the 0x20 test; the cast
    // lets non-ASCII names through.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || c == '@') return false;
  }
  return true;
}

// Most fields start from Guest's own defaults and change only when their key is present; cpu_cores
// and payload are optionals that record the absence. The user, host and port checks come last, on
// the merged result, so they cover defaults as well as given values.
Result<Guest> read_guest(const toml::node& value, std::string_view stack) {
  const auto* t = value.as_table();
  if (!t) return fail("guest must be a table");
  const std::string head = fmt::format("stack.{}.guest", stack);
  VORN_CHECK(reject_unknown(*t,
                            {"version", "payload", "ssh_port", "ssh_user", "ssh_host", "web_port", "ram_size",
                             "disk_size", "cpu_cores", "ready_timeout", "ready_poll_interval", "payload_destination"},
                            head));
  Guest guest;
  // The lower bound is tested before the cast to unsigned, where -1 would become a huge number.
  // The port limit also keeps ssh_port and web_port within the 32-bit casts below.
  const auto number = [&](std::string_view key, bool port) -> Result<std::optional<std::uint64_t>> {
    const toml::node* n = t->get(key);
    if (!n) return std::optional<std::uint64_t>{};
    const auto* i = n->as_integer();
    if (!i || i->get() < 1) return fail(fmt::format("[{}] {} must be a positive integer", head, key));
    constexpr std::int64_t kMaxPort = 65535;
    if (port && i->get() > kMaxPort) return fail(fmt::format("[{}] {} must be between 1 and 65535", head, key));
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(i->get()));
  };
  VORN_TRY(ssh_port, number("ssh_port", true));
  VORN_TRY(web_port, number("web_port", true));
  VORN_TRY(ready_timeout, number("ready_timeout", false));
  VORN_TRY(ready_poll, number("ready_poll_interval", false));
  VORN_TRY(cpu_cores, number("cpu_cores", false));
  if (*ssh_port) guest.ssh_port = static_cast<std::uint32_t>(**ssh_port);
  if (*web_port) guest.web_port = static_cast<std::uint32_t>(**web_port);
  if (*ready_timeout) guest.ready_timeout = **ready_timeout;
  if (*ready_poll) guest.ready_poll_interval = **ready_poll;
  guest.cpu_cores = *cpu_cores;
  // Writes through the reference only when the key is there. An empty string counts as present and
  // does replace the default, so ssh_user and ssh_host are tested for emptiness afterwards.
  const auto text = [&](std::string_view key, std::string& field) -> Result<void> {
    VORN_TRY(value, optional_string(*t, key, fmt::format("{}.{}", head, key)));
    if (*value) field = std::move(**value);
    return {};
  };
  VORN_CHECK(text("ssh_user", guest.ssh_user));
  VORN_CHECK(text("ssh_host", guest.ssh_host));
  VORN_CHECK(text("version", guest.version));
  VORN_CHECK(text("ram_size", guest.ram_size));
  VORN_CHECK(text("disk_size", guest.disk_size));
  VORN_CHECK(text("payload_destination", guest.payload_destination));
  VORN_TRY(payload, optional_string(*t, "payload", "guest.payload"));
  guest.payload = std::move(*payload);
  if (guest.ssh_user.empty() || guest.ssh_host.empty())
    return fail(fmt::format("[{}] ssh_user and ssh_host must not be empty", head));
  // The user and host become the destination operand of ssh and scp, which
  // would read a leading "-" as an option (-oProxyCommand=... runs a command).
  if (!plain_user_name(guest.ssh_user))
    return fail(fmt::format("[{}] ssh_user must be a plain user name ([A-Za-z_][A-Za-z0-9._-], at most 32 bytes)",
                            head));
  if (!plain_host_name(guest.ssh_host))
    return fail(fmt::format("[{}] ssh_host must be a host name without whitespace, \"@\" or a leading \"-\"", head));
  // Compared with the defaults already in, so a manifest that sets just one port still fails if it
  // picks the default of the other.
  if (guest.ssh_port == guest.web_port) return fail(fmt::format("[{}] ssh_port and web_port must differ", head));
  return guest;
}

// One rule for two uses in read_job_caches: the name of the cache and the Docker volume it may
// point to. "a-b" passes; "-a", ".a" and "_a" fail on the first character. A slash is never
// accepted, which keeps host paths out of `volume`.
bool cache_name_ok(std::string_view name) {
  constexpr std::size_t kMaxCacheNameBytes = 64;
  if (name.empty() || name.size() > kMaxCacheNameBytes) return false;
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(name[0])) return false;
  for (char c : name)
    if (!(alnum(c) || c == '_' || c == '.' || c == '-')) return false;
  return true;
}

// Each entry is checked against those already accepted, so `out` is both the result and the record
// of taken volumes and destinations.
Result<std::vector<JobCache>> read_job_caches(const toml::table& caches, std::string_view stack) {
  constexpr std::int64_t kMaxReplicas = 64;
  constexpr std::uint32_t kDefaultReplicas = 4;
  std::vector<JobCache> out;
  for (auto&& [key, value] : caches) {
    const std::string name(key.str());
    const std::string context = fmt::format("stack.{}.job_caches.{}", stack, shown_text(name));
    const auto* entry = value.as_table();
    if (!entry) return fail("job cache must be a table");
    VORN_CHECK(reject_unknown(*entry, {"mode", "scope", "volume", "replicas", "destination"}, context));
    if (!cache_name_ok(name))
      return fail(fmt::format("[{}] cache name must be 1-64 of [A-Za-z0-9_.-], starting alphanumeric", context));
    JobCache cache;
    cache.name = name;
    VORN_TRY(volume, optional_string(*entry, "volume", context));
    if (*volume && !cache_name_ok(**volume))
      return fail(fmt::format("[{}] `volume` must be a Docker volume name", context));
    cache.volume = std::move(*volume);
    VORN_TRY(dest, optional_string(*entry, "destination", context));
    if (*dest) {
      VORN_TRY(normal, destination(**dest, "job cache", name));
      cache.destination = std::move(*normal);
    }
    if (!cache.volume && !cache.destination)
      return fail(fmt::format("[{}] must set `volume`, `destination`, or both", context));
    VORN_TRY(scope, optional_string(*entry, "scope", context));
    cache.scope = scope->value_or("repo");
    if (cache.scope != "repo" && cache.scope != "workspace" && cache.scope != "machine")
      return fail(fmt::format("[{}] `scope` must be machine, repo or workspace, not {}", context,
                              quoted_text(cache.scope)));
    // The mode must be settled before `replicas` is looked at, since it decides whether that key
    // is allowed. An omitted mode counts as exclusive and so permits it.
    VORN_TRY(mode, optional_string(*entry, "mode", context));
    cache.mode = mode->value_or("exclusive");
    if (cache.mode != "exclusive" && cache.mode != "shared")
      return fail(fmt::format("[{}] `mode` must be exclusive or shared, not {}", context, quoted_text(cache.mode)));
    // A shared cache may not set the key but still carries this default.
    cache.replicas = kDefaultReplicas;
    if (const toml::node* r = entry->get("replicas")) {
      const auto* i = r->as_integer();
      if (!i) return fail(fmt::format("[{}] `replicas` must be an integer in 1..=64", context));
      // Tested before the range, so `replicas = 0` on a shared cache is reported as out of place,
      // not as out of range.
      if (cache.mode == "shared") return fail(fmt::format("[{}] `replicas` applies only to exclusive caches", context));
      if (i->get() < 1 || i->get() > kMaxReplicas)
        return fail(fmt::format("[{}] `replicas` must be an integer in 1..=64", context));
      cache.replicas = static_cast<std::uint32_t>(i->get());
    }
    // A volume or destination clashes only when both entries set it, and one match is enough:
    // volume "v" at "/a" and volume "v" at "/b" fail, while an entry with only a volume never
    // clashes with one that has only a destination. Scope and mode play no part.
    for (const auto& earlier : out)
      if ((earlier.volume && cache.volume && *earlier.volume == *cache.volume) ||
          (earlier.destination && cache.destination && *earlier.destination == *cache.destination))
        return fail(fmt::format("[{}] maps the same volume or destination as job cache {}", context,
                                quoted_text(earlier.name)));
    out.push_back(std::move(cache));
  }
  return out;
}

// ---- stacks and tasks -------------------------------------------------------

Result<Stack> read_stack(const std::string& name, const toml::node& value) {
  // Sections are read into locals, the rules that tie kind, guest, mounts and job caches together
  // run among them, and most of the Stack is filled after the last check. `name` is the printable
  // form for messages; parse_manifest_toml puts the real one back.
  const auto* t = value.as_table();
  if (!t) return fail("stack must be a table");
  const std::string context = "stack." + name;
  VORN_CHECK(reject_unknown(*t,
                            {"dockerfile", "image", "family", "default", "volumes", "mounts", "tmpfs", "env",
                             "workdir", "kind", "guest", "acknowledge_macos_license", "job_caches"},
                            context));
  Stack stack;
  stack.name = name;
  VORN_TRY(dockerfile, optional_string(*t, "dockerfile", context));
  VORN_TRY(image, optional_string(*t, "image", context));
  if (!*dockerfile && !*image) return fail(fmt::format("[stack.{}] must set either `dockerfile` or `image`", name));
  // Must stay ahead of the image test below, which calls front(): that is undefined on an empty
  // string.
  if ((*dockerfile && (*dockerfile)->empty()) || (*image && (*image)->empty()))
    return fail(fmt::format("[stack.{}] dockerfile and image must not be empty", name));
  // The image is a positional docker argument: a leading "-" would be an option.
  if (*image && ((*image)->front() == '-' || vorn_base::has_ascii_control(**image)))
    return fail(fmt::format("[stack.{}] image must not begin with \"-\" or contain control characters", name));
  stack.dockerfile = std::move(*dockerfile);
  stack.image = std::move(*image);

  VORN_TRY(volumes_table, optional_table(*t, "volumes", context));
  // The pointer from optional_table is never null on success, so `**` is valid even when the
  // section is absent.
  VORN_TRY(volumes, read_volumes(**volumes_table));
  VORN_TRY(mounts_table, optional_table(*t, "mounts", context));
  VORN_TRY(mounts, read_mounts(**mounts_table, name));
  VORN_TRY(tmpfs, read_tmpfs(t->get("tmpfs"), name));
  // Waits for all three lists because a clash may lie between sections, such as a volume and a
  // tmpfs both at "/cache".
  VORN_CHECK(check_mount_targets(name, *volumes, *mounts, *tmpfs));
  VORN_TRY(env_table, optional_table(*t, "env", context));
  VORN_TRY(env, read_env(**env_table, name));
  VORN_TRY(workdir, read_workdir(*t, name));

  VORN_TRY(kind, optional_string(*t, "kind", context));
  if (*kind && **kind != "macos-x64-guest")
    return fail(fmt::format("[stack.{}] has unknown kind {}", name, quoted_text(**kind)));
  VORN_TRY(ack, optional_bool(*t, "acknowledge_macos_license", context));
  // An absent key and an explicit false are the same from here on: both stop a guest stack and
  // neither stops an ordinary one.
  const bool acknowledged = ack->value_or(false);
  std::optional<Guest> guest;
  const toml::node* guest_node = t->get("guest");
  // Read even when `kind` is missing, so a faulty guest table reports its own error before the
  // complaint about the kind.
  if (guest_node) {
    VORN_TRY(g, read_guest(*guest_node, name));
    guest = std::move(*g);
  }
  if (guest_node && !*kind)
    return fail(fmt::format("[stack.{}.guest] is only meaningful with kind = \"macos-x64-guest\"", name));
  if (!*kind && acknowledged)
    return fail(fmt::format("[stack.{}] sets acknowledge_macos_license without guest kind", name));
  if (*kind && !acknowledged)
    return fail(fmt::format("[stack.{}] guest requires acknowledge_macos_license = true", name));
  if (*kind && !mounts->empty()) return fail(fmt::format("[stack.{}.mounts] guest cannot see host bind mounts", name));
  VORN_TRY(caches_table, optional_table(*t, "job_caches", context));
  VORN_TRY(caches, read_job_caches(**caches_table, name));
  if (*kind && !caches->empty())
    return fail(fmt::format("[stack.{}.job_caches] a guest stack starts no job containers", name));
  VORN_TRY(family, optional_string(*t, "family", context));
  VORN_TRY(is_default, optional_bool(*t, "default", context));

  stack.family = std::move(*family);
  stack.is_default = is_default->value_or(false);
  stack.volumes = std::move(*volumes);
  stack.mounts = std::move(*mounts);
  stack.tmpfs = std::move(*tmpfs);
  stack.env = std::move(*env);
  stack.workdir = std::move(*workdir);
  stack.kind = std::move(*kind);
  stack.acknowledge_macos_license = acknowledged;
  // The guest table may be left out: a guest stack then gets a default-constructed Guest.
  if (stack.kind) stack.guest = guest ? std::move(*guest) : Guest{};
  stack.job_caches = std::move(*caches);
  return stack;
}

// Needs a manifest whose stacks are all in place: a named stack is looked up there, and
// default_stack() picks one for a task that names none. Either way task.stack is a key of
// manifest.stacks on success.
Result<Task> read_task(const std::string& name, const toml::node& value, const Manifest& manifest) {
  const auto* t = value.as_table();
  if (!t) return fail("task must be a table");
  const std::string context = "task." + name;
  VORN_CHECK(reject_unknown(*t, {"cmd", "stack", "secrets", "github_api"}, context));
  Task task;
  task.name = name;
  if (const toml::node* secrets = t->get("secrets")) {
    const auto* array = secrets->as_array();
    if (!array) return fail(fmt::format("[task.{}] `secrets` must be an array", name));
    static const std::vector<std::string> kKnownSecrets = {"github_token"};
    for (const auto& item : *array) {
      const auto* s = item.as_string();
      if (!s) return fail(fmt::format("[task.{}] `secrets` entries must be strings", name));
      const std::string& secret = s->get();
      if (secret != "github_token")
        return fail(fmt::format("[task.{}] declares unknown secret {}; known secrets: {}", name, quoted_text(secret),
                                quoted_list(kKnownSecrets)));
      // With a single accepted name, a second valid entry always ends here, so task.secrets holds
      // at most one element.
      for (const auto& earlier : task.secrets)
        if (earlier == secret) return fail(fmt::format("[task.{}] declares secret {} twice", name, quoted_text(secret)));
      task.secrets.push_back(secret);
    }
  }
  VORN_TRY(github_api, optional_string(*t, "github_api", context));
  if (*github_api && **github_api != "proxy")
    return fail(fmt::format("[task.{}] `github_api` must be \"proxy\", not {}", name, quoted_text(**github_api)));
  // `->` asks the optional inside the Result whether the key was set. `github_api.has_value()`
  // would ask whether the read succeeded, which is true for every task that gets this far.
  task.github_api = github_api->has_value();
  VORN_TRY(cmd, required_string(*t, "cmd", context));
  if (cmd->empty()) return fail(fmt::format("[task.{}] must set `cmd`", name));
  task.cmd = std::move(*cmd);
  VORN_TRY(stack, optional_string(*t, "stack", context));
  if (*stack) {
    if (!manifest.stacks.contains(**stack)) {
      std::vector<std::string> names;
      for (const auto& [n, s] : manifest.stacks) names.push_back(n);
      return fail(fmt::format("[task.{}] references unknown stack {}; known stacks: {}", name, quoted_text(**stack),
                              quoted_list(names)));
    }
    task.stack = std::move(**stack);
  } else {
    // Asked only when needed, so a manifest with several stacks and no default still loads if each
    // task names its stack.
    VORN_TRY(chosen, manifest.default_stack());
    task.stack = (*chosen)->name;
  }
  return task;
}

}  // namespace

// On success the pointer is never null. It points into the caller's table or at the shared empty
// one, so it must not be used after the document is gone.
Result<const toml::table*> optional_table(const toml::table& t, std::string_view key, std::string_view context) {
  const toml::node* n = t.get(key);
  if (!n) return &empty_table();
  if (const auto* table = n->as_table()) return table;
  return fail(fmt::format("[{}.{}] must be a table", context, key));
}

// The message for a wrong kind shows only `context`, so a caller that wants the key in it must add
// it there, as read_guest does with "{head}.{key}".
Result<std::optional<std::string>> optional_string(const toml::table& t, std::string_view key,
                                                   std::string_view context) {
  const toml::node* n = t.get(key);
  if (!n) return std::optional<std::string>{};
  if (const auto* s = n->as_string()) return std::optional<std::string>(s->get());
  return fail(fmt::format("[{}] must be a string", context));
}

// Only absence and a wrong kind are errors. An empty string is returned like any other, so callers
// that need some text test for it themselves, as read_mounts does for `source` and read_task for
// `cmd`.
Result<std::string> required_string(const toml::table& t, std::string_view key, std::string_view context) {
  const toml::node* n = t.get(key);
  if (!n) return fail(fmt::format("[{}] must set `{}`", context, key));
  if (const auto* s = n->as_string()) return s->get();
  return fail(fmt::format("[{}] must be a string", context));
}

Result<void> reject_unknown(const toml::table& t, std::initializer_list<std::string_view> allowed,
                            std::string_view name) {
  if (const toml::key* key = first_unknown_key(t, allowed))
    return fail(fmt::format("[{}] has unknown key {}", name, quoted_text(key->str())));
  return {};
}

// Stacks are read in full before tasks, because read_task resolves stack names against the
// manifest built so far. The first error ends the read, so a returned Manifest has at least one
// stack and each task refers to one of them.
std::expected<Manifest, ManifestError> parse_manifest_toml(std::string_view text, const ManifestRoots& roots) {
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(fmt::format("{} is not valid TOML: {} at line {} column {}", roots.label, e.description(),
                            e.source().begin.line, e.source().begin.column));
  }
  VORN_CHECK(reject_unknown(document, {"stack", "task"}, "manifest"));
  Manifest manifest;
  manifest.roots = roots;
  VORN_TRY(stacks, optional_table(document, "stack", "manifest"));
  for (auto&& [key, value] : **stacks) {
    const std::string name(key.str());
    // Names are not restricted here, but a message shows one escaped when
    // it holds a control character.
    VORN_TRY(stack, read_stack(shown_text(name), value));
    // The stack was read under its printable name. The text of the key replaces it here, before
    // default_stack() can pass the name on to a task, so that task.stack matches the map key.
    stack->name = name;
    // TOML forbids defining a key twice and the parser rejects it, so emplace does not meet a name
    // that is already there.
    manifest.stacks.emplace(name, std::move(*stack));
  }
  // Covers a missing `stack` table as well as an empty one. Coming before the tasks, it gives this
  // message instead of one about a default or unknown stack.
  if (manifest.stacks.empty()) return std::unexpected(err());
  VORN_TRY(tasks, optional_table(document, "task", "manifest"));
  for (auto&& [key, value] : **tasks) {
    const std::string name(key.str());
    VORN_TRY(task, read_task(shown_text(name), value, manifest));
    task->name = name;
    manifest.tasks.emplace(name, std::move(*task));
  }
  return manifest;
}

}  // namespace vorn_core::manifest
