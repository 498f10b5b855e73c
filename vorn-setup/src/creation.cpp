/*
 * Turns a setup plan, a workspace directory and a prepared image into the exact arguments that
 * create a container. The flow is one way: derive_creation checks the plan's records against each
 * other, resolves the workspace on disk, builds the mounts and working directory, then hashes the
 * resulting arguments. The container's name and labels come from that hash, so equal input leads
 * to the same name. Failures travel back as SetupEnsureError values inside std::expected. The
 * path, JSON and shell helpers hold no state; those that look at the disk see it as it is at the
 * moment of the call.
 */
#include <algorithm>
#include <deque>
#include <set>

#include <fmt/format.h>

#include "hosket_api/hash.hpp"
#include "hosket_api/platform/fs.hpp"
#include "text.hpp"
#include "vorn_setup/ensure.hpp"

namespace vorn_setup {

namespace fs = hosket_api::platform::fs;

// The only kind whose message uses both texts: operation "create" with detail "no space" reads
// "Docker create failed: no space".
SetupEnsureError SetupEnsureError::failed(std::string op, std::string detail) {
  SetupEnsureError e(Kind::Failed, std::move(op));
  e.b_ = std::move(detail);
  return e;
}

// A deadline or a cancellation becomes its own kind, so a caller can tell it from a transport
// error without looking into the command error. Whatever else arrives is kept whole in engine_.
SetupEnsureError SetupEnsureError::from_command(CommandError error) {
  if (error.kind() == CommandError::Kind::DeadlineExceeded) return deadline();
  if (error.kind() == CommandError::Kind::Cancelled) return cancelled();
  SetupEnsureError e(Kind::Engine, {});
  e.engine_ = std::move(error);
  return e;
}

// The Engine case dereferences engine_, so an error of that kind must have it set, as from_command
// does. NotOwned returns its text without a prefix.
std::string SetupEnsureError::message() const {
  switch (kind_) {
    case Kind::Invalid: return fmt::format("invalid setup ensure request: {}", a_);
    case Kind::NotExpectedApp: return "existing container is not the expected Vorn-managed setup app";
    case Kind::Cancelled: return "setup app ensure was cancelled";
    case Kind::DeadlineExceeded: return "setup app ensure exceeded its deadline";
    case Kind::Engine: return fmt::format("setup app ensure engine transport: {}", engine_->text());
    case Kind::Failed: return fmt::format("Docker {} failed: {}", a_, b_);
    case Kind::Protocol: return fmt::format("setup app ensure engine protocol: {}", a_);
    case Kind::NotOwned: return a_;
  }
  // Reached only when kind_ holds none of the kinds listed above. Leaving out a default case lets
  // a compiler warn when a new kind has no message.
  return "setup app ensure failed";
}

// ---- checks -------------------------------------------------------------------------

namespace {

// The path checks below depend on empty segments being reported, since that is how they notice a
// doubled or trailing slash.
std::vector<std::string_view> segments(std::string_view path) { return split_on(path, '/'); }

bool has_nul_or_backslash(std::string_view s) {
  return s.find('\0') != std::string_view::npos || s.find('\\') != std::string_view::npos;
}

SetupEnsureError invalid(std::string_view text) { return SetupEnsureError::invalid(std::string(text)); }

bool is_volume_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  // The cast matters: std::isalnum is undefined for a negative value, which a plain char can hold
  // for a non-ASCII byte.
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

bool lower_hex(std::string_view s) { return is_lower_hex(s, 64); }

}  // namespace

// Works on the text alone and never looks at a file system. Empty and "." segments are dropped, so
// "/a//./b/" becomes "/a/b" and "/" stays "/". A ".." segment is kept, and a path without a
// leading slash comes back unchanged.
std::string lexical_container_path(std::string_view path) {
  if (!path.starts_with('/')) return std::string(path);
  std::string out;
  for (auto seg : segments(path.substr(1))) {
    if (seg.empty() || seg == ".") continue;
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

std::expected<void, SetupEnsureError> validate_container_path(std::string_view path) {
  const auto bad = [] { return std::unexpected(invalid("container path is not normalized absolute")); };
  if (path.empty() || path.size() > 4096 || has_nul_or_backslash(path) || path.front() != '/') return bad();
  // The root has to be accepted here: after its slash only an empty segment is left, which the
  // loop would refuse.
  if (path == "/") return {};
  // An empty segment means a doubled or trailing slash, so "/a//b" and "/a/" are both refused
  // rather than tidied up.
  for (auto seg : segments(path.substr(1)))
    if (seg.empty() || seg == "..") return bad();
  return {};
}

// An absent path is valid, because the plan's working directory is optional; a path that is
// present but empty is not. A "." passes, and as a mount source it stands for the whole workspace.
std::expected<void, SetupEnsureError> validate_workspace_relative(const std::optional<std::string>& path) {
  if (!path) return {};
  const std::string_view p = *path;
  const auto bad = [] { return std::unexpected(invalid("workspace-relative path is invalid")); };
  if (p.empty() || p.size() > 4096 || has_nul_or_backslash(p) || p.front() == '/') return bad();
  // Refuses a drive path such as "C:/src", which has no leading slash but is still absolute on
  // Windows. The backslash form was already refused above.
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && p[2] == '/') return bad();
  for (auto seg : segments(p))
    if (seg.empty() || seg == "..") return bad();
  return {};
}

std::expected<std::filesystem::path, SetupEnsureError> canonical_workspace(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::unexpected(invalid("workspace is not absolute"));
  // A link is not a directory here, though it may lead to one.
  auto meta = fs::context_path_metadata_no_follow(path);
  if (!meta || meta->kind != fs::ContextPathKind::Directory) return std::unexpected(invalid("workspace is not a directory"));
  auto canonical = fs::canonical_context_path(path);
  if (!canonical) return std::unexpected(invalid("workspace cannot be canonicalized"));
  // Canonicalization follows links in the parent directories, so the result can be a different
  // path from the one examined first. It must be a directory in its own right too.
  auto again = fs::context_path_metadata_no_follow(*canonical);
  if (!again || again->kind != fs::ContextPathKind::Directory) return std::unexpected(invalid("workspace is not a directory"));
  return *canonical;
}

namespace {

// The non-empty components of a path: a repeated or trailing separator
// adds none.
std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path)
    if (!part.empty()) out.push_back(part.string());
  return out;
}

}  // namespace

