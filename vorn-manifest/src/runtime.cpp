/*
 * Checks the declared parts of a manifest stack and converts them into the setup's types, then
 * condenses them into stable hashes. Paths and image references are validated as text, mount
 * sources also against the file system, and a refusal comes back as a message instead of a value.
 * The runtime generation covers the stack generation, mounts, workdir, volumes, tmpfs, socket and
 * guest settings, and volume names are hashed in turn from it or from a wider scope. A Dockerfile
 * build plan collects the context once and derives both the build entries and the generation from
 * that single observation.
 */
#include "vorn_manifest/runtime.hpp"

#include "planning_steps.hpp"
#include "vorn_setup/build_context.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fmt/format.h>

#include "hosket_api/platform/fs.hpp"
#include "vorn_base/text.hpp"
#include "vorn_base/utf8.hpp"
#include "vorn_generation/collector.hpp"
#include "vorn_generation/dockerfile.hpp"
#include "vorn_generation/generation.hpp"

namespace vorn_manifest {

namespace fs = hosket_api::platform::fs;
namespace hash = hosket_api::hash;
using vorn_core::manifest::Stack;
using vorn_core::setup::WorkspaceMount;

namespace {

// Empty items are kept: "a,,b" gives three items and an empty text gives one empty item. The views
// point into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t next = text.find(sep, at);
    out.push_back(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

// Characters that would change what a Docker `--mount` value means: the
// CLI reads the value as one CSV record, so a quote or a line break would
// start another field or record.
bool mount_safe(std::string_view text) {
  // Tested as unsigned, because a signed char would make UTF-8 bytes of 0x80 and above negative
  // and so refuse them as control characters.
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f || c == '"';
  });
}

// An empty text passes, so the caller has to check the length itself.
bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Hashes a number as a big-endian field of fixed width, so the result does not depend on the
// machine's byte order: 258 in 2 bytes is 01 02. Bits above the given width are dropped, so the
// width must fit the value.
void number(hash::Sha256Hasher& h, std::uint64_t value, int bytes) {
  std::string be(static_cast<std::size_t>(bytes), '\0');
  for (int i = bytes - 1; i >= 0; --i) {
    be[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  vorn_generation::field(h, be);
}

}  // namespace

std::string bounded_message(std::string text) {
  if (text.size() <= kMaxMessageBytes) return text;
  // Leaves room for the three dots, so the result stays within the limit. The loop then steps back
  // while the first dropped byte is a UTF-8 continuation byte (10xxxxxx), so a character is
  // dropped whole and never split.
  std::size_t cut = kMaxMessageBytes - 3;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  text.resize(cut);
  return text + "...";
}

// Accepts an absolute path that can stand inside a Docker --mount value. Every container target in
// this code passes through it, so the hashing and prefix matching below can treat equal text as an
// equal path.
bool normalized_container_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes || path.front() != '/') return false;
  // A comma would start another --mount field. The length 3 keeps the NUL in the searched set.
  if (path.find_first_of(std::string_view(",\\\0", 3)) != std::string_view::npos || !mount_safe(path)) return false;
  if (path == "/") return true;
  // The root was accepted just before, because without its slash nothing would be left to check as
  // components.
  return vorn_base::plain_path_components(path.substr(1));
}

// Compares component by component, so /ws2 is not within /ws, while /ws is within itself. Nothing
// is resolved here; both paths must already be canonical, or a symlink or ".." could make the
// answer wrong.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return true;
}

// Judges the text alone and does not touch the file system. A symlink on the path can still lead
// elsewhere, which is why load_native_manifest checks the canonical path as well.
bool safe_manifest_relative_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes || path.front() == '/') return false;
  if (path.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) return false;
  return vorn_base::plain_path_components(path);
}

