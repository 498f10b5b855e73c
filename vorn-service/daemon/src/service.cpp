#include "vorn_service/service.hpp"
#include "vorn_service/setup_executors.hpp"
#include "vorn_service/docker_executors.hpp"
#include "vorn_service/setup_operations.hpp"
#include "vorn_service/manifest_executors.hpp"
#include "vorn_service/manifest_recovery.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "hosket_api/platform/fs.hpp"
#include "hosket_api/random.hpp"
#include "service/ports.hpp"
#include "vorn_core/resource_labels.hpp"
#include "vorn_engine/docker_engine.hpp"
#include "vorn_engine/reinspect.hpp"
#include "vorn_registry/registry.hpp"
#include "vorn_service/job_api.hpp"
#include "vorn_service/jobs.hpp"
#include "vorn_service/registry_actor.hpp"
#include "vorn_service/registry_api.hpp"
#include "vorn_service/runner_sweep.hpp"
#include "vorn_service/runners.hpp"
#include "vorn_service/stale_sessions.hpp"
#include "vorn_service/transport.hpp"
#include "vorn_service/unmanaged.hpp"
#include "vorn_service/unmanaged_collector.hpp"

namespace vorn_service {

namespace ae = hosket_api::async_engine;
namespace fs = hosket_api::platform::fs;
using vorn_base::IoError;
using vorn_base::IoErrorKind;

namespace {

template <class T>
using Async = ae::Async<T>;
using Outcome = std::expected<void, Error>;
using ConnectionResult = std::expected<void, Error>;

std::string_view random_variant(hosket_api::random::RandomError e) {
  using R = hosket_api::random::RandomError;
  switch (e) {
    case R::InvalidLimits: return "InvalidLimits";
    case R::ByteLimitExceeded: return "ByteLimitExceeded";
    case R::CapacityExhausted: return "CapacityExhausted";
    case R::RuntimeMissing: return "RuntimeMissing";
    case R::EntropyUnavailable: return "EntropyUnavailable";
    case R::DeadlineExpired: return "DeadlineExpired";
    case R::RequestCancelled: return "RequestCancelled";
    case R::WorkerFailed: return "WorkerFailed";
  }
  return "WorkerFailed";
}

Error other_io(std::string text) { return Error::io(IoError::custom(IoErrorKind::Other, std::move(text))); }

// What a user can do about a failed start-up step, judged from its error.
std::string remedy(const Error& error) {
  constexpr std::string_view kFreeSpace = "free space on its file system, then start the daemon again";
  if (const auto* io = error.get<Error::Io>()) {
    if (io->error.os_code == ENOSPC) return std::string(kFreeSpace);
    switch (io->error.kind) {
      case IoErrorKind::PermissionDenied:
        return "use a directory of your own (--state-dir or VORN_STATE_DIR), or have its owner fix its owner and mode";
      case IoErrorKind::AlreadyExists:
        return "something that is not a directory (a file or a link to nothing) is in the way: remove it or choose "
               "another state directory";
      default: return "check the path, then start the daemon again";
    }
  }
  if (const auto* reg = error.get<Error::Registry>()) {
    using vorn_registry::ErrorKind;
    const auto& e = reg->error;
    if (e.kind == ErrorKind::WriterAlreadyHeld)
      return "another daemon serves this state directory: use it, or stop it with \"vorn daemon stop\" first";
    if (e.kind == ErrorKind::Io && e.io && e.io->os_code == EEXIST)
      return "another daemon created the registry at the same moment and serves this state directory: use that one";
    if (e.kind == ErrorKind::Io && e.io && e.io->os_code == ENOSPC) return std::string(kFreeSpace);
    if (e.kind == ErrorKind::Sql) {
      const std::string text = e.display();
      if (text.find("malformed") != std::string::npos || text.find("not a database") != std::string::npos)
        return "the registry file is damaged: move it aside, then start the daemon again to create a new one";
      return "if its file system is full, " + std::string(kFreeSpace);
    }
    return "check the registry file, then start the daemon again";
  }
  if (error.is<Error::EndpointOccupied>())
    return "something else is at the socket path: remove it if it is not a running daemon's socket";
  return "start the daemon again";
}

// Start-up failures name the step, the path and the way out on one line of
// standard error; the error itself follows from the caller in its own form.
Error explained(std::string_view doing, const std::filesystem::path& path, Error error,
                std::string_view own_remedy = {}) {
  const std::string way_out = own_remedy.empty() ? remedy(error) : std::string(own_remedy);
  std::fputs(fmt::format("vorn daemon serve: start-up failed while {} {}; {}\n", doing, path.string(), way_out).c_str(),
             stderr);
  return error;
}

struct OpenedRegistry {
  vorn_registry::Registry registry;
  std::string registry_id;
};

// Opens the writer (or creates the registry) and reads its identifier, on
// the calling blocking-pool thread.
std::expected<OpenedRegistry, vorn_registry::Error> open_or_create(const std::filesystem::path& path,
                                                                   std::optional<std::string> new_id) {
  auto opened = new_id ? vorn_registry::Registry::create_writer(path, *new_id)
                       : vorn_registry::Registry::open_writer(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto id = opened->registry_id();
  if (!id) return std::unexpected(std::move(id.error()));
  return OpenedRegistry{std::move(*opened), std::move(*id)};
}

// Step 2 of start-up: the writer registry of the state directory, created
// with a fresh identifier when the file does not exist yet. Anything but a
// regular file (a FIFO, a directory, a device) is refused before the
// blocking open, which would wait for ever on a FIFO.
Async<std::expected<OpenedRegistry, Error>> claim_registry(std::filesystem::path path) {
  constexpr std::string_view kChecking = "checking the registry";
  // Leftovers of creations that were killed; failing to sweep them keeps
  // nothing from working, so it does not stop the start.
  (void)vorn_registry::Registry::sweep_abandoned_creations(path);
  std::optional<std::string> new_id;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    co_return std::unexpected(explained(
        kChecking, path, other_io(fmt::format("{} is not a regular file; move it aside", path.string()))));
  auto identity = fs::path_identity(path);
  if (!identity) {
    if (identity.error().kind != IoErrorKind::NotFound)
      co_return std::unexpected(explained(kChecking, path, Error::io(identity.error())));
    auto random = hosket_api::random::SecureRandom::create(1, kRegistryIdRandomTimeout);
    if (!random) co_return std::unexpected(Error(Error::Random{std::string(random_variant(random.error()))}));
    auto bytes = co_await random->bytes(kRegistryIdBytes);
    if (!bytes) co_return std::unexpected(Error(Error::Random{std::string(random_variant(bytes.error()))}));
    new_id = transport::uuid(*bytes);
  }
  auto task = ae::launch_blocking([path, new_id] { return open_or_create(path, new_id); });
  auto joined = co_await task.join();
  const std::string_view doing = new_id ? "creating the registry" : "opening the registry";
  if (!joined) co_return std::unexpected(explained(doing, path, Error::actor_closed()));
  if (!*joined) co_return std::unexpected(explained(doing, path, Error::registry(std::move(joined->error()))));
  co_return std::move(**joined);
}

// Step 4: retires a dead socket at the endpoint, then binds the listener.
Async<std::expected<transport::LocalListener, Error>> bind_endpoint(const transport::Endpoint& endpoint) {
  struct stat st {};
  if (::lstat(endpoint.address.c_str(), &st) == 0) {
    auto retired = transport::retire_stale_socket(endpoint);
    if (!retired) co_return std::unexpected(retired.error());
  } else if (errno != ENOENT) {
    co_return std::unexpected(Error::io(IoError::from_errno(errno)));
  }
  auto bound = transport::LocalListener::bind_owner_only(endpoint.address);
  if (!bound) co_return std::unexpected(Error::io(bound.error()));
  co_return std::move(*bound);
}

// The maintenance task: a pass at once, then one every period until the
// shutdown token fires. A running pass is not interrupted.
Async<void> maintenance_task(std::filesystem::path state_dir, ae::CancellationToken token, MaintenancePass pass) {
  for (;;) {
    auto run = ae::launch_blocking([state_dir, pass] { pass(state_dir); });
    (void)co_await run.join();  // a failed pass reports through its own lines
    auto waited = co_await ae::timeout(kMaintenancePeriod, token.cancelled());
    if (waited) co_return;
  }
}

// The CI side's periodic work, one period after its start and then every
// period, until shutdown.
Async<void> ci_maintenance_task(std::shared_ptr<dispatch::CiPort> ci, ae::CancellationToken token) {
  for (;;) {
    auto waited = co_await ae::timeout(kMaintenancePeriod, token.cancelled());
    if (waited) co_return;
    co_await ci->maintain();
  }
}

// Takes finished connection tasks out of the group without waiting; their
// results are dropped.
void reap(ae::TaskGroup<ConnectionResult>& group) {
  while (group.try_join_next()) {
  }
}

struct Running {
  std::string registry_id;
  transport::Endpoint endpoint;
  transport::LocalListener listener;
  registry_api::RegistryActor registry;
  ae::Task<void> registry_task;
  std::shared_ptr<dispatch::RegistryPort> registry_port;
  job_api::JobActor job;
  ae::Task<void> job_task;
  std::shared_ptr<dispatch::JobPort> job_port;
  ae::Task<void> maintenance;
  std::shared_ptr<dispatch::SetupPort> setup_port;
  executors::ManifestPlanContext manifest_context;
};

// The full identity of the container `name` when the engine shows it
// carrying this registry's label; nothing for any other container, a
// missing one or an engine that could not say.
Async<std::optional<std::string>> own_container_id(const std::string& name, const std::string& registry_id) {
  const std::string format = fmt::format("{{{{.Id}}}} {{{{index .Config.Labels \"{}\"}}}}", vorn_core::kLabelRegistry);
  const auto engine = vorn_engine::DockerEngine::docker().with_args({"container", "inspect", "--format", format, "--", name});
  auto inspecting = engine.capture_async({runner_sweep::kProcessEndingOutputBytes, runner_sweep::kProcessEndingLimit});
  auto inspected = co_await std::move(inspecting);
  if (!inspected || inspected->status != 0) co_return std::nullopt;
  std::string text = inspected->stdout;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const auto space = text.find(' ');
  if (space == std::string::npos || text.substr(space + 1) != registry_id) co_return std::nullopt;
  std::string id = text.substr(0, space);
  if (id.size() != 64 || id.find_first_not_of("0123456789abcdef") != std::string::npos) co_return std::nullopt;
  co_return id;
}

// The app-task sessions that an earlier daemon left: that daemon is gone
// (this one holds the registry), so nothing will ever finish them, and a
// session row keeps its stack from recovery for good. Each is ended, and
// what its task left running in the container is ended with it, as the
// runner sweep ends a run's processes. A session names its container, and a
// name is only a name: the script runs only in a container this registry
// records under that name and that the engine shows carrying this
// registry's label, and it runs in it by the identity just seen. A failure
// is said once.
Async<void> end_stale_sessions(vorn_registry::Registry& registry, std::string registry_id) {
  auto ending = ae::launch_blocking([&registry]() -> vorn_registry::Result<std::vector<std::string>> {
    auto ended = registry_records::end_stale_app_task_sessions(registry, &registry_actor::system_wall_clock);
    if (!ended) return ended;
    std::vector<std::string> recorded;
    for (auto& container : *ended) {
      auto row = registry.resource_by_kind_name(vorn_registry::ResourceKind::Container, container);
      if (row && *row) recorded.push_back(std::move(container));
    }
    return recorded;
  });
  auto joined = co_await ending.join();
  if (!joined || !*joined) {
    std::fputs(fmt::format("vorn daemon serve: ending the task sessions of an earlier daemon failed: {}\n",
                           joined ? joined->error().display() : std::string("the blocking task did not complete"))
                   .c_str(),
               stderr);
    co_return;
  }
  for (const auto& container : **joined) {
    if (!vorn_engine::is_docker_name(container)) continue;
    auto proving = own_container_id(container, registry_id);
    auto id = co_await std::move(proving);
    if (!id) continue;  // gone, or not this registry's: nothing of ours to end
    const auto engine = vorn_engine::DockerEngine::docker().with_args(
        {"container", "exec", *id, "sh", "-c", std::string(runner_sweep::kProcessEndingScript)});
    auto running_script =
        engine.capture_async({runner_sweep::kProcessEndingOutputBytes, runner_sweep::kProcessEndingLimit});
    (void)co_await std::move(running_script);  // a stopped container has nothing left to end
  }
}

// 12. Manifest start-up recovery, once the CI side has started and before
// any connection is accepted. Its failure does not stop the daemon, but is
// said once.
Async<void> recover_manifests(Running& running) {
  auto recovery = std::make_shared<manifest_recovery::DockerManifestRecoveryExecutor>();
  auto recovering = manifest_recovery::recover_manifest_startup(running.manifest_context, recovery, running.registry);
  auto recovered = co_await std::move(recovering);
  if (!recovered)
    std::fputs(fmt::format("vorn daemon serve: manifest recovery failed: {}\n", recovered.error().display()).c_str(),
               stderr);
}

// A label key this pass puts into an inspect template: the registry's own
// keys only, never a character the template would read as its own.
bool plain_label_key(std::string_view key) {
  return !key.empty() && key.size() <= 128 &&
         std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
         });
}

// The volume creation intents an ensure left when the daemon was killed
// before its success was recorded: each is settled against the engine, once
// recovery has seen them (a pending intent keeps its stack from recovery at
// this start). A volume that the engine shows with this registry's label and
// the intent's labels, and that the registry records (its ensure put it on
// record before the create), is the ensure's: the intent goes and the record
// stays, so the workspace's completion and the volume verbs reach it. A
// volume the engine says is absent was never created: the intent goes. Any
// other answer (a volume of someone else, an engine that cannot say) leaves
// the intent as it is. A failure is said once.
Async<void> settle_volume_intents(Running& running) {
  auto reading = running.registry.volume_intents_on_record();
  auto intents = co_await std::move(reading);
  if (!intents) {
    std::fputs(fmt::format("vorn daemon serve: settling volume creation intents failed: {}\n", intents.error().display())
                   .c_str(),
               stderr);
    co_return;
  }
  for (const auto& [intent, recorded] : *intents) {
    if (!vorn_engine::is_docker_name(intent.name)) continue;
    std::vector<std::string> keys{std::string(vorn_core::kLabelRegistry)};
    for (const auto& label : intent.labels) keys.push_back(label.first);
    if (!std::all_of(keys.begin(), keys.end(), [](const std::string& k) { return plain_label_key(k); })) continue;
    std::string format;
    for (const auto& key : keys) format += fmt::format("{{{{index .Labels \"{}\"}}}}\n", key);
    const auto engine =
        vorn_engine::DockerEngine::docker().with_args({"volume", "inspect", "--format", format, "--", intent.name});
    auto inspecting = engine.capture_async({runner_sweep::kProcessEndingOutputBytes, runner_sweep::kProcessEndingLimit});
    auto inspected = co_await std::move(inspecting);
    if (!inspected) continue;
    bool settled = false;
    if (inspected->status == 0) {
      std::vector<std::string> values;
      std::string_view rest = inspected->stdout;
      for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1))
        values.emplace_back(rest.substr(0, end));
      // The client ends what the template printed with a line of its own.
      if (values.size() == keys.size() + 1 && values.back().empty()) values.pop_back();
      bool ours = recorded && values.size() == keys.size() && values[0] == running.registry_id;
      std::size_t i = 1;
      for (const auto& label : intent.labels) ours = ours && values.size() > i && values[i++] == label.second;
      settled = ours;
    } else {
      settled = vorn_engine::is_absent_volume(*inspected);
    }
    if (!settled) continue;
    auto settling = running.registry.settle_volume_intent(intent);
    auto done = co_await std::move(settling);
    if (!done) {
      std::fputs(fmt::format("vorn daemon serve: settling the creation intent of volume {} failed: {}\n", intent.name,
                             done.error().display())
                     .c_str(),
                 stderr);
      co_return;
    }
  }
}