// Compares whole components, so "/w/app/" equals "/w/app". The disk is not consulted: the caller
// passes an already canonical path, and the plan's path is taken as recorded.
bool is_plan_workspace(const SetupPlan& plan, const std::filesystem::path& canonical) {
  return components(canonical) == components(plan.workspace);
}

// The root must already be canonical, because its components are compared with those of a resolved
// path. The member has to exist, since it is resolved through the file system.
std::expected<std::filesystem::path, SetupEnsureError> canonical_workspace_member(const std::filesystem::path& root,
                                                                                  std::string_view relative) {
  if (auto v = validate_workspace_relative(std::string(relative)); !v) return std::unexpected(v.error());
  const auto joined = root / std::string(relative);
  auto meta = fs::context_path_metadata_no_follow(joined);
  if (!meta) return std::unexpected(invalid("declared mount source does not exist"));
  // Only the last component is examined here. A link in a directory further up is followed by the
  // canonicalization, and the comparison below decides whether the result is still inside the
  // root.
  if (meta->kind == fs::ContextPathKind::Symlink) return std::unexpected(invalid("declared mount source is a symlink"));
  auto canonical = fs::canonical_context_path(joined);
  if (!canonical) return std::unexpected(invalid("declared mount source cannot be resolved"));
  auto r = root.begin();
  auto c = canonical->begin();
  // Walks both paths in step, and the root must be a full prefix. Comparing components rather than
  // text matters: "/w/app2" starts with the text "/w/app" but is a different directory, and it
  // fails at "app2".
  for (; r != root.end(); ++r, ++c) {
    if (r->empty()) continue;
    if (c == canonical->end() || *r != *c) return std::unexpected(invalid("declared mount source escapes workspace"));
  }
  return *canonical;
}

// Decides whether a text can stand inside a `--mount` value, where commas separate the fields and
// quotes have a meaning of their own. Spaces and non-ASCII bytes are allowed.
bool mount_text_safe(std::string_view text) {
  for (char c : text) {
    // Without the cast, a UTF-8 byte above 0x7f could be negative where char is signed, and would
    // then be refused as a control character.
    const auto b = static_cast<unsigned char>(c);
    if (c == ',' || c == '"' || b < 0x20 || b == 0x7f) return false;
  }
  return true;
}