// Returns the source as a path relative to the workspace, whichever way it was declared. The
// workspace must be canonical, since the canonical source is compared with it by text.
Outcome<WorkspaceMount> manifest_workspace_mount(const std::filesystem::path& workspace,
                                                 const vorn_core::manifest::Mount& mount) {
  const std::string& source = mount.source;
  // Recognises a Windows drive such as "C:/data", which does not begin with a slash and would
  // otherwise be joined to the workspace as a relative path.
  const bool drive = source.size() >= 3 && std::isalpha(static_cast<unsigned char>(source[0])) && source[1] == ':' &&
                     (source[2] == '/' || source[2] == '\\');
  if (source.empty() || source.size() > kMaxPathBytes || source.find('\0') != std::string::npos ||
      source.find('\\') != std::string::npos || drive)
    return std::unexpected("manifest mount source is unsafe");
  std::filesystem::path path;
  if (source.front() == '/') {
    // An absolute source is allowed at this point; the test for escaping the workspace decides
    // below.
    path = source;
  } else {
    if (source != "." && !vorn_base::plain_path_components(source))
      return std::unexpected("manifest mount source is not a normalized workspace path");
    path = source == "." ? workspace : workspace / source;
  }
  // Looks at the last component without following it, so a source that is itself a symlink is
  // refused. Links in parent directories are resolved by the canonical path and judged by where
  // they end.
  auto meta = fs::context_path_metadata_no_follow(path);
  if (!meta) return std::unexpected("declared manifest mount source does not exist");
  if (meta->kind == fs::ContextPathKind::Symlink) return std::unexpected("declared manifest mount source is a symlink");
  auto canonical = fs::canonical_context_path(path);
  if (!canonical) return std::unexpected("declared manifest mount source cannot be canonicalized");
  // For the workspace /ws, the source /ws/src gives "src", /ws gives "." and /other gives
  // "../other". The test for "../" includes the slash, so a directory named "..data" is not
  // mistaken for an escape.
  auto rest = canonical->lexically_relative(workspace);
  const std::string rest_text = rest.native();
  if (rest.empty() || rest_text == ".." || rest_text.starts_with("../"))
    return std::unexpected(
        "declared manifest mount source escapes workspace; a bind source must be inside the workspace (the only host "
        "path accepted is the Docker socket, /var/run/docker.sock or /run/docker.sock). Move the data under the "
        "workspace or declare a Vorn-managed [stack.NAME.volumes] entry instead");
  std::string relative = rest_text == "." ? "." : rest_text;
  // The resolved path is tested again, because following a parent symlink can bring in names that
  // the declared text did not have. "." needs no test.
  if (relative != ".") {
    if (vorn_base::lossy_utf8(relative) != relative) return std::unexpected("declared manifest mount source is not UTF-8");
    if (relative.find_first_of(std::string_view(",\\\0", 3)) != std::string::npos || !mount_safe(relative))
      return std::unexpected("declared manifest mount source is unsafe");
    if (!vorn_base::plain_path_components(relative)) return std::unexpected("declared manifest mount source is unsafe");
  }
  if (!normalized_container_path(mount.destination))
    return std::unexpected("manifest mount target is not a normalized absolute path");
  return WorkspaceMount{relative, mount.destination, mount.readonly};
}

// Has three results: an error, an empty optional for a mount that is not the Docker socket, and
// the socket itself. The caller treats the empty one as an ordinary workspace mount.
Outcome<std::optional<vorn_setup::SetupHostDockerSocket>> manifest_host_docker_socket(
    const vorn_core::manifest::Mount& mount, std::optional<std::string> proxy_dir) {
  auto source = vorn_setup::from_host_path(mount.source);
  if (!source) return std::optional<vorn_setup::SetupHostDockerSocket>{};
  if (!normalized_container_path(mount.destination))
    return std::unexpected("manifest mount target is not a normalized absolute path");
  // stat follows symlinks, so a socket path that is a link passes if it ends at a socket. The
  // check describes the host at planning time; the socket may be gone when the container starts.
  struct stat st {};
  if (::stat(mount.source.c_str(), &st) != 0)
    return std::unexpected(fmt::format("manifest binds the host Docker socket, but {} does not exist on this host", mount.source));
  if (!S_ISSOCK(st.st_mode))
    return std::unexpected(fmt::format("manifest binds the host Docker socket, but {} is not a Unix socket", mount.source));
  return std::optional<vorn_setup::SetupHostDockerSocket>{
      vorn_setup::SetupHostDockerSocket{mount.destination, std::move(proxy_dir), *source, mount.readonly}};
}