// The job actor goes first: its running jobs still write through the
// registry actor while they are cancelled and awaited.
Async<void> stop_actors(Running& running) {
  co_await running.job.stop();
  (void)co_await running.job_task.join();
  co_await running.registry.stop();
  (void)co_await running.registry_task.join();
}

}  // namespace

Service::Service(std::filesystem::path state_dir)
    : state_dir_(std::move(state_dir)), release_(std::make_shared<const std::string>()) {}

Service Service::create(std::filesystem::path state_dir) {
  Service service(std::move(state_dir));
  service.doctor_ = service_ports::docker_doctor(vorn_engine::DockerEngine::docker());
  service.unmanaged_ = std::make_shared<unmanaged::DockerUnmanagedCollector>();
  service.maintenance_ = [](const std::filesystem::path& dir) { unmanaged::run_maintenance(dir); };
  service.sweep_ = [](runners::Runners& ledger) { (void)runner_sweep::reap_orphaned_runs(ledger); };
  return service;
}

Service Service::with_release_version(std::string release) && {
  release_ = std::make_shared<const std::string>(std::move(release));
  return std::move(*this);
}

Service Service::with_capacity(RunnerCapacity capacity) && {
  capacity_ = capacity;
  return std::move(*this);
}

Service Service::with_maintenance_pass(MaintenancePass pass) && {
  maintenance_ = std::move(pass);
  return std::move(*this);
}