// ---- JSON --------------------------------------------------------------------------

std::optional<nlohmann::json> bounded_json(std::string_view bytes) {
  // The limit is applied before parsing, so oversized input costs neither the parse nor the scan.
  if (bytes.size() > kMaxInspectBytes) return std::nullopt;
  // The last argument turns exceptions off; malformed input gives a discarded value, which is
  // tested next.
  nlohmann::json value = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  // The parser keeps the last of two equal names; scan the text for them.
  // The document parsed, so a name without an escape is exactly the text
  // between its quotes and is compared in place; only an escaped one is
  // decoded, into storage that outlives the scan.
  std::vector<std::set<std::string_view>> stack;
  std::deque<std::string> decoded;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    // One set of names for each open object, so the same name may appear in a nested object or a
    // sibling. Arrays need no entry because they have no names of their own.
    if (c == '{') {
      stack.emplace_back();
    } else if (c == '}') {
      if (stack.empty()) return std::nullopt;
      stack.pop_back();
    } else if (c == '"') {
      const std::size_t start = i;
      bool escaped = false;
      // Runs to the closing quote and leaves i on it, so the outer loop goes on after the string.
      // Braces inside a string are therefore never counted.
      for (++i; i < bytes.size() && bytes[i] != '"'; ++i)
        if (bytes[i] == '\\') {
          escaped = true;
          // Skips the escaped character, so that an escaped quote does not end the string.
          ++i;
        }
      if (i >= bytes.size()) return std::nullopt;
      std::size_t j = i + 1;
      while (j < bytes.size() && (bytes[j] == ' ' || bytes[j] == '\t' || bytes[j] == '\n' || bytes[j] == '\r')) ++j;
      // In a document that parsed, a string followed by a colon is a member name; any other string
      // is a value and is ignored. In {"a":1} the quotes are at 1 and 3, the colon is at 4, and
      // the name is the one character at 2.
      if (j < bytes.size() && bytes[j] == ':') {
        if (stack.empty()) return std::nullopt;
        std::string_view name = bytes.substr(start + 1, i - start - 1);
        if (escaped) {
          auto text = nlohmann::json::parse(bytes.substr(start, i + 1 - start), nullptr, false);
          if (text.is_discarded() || !text.is_string()) return std::nullopt;
          // The sets keep views into these strings. A deque does not move its elements when it
          // grows at the end; a vector would, and the views to short strings would dangle.
          name = decoded.emplace_back(text.get<std::string>());
        }
        if (!stack.back().insert(name).second) return std::nullopt;
      }
    }
  }
  if (!stack.empty()) return std::nullopt;
  return value;
}

// ---- shells ----------------------------------------------------------------------------

namespace {
// Saves the image's PATH before the login shell starts, because the profile files that shell reads
// may replace it. The command arrives as "$1" and is never pasted into this text.
constexpr std::string_view kLoginWrapper = R"(VORN_IMAGE_PATH="$PATH"; export VORN_IMAGE_PATH; exec sh -lc "$1")";
// Puts the image's PATH ahead of the login one: "/app/bin" and "/usr/bin" give
// "/app/bin:/usr/bin". The ":+" form adds nothing when the saved value is empty, since a leading
// colon would put the current directory on the search path. The helper variable is removed before
// the command runs.
constexpr std::string_view kPathLine = R"(PATH="${VORN_IMAGE_PATH:+$VORN_IMAGE_PATH:}$PATH"; export PATH; unset VORN_IMAGE_PATH)";
}  // namespace

std::vector<std::string> shell_args(std::string_view wrapper, std::string_view command) {
  // After `-c` and its script, the next word becomes "$0" and the one after it "$1". The second
  // "sh" fills "$0", so the path line and the command arrive together as "$1". A wrapper has to
  // export VORN_IMAGE_PATH for the path line to have an effect.
  return {"sh", "-c", std::string(wrapper), "sh", fmt::format("{}\n{}", kPathLine, command)};
}

std::vector<std::string> login_shell_args(std::string_view command) { return shell_args(kLoginWrapper, command); }

// ---- derivation ---------------------------------------------------------------------------