// Maps a container path back through the mount that covers it. With "." at /w and "data" at /w/d,
// the workdir /w/d/x matches both; the longer target wins and gives "data/x", which is what the
// container would see there.
Outcome<std::string> manifest_workdir_to_workspace_relative(const std::filesystem::path& workspace,
                                                            std::string_view workdir,
                                                            const std::vector<WorkspaceMount>& mounts) {
  if (!normalized_container_path(workdir)) return std::unexpected("manifest workdir is not a normalized absolute path");
  const WorkspaceMount* best = nullptr;
  for (const auto& m : mounts) {
    // The slash test keeps /app from covering /apple. The root target needs its own case because
    // it already ends in the slash.
    const bool covers = m.target == "/" || m.target == workdir ||
                        (workdir.size() > m.target.size() && workdir.starts_with(m.target) && workdir[m.target.size()] == '/');
    // Two covering targets of equal length are the same target, and the later mount then wins.
    if (covers && (best == nullptr || m.target.size() >= best->target.size())) best = &m;
  }
  if (best == nullptr) return std::unexpected("manifest workdir is not covered by a declared workspace mount");
  std::string remainder;
  // For "/" one byte is cut, for other targets the target and the slash after it. If the target is
  // the workdir itself, the remainder stays empty.
  if (best->target == "/") remainder = std::string(workdir.substr(1));
  else if (best->target != workdir) remainder = std::string(workdir.substr(best->target.size() + 1));
  std::string out;
  // A source of "." is left out of the result, so "." with the remainder "lib" gives "lib" and not
  // "./lib".
  if (best->source == ".") out = remainder.empty() ? "." : remainder;
  else out = remainder.empty() ? best->source : fmt::format("{}/{}", best->source, remainder);
  // Only the mount's source is examined. Whether the remainder below it exists is not checked, so
  // the result may name a directory that is not there yet.
  auto meta = fs::context_path_metadata_no_follow(best->source == "." ? workspace : workspace / best->source);
  if (!meta) return std::unexpected("manifest workdir mount source no longer exists");
  if (meta->kind != fs::ContextPathKind::Directory)
    return std::unexpected("manifest workdir must map through a directory bind mount");
  return out;
}

Outcome<std::uint32_t> parse_manifest_tmpfs_mode(std::string_view text) {
  if (text.empty() || text.size() > 4 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '7'; }))
    return std::unexpected("manifest tmpfs mode must be 1-4 octal digits");
  // Four octal digits at most keep the value within 07777. "1777" becomes 1023, the number the
  // digits stand for in base 8.
  std::uint32_t mode = 0;
  for (char c : text) mode = mode * 8 + static_cast<std::uint32_t>(c - '0');
  return mode;
}

// Value and unit stay apart, nothing is multiplied, so a large number cannot overflow here: "64m"
// gives 64 and 'm'. A plain "64" is refused, because its last character is not a unit.
Outcome<vorn_setup::SetupTmpfsSize> parse_manifest_tmpfs_size(std::string_view text) {
  if (text.empty() || std::string_view("bkmg").find(text.back()) == std::string_view::npos)
    return std::unexpected("manifest tmpfs size has an unsupported unit");
  const auto value = vorn_base::parse_decimal_u64(text.substr(0, text.size() - 1));
  if (!value || *value == 0) return std::unexpected("manifest tmpfs size is invalid");
  return vorn_setup::SetupTmpfsSize{*value, text.back()};
}

