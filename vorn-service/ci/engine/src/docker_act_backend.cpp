// DockerActBackend on the Docker host and on an engine as a whole: the engine
// image, the host's resources, the cache volume and its size, the engine's
// storage, and retirement. Its command layer, engine creation and the work
// inside an engine follow in docker_act_backend_commands.cpp, _create.cpp
// and _engine.cpp.
#include "vorn_service/ci/backend.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "hosket_api/async_engine.hpp"
#include "hosket_api/platform/resources.hpp"
#include "vorn_engine/docker_api.hpp"
#include "vorn_registry/error.hpp"
#include "vorn_service/ci/act_engine_manifest.hpp"
#include "vorn_service/ci/act_engine_startup.hpp"
#include "vorn_service/ci/act_engine_watch.hpp"

namespace vorn_service::ci::engine {

namespace {

// Gives nothing when the file can't be opened or read, as on a host without /proc; host_resources
// then carries on with docker's figures alone.
std::optional<std::string> read_meminfo() {
  std::ifstream in("/proc/meminfo", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

}  // namespace

// Looks for the image locally and pulls only when the inspect ends with a nonzero status. That is
// why it calls run first and not checked: a missing image is an expected answer, not a failure.
// The reference is built from a manifest digest, so an image found under it needs no freshness
// check.
Async<Result<void>> DockerActBackend::ensure_engine_image() const {
  auto reference = pinned_engine_reference();
  if (!reference) co_return std::unexpected(reference.error());
  std::vector<std::string> inspect_args = {"image", "inspect", "--format", "{{.Id}}", *reference};
  auto pending1 = run(std::move(inspect_args), kInspectDeadline);
  auto present = co_await std::move(pending1);
  if (!present) co_return std::unexpected(present.error());
  if (present->status == 0) co_return Result<void>{};
  std::vector<std::string> pull_args = {"pull", "-q", *reference};
  auto pending2 = checked("engine image pull", std::move(pull_args), kPullDeadline);
  auto pulled = co_await std::move(pending2);
  if (!pulled) co_return std::unexpected(pulled.error());
  co_return Result<void>{};
}

// Total memory, processor count and data root come from docker info, because the daemon need not
// run on this machine. Local readings of available memory and free disk are added only once
// /proc/meminfo shows the same total as docker.
Async<Result<limits::HostResources>> DockerActBackend::host_resources() const {
  std::vector<std::string> info_args = {"info", "--format", "{{.MemTotal}} {{.NCPU}} {{.DockerRootDir}}"};
  auto pending3 = checked("docker info", std::move(info_args),
                              kInspectDeadline);
  auto out = co_await std::move(pending3);
  if (!out) co_return std::unexpected(out.error());
  const std::string& text = *out;
  std::optional<std::string> report = read_meminfo();
  const std::string quoted = vorn_registry::quoted(text);
  // At most three parts: the data root may hold spaces.
  std::vector<std::string_view> parts;
  // Cuts at the first two spaces only: "16777216 8 /srv/docker data" becomes "16777216", "8" and
  // "/srv/docker data". The parts are views into the command's output, so that string must outlive
  // them.
  std::string_view rest = text;
  while (parts.size() < 2) {
    auto sp = rest.find(' ');
    if (sp == std::string_view::npos) break;
    parts.push_back(rest.substr(0, sp));
    rest.remove_prefix(sp + 1);
  }
  parts.push_back(rest);
  // Two parts are enough: checked trims the output, so an empty data root takes its separating
  // space with it. The root then stays unset and only the disk figure is lost.
  if (parts.size() < 2) co_return std::unexpected(fmt::format("unexpected docker info: {}", quoted));
  std::optional<std::string> data_root;
  if (parts.size() == 3) {
    std::string root = act_engine::trimmed(parts[2]);
    if (!root.empty()) {
      // A root that is not an absolute path means the output was not in the expected form, so the
      // whole answer is refused.
      if (root.front() != '/') co_return std::unexpected(fmt::format("unexpected docker info: {}", quoted));
      data_root = std::move(root);
    }
  }
  auto memory = limits::parse_decimal(parts[0]);
  if (!memory)
    co_return std::unexpected(
        fmt::format("docker info MemTotal is not a byte count: {}", vorn_registry::quoted(parts[0])));
  auto cpus = limits::parse_decimal(parts[1]);
  if (!cpus) co_return std::unexpected(fmt::format("docker info NCPU is not a count: {}", vorn_registry::quoted(parts[1])));
  // A zero would parse as a number, but no engine can be sized from it, so it is an error and not
  // a result.
  if (*memory == 0 || *cpus == 0) co_return std::unexpected(fmt::format("docker info reports an empty host: {}", quoted));
  // What stands if the local checks below don't pass: all memory counts as available and free disk
  // stays unknown.
  limits::HostResources host{std::nullopt, *memory, *memory, *cpus};
  if (report) {
    // Equal totals are taken as the sign that docker runs on this very host. A local MemTotal of
    // 16384 kB is 16777216 bytes and matches a docker figure of 16777216; a daemon in a virtual
    // machine or on another host would normally report a different total, and local readings would
    // then describe the wrong machine.
    if (auto info = limits::Meminfo::parse(*report); info && info->total_bytes == *memory) {
      // The cap keeps available memory from exceeding the total.
      host.memory_available = std::min(*memory, info->available_bytes);
      // The data root is a path on the daemon's host, so it may be measured only inside the
      // matching-total check.
      if (data_root)
        if (auto free = hosket_api::platform::resources::available_space(*data_root)) host.disk_free = *free;
    }
  }
  co_return host;
}

// Can be repeated: a volume that already exists is accepted as it is, and its labels are not
// compared with the ones asked for.
Async<Result<void>> DockerActBackend::ensure_cache(CacheVolume volume) const {
  auto pending4 = volume_exists(volume.name);
  auto exists = co_await std::move(pending4);
  if (!exists) co_return std::unexpected(exists.error());
  if (*exists) co_return Result<void>{};
  std::vector<std::string> args = {"volume", "create"};
  // Each label takes two arguments, the flag and one "key=value" string, so blanks in a value need
  // no quoting.
  for (const auto& [k, v] : volume.labels) {
    args.emplace_back("--label");
    args.push_back(k + "=" + v);
  }
  args.emplace_back("--");
  args.push_back(volume.name);
  auto pending5 = checked("cache volume create", std::move(args), kInspectDeadline);
  auto made = co_await std::move(pending5);
  if (!made) co_return std::unexpected(made.error());
  co_return Result<void>{};
}

// A volume that is already gone counts as removed, so a repeated call succeeds. Docker refuses to
// remove a volume that a container still uses, and that refusal comes back as the error.
Async<Result<void>> DockerActBackend::remove_cache(std::string volume) const {
  auto pending6 = volume_exists(volume);
  auto exists = co_await std::move(pending6);
  if (!exists) co_return std::unexpected(exists.error());
  if (!*exists) co_return Result<void>{};
  std::vector<std::string> rm_args = {"volume", "rm", "--", volume};
  auto pending7 = checked("cache volume remove", std::move(rm_args), kInspectDeadline);
  auto removed = co_await std::move(pending7);
  if (!removed) co_return std::unexpected(removed.error());
  co_return Result<void>{};
}

// An empty optional means there is no such volume or its size can't be told; an error means the
// measuring failed. Callers must not read either one as zero bytes.
Async<Result<std::optional<std::uint64_t>>> DockerActBackend::cache_bytes(std::string volume) const {
  // The volume name goes inside a mount specification, where a comma would
  // add options: only a Docker name may stand there.
  if (!vorn_engine::is_docker_name(volume)) co_return std::unexpected(std::string("cache size: volume name refused"));
  auto pending8 = volume_exists(volume);
  auto exists = co_await std::move(pending8);
  if (!exists) co_return std::unexpected(exists.error());
  // This must come before the measuring run, because docker run creates a named volume that does
  // not exist, and asking for the size would then bring the cache into being.
  if (!*exists) co_return std::optional<std::uint64_t>{};
  auto reference = pinned_engine_reference();
  // With no pinned image there is nothing to run du in, so the engine's own accounting is asked
  // instead.
  if (!reference) {
    auto counting = engine_counted_bytes(std::move(volume));
    co_return co_await std::move(counting);
  }
  // Measures in a throwaway container that sees the volume read-only and has no network. With
  // --pull never, an absent image makes the run fail instead of starting a download under this
  // deadline. The options for docker must stand before the image reference; what follows it goes
  // to du.
  std::vector<std::string> du_args = {"run", "--rm", "--pull", "never", "--network", "none", "--mount",
                               fmt::format("type=volume,source={},target={},readonly", volume, kMeasuredMount),
                               "--entrypoint", "du", *reference, "-sb", std::string(kMeasuredMount)};
  auto pending9 = checked("cache size",
                              std::move(du_args),
                              kCacheSizeDeadline);
  auto out = co_await std::move(pending9);
  if (!out) co_return std::unexpected(out.error());
  std::string_view text = *out;
  // du prints the size, a tab and the path, so "4096\t/x" yields "4096". With no blank at all, end
  // is npos and the whole text is parsed.
  auto end = text.find_first_of(" \t\n\r\f\v");
  auto size = limits::parse_decimal(text.substr(0, end));
  if (text.empty() || !size)
    co_return std::unexpected(fmt::format("cache size: unexpected output {}", vorn_registry::quoted(*out)));
  co_return std::optional<std::uint64_t>(*size);
}

// Reads the volume's size from the docker API's disk usage report. The call blocks, so it runs as
// a blocking task and not on the coroutine's own thread, and the lambda holds its own copy of the
// name. A request that fails is an error, while a report without a usable size gives an empty
// optional.
Async<Result<std::optional<std::uint64_t>>> DockerActBackend::engine_counted_bytes(std::string volume) const {
  auto counting = hosket_api::async_engine::launch_blocking([volume]() -> Result<std::optional<std::uint64_t>> {
    auto api = vorn_engine::DockerApi::from_environment();
    if (!api) return std::optional<std::uint64_t>{};  // no API socket: the size cannot be told
    // Another caller's report (a census, `docker system df`) is waited out
    // for as long as one takes on a large engine, not for the copy's bound.
    auto report = api->disk_usage("?type=volume", std::chrono::seconds(60));
    if (!report) return std::unexpected(fmt::format("cache size: {}", report.error().text()));
    const auto volumes = report->find("Volumes");
    if (volumes == report->end() || !volumes->is_array()) return std::optional<std::uint64_t>{};
    for (const auto& v : *volumes) {
      const auto name = v.find("Name");
      // Entries without a string name are skipped like those of other volumes, so one odd entry
      // does not spoil the search.
      if (name == v.end() || !name->is_string() || name->get<std::string>() != volume) continue;
      const auto usage = v.find("UsageData");
      if (usage == v.end() || !usage->is_object()) return std::optional<std::uint64_t>{};
      const auto size = usage->find("Size");
      // The engine gives -1 for a size it did not compute.
      if (size == usage->end() || !size->is_number_integer() || size->get<std::int64_t>() < 0)
        return std::optional<std::uint64_t>{};
      return std::optional<std::uint64_t>(size->get<std::uint64_t>());
    }
    // The report does not list the volume.
    return std::optional<std::uint64_t>{};
  });
  // Two layers of failure: the outer one says the task itself did not finish, the inner one is the
  // lambda's own result and is passed on unchanged.
  auto counted = co_await counting.join();
  if (!counted) co_return std::unexpected(std::string("cache size: blocking task failed"));
  co_return std::move(*counted);
}

Async<Result<std::vector<std::string>>> DockerActBackend::cache_users(std::string volume) const {
  // The name is a filter value, where a comma or '=' could widen it.
  if (!vorn_engine::is_docker_name(volume)) co_return std::unexpected(std::string("cache users: volume name refused"));
  // With --all, stopped containers are listed too; they still hold the volume and would block its
  // removal.
  std::vector<std::string> args = {"container", "ls", "--all", "--filter", "volume=" + volume, "--format",
                                   "{{.Names}}"};
  auto listing = checked("cache users", std::move(args), kInspectDeadline);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(listed.error());
  std::vector<std::string> names;
  std::istringstream lines(*listed);
  // Docker prints one name per line. No users gives an empty output and so an empty list, which is
  // a success.
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) names.push_back(line);
  co_return names;
}

Async<Result<storage::StorageUsage>> DockerActBackend::storage_usage(std::string container) const {
  // The container goes where docker exec reads a name: only a Docker name
  // may stand there, never something read as an option.
  if (!vorn_engine::is_docker_name(container))
    co_return std::unexpected(std::string("storage usage: engine container name refused"));
  // -P keeps each file system on a single line and -k fixes the unit at 1024 bytes, so parse_df
  // gets the same layout whatever the defaults of the container's df.
  std::vector<std::string> df_args = {"exec", container, "sh", "-ec", fmt::format("df -Pk {}", kEngineStorage)};
  auto pending = checked("storage usage", std::move(df_args), kStorageDeadline);
  auto out = co_await std::move(pending);
  if (!out) co_return std::unexpected(out.error());
  co_return storage::StorageUsage::parse_df(*out);
}

// Hands the record to retire_or_stop_engine with the caller's budget and waits for the outcome.
// The actor, ids and record are moved in, so nothing here may use them afterwards.
Async<Result<void>> DockerActBackend::retire(registry_api::RegistryActor actor, std::string registry_id,
                                             vr::ActEngineRecord record, std::chrono::nanoseconds budget) const {
  auto proofs = act_engine::bundled_engine_manifests();
  if (!proofs) co_return std::unexpected(proofs.error().message());
  // Nothing cancels a backend retirement: it ends by success, failure or
  // its own deadline.
  hosket_api::async_engine::CancellationSource never;
  auto pending10 = act_runtime::retire_or_stop_engine(budget, std::move(actor), docker_, std::move(registry_id),
                                                     std::move(*proofs), std::move(record), never.token());
  auto retired = co_await std::move(pending10);
  if (!retired) {
    // This error text marks a creation that may still land, the same one watch_pass goes on
    // watching for. The nudge starts the background watch, or cuts short its wait if it is
    // running; the caller still gets the error, since the engine is not retired yet. A backend
    // without a watch just reports it.
    if (watch_ && retired.error().text() == act_runtime::kCreationInFlight) watch_->nudge();
    co_return std::unexpected(retired.error().text());
  }
  co_return Result<void>{};
}

}  // namespace vorn_service::ci::engine
