// DockerActBackend inside an engine: making it ready for act once, preparing
// each run, running act with its output streamed as lines, and saving
// finished tool installs back to the cache volume, with the scripts these run
// there. Everything goes through docker exec of the command layer; every
// outside artefact is checked by its digest before it is used.
#include <fmt/format.h>

#include "vorn_registry/error.hpp"
#include "vorn_service/ci/backend.hpp"
#include "vorn_service/ci/runner_image.hpp"
#include "vorn_service/ci/runner_tools.hpp"

namespace vorn_service::ci::engine {

namespace hae = hosket_api::async_engine;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::seconds kProbeDeadline{60};
constexpr std::chrono::seconds kReadyWithin{60};
constexpr std::chrono::milliseconds kProbeEvery{250};
constexpr std::chrono::seconds kShortStep{60};
constexpr std::chrono::seconds kLongStep{1800};
constexpr std::string_view kToolVolumeData = "/var/lib/docker/volumes/act-toolcache/_data";

std::vector<std::string> in_engine(const std::string& container, std::string script) {
  return {"exec", container, "sh", "-ec", std::move(script)};
}

Result<void> check_container(std::string_view container) {
  if (!vorn_engine::is_docker_name(container)) return std::unexpected(std::string("engine container name refused"));
  return {};
}

// docker exec itself failed rather than act: act could not be started
// (status 125 to 127, the CLI's own message), or the engine is gone ("Error
// response from daemon: No such container", status 1, nothing on standard
// output).
bool is_engine_exec_failure(std::int32_t status, const PumpSummary& seen) {
  if (status >= 125 && status <= 127) return true;
  return status != 0 && !seen.any_stdout && seen.stderr_head.starts_with("Error response from daemon:");
}

}  // namespace

std::string runner_tar(std::string_view runner_tag) {
  std::string name(runner_tag);
  for (char& c : name)
    if (c == '/' || c == ':') c = '-';
  return fmt::format("{}/images/{}.tar", kCacheMountTarget, name);
}

// Engines share the cache volume, each in its own pid namespace, so a copy in
// the making takes a name mktemp draws on the volume (a pid repeats across
// engines, and one engine's rename would take another's half-made copy).
std::string load_runner_script(std::string_view reference, std::string_view tag) {
  return fmt::format(
      "tar={0}; mkdir -p {1}/images; if ! {{ [ -f \"$tar\" ] && docker load -q -i \"$tar\" >/dev/null; }}; then "
      "docker pull -q --platform linux/amd64 {2} >/dev/null && docker tag {2} {3} && "
      "part=$(mktemp \"$tar.XXXXXX\") && docker save --platform linux/amd64 -o \"$part\" {3} && "
      "mv \"$part\" \"$tar\" || {{ rm -f \"$part\"; false; }}; fi; "
      "docker image inspect {3} >/dev/null",
      runner_tar(tag), kCacheMountTarget, reference, tag);
}

std::string reload_runner_script(std::string_view reference, std::string_view tag) {
  return fmt::format("rm -f {}; docker image rm -f {} >/dev/null 2>&1 || :; {}", runner_tar(tag), tag,
                     load_runner_script(reference, tag));
}

std::string act_install_script(const ActRelease& act) {
  return fmt::format(
      "tgz={0}/tools/act-{1}-{2}.tgz; mkdir -p {0}/tools; if ! echo \"{2}  $tgz\" | sha256sum -c - >/dev/null 2>&1; "
      "then part=$(mktemp \"$tgz.XXXXXX\") && wget -q -O \"$part\" '{3}' && echo \"{2}  $part\" | sha256sum -c - "
      ">/dev/null && mv \"$part\" \"$tgz\" || rm -f \"$part\"; "
      "fi; tar -xzf \"$tgz\" -C {4}/bin act && echo \"{5}  {4}/bin/act\" | sha256sum -c - >/dev/null && {4}/bin/act --version",
      kCacheMountTarget, kActVersion, act.archive_sha256, act.url, kRunRoot, act.program_sha256);
}