std::string tmpfs_docker_value(const SetupTmpfs& t) {
  // Unset options are left out, so the engine's defaults apply. Target "/run", read-only, size 64
  // with unit "m", exec false and mode 01777 give "/run:ro,size=64m,noexec,mode=1777".
  std::vector<std::string> options;
  if (t.read_only) options.push_back("ro");
  if (t.size) options.push_back(fmt::format("size={}{}", t.size->value, t.size->unit));
  if (t.exec) options.push_back(*t.exec ? "exec" : "noexec");
  // The mode is written in octal, so the number 511 appears as 777.
  if (t.mode) options.push_back(fmt::format("mode={:o}", *t.mode));
  if (options.empty()) return t.target;
  std::string out = t.target + ":";
  for (std::size_t i = 0; i < options.size(); ++i) out += (i ? "," : "") + options[i];
  return out;
}

bool valid_guest_env_value(std::string_view text) {
  // The explicit length 4 is needed because the list starts with a NUL, which would otherwise end
  // it and leave nothing to search for.
  return !text.empty() && text.size() <= 128 && text.find_first_of(std::string_view("\0\n\r=", 4)) == std::string_view::npos;
}

// Accepts only an image pinned by digest whose repository is the guest repository, either bare or
// behind one of the listed registry hosts.
bool valid_macos_guest_image(std::string_view reference) {
  const auto at = reference.rfind("@sha256:");
  if (at == std::string_view::npos || !valid_pinned_image(reference)) return false;
  const std::string_view digits = reference.substr(at + 8);
  if (digits.size() != 64 || !lower_hex(digits)) return false;
  std::string_view name = reference.substr(0, at);
  // Looks for a tag only after the last slash, so a registry port is not mistaken for one:
  // "host:5000/team/img:1" is cut to "host:5000/team/img".
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos)
    if (const auto colon = name.find(':', slash); colon != std::string_view::npos) name = name.substr(0, colon);
  if (name == kMacosGuestRepository) return true;
  return std::any_of(std::begin(kMacosGuestRegistryHosts), std::end(kMacosGuestRegistryHosts), [&](std::string_view host) {
    // The exact length leaves room for just the host, one slash and the repository, so nothing can
    // sit between the matching start and end.
    return name.size() == host.size() + 1 + kMacosGuestRepository.size() && name.starts_with(host) &&
           name[host.size()] == '/' && name.ends_with(kMacosGuestRepository);
  });
}

// Depends only on the fields of this object. derive_creation calls it to compute the digest, so a
// change in the arguments or their order gives existing plans a new container name.
std::vector<std::string> DerivedEnsure::create_args() const {
  // Names, paths and values are whole arguments and never pass through a
  // shell; the derivation has refused every text a `--mount` value could not
  // carry unchanged.
  std::vector<std::string> a{"container", "create", "--name", name};
  for (const auto& [k, v] : labels) a.insert(a.end(), {"--label", fmt::format("{}={}", k, v)});
  for (const auto& m : mounts)
    a.insert(a.end(), {"--mount", fmt::format("type=bind,src={},dst={}{}", m.source, m.target, m.read_only ? ",readonly" : "")});
  for (const auto& v : volumes) a.insert(a.end(), {"--mount", fmt::format("type=volume,src={},dst={}", v.name, v.target)});
  for (const auto& t : tmpfs) a.insert(a.end(), {"--tmpfs", tmpfs_docker_value(t)});
  if (host_docker_socket) {
    const auto& s = *host_docker_socket;
    a.insert(a.end(), {"--mount", fmt::format("type=bind,src={},dst={}{}", host_path(s.source), s.target,
                                              s.read_only ? ",readonly" : "")});
    // The directory is mounted at the same path on both sides, so a path below it means the same
    // thing to the host and the container.
    if (s.docker_proxy_dir)
      a.insert(a.end(), {"--mount", fmt::format("type=bind,src={},dst={}", *s.docker_proxy_dir, *s.docker_proxy_dir)});
  }
  for (const auto& [k, v] : environment) a.insert(a.end(), {"--env", fmt::format("{}={}", k, v)});
  if (workdir) a.insert(a.end(), {"--workdir", *workdir});
  // The verification requires a private cgroup namespace. On a cgroup-v1
  // host an engine's default is the host's, so the creation asks for it.
  a.insert(a.end(), {"--cgroupns", "private"});
  if (const auto& g = macos_guest) {
    // The guest boots under KVM with its own network stack; its SSH and web
    // ports are published on the host's loopback interface only.
    a.insert(a.end(), {"--device", "/dev/kvm", "--device", "/dev/net/tun", "--cap-add", "NET_ADMIN", "--publish",
                       fmt::format("127.0.0.1:{}:22", g->ssh_port), "--publish", fmt::format("127.0.0.1:{}:8006", g->web_port),
                       "--stop-timeout", "120"});
    a.insert(a.end(), {"--env", "VERSION=" + g->version, "--env", "RAM_SIZE=" + g->ram_size, "--env",
                       "DISK_SIZE=" + g->disk_size, "--env", fmt::format("CPU_CORES={}", g->cpu_cores)});
  }
  // Docker stops reading options at the image; whatever follows is the container's command.
  // Options must therefore be added above this line.
  a.push_back(image_id);
  if (command && !macos_guest) {
    auto shell = login_shell_args(*command);
    a.insert(a.end(), shell.begin(), shell.end());
  }
  return a;
}

