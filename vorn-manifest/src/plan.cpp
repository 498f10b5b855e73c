/*
 * Reads a workspace manifest and turns one selected stack into a runtime plan that says what to
 * start and under which generation. The loader confines the manifest to the workspace and parses
 * it; the planning coroutine then runs numbered steps that fill one ManifestRuntimePlan, and the
 * first failing step ends it with a message. The order matters: mounts come before the workdir
 * that is mapped through them, and the runtime generation comes before the build context and
 * volumes that are keyed by it. File reading and context collection run on the blocking pool and
 * share a stop flag or own copies of their input.
 */
#include "vorn_manifest/plan.hpp"

#include "planning_steps.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <fmt/format.h>

#include "hosket_api/platform/fs.hpp"
#include "vorn_base/utf8.hpp"
#include "vorn_core/quoted.hpp"
#include "vorn_generation/generation.hpp"
#include "vorn_setup/materialize.hpp"

namespace vorn_manifest {

namespace ae = hosket_api::async_engine;
namespace fs = hosket_api::platform::fs;
using vorn_core::manifest::Stack;

namespace {

// The stack names a daemon request may carry: 1 to 128 bytes of ASCII
// letters, digits, "-" and "_".
constexpr std::size_t kMaxRequestStackNameBytes = 128;
bool requestable_stack_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxRequestStackNameBytes) return false;
  // Plain range comparisons do not depend on the locale, as std::isalnum would, and they refuse
  // bytes of 0x80 and above whether char is signed or not.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// True means refuse. A key must be non-empty and hold neither "=" nor NUL, since "=" ends the name
// in a KEY=value entry and NUL ends the whole entry. An empty value passes.
bool unsafe_environment(const std::map<std::string, std::string>& env) {
  if (env.size() > kMaxStackEnvironment) return true;
  return std::any_of(env.begin(), env.end(), [](const auto& kv) {
    const auto& [k, v] = kv;
    // The explicit length 2 keeps the NUL in the searched set; built from the bare literal, the
    // view would stop after "=".
    return k.empty() || k.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
           v.find('\0') != std::string::npos || v.size() > kMaxEnvValueBytes;
  });
}

// The stack's workspace binds, appended to `mounts`, and its host Docker
// socket bind when it declares one (at most once).
Outcome<std::optional<vorn_setup::SetupHostDockerSocket>> stack_mounts(
    const Stack& stack, const std::filesystem::path& workspace, const std::optional<std::string>& proxy_dir,
    std::vector<vorn_core::setup::WorkspaceMount>& mounts) {
  // Stays empty when no mount is the socket, which the caller reads as a stack without host Docker
  // access.
  std::optional<vorn_setup::SetupHostDockerSocket> socket;
  for (const auto& mount : stack.mounts) {
    // The socket test runs first because the workspace bind check refuses sources outside the
    // workspace, and /var/run/docker.sock is normally outside it.
    auto is_socket = manifest_host_docker_socket(mount, proxy_dir);
    if (!is_socket) return std::unexpected(is_socket.error());
    if (*is_socket) {
      if (socket) return std::unexpected(std::string("manifest declares the host Docker socket more than once"));
      // The outer dereference opens the successful outcome and the inner one the optional socket.
      // The continue keeps the socket out of the workspace mounts.
      socket = std::move(**is_socket);
      continue;
    }
    auto bind = manifest_workspace_mount(workspace, mount);
    if (!bind) return std::unexpected(bind.error());
    mounts.push_back(std::move(*bind));
  }
  return socket;
}

// The stack's workdir as declared: a path inside the guest for a guest
// stack; otherwise a container path whose workspace path becomes the app's.
Outcome<std::optional<std::string>> runtime_workdir(const Stack& stack, bool guest, const std::filesystem::path& workspace,
                                                    vorn_core::setup::SetupApp& app) {
  // An undeclared workdir is a success with an empty result, and app.workdir is left alone.
  if (!stack.workdir) return std::optional<std::string>{};
  if (guest) {
    if (auto checked = validate_manifest_guest_workdir(*stack.workdir); !checked)
      return std::unexpected(std::move(checked.error()));
    return stack.workdir;
  }
  // Reads app.mounts, so stack_mounts must have filled it; with no mounts a declared workdir would
  // be refused as not covered.
  auto relative = manifest_workdir_to_workspace_relative(workspace, *stack.workdir, app.mounts);
  if (!relative) return std::unexpected(relative.error());
  // Two forms leave here: the app keeps the workspace path and the caller gets the container path.
  // With "src" mounted at "/app", the workdir "/app/lib" stores "src/lib" and returns "/app/lib".
  app.workdir = std::move(*relative);
  return stack.workdir;
}

// The selected task: it must belong to the stack and be safe; a guest task
// also gets its ssh run and payload.
Outcome<void> add_selected_task(const vorn_core::manifest::Manifest& manifest, const Stack& stack,
                                const std::string& name, const std::optional<vorn_setup::SetupMacosGuest>& guest,
                                const std::optional<std::string>& workdir, ManifestRuntimePlan& plan) {
  auto task = manifest.task(name);
  if (!task) return std::unexpected(std::string("selected manifest task does not exist"));
  const auto& t = **task;
  // Tasks are looked up across the whole manifest, so the owner has to be compared before the
  // command is taken into this stack's plan.
  if (t.stack != stack.name) return std::unexpected(std::string("selected manifest task does not belong to selected stack"));
  // A NUL would end the command early wherever it is handled as a C string. The size limit itself
  // is still accepted; one byte more is refused.
  if (t.cmd.size() > kMaxTaskCommandBytes || t.cmd.find('\0') != std::string::npos)
    return std::unexpected(std::string("selected manifest task command is unsafe"));
  // Refused rather than dropped, so that a guest task never starts without the secrets it
  // declares.
  if (guest && !t.secrets.empty())
    return std::unexpected(std::string("manifest task secrets are not supported for macOS guest tasks"));
  if (guest && t.github_api)
    return std::unexpected(std::string("github_api = \"proxy\" is not supported for macOS guest tasks"));
  plan.task_secrets = t.secrets;
  plan.github_api_proxy = t.github_api;
  // The container form of the task is recorded for guests too; the guest's ssh form is added
  // beside it below.
  plan.setup.tasks[t.name] = vorn_core::setup::SetupTask{t.cmd, std::nullopt, {}};
  if (!guest) return {};
  // The user comes from the declared guest table and the port from the derived settings.
  // stack.guest is read without a test, so a derived guest must imply that the stack has this
  // table.
  ManifestGuestTask guest_task{stack.guest->ssh_user, t.cmd, workdir, std::nullopt, guest->ssh_port};
  if (const auto& payload = stack.guest->payload) {
    if (!safe_manifest_relative_path(*payload))
      return std::unexpected(std::string("manifest guest payload must be a safe workspace-relative path"));
    // Runs only when a payload is declared; a destination without a payload is not examined here.
    auto destination = normalize_manifest_guest_payload_destination(stack.guest->payload_destination);
    if (!destination) return std::unexpected(std::move(destination.error()));
    guest_task.payload = ManifestGuestPayload{*payload, std::move(*destination)};
  }
  plan.guest_task = std::move(guest_task);
  return {};
}

// The stack's named volumes, in the plan and in its setup; a guest's storage
// volume is named in the guest's settings.
Outcome<void> add_volumes(const Stack& stack, const std::string& workspace_text,
                          std::optional<vorn_setup::SetupMacosGuest>& guest, ManifestRuntimePlan& plan) {
  // Uses plan.generation, since the names of spec-scoped volumes are hashed from it. Called before
  // that is set, it would give those volumes names that ignore the runtime settings.
  auto volumes = manifest_named_volumes(stack, workspace_text, plan.generation);
  if (!volumes) return std::unexpected(volumes.error());
  plan.volumes = std::move(*volumes);
  for (const auto& v : plan.volumes)
    plan.setup.named_volumes.push_back(vorn_setup::SetupNamedVolume{v.name, v.destination, v.labels});
  if (guest) {
    // The storage volume is recognised by its destination alone, which must be exactly "/storage";
    // its declared name plays no part.
    const auto storage = std::find_if(plan.volumes.begin(), plan.volumes.end(),
                                      [](const ManifestVolumeResource& v) { return v.destination == "/storage"; });
    if (storage == plan.volumes.end()) return std::unexpected(std::string("macOS guest storage volume is missing"));
    guest->storage_volume = storage->name;
  }
  return {};
}

}  // namespace