// Every engine on the host saves into the one cache volume, each in its own
// pid namespace: the private copy is made under a name mktemp draws on the
// volume itself (a pid would repeat across engines), beside the saved copy
// rather than in it (the seed of another engine copies the saved copy whole,
// and must not meet half-made copies). A rename that fails because another
// engine saved the entry first keeps that copy and is no failure; any other
// failing step ends the script with its own status and its message.
std::string save_toolcache_script() {
  return fmt::format(
      "src={}; cache={}; dst=$cache/toolcache; [ -d \"$src\" ] || exit 0; cd \"$src\"; mkdir -p \"$dst\"; "
      "tmp=$(mktemp -d \"$cache/.toolcache-saving.XXXXXX\"); trap 'rm -rf \"$tmp\"' EXIT; "
      "save() {{ mkdir -p \"$dst/${{1%/*}}\" && cp -a \"$1\" \"$tmp/install\" || return; "
      "if mv -T \"$tmp/install\" \"$dst/$1\" 2>\"$tmp/error\"; then [ -z \"$2\" ] || cp \"$2\" \"$dst/$2\"; "
      "elif [ -d \"$dst/$1\" ]; then rm -rf \"$tmp/install\"; else cat \"$tmp/error\" >&2; return 1; fi; }}; "
      "for marker in */*/*.complete; do [ -f \"$marker\" ] || continue; dir=${{marker%.complete}}; "
      "[ -d \"$dir\" ] && [ ! -e \"$dst/$marker\" ] || continue; save \"$dir\" \"$marker\" || exit; done; "
      "find . -mindepth 3 -type f -name .complete >\"$tmp/stamps\"; "
      "while read -r stamp; do dir=${{stamp%/.complete}}; dir=${{dir#./}}; [ ! -e \"$dst/$dir\" ] || continue; "
      "save \"$dir\" \"\" || exit; done <\"$tmp/stamps\"",
      kToolVolumeData, kCacheMountTarget);
}

Async<Result<void>> DockerActBackend::prepare_engine(std::string container, std::optional<ActRelease> act) const {
  if (auto ok = check_container(container); !ok) co_return ok;
  auto reference = pins::runner_image();
  auto tag = pins::runner_tag();
  if (!reference || !tag) co_return std::unexpected(std::string(pins::kNoEnginePins));

  // 1. The inner daemon answers.
  const auto ready_by = hae::Deadline::after(kReadyWithin);
  for (;;) {
    auto probing = run(in_engine(container, "docker info >/dev/null 2>&1"), kProbeDeadline);
    auto probe = co_await std::move(probing);
    if (!probe) co_return std::unexpected(probe.error());
    if (probe->status == 0) break;
    if (ready_by.is_elapsed()) co_return std::unexpected(std::string("nested engine did not become ready within 60s"));
    auto pause = hae::sleep(kProbeEvery);
    co_await std::move(pause);
  }

  // 2. The run root.
  auto making = checked("work directory",
                        in_engine(container, fmt::format("mkdir -p {0}/bin {0}/src {0}/overlay {0}/artifacts "
                                                         "{0}/home/.cache {0}/home/.config {0}/tmp",
                                                         kRunRoot)),
                        kShortStep);
  if (auto made = co_await std::move(making); !made) co_return std::unexpected(made.error());

  // 3. Act, only for the architecture and release this build pins.
  auto asking = checked("engine architecture", in_engine(container, "uname -m"), kShortStep);
  auto arch = co_await std::move(asking);
  if (!arch) co_return std::unexpected(arch.error());
  auto builtin = builtin_act_release();
  if ((*arch != "x86_64" && *arch != "amd64") || !act || !builtin || *act != *builtin)
    co_return std::unexpected(fmt::format("engine architecture {} does not match the recorded act artifact", *arch));
  auto installing = checked("act install", in_engine(container, act_install_script(*builtin)), kLongStep);
  auto installed = co_await std::move(installing);
  if (!installed) co_return std::unexpected(installed.error());
  if (!installed->ends_with(kActVersion))
    co_return std::unexpected(fmt::format("installed act reports {}, expected {}", vorn_registry::quoted(*installed), kActVersion));

  // 4. The runner image, loaded and proven; loaded afresh once when the
  // first image is not the pinned one.
  std::string refusal;
  for (const std::string& script : {load_runner_script(reference->reference, *tag),
                                    reload_runner_script(reference->reference, *tag)}) {
    auto loading = checked("runner image", in_engine(container, script), kLongStep);
    if (auto loaded = co_await std::move(loading); !loaded) co_return std::unexpected(loaded.error());
    auto inspecting = checked("runner image inspect", {"exec", container, "docker", "image", "inspect", *tag}, kShortStep);
    auto inspected = co_await std::move(inspecting);
    if (!inspected) co_return std::unexpected(inspected.error());
    auto verified = pins::verify_runner(*reference, *inspected);
    if (verified) co_return Result<void>{};
    refusal = verified.error();
  }
  co_return std::unexpected(refusal);
}