// Each option may appear once per entry, and an unknown one is an error instead of being ignored,
// so a misspelt option cannot silently change a mount.
Outcome<std::vector<vorn_setup::SetupTmpfs>> manifest_tmpfs(const Stack& stack) {
  std::vector<vorn_setup::SetupTmpfs> out;
  for (const auto& entry : stack.tmpfs) {
    const std::string& target = entry.destination;
    // Duplicates are found among the entries already converted. Unique targets also let
    // manifest_runtime_generation sort by target with a single possible order.
    if (!normalized_container_path(target) ||
        std::any_of(out.begin(), out.end(), [&](const auto& t) { return t.target == target; }))
      return std::unexpected("manifest tmpfs target is unsafe or duplicated");
    vorn_setup::SetupTmpfs t;
    t.target = target;
    // Options begin after the first colon; any text before it is not read, since the target comes
    // from the entry's destination. Without a colon the defaults stand.
    const std::size_t colon = entry.spec.find(':');
    bool mode_given = false;
    if (colon != std::string::npos) {
      // split keeps empty items, so "ro," or a colon with nothing after it ends in the unsupported
      // option error.
      for (auto item : split(std::string_view(entry.spec).substr(colon + 1), ',')) {
        if (item == "ro" || item == "rw") {
          // A separate flag is needed because read_only is a plain bool and cannot show whether
          // "rw" was already given. "ro,rw" is refused, not settled by the last one.
          if (mode_given) return std::unexpected("manifest tmpfs mode is repeated");
          mode_given = true;
          t.read_only = item == "ro";
        } else if (item.starts_with("size=")) {
          if (t.size) return std::unexpected("manifest tmpfs size is repeated");
          auto size = parse_manifest_tmpfs_size(item.substr(5));
          if (!size) return std::unexpected(size.error());
          t.size = *size;
        } else if (item == "exec" || item == "noexec") {
          // Tests whether the option was given, not its value: after "noexec" the optional holds
          // false but is set, so a later "exec" is refused.
          if (t.exec) return std::unexpected("manifest tmpfs exec option is repeated");
          t.exec = item == "exec";
        } else if (item.starts_with("mode=")) {
          if (t.mode) return std::unexpected("manifest tmpfs mode= option is repeated");
          auto mode = parse_manifest_tmpfs_mode(item.substr(5));
          if (!mode) return std::unexpected(mode.error());
          t.mode = *mode;
        } else {
          return std::unexpected(
              "manifest tmpfs uses an unsupported option; supported options are ro, rw, size=N{b,k,m,g}, exec, "
              "noexec, and mode=OCTAL");
        }
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Derives each volume's name from what it belongs to, so planning the same stack again finds the
// same volumes without stored state. The generation passed in must be the final one.
Outcome<std::vector<ManifestVolumeResource>> manifest_named_volumes(const Stack& stack, std::string_view workspace,
                                                                   std::string_view runtime_generation) {
  using vorn_core::manifest::VolumeScope;
  std::vector<ManifestVolumeResource> out;
  for (const auto& v : stack.volumes) {
    const std::string at = v.mount_at();
    if (!normalized_container_path(at) ||
        std::any_of(out.begin(), out.end(), [&](const auto& r) { return r.destination == at; }))
      return std::unexpected("manifest volume target is unsafe or duplicated");
    std::string scope_key;
    // The scope decides when a volume is replaced by a new one. Spec changes with the workspace or
    // the runtime generation, Stack changes with the workspace, and Machine includes neither, so
    // the same stack in two workspaces shares it.
    switch (v.scope) {
      case VolumeScope::Spec:
        // The NUL separates the two parts: a path cannot contain one, so different pairs cannot
        // run together into the same key.
        scope_key = std::string(workspace) + std::string(1, '\0') + std::string(runtime_generation);
        break;
      case VolumeScope::Stack: scope_key = std::string(workspace); break;
      case VolumeScope::Machine: scope_key = stack.family.value_or(stack.name); break;
    }
    hash::Sha256Hasher h;
    vorn_generation::field(h, "vorn-manifest-volume-v1");
    vorn_generation::field(h, stack.name);
    vorn_generation::field(h, v.name);
    vorn_generation::field(h, scope_key);
    const std::string digest = std::move(h).finalize().to_hex();
    ManifestVolumeResource r;
    // The name carries the first 24 hex digits, 96 bits of the digest, to stay short; the
    // generation and the content label keep all 64.
    r.name = fmt::format("vorn-v-{}-{}", vorn_core::manifest::scope_name(v.scope), digest.substr(0, 24));
    r.id = "manifest-volume:" + r.name;
    r.stack = stack.name;
    // This is the volume's own digest, not the runtime generation that was passed in.
    r.generation = "sha256:" + digest;
    r.workspace = std::string(workspace);
    r.destination = at;
    r.labels = {{"com.brannoc.vorn.setup-managed", "v1"},
                {"com.brannoc.vorn.setup-content-sha256", digest},
                {"com.brannoc.vorn.setup-container", r.name}};
    r.retention = v.retention;
    r.scope = v.scope;
    out.push_back(std::move(r));
  }
  return out;
}

// Hashes the runtime settings in a fixed order. Adding, dropping or reordering a field changes the
// generation of existing stacks, and with it the names of their spec-scoped volumes.
std::string manifest_runtime_generation(std::string_view stack_generation, const std::vector<WorkspaceMount>& mounts,
                                        const std::optional<std::string>& workdir,
                                        const std::vector<vorn_core::manifest::Volume>& volumes,
                                        const std::vector<vorn_setup::SetupTmpfs>& tmpfs,
                                        const std::optional<vorn_setup::SetupHostDockerSocket>& socket,
                                        const std::optional<vorn_core::manifest::Guest>& guest) {
  using vorn_generation::field;
  hash::Sha256Hasher h;
  field(h, "vorn-manifest-runtime-v1");
  field(h, stack_generation);
  // Each list is preceded by its count, so entries at the end of one list cannot be read as the
  // start of the next. Mounts are hashed in declared order, so reordering them gives a new
  // generation.
  number(h, mounts.size(), 8);
  for (const auto& m : mounts) {
    field(h, m.source);
    field(h, m.target);
    field(h, m.readonly ? "1" : "0");
  }
  // An undeclared workdir is hashed as an empty field, which keeps the number of fields here
  // constant.
  field(h, workdir.value_or(""));
  number(h, volumes.size(), 8);
  for (const auto& v : volumes) {
    field(h, v.name);
    field(h, vorn_core::manifest::scope_name(v.scope));
    field(h, v.mount_at());
    field(h, vorn_core::manifest::retention_name(v.retention));
  }
  // A copy is sorted so that the order of tmpfs entries in the manifest has no effect on the
  // generation.
  auto sorted = tmpfs;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.target < b.target; });
  number(h, sorted.size(), 8);
  for (const auto& t : sorted) {
    field(h, t.target);
    field(h, t.read_only ? "ro" : "rw");
    if (!t.size) {
      field(h, "no-size");
    } else {
      // Value and unit are hashed as written, so 1024k and 1m give different generations although
      // they mean the same size.
      number(h, t.size->value, 8);
      field(h, std::string(1, t.size->unit));
    }
    // exec and mode are hashed only when declared, so leaving an option out differs from writing
    // down its default.
    if (t.exec) field(h, *t.exec ? "exec" : "noexec");
    if (t.mode) {
      field(h, "mode");
      number(h, *t.mode, 4);
    }
  }
  // Without a socket nothing is added. The proxy directory is part of the hash, so a changed
  // directory gives a new generation.
  if (socket) {
    field(h, "host-docker-socket:v1");
    field(h, vorn_setup::host_path(socket->source));
    field(h, socket->target);
    field(h, socket->read_only ? "1" : "0");
    if (socket->docker_proxy_dir) {
      field(h, "docker-proxy-dir:v1");
      field(h, *socket->docker_proxy_dir);
    }
  }
  if (guest) {
    field(h, "macos-guest:v1");
    // Ports and cores take 2 bytes, enough for 65535. An undeclared core count is hashed as 1 and
    // so equals a declared 1.
    number(h, guest->ssh_port, 2);
    number(h, guest->web_port, 2);
    field(h, guest->version);
    field(h, guest->ram_size);
    field(h, guest->disk_size);
    number(h, guest->cpu_cores.value_or(1), 2);
  } else {
    field(h, "macos-guest:none");
    // The keep-alive command is hashed for container stacks, which the plan starts with it, so
    // changing that constant changes their generation; guests run their image's own start-up.
    field(h, kKeepAliveCommand);
  }
  return "sha256:" + std::move(h).finalize().to_hex();
}

// Accepts a reference that ends in "@sha256:" and 64 lower-case hex digits with something before
// it. Code that later cuts the digest out by position relies on this check.
bool valid_manifest_pinned_image(std::string_view text) {
  if (text.size() > kMaxImageBytes) return false;
  // Refuses spaces, control characters and DEL; bytes of 0x80 and above pass this test.
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 33 || c == 127; }))
    return false;
  // A reference that begins with "-" would read as an option of the docker
  // command line.
  if (text.starts_with("-")) return false;
  // The last marker counts, so whatever follows it must be exactly the digest. Position 0 would
  // leave no image name.
  const std::size_t at = text.rfind("@sha256:");
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view digits = text.substr(at + 8);
  return digits.size() == 64 && is_lower_hex(digits);
}