// Returns the canonical workspace together with the parsed manifest. Later path checks compare
// against this root by text, so callers should use the returned workspace and not the path they
// passed in.
Outcome<LoadedManifest> load_native_manifest(const std::filesystem::path& workspace, std::string_view manifest) {
  auto root = fs::canonical_context_path(workspace);
  if (!root) return std::unexpected("manifest workspace cannot be canonicalized");
  auto meta = fs::context_path_metadata_no_follow(*root);
  if (!meta || meta->kind != fs::ContextPathKind::Directory) return std::unexpected("manifest workspace is not a directory");
  // Checked before the join below, because joining an absolute path with operator/ would discard
  // the root.
  if (!safe_manifest_relative_path(manifest)) return std::unexpected("manifest path must be a safe workspace-relative path");
  auto file = fs::canonical_context_path(*root / std::string(manifest));
  if (!file) return std::unexpected("manifest file cannot be canonicalized");
  // The textual check above cannot see symlinks. Once they are resolved, a manifest path that
  // leads out of the workspace shows here.
  if (!path_within(*file, *root)) return std::unexpected("manifest path escapes selected workspace");
  auto read = fs::read_context_regular_file_bounded(*file, kMaxManifestBytes);
  if (!read) return std::unexpected("manifest file is not a bounded regular UTF-8 file");
  std::string text(read->bytes.begin(), read->bytes.end());
  // The lossy conversion alters text only where it is not valid UTF-8, so an unchanged result
  // proves the bytes were valid.
  if (vorn_base::lossy_utf8(text) != text) return std::unexpected("manifest file is not UTF-8");
  const std::string root_text = vorn_base::lossy_utf8(root->native());
  auto roots = vorn_core::manifest::ManifestRoots::make("workspace manifest", root_text, root_text);
  auto parsed = vorn_core::manifest::parse_manifest_toml(text, roots);
  // The parser's message may quote manifest text of some length, so it is cut to the message
  // limit.
  if (!parsed) return std::unexpected(bounded_message(fmt::format("manifest is invalid: {}", parsed.error().display())));
  return LoadedManifest{std::move(*root), std::move(*parsed)};
}