// Hashes a tag, the workspace and the profile entries in order, so reordering the entries changes
// the result.
std::string creation_digest(std::string_view workspace, const std::vector<std::string>& profile) {
  hosket_api::hash::Sha256Hasher h;
  // Each text is preceded by its length. Without it, the entries "ab", "c" and "a", "bc" would
  // feed the same bytes and share a digest.
  auto field = [&](std::string_view text) {
    std::uint8_t len[8];
    const std::uint64_t n = text.size();
    // Writes the length with the highest byte first, whatever the machine's byte order. A length
    // of 300 ends in the bytes 1 and 44.
    for (int i = 0; i < 8; ++i) len[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
    h.update(std::span<const std::uint8_t>(len, 8));
    h.update(text);
  };
  field("vorn-setup-creation-v2");
  field(workspace);
  for (const auto& t : profile) field(t);
  return std::move(h).finalize().to_hex();
}

// Compares parts of the plan that state the same thing twice, so a plan edited in one place only
// is refused.
std::expected<void, SetupEnsureError> check_plan_receipt(const SetupPlan& plan) {
  std::vector<std::string> names;
  for (const auto& [name, task] : plan.tasks) names.push_back(name);
  // The comparison includes order: a missing, additional or moved task name is refused.
  if (names != plan.task_names) return std::unexpected(invalid("plan task receipt was modified"));
  const auto modified = [] { return std::unexpected(invalid("plan application receipt was modified")); };
  // The two variants must agree. A pinned image needs the same reference on both sides and no
  // asset root; an inline Dockerfile needs an asset root and a path accepted for it.
  if (const auto* pinned = std::get_if<vorn_core::setup::PinnedImage>(&plan.app.source)) {
    const auto* source = std::get_if<PlanPinnedImage>(&plan.app_source);
    if (!source || source->image != pinned->reference || !valid_pinned_image(source->image) || plan.asset_root)
      return modified();
  } else {
    const auto* source = std::get_if<PlanInlineDockerfile>(&plan.app_source);
    if (!source || !plan.asset_root || !materialized_dockerfile_relative(*plan.asset_root, source->dockerfile_path))
      return modified();
  }
  return {};
}

// Ties the image to this plan. A pulled image must carry the pinned reference, and a built one the
// name "vorn-setup:" followed by the plan's content hash, so an image built for other content does
// not pass.
std::expected<void, SetupEnsureError> validate_prepared_image(const SetupPlan& plan, const PreparedImage& image) {
  if (image.content_sha256 != plan.content_sha256 || !is_image_identity(image.image_id))
    return std::unexpected(invalid("prepared image receipt does not match plan"));
  std::string expected;
  PreparedImageKind kind;
  if (const auto* pinned = std::get_if<PlanPinnedImage>(&plan.app_source)) {
    expected = pinned->image;
    kind = PreparedImageKind::Pulled;
  } else {
    expected = "vorn-setup:" + plan.content_sha256;
    kind = PreparedImageKind::Built;
  }
  if (image.kind != kind || image.kind_reference != expected || image.reference != expected)
    return std::unexpected(invalid("prepared image is not for the planned application"));
  return {};
}

// Keeps the order of the input and stops at the first bad mount. The sources it returns are
// canonical host paths, not the relative ones from the plan.
std::expected<std::vector<SetupEnsureMount>, SetupEnsureError> derive_mounts(
    const std::filesystem::path& root, const std::vector<vorn_core::setup::WorkspaceMount>& mounts) {
  std::vector<SetupEnsureMount> out;
  std::set<std::string> targets;
  for (const auto& m : mounts) {
    if (!targets.insert(m.target).second) return std::unexpected(invalid("duplicate container mount target"));
    auto source = canonical_workspace_member(root, m.source);
    if (!source) return std::unexpected(source.error());
    const std::string text = source->string();
    if (!is_utf8(text)) return std::unexpected(invalid("mount source is not UTF-8"));
    if (!mount_text_safe(text) || !mount_text_safe(m.target))
      return std::unexpected(invalid("mount path cannot be represented safely by Docker"));
    out.push_back({text, m.target, m.readonly});
  }
  return out;
}

// Translates a workspace-relative directory into a container path through the mount that covers
// it. With "." at "/w" and "app" at "/srv", the directory "app/src" is covered by both; "app" is
// longer, the rest is "src", and the result is "/srv/src".
std::expected<std::string, SetupEnsureError> resolve_workdir(const std::string& workdir,
                                                             const std::vector<vorn_core::setup::WorkspaceMount>& mounts,
                                                             const std::filesystem::path& root) {
  if (auto v = validate_workspace_relative(workdir); !v) return std::unexpected(v.error());
  const vorn_core::setup::WorkspaceMount* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& m : mounts) {
    // The added slash keeps a mount of "app" from covering "app2".
    const bool covers = m.source == "." || m.source == workdir || workdir.starts_with(m.source + "/");
    if (!covers) continue;
    const std::size_t len = m.source == "." ? 1 : m.source.size();
    if (!best || len >= best_len) best = &m, best_len = len;
  }
  if (!best) return std::unexpected(invalid("declared workdir is not covered by a declared workspace mount"));
  std::string rest;
  if (best->source == ".") rest = workdir.starts_with("./") ? workdir.substr(2) : workdir;
  else if (best->source != workdir) rest = workdir.substr(best->source.size() + 1);
  auto source = canonical_workspace_member(root, best->source);
  if (!source) return std::unexpected(source.error());
  auto meta = fs::context_path_metadata_no_follow(*source);
  if (!meta) return std::unexpected(invalid("declared workdir mount source does not exist"));
  // A mount source may be a single file, but a working directory cannot lie in one.
  if (meta->kind != fs::ContextPathKind::Directory)
    return std::unexpected(invalid("declared workdir must be backed by a directory mount"));
  // A mount at "/" is handled apart, because joining it with another slash would give "//src",
  // which the check below refuses.
  std::string out = rest.empty() ? best->target : best->target == "/" ? "/" + rest : best->target + "/" + rest;
  if (auto v = validate_container_path(out); !v) return std::unexpected(v.error());
  return out;
}