Service Service::with_runner_sweep(RunnerSweep sweep) && {
  sweep_ = std::move(sweep);
  return std::move(*this);
}

Service Service::with_ci(std::shared_ptr<dispatch::CiPort> ci) && {
  ci_ = std::move(ci);
  return std::move(*this);
}

namespace {

// Start-up up to the accept loop; everything acquired is owned by the
// result, so a failure releases it on return (the listener's closing removes
// the socket file).
Async<std::expected<Running, Error>> start(const std::filesystem::path& state_dir,
                                           const std::optional<RunnerCapacity>& fixed_capacity,
                                           const RunnerSweep& sweep, dispatch::CiPort* ci) {
  // 1. The state directory, owner-private.
  if (auto made = fs::ensure_owner_private_directory(state_dir); !made)
    co_return std::unexpected(explained("preparing the state directory", state_dir, Error::io(made.error())));

  // 2. The registry, opened or created on the blocking pool.
  auto claimed = co_await claim_registry(state_dir / kRegistryFileName);
  if (!claimed) co_return std::unexpected(claimed.error());

  // 3. The engine manifests built into the program, before any socket
  // exists: a refused pin ends the start with nothing bound or running.
  if (ci) {
    if (auto loaded = ci->load_manifests(); !loaded) co_return std::unexpected(other_io(std::move(loaded.error())));
  }

  // 4. The socket. Its name takes in the registry file's identity, which
  // exists from step 2 on.
  auto endpoint = transport::endpoint(state_dir);
  if (!endpoint) co_return std::unexpected(explained("deriving the socket path of", state_dir, endpoint.error()));
  auto listener = co_await bind_endpoint(*endpoint);
  if (!listener) {
    // A state directory path too long for a socket puts the socket in the
    // user's own cache folder, which may be missing or not the user's.
    const bool fallback = !std::string_view(endpoint->address).starts_with(state_dir.native());
    co_return std::unexpected(explained(
        "binding the socket", endpoint->address, listener.error(),
        fallback ? "the state directory's path is too long for a socket, so it lives in the user's cache folder; a "
                   "shorter state directory path keeps the socket inside it"
                 : std::string_view()));
  }

  // 5. The registry actor's channel.
  auto [registry, commands] = registry_api::registry_channel();

  // 6. Capacity.
  RunnerCapacity capacity;
  if (fixed_capacity) {
    capacity = *fixed_capacity;
  } else {
    auto loaded = RunnerCapacity::load(state_dir);
    if (!loaded)
      co_return std::unexpected(
          explained("loading the runner capacity", state_dir / kRunnersFileName, other_io(loaded.error())));
    capacity = *loaded;
  }
  std::fputs(fmt::format("vorn runners: {}\n", capacity.describe()).c_str(), stderr);

  // 7. The runner ledger and the sweep of what earlier daemons left.
  auto ledger = runners::Runners::create(state_dir, capacity);
  if (ledger->proxy_dir()) {
    if (auto made = runners::ensure_proxy_dir(*ledger->proxy_dir()); !made)
      co_return std::unexpected(
          explained("creating the per-job proxy directory", *ledger->proxy_dir(), Error::io(made.error())));
  }
  if (sweep) {
    auto swept = ae::launch_blocking([ledger, sweep] { sweep(*ledger); });
    (void)co_await swept.join();  // its lines and a failure of the sweep are not used
  }

  // The sessions of the daemon before this one, before anyone can begin one.
  co_await end_stale_sessions(claimed->registry, claimed->registry_id);

  // 8. The job actor, then the registry actor; from now on only the latter
  // touches the registry.
  job_api::SetupExecutors executors;
  executors.runners = ledger;
  executors.setup_prepare = std::make_shared<executors::DockerSetupPrepareExecutor>(state_dir, registry);
  executors.setup_task = std::make_shared<executors::DockerSetupTaskExecutor>(state_dir, registry);
  executors.setup_app_task = std::make_shared<executors::DockerSetupAppTaskExecutor>(state_dir);
  executors.setup_ensure = std::make_shared<executors::DockerSetupEnsureExecutor>(state_dir, registry);
  executors::ManifestPlanContext manifest_context{state_dir, std::nullopt};
  manifest_context.docker_proxy_dir = ledger->proxy_dir();
  executors.manifest_ensure = std::make_shared<executors::DockerManifestEnsureExecutor>(manifest_context);
  executors.manifest_app_task = std::make_shared<executors::DockerManifestAppTaskExecutor>(manifest_context);
  executors.manifest_planner = std::make_shared<executors::NativeManifestPlanner>();
  auto job_actor = job_api::spawn_job_actor(jobs::Jobs::with_policy(capacity.slots, capacity.control_slots),
                                            std::move(executors), registry);
  auto registry_task = ae::spawn(registry_actor::registry_actor(std::move(claimed->registry), std::move(commands),
                                                                   &registry_actor::system_wall_clock));

  // 13. Maintenance starts after manifest recovery (serve_service).
  ae::Task<void> maintenance;

  auto port = service_ports::registry_port(registry);
  auto job_port = service_ports::job_port(job_actor.handle);
  auto setup_port = setup_operations::setup_port(
      {registry, vorn_engine::DockerEngine::docker(), std::make_shared<executors::DockerSetupAdoptExecutor>(state_dir),
       std::make_shared<executors::DockerSetupReconcileExecutor>()});
  co_return Running{std::move(claimed->registry_id), std::move(*endpoint), std::move(*listener),
                    std::move(registry),              std::move(registry_task), std::move(port),
                    std::move(job_actor.handle),      std::move(job_actor.task), std::move(job_port),
                    std::move(maintenance),           std::move(setup_port),    std::move(manifest_context)};
}

Async<Outcome> serve_service(Service service, std::filesystem::path state_dir,
                             std::optional<RunnerCapacity> capacity, RunnerSweep sweep, MaintenancePass pass,
                             std::shared_ptr<dispatch::DoctorPort> doctor,
                             std::shared_ptr<dispatch::UnmanagedCollector> unmanaged,
                             std::shared_ptr<dispatch::CiPort> ci) {
  auto started = co_await start(state_dir, capacity, sweep, ci.get());
  if (!started) co_return std::unexpected(started.error());
  Running& running = *started;
  const auto& shutdown = service.shutdown_source();

  // The CI side's start-up, before any client can reach it; its failure
  // stops the start as the registry's would.
  ae::Task<void> ci_maintenance;
  if (ci) {
    auto ci_started = co_await ci->start(running.registry, running.registry_id, shutdown.token());
    if (!ci_started) {
      co_await stop_actors(running);
      running.maintenance.abort();
      co_return std::unexpected(other_io(std::move(ci_started.error())));
    }
    ci_maintenance = ae::spawn(ci_maintenance_task(ci, shutdown.token()));
  }
  co_await recover_manifests(running);
  co_await settle_volume_intents(running);
  // 13. Maintenance.
  if (pass) running.maintenance = ae::spawn(maintenance_task(state_dir, shutdown.token(), pass));

  // 14. The accept loop: reap, then accept within the accept wait.
  ae::TaskGroup<ConnectionResult> connections;
  while (!shutdown.is_cancelled()) {
    reap(connections);
    if (connections.size() >= kMaxConnectionTasks) {
      // At the cap nothing is accepted: further connections wait in the
      // listen backlog, each within its client's own deadline, until a
      // connection task ends.
      co_await ae::sleep(kBusyPause);
      continue;
    }
    auto accepted = co_await ae::timeout(kAcceptWait, running.listener.accept());
    if (!accepted) continue;  // the wait passed
    if (!*accepted) {
      co_await ae::sleep(kAcceptFailureBackoff);
      continue;
    }
    transport::LocalStream stream = std::move(**accepted);
    dispatch::ConnectionContext context{std::move(stream), running.registry_port, running.job_port,
                                        shutdown,          doctor,                unmanaged,
                                        ci,                state_dir,             service.release(),
                                        running.setup_port};
    connections.spawn(dispatch::handle(std::move(context)));
  }

  // Shutdown. The listener stays open while connections drain; new ones
  // wait in its backlog and are dropped when it closes.
  while (co_await connections.join_next()) {
  }
  // The CI engines close once no connection can use them any more.
  if (ci) (void)co_await ae::timeout(kEngineCloseLimit, ci->close_engines());
  ci_maintenance.abort();
  co_await stop_actors(running);
  running.maintenance.abort();
  co_return Outcome{};
}

}  // namespace

ServiceAsync<std::expected<void, Error>> Service::serve() && {
  // Everything the coroutine needs is moved into its frame now, so the
  // caller's Service may go away before the coroutine first runs.
  auto state_dir = state_dir_;
  auto capacity = capacity_;
  auto sweep = sweep_;
  auto pass = maintenance_;
  auto doctor = doctor_;
  auto unmanaged = unmanaged_;
  auto ci = ci_;
  return serve_service(std::move(*this), std::move(state_dir), std::move(capacity), std::move(sweep),
                       std::move(pass), std::move(doctor), std::move(unmanaged), std::move(ci));
}

}  // namespace vorn_service