// Lists the stacks in the manifest's own iteration order. One name that cannot be requested fails
// the whole call, so a caller never converges part of a manifest.
Outcome<std::vector<std::string>> manifest_converge_stack_names(const std::filesystem::path& workspace,
                                                                std::string_view manifest) {
  auto loaded = load_native_manifest(workspace, manifest);
  if (!loaded) return std::unexpected(loaded.error());
  std::vector<std::string> names;
  for (const auto& [name, stack] : loaded->manifest.stacks) {
    // The converge ensures each stack by name as a request would; a name no
    // request may carry is refused here, before it reaches a job log, a
    // container name or the registry.
    if (!requestable_stack_name(name))
      return std::unexpected(bounded_message(fmt::format(
          "manifest stack {} cannot be converged: a stack name must be 1-{} bytes of ASCII letters, digits, '-' and '_'",
          vorn_core::quoted_text(name), kMaxRequestStackNameBytes)));
    names.push_back(name);
  }
  // An empty list would look like a converge with nothing left to do, so it is reported as an
  // error.
  if (names.empty()) return std::unexpected("manifest declares no stacks");
  return names;
}

std::vector<vorn_core::manifest::JobCache> manifest_job_caches(const Stack& stack, bool host_docker_socket) {
  if (!host_docker_socket) return {};
  std::vector<vorn_core::manifest::JobCache> rules = stack.job_caches;
  // act keeps its tool installations in this volume; without a rule of the
  // stack's own naming it, the built-in one keeps it across tasks.
  if (std::none_of(rules.begin(), rules.end(), [](const auto& r) { return r.volume == kActToolcacheVolume; })) {
    // The test above compares volumes, not rule names: a stack rule called "act-toolcache" that
    // keeps some other volume does not stop this one from being added.
    vorn_core::manifest::JobCache toolcache;
    toolcache.name = std::string(kActToolcacheVolume);
    toolcache.volume = std::string(kActToolcacheVolume);
    toolcache.replicas = kActToolcacheReplicas;
    toolcache.mode = "exclusive";
    toolcache.scope = "machine";
    rules.push_back(std::move(toolcache));
  }
  return rules;
}