// The order matters: the plan's own records are checked first, then the workspace is resolved, and
// only then are mounts looked up beneath it. The digest comes last, when every field it covers is
// final.
std::expected<DerivedEnsure, SetupEnsureError> derive_creation(const SetupPlan& plan,
                                                               const std::filesystem::path& workspace,
                                                               const PreparedImage& image) {
  if (plan.schema_version != 1 || !lower_hex(plan.content_sha256)) return std::unexpected(invalid("plan receipt is invalid"));
  if (auto r = check_plan_receipt(plan); !r) return std::unexpected(r.error());
  if (auto v = validate_workspace_relative(plan.app.workdir); !v) return std::unexpected(v.error());
  // Shared by bind mounts, volumes, tmpfs and the socket, so no two of them can claim the same
  // target, whatever their kinds.
  std::set<std::string> used;
  for (const auto& m : plan.app.mounts) {
    if (auto v = validate_workspace_relative(m.source); !v) return std::unexpected(v.error());
    if (auto v = validate_container_path(m.target); !v) return std::unexpected(v.error());
  }
  for (const auto& m : plan.app.mounts)
    if (!used.insert(m.target).second) return std::unexpected(invalid("duplicate bind mount target"));
  for (const auto& v : plan.named_volumes) {
    const auto managed = v.labels.find(std::string(kLabelManaged));
    const auto content = v.labels.find(std::string(kLabelContent));
    const auto container = v.labels.find(std::string(kLabelContainer));
    // A volume's container label has to repeat the volume's own name, so labels copied from
    // another volume are refused.
    if (!is_volume_name(v.name) || !validate_container_path(v.target) || !used.insert(v.target).second ||
        managed == v.labels.end() || managed->second != "v1" || content == v.labels.end() ||
        !lower_hex(content->second) || container == v.labels.end() || container->second != v.name)
      return std::unexpected(invalid("named volume receipt was modified"));
  }
  for (const auto& t : plan.tmpfs) {
    // The mode may use the permission bits plus setuid, setgid and sticky, which is what 07777
    // covers. A size may be absent but not zero.
    if (!validate_container_path(t.target) || !used.insert(t.target).second || (t.size && t.size->value == 0) ||
        (t.mode && *t.mode > 07777))
      return std::unexpected(invalid("tmpfs receipt was modified"));
  }
  if (const auto& s = plan.host_docker_socket) {
    // Converting the source to a host path and back has to give the same text, so a source that
    // does not survive the conversion is refused. The socket and a macOS guest exclude each other.
    if (!validate_container_path(s->target) || !used.insert(s->target).second || plan.macos_guest ||
        from_host_path(host_path(s->source)) != s->source ||
        (s->docker_proxy_dir && (!validate_container_path(*s->docker_proxy_dir) || *s->docker_proxy_dir == "/" ||
                                 s->docker_proxy_dir->find(',') != std::string::npos ||
                                 used.contains(*s->docker_proxy_dir))))
      return std::unexpected(invalid("host Docker socket receipt was modified"));
  }
  if (const auto& g = plan.macos_guest) {
    const auto* pinned = std::get_if<PlanPinnedImage>(&plan.app_source);
    // The guest image runs its own startup, so a plan with a guest may not declare a workdir, a
    // command or workspace mounts. The two ports must differ because both are published on the
    // same loopback address.
    if (!pinned || !valid_macos_guest_image(pinned->image) || plan.app.workdir || plan.app.command ||
        !plan.app.mounts.empty() || g->ssh_port == 0 || g->web_port == 0 || g->cpu_cores == 0 ||
        g->ssh_port == g->web_port || !valid_guest_env_value(g->version) || !valid_guest_env_value(g->ram_size) ||
        !valid_guest_env_value(g->disk_size))
      return std::unexpected(invalid("macOS guest receipt was modified"));
    const auto at_storage = std::count_if(plan.named_volumes.begin(), plan.named_volumes.end(),
                                          [](const SetupNamedVolume& v) { return v.target == "/storage"; });
    const auto storage = std::find_if(plan.named_volumes.begin(), plan.named_volumes.end(),
                                      [](const SetupNamedVolume& v) { return v.target == "/storage"; });
    // The count has to be tested first. With no volume at "/storage" the iterator is end(), and
    // the short circuit keeps it from being dereferenced.
    if (at_storage != 1 || storage->name != g->storage_volume || !is_volume_name(storage->name) ||
        g->storage_retention != vorn_core::manifest::VolumeRetention::Pinned ||
        g->storage_scope != vorn_core::manifest::VolumeScope::Machine)
      return std::unexpected(invalid("macOS guest storage volume receipt was modified"));
  }
  // Every other text that goes into a `--mount` value: docker reads the value
  // as one CSV record, so a comma, a quote or a line break would change what
  // is mounted.
  bool unsafe = false;
  // Bind mount paths are tested in derive_mounts, and volume names have passed is_volume_name,
  // which admits none of these characters.
  for (const auto& v : plan.named_volumes) unsafe = unsafe || !mount_text_safe(v.target);
  if (const auto& s = plan.host_docker_socket)
    unsafe = unsafe || !mount_text_safe(s->target) || (s->docker_proxy_dir && !mount_text_safe(*s->docker_proxy_dir));
  if (unsafe) return std::unexpected(invalid("mount path cannot be represented safely by Docker"));
  // The plan resolved the workspace when it was made; the path the request
  // names is resolved again here, so that a directory swapped in under that
  // path since then (a link moved, a directory renamed) is never used.
  auto canonical_root = canonical_workspace(workspace);
  if (!canonical_root) return std::unexpected(canonical_root.error());
  const std::filesystem::path& root = *canonical_root;
  const std::string root_text = root.string();
  if (!is_utf8(root_text)) return std::unexpected(invalid("workspace is not UTF-8"));
  if (!is_plan_workspace(plan, root)) return std::unexpected(invalid("workspace is not the plan's canonical workspace root"));
  // The counts are limited before derive_mounts starts asking the file system about each source.
  if (plan.app.mounts.size() > kMaxCreationEntries || plan.named_volumes.size() > kMaxCreationEntries ||
      plan.tmpfs.size() > kMaxCreationEntries)
    return std::unexpected(invalid("creation mount inventory exceeds 128 entries per kind"));
  if (auto r = validate_prepared_image(plan, image); !r) return std::unexpected(r.error());

  DerivedEnsure d;
  auto mounts = derive_mounts(root, plan.app.mounts);
  if (!mounts) return std::unexpected(mounts.error());
  d.mounts = std::move(*mounts);
  if (plan.app.workdir) {
    auto wd = resolve_workdir(*plan.app.workdir, plan.app.mounts, root);
    if (!wd) return std::unexpected(wd.error());
    d.workdir = std::move(*wd);
  }
  if (plan.app.command) {
    if (plan.app.command->empty() || plan.app.command->size() > 16384 ||
        plan.app.command->find('\0') != std::string::npos)
      return std::unexpected(invalid("declared app command is invalid"));
    d.command = plan.app.command;
  }
  for (const auto& v : plan.named_volumes) {
    if (used.contains(v.target) &&
        std::any_of(d.mounts.begin(), d.mounts.end(), [&](const auto& m) { return m.target == v.target; }))
      return std::unexpected(invalid("duplicate or unsafe named volume target"));
    d.volumes.push_back(v);
  }
  d.tmpfs = plan.tmpfs;
  d.image_id = image.image_id;
  if (plan.app.environment.size() > kMaxCreationEntries) return std::unexpected(invalid("app environment is not safe document data"));
  // Line breaks are allowed in a value, since it is passed as one argument; a NUL is not, because
  // it would end the argument early.
  for (const auto& [k, v] : plan.app.environment)
    if (!vorn_core::setup::is_environment_name(k) || v.size() > 16384 || v.find('\0') != std::string::npos)
      return std::unexpected(invalid("app environment is not safe document data"));
  d.environment = plan.app.environment;
  d.host_docker_socket = plan.host_docker_socket;
  // The storage volume is not copied here; it reaches the container through the volumes like the
  // others.
  if (const auto& g = plan.macos_guest)
    d.macos_guest = SetupEnsureMacosGuest{g->version, g->ram_size, g->disk_size, g->ssh_port, g->web_port, g->cpu_cores};
  const auto by_target = [](const auto& a, const auto& b) { return a.target < b.target; };
  // Sorting before the arguments are built makes the digest independent of the order in which the
  // plan lists its mounts, volumes and tmpfs entries.
  std::stable_sort(d.mounts.begin(), d.mounts.end(), by_target);
  std::stable_sort(d.volumes.begin(), d.volumes.end(), by_target);
  std::stable_sort(d.tmpfs.begin(), d.tmpfs.end(), by_target);

  std::vector<std::string> profile{plan.content_sha256};
  // The name and labels are not set yet, because they are made from the digest of these very
  // arguments. create_args has to be called again afterwards to get the arguments for the real
  // creation.
  auto args = d.create_args();
  profile.insert(profile.end(), args.begin(), args.end());
  std::size_t encoded = 0;
  // Counts an entry the way creation_digest feeds it: eight length bytes plus the text, so a
  // 10-byte argument adds 18.
  for (const auto& t : profile) encoded += 8 + t.size();
  if (encoded > kMaxProfileBytes) return std::unexpected(invalid("creation profile exceeds 2 MiB"));
  const std::string digest = creation_digest(root_text, profile);
  // The digest appears in the name and again in the profile label, so the label can be compared
  // with a fresh derivation.
  d.name = std::string(kContainerNamePrefix) + digest;
  d.labels = {{std::string(kLabelManaged), "v1"},
              {std::string(kLabelContent), plan.content_sha256},
              {std::string(kLabelContainer), d.name},
              {std::string(kLabelProfile), "v2:" + digest}};
  return d;
}

// Runs the whole derivation, file system checks included, so it fails wherever derive_creation
// would, and the name matches the one used for creation.
std::expected<std::string, SetupEnsureError> setup_container_name(const SetupPlan& plan,
                                                                  const std::filesystem::path& workspace,
                                                                  const PreparedImage& image) {
  auto d = derive_creation(plan, workspace, image);
  if (!d) return std::unexpected(d.error());
  return d->name;
}

}  // namespace vorn_setup