std::string unpinned_dockerfile_image_message(std::string_view dockerfile, std::string_view image) {
  // Bounded because the image text comes from the Dockerfile and appears three times.
  return bounded_message(fmt::format(
      "manifest Dockerfile external images must be immutable digest-pinned: {} uses {}. Pin it as `FROM {}@sha256:<digest>` "
      "(find the digest with `docker buildx imagetools inspect {}`)",
      dockerfile, image, image, image));
}

// What the collection accepts, the asset store keeps.
static_assert(vorn_generation::collector::kManifestContextLimits.max_file_bytes == vorn_setup::kMaxManifestContextFileBytes);
static_assert(vorn_generation::collector::kManifestContextLimits.max_total_bytes == vorn_setup::kMaxBuildContextBytes);
static_assert(vorn_generation::collector::kManifestContextLimits.max_path_bytes == vorn_setup::kMaxAssetPathBytes);

Outcome<ManifestDockerfileBuild> manifest_dockerfile_build_plan(const vorn_core::manifest::Manifest& manifest,
                                                                const Stack& stack, const std::filesystem::path& workspace) {
  // A null flag means that the collection is never asked to stop early.
  return manifest_dockerfile_build_plan_until(manifest, stack, workspace, nullptr);
}

// Collects the context, sorts it into build entries, then checks the Dockerfile's images and
// derives the generation. Each external image must be pinned, so the generation can be computed
// from the text without asking a registry.
Outcome<ManifestDockerfileBuild> manifest_dockerfile_build_plan_until(const vorn_core::manifest::Manifest& manifest,
                                                                      const Stack& stack,
                                                                      const std::filesystem::path& workspace,
                                                                      const std::atomic<bool>* stop) {
  if (!stack.dockerfile) return std::unexpected("manifest Dockerfile build is missing its Dockerfile");
  auto observation = vorn_generation::collector::collect_context(workspace, stack.dockerfile,
                                                                 vorn_generation::collector::kManifestContextLimits, stop);
  if (!observation)
    return std::unexpected(
        bounded_message(fmt::format("manifest Dockerfile context was refused: {}", observation.error().message())));
  ManifestDockerfileBuild out;
  out.dockerfile = *stack.dockerfile;
  // Points into observation->entries, which must stay unchanged while it is in use.
  const vorn_generation::ContextEntry* docker = nullptr;
  for (const auto& e : observation->entries) {
    switch (e.kind) {
      case vorn_generation::ContextEntry::Kind::File:
        out.entries.emplace_back(vorn_setup::ManifestBuildFile{e.path, e.content, e.executable});
        // Only a regular file at exactly the declared path counts. A symlink of that name is kept
        // as an entry but leaves docker null, and the plan is refused below.
        if (e.path == *stack.dockerfile) docker = &e;
        break;
      case vorn_generation::ContextEntry::Kind::Dir:
        out.entries.emplace_back(vorn_setup::ManifestBuildDirectory{e.path});
        break;
      case vorn_generation::ContextEntry::Kind::Link:
        out.entries.emplace_back(vorn_setup::ManifestBuildSymlink{e.path, e.target});
        break;
    }
  }
  if (docker == nullptr) return std::unexpected("manifest Dockerfile context has no root Dockerfile");
  if (!vorn_generation::dockerfile::valid_utf8(docker->content)) return std::unexpected("manifest Dockerfile is not UTF-8");
  out.dockerfile_text = docker->content;
  auto images = vorn_generation::dockerfile::external_images(docker->content);
  if (!images) return std::unexpected("manifest Dockerfile uses an unsupported build form");
  std::vector<vorn_generation::ExternalImageIdentity> resolved;
  // Checked in this order on purpose: the pin test guarantees the marker that the digest is cut
  // from further down.
  for (auto& image : *images) {
    if (!valid_manifest_pinned_image(image.reference))
      return std::unexpected(unpinned_dockerfile_image_message(*stack.dockerfile, image.reference));
    // Reference and platform together identify an image, so the same reference may appear again
    // for another platform.
    if (std::any_of(resolved.begin(), resolved.end(),
                    [&](const auto& r) { return r.reference == image.reference && r.platform == image.platform; }))
      return std::unexpected("manifest Dockerfile repeats an external image declaration");
    image.digest = "sha256:" + image.reference.substr(image.reference.rfind("@sha256:") + 8);
    resolved.push_back(image);
  }
  auto expected = resolved;
  for (auto& e : expected) e.digest.reset();
  // Uses the same observation that filled the entries, so the generation describes exactly the
  // content that will be built, even if the workspace changes in the meantime.
  auto generation = vorn_generation::stack_generation_from_context(manifest, stack, *observation, std::move(resolved));
  if (!generation) return std::unexpected("manifest Dockerfile generation could not be derived");
  out.generation = std::move(*generation);
  return out;
}

}  // namespace vorn_manifest