// Creates the directory as well as naming it. An empty result is not an error: it means that no
// proxy directory applies, because a path was not given or the stack declares a kind.
Outcome<std::optional<std::string>> manifest_docker_proxy_dir(const std::optional<std::filesystem::path>& state_dir,
                                                              const std::optional<std::filesystem::path>& proxy_dir,
                                                              bool declares_kind) {
  if (!state_dir || !proxy_dir || declares_kind) return std::optional<std::string>{};
  auto unavailable = [](const vorn_base::IoError& e) {
    return std::unexpected(fmt::format("docker proxy directory unavailable: {}", e.text()));
  };
  // A folder in the shared temporary directory holds the proxy directory
  // of a state path too long for socket addresses; it must be the user's.
  const std::filesystem::path parent = proxy_dir->parent_path().lexically_normal();
  const std::filesystem::path shared_tmp("/tmp");
  // Compares whole path components, so /tmpfoo does not count as /tmp. For /tmp/vorn-x/proxy the
  // parent /tmp/vorn-x is claimed first; for /tmp/proxy the parent is /tmp itself, which is shared
  // and must not be made private.
  if (auto [end, _] = std::mismatch(shared_tmp.begin(), shared_tmp.end(), parent.begin(), parent.end());
      end == shared_tmp.end() && parent != shared_tmp) {
    if (auto made = fs::ensure_owner_private_directory(parent); !made) return unavailable(made.error());
  }
  // Runs after the parent is settled, so that the directory is not created inside a folder that
  // then turns out to belong to someone else.
  if (auto made = fs::ensure_owner_private_directory(*proxy_dir); !made) return unavailable(made.error());
  if (!vorn_base::is_utf8(proxy_dir->native())) return std::unexpected(std::string("docker proxy directory is not UTF-8"));
  return std::optional<std::string>(proxy_dir->native());
}

namespace {

// The one external image of a stack of a pinned image: the reference and its
// digest.
std::vector<vorn_generation::ExternalImageIdentity> pinned_identity(const std::string& image) {
  // The marker "@sha256:" is 8 bytes long, so "repo/app@sha256:ab12..." gives "sha256:ab12...".
  // The image must already have passed valid_manifest_pinned_image, because the result of rfind is
  // not tested.
  const std::string digest = "sha256:" + image.substr(image.rfind("@sha256:") + 8);
  std::vector<vorn_generation::ExternalImageIdentity> resolved;
  resolved.push_back(vorn_generation::ExternalImageIdentity{image, std::nullopt, digest});
  return resolved;
}

}  // namespace