Async<Result<void>> DockerActBackend::prepare_run(std::string container, std::filesystem::path snapshot,
                                                  std::filesystem::path event) const {
  if (auto ok = check_container(container); !ok) co_return ok;
  auto tools = runner_tools::prepare_script();
  if (!tools) co_return std::unexpected(tools.error());
  auto seeding = checked("tool cache seed",
                         in_engine(container, fmt::format("mkdir -p {0}/toolcache && docker volume create {1} >/dev/null "
                                                          "&& cp -a {0}/toolcache/. {2}/",
                                                          kCacheMountTarget, runner_tools::kToolVolume, kToolVolumeData)),
                         kLongStep);
  if (auto seeded = co_await std::move(seeding); !seeded) co_return std::unexpected(seeded.error());
  auto installing = checked("runner stock tools", in_engine(container, *tools), kLongStep);
  if (auto installed = co_await std::move(installing); !installed) co_return std::unexpected(installed.error());

  auto copying = copy_tree(container, "src", snapshot);
  if (auto copied = co_await std::move(copying); !copied) co_return copied;
  auto overlay = snapshot.parent_path() / "overlay";
  std::error_code ec;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(overlay, ec))) {
    auto overlaying = copy_tree(container, "overlay", overlay);
    if (auto copied = co_await std::move(overlaying); !copied) co_return copied;
  }
  auto sending = stream_in(container, "event copy", event, fmt::format("cat > {}/event.json", kRunRoot));
  co_return co_await std::move(sending);
}

Async<Result<std::string>> DockerActBackend::list(std::string container, std::string workflow) const {
  if (auto ok = check_container(container); !ok) co_return std::unexpected(ok.error());
  auto args = act_exec(container, {});
  for (auto a : {std::string("-l"), std::string("-W"), workflow, std::string("--workflow-overlay"),
                 fmt::format("{}/overlay", kRunRoot)})
    args.push_back(std::move(a));
  auto listing = checked("act -l", std::move(args), kShortStep);
  co_return co_await std::move(listing);
}

Async<Result<ExecEnd>> DockerActBackend::execute(std::string container, ActInvocation invocation,
                                                 std::chrono::nanoseconds limit, hae::CancellationToken cancel,
                                                 hae::Sender<EngineLine> lines) const {
  if (auto ok = check_container(container); !ok) co_return std::unexpected(ok.error());
  auto tag = pins::runner_tag();
  if (!tag) co_return std::unexpected(tag.error());
  // A secret goes by name only; a name that is no variable name could carry
  // a value onto the command line.
  for (const auto& [name, value] : invocation.secrets)
    if (!is_secret_name(name)) co_return std::unexpected(fmt::format("secret name refused: {}", vorn_registry::quoted(name)));

  auto args = act_exec(container, invocation.secrets);
  for (auto& a : invocation.args(*tag)) args.push_back(std::move(a));
  vorn_engine::DockerEngine command = docker_.with_args(args);
  std::vector<std::string> values;
  for (const auto& [name, value] : invocation.secrets) {
    command = std::move(command).env(name, value);
    values.push_back(value);
  }

  auto chunks = hae::channel<vorn_engine::EngineEvent>(kChunkChannel);
  auto pumping = hae::spawn(pump_lines(std::move(chunks.second), std::move(lines), secrets::SecretMasker(values)));
  // The output is streamed, never kept: act may print up to 1 GiB.
  auto streaming = command.stream(vorn_engine::CommandLimits{kActOutputLimit, limit}, std::move(chunks.first), cancel,
                                  vorn_engine::DockerEngine::StreamMode{.keep_output = false, .wait_for_consumer = true});
  auto result = co_await std::move(streaming);
  auto joining = pumping.join();
  auto pumped = co_await std::move(joining);
  if (!pumped) co_return std::unexpected(std::string("act output lines: the line pump failed"));

  if (!result) {
    using Kind = vorn_engine::CommandError::Kind;
    if (result.error().kind() == Kind::DeadlineExceeded) co_return ExecEnd{TimedOut{}};
    if (result.error().kind() == Kind::Cancelled) co_return ExecEnd{Cancelled{}};
    co_return std::unexpected(result.error().text());
  }
  if (is_engine_exec_failure(result->status, *pumped))
    co_return std::unexpected(fmt::format("act exec failed (status {}): {}", result->status,
                                          act_engine::trimmed(pumped->stderr_head)));
  co_return ExecEnd{Exited{result->status}};
}

Async<Result<void>> DockerActBackend::save_toolcache(std::string container) const {
  if (auto ok = check_container(container); !ok) co_return ok;
  auto saving = checked("tool cache save", in_engine(container, save_toolcache_script()), kLongStep);
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(saved.error());
  co_return Result<void>{};
}

}  // namespace vorn_service::ci::engine