// The request is taken by value so that it lives in the coroutine frame across each suspension.
// Steps write into the plan as they go, but a failure returns only its message, so a half-filled
// plan never reaches the caller.
ae::Async<Outcome<ManifestRuntimePlan>> manifest_stack_plan(ManifestPlanRequest request) {
  // Blocking work that outlives this planning (its caller's deadline passed,
  // the job was cancelled, the daemon stops) sees the flag and ends early
  // instead of holding a blocking thread.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The destructor runs on every way out, including when the suspended coroutine is destroyed.
  // Workers hold their own shared_ptr to the flag, so it stays valid after this frame is gone.
  struct StopWhenDone {
    std::shared_ptr<std::atomic<bool>> flag;
    ~StopWhenDone() { flag->store(true); }
  } stop_when_done{stop};
  // 1. The manifest, on the blocking pool.
  auto loading = ae::launch_blocking([workspace = request.workspace, manifest = request.manifest] {
    return load_native_manifest(workspace, manifest);
  });
  auto loaded_join = co_await loading.join();
  // Two failures are told apart: the outer one means the blocking job gave no result, the inner
  // one carries the loader's own message.
  if (!loaded_join) co_return std::unexpected(std::string("manifest workspace cannot be canonicalized"));
  if (!*loaded_join) co_return std::unexpected(std::move(loaded_join->error()));
  LoadedManifest loaded = std::move(**loaded_join);
  const auto& manifest = loaded.manifest;
  const std::filesystem::path& workspace = loaded.workspace;
  const std::string workspace_text = vorn_base::lossy_utf8(workspace.native());

  // 2. The stack.
  auto found = manifest.stack(request.stack);
  if (!found) co_return std::unexpected(std::string("selected manifest stack does not exist"));
  const Stack stack = **found;
  ManifestRuntimePlan plan;
  if (auto d = manifest.default_stack(); d && (*d)->name == stack.name) plan.default_stack = true;
  plan.macos_guest_kind = stack.kind == "macos-x64-guest";

  // 3.-4. Guest and environment.
  const GuestHostCapability host = request.guest_host ? *request.guest_host : observe_manifest_guest_host_capability();
  // A host capability given in the request takes the place of observing this machine, so the same
  // request can be planned for a described host.
  auto derived_guest = derive_manifest_macos_guest(stack, host);
  if (!derived_guest) co_return std::unexpected(std::move(derived_guest.error()));
  std::optional<vorn_setup::SetupMacosGuest> guest = std::move(*derived_guest);
  if (unsafe_environment(stack.env)) co_return std::unexpected(std::string("selected manifest stack has unsafe environment data"));

  // 5. The per-job Docker proxy directory; 6.-7. mounts and the host
  // Docker socket.
  auto proxy_dir = manifest_docker_proxy_dir(request.state_dir, request.docker_proxy_dir, stack.kind.has_value());
  if (!proxy_dir) co_return std::unexpected(std::move(proxy_dir.error()));
  auto& setup = plan.setup;
  // Workspace binds go straight into the plan's app, where the workdir, the generation and the
  // container setup all read the same list.
  auto mounted = stack_mounts(stack, workspace, *proxy_dir, setup.app.mounts);
  if (!mounted) co_return std::unexpected(std::move(mounted.error()));
  std::optional<vorn_setup::SetupHostDockerSocket> socket = std::move(*mounted);
  // Checked here because stack_mounts does not know the stack's kind and accepts a socket for any
  // stack.
  if (socket && plan.macos_guest_kind)
    co_return std::unexpected(std::string("the host Docker socket cannot be bound into a macOS guest stack"));

  // 8.-9. The workdir.
  auto stack_workdir = runtime_workdir(stack, guest.has_value(), workspace, setup.app);
  if (!stack_workdir) co_return std::unexpected(std::move(stack_workdir.error()));
  // For a container this is the path inside it, while setup.app.workdir holds the workspace path.
  // The task step below gets this one.
  const std::optional<std::string> workdir = std::move(*stack_workdir);

  // 10. Tmpfs.
  auto tmpfs = manifest_tmpfs(stack);
  if (!tmpfs) co_return std::unexpected(tmpfs.error());

  // 11. The image source and the stack generation.
  std::string stack_generation;
  std::optional<ManifestDockerfileBuild> build;
  // The image source is one of two. Without a Dockerfile the image must be pinned; with one,
  // setting an image as well is refused, as it would be unclear which to run.
  if (!stack.dockerfile) {
    // Must come before pinned_identity, which cuts out the digest without looking whether it is
    // there.
    if (!stack.image || !valid_manifest_pinned_image(*stack.image))
      co_return std::unexpected(std::string("selected manifest stack must use an immutable digest-pinned image"));
    auto generating = vorn_generation::stack_generation_async(manifest, stack, workspace,
                                                              vorn_generation::collector::kManifestContextLimits,
                                                              pinned_identity(*stack.image));
    auto generation = co_await std::move(generating);
    if (!generation) co_return std::unexpected(std::string("manifest generation could not be derived"));
    stack_generation = std::move(*generation);
    setup.app.source = vorn_core::setup::PinnedImage{*stack.image};
    setup.app_source = vorn_setup::PlanPinnedImage{*stack.image};
  } else {
    if (stack.image) co_return std::unexpected(std::string("manifest Dockerfile build cannot also set image"));
    // Each value is captured by copy because the job may still run after this coroutine has gone.
    // The raw pointer from stop.get() stays valid since the lambda holds a reference of its own.
    auto planning = ae::launch_blocking([manifest, stack, workspace, stop] {
      return manifest_dockerfile_build_plan_until(manifest, stack, workspace, stop.get());
    });
    auto planned = co_await planning.join();
    if (!planned) co_return std::unexpected(std::string("manifest Dockerfile planning stopped"));
    if (!*planned) co_return std::unexpected(std::move(planned->error()));
    build = std::move(**planned);
    // Taken before build is read again in step 13, so both image sources feed the same runtime
    // hash.
    stack_generation = build->generation;
  }

  // 12. The runtime generation.
  // The guest's own workdir, or the app's workdir as translated into the
  // workspace: what the container is started with.
  const std::optional<std::string>& hashed_workdir = guest ? workdir : setup.app.workdir;
  // Everything hashed here has to be final. The socket and tmpfs are moved into the setup only in
  // step 19, because after a move this call would hash emptied values.
  plan.generation = manifest_runtime_generation(stack_generation, setup.app.mounts, hashed_workdir, stack.volumes, *tmpfs,
                                                socket, guest ? stack.guest : std::nullopt);
  if (!plan.generation.starts_with("sha256:")) co_return std::unexpected(std::string("manifest generation is invalid"));
  // Drops the 7 bytes of "sha256:", so "sha256:ab12..." is stored as "ab12...".
  setup.content_sha256 = plan.generation.substr(7);

  // 13. The build context, materialised under the state directory.
  if (build) {
    // Planning a Dockerfile stack works without a state directory up to this point, but the
    // context then has nowhere to be written.
    if (!request.state_dir) co_return std::unexpected(std::string("manifest Dockerfile build requires daemon-owned state materialization"));
    // The digest from step 12 identifies the stored context, so this cannot run earlier. The
    // lambda is mutable because it moves its copy of the entries into the store.
    auto materializing = ae::launch_blocking([state_dir = *request.state_dir, digest = setup.content_sha256,
                                              dockerfile = build->dockerfile, entries = build->entries]() mutable {
      auto store = vorn_setup::SetupAssetStore::under_state_dir(state_dir);
      if (!store) return std::optional<std::filesystem::path>{};
      auto dir = store->materialize_manifest_context(digest, dockerfile, std::move(entries));
      if (!dir) return std::optional<std::filesystem::path>{};
      return std::optional<std::filesystem::path>{std::move(*dir)};
    });
    auto materialized = co_await materializing.join();
    if (!materialized) co_return std::unexpected(std::string("manifest Dockerfile materialization stopped"));
    // An empty path covers both a store that could not be opened and a context it did not accept;
    // the cause is not passed on.
    if (!*materialized) co_return std::unexpected(std::string("manifest Dockerfile materialization was refused"));
    setup.asset_root = **materialized;
    // The Dockerfile is kept in two forms: its text for the app's source, and its path below the
    // materialised directory for the plan.
    setup.app.source = vorn_core::setup::InlineDockerfile{build->dockerfile_text};
    setup.app_source = vorn_setup::PlanInlineDockerfile{**materialized / build->dockerfile};
  }

  // 14. The task.
  if (request.task) {
    // Optional: a request without a task still yields a complete plan for the stack.
    if (auto added = add_selected_task(manifest, stack, *request.task, guest, workdir, plan); !added)
      co_return std::unexpected(std::move(added.error()));
  }

  // 15.-16. Job caches and task names.
  plan.job_caches = manifest_job_caches(stack, socket.has_value());
  // Follows step 14 so that the selected task's name is included.
  for (const auto& [name, task] : setup.tasks) setup.task_names.push_back(name);

  // 17.-18. Volumes and the guest's storage volume.
  if (auto added = add_volumes(stack, workspace_text, guest, plan); !added) co_return std::unexpected(std::move(added.error()));

  // 19. The rest. A guest container runs its image's own start-up.
  if (!guest) setup.app.command = std::string(kKeepAliveCommand);
  // Moved last, since the steps above still test guest and add_volumes writes the storage volume's
  // name into it.
  setup.macos_guest = std::move(guest);
  setup.app.environment = stack.env;
  setup.source_kind = vorn_setup::SetupSourceKind::LocalFile;
  setup.workspace = workspace;
  setup.tmpfs = std::move(*tmpfs);
  setup.host_docker_socket = std::move(socket);
  setup.schema_version = 1;
  co_return plan;
}

}  // namespace vorn_manifest
