/*
 * Serves the `daemon` verb: run_daemon() picks serve, autostart, status or stop by the first
 * argument and passes on the rest. Serve runs the daemon inside this process, while status and
 * stop are clients of a running one and share one failure report, daemon_failure(). Autostart
 * manages the start-up entry through vorn_service. A command line that cannot be parsed ends in
 * usage(), and a client request that fails after that returns 1.
 */
#include "verb_daemon.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "cli_util.hpp"
#include "daemon_call.hpp"
#include "entry.hpp"
#include "hosket_api/async_engine.hpp"
#include "usage.hpp"
#include "vorn_service/autostart.hpp"
#include "vorn_service/ci/runtime_port.hpp"
#include "vorn_service/client.hpp"
#include "vorn_service/mcp/state_dir.hpp"
#include "vorn_service/transport.hpp"
#include "vorn_service/ui/server.hpp"

#if __has_include("vorn_service/daemon_serve.hpp")
#include "vorn_service/daemon_serve.hpp"
// Set only when the header is found at build time, so run_serve() compiles either way; without it
// the subcommand prints a message and returns 1.
#define VORN_CLI_HAS_DAEMON_SERVE 1
#endif

namespace vorn_native::daemon {

namespace {

namespace fs = std::filesystem;
namespace ae = hosket_api::async_engine;
using nlohmann::json;

#if defined(__APPLE__)
// Fixed at build time and passed to the autostart functions to choose the mechanism: true on Apple
// systems, false elsewhere.
constexpr bool kLaunchAgent = true;
#else
constexpr bool kLaunchAgent = false;
#endif

// The runtime of the thin clients: a few exchanges in sequence, each awaited
// at once. It runs them on the calling thread; a worker thread would only
// add its start and a hand-over at every step of every exchange.
std::optional<ae::Runtime> build_runtime() {
  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build();
  if (!rt) return std::nullopt;
  return std::move(*rt);
}

int run_serve(std::span<const std::string> args) {
#ifdef VORN_CLI_HAS_DAEMON_SERVE
  // The daemon's own entry parses the same options again; a command line it
  // would refuse gets the usage text here, as every daemon form does.
  auto options = vorn_service::parse_daemon_serve_arguments(args);
  if (!options) return usage();
  // The dashboard starts as part of the CI start, once the runtime serves.
  auto dashboard = [](vorn_service::ci::runtime::CiRuntime runtime,
                      fs::path state_dir) -> ae::Async<std::shared_ptr<void>> {
    // This lambda is a coroutine, so it captures nothing and takes its arguments by value: they
    // live in the coroutine frame across the await.
    auto server = co_await vorn_service::ci::ui::start(std::move(runtime), std::move(state_dir));
    // A dashboard that does not start yields a null pointer, not an error.
    if (!server) co_return nullptr;
    co_return std::make_shared<vorn_service::ci::ui::UiServer>(std::move(*server));
  };
  return vorn_service::run_daemon_serve(args,
                                        vorn_service::ci::runtime::daemon_ci_port(options->state_dir, dashboard));
#else
  (void)args;
  cli::write_err("vorn daemon serve: not available in this build\n");
  return 1;
#endif
}

// Asks for version and status separately, so a daemon that answers only the first can still be
// named as a version mismatch. The client and the runtime are gone before anything is printed. A
// mismatch by itself leaves the exit status at 0.
int run_status(const ClientArguments& a) {
  std::optional<std::string> release;
  std::optional<vorn_service::client::Status> status;
  {
    auto rt = build_runtime();
    if (!rt) return daemon_failure("status", a.json);
    const vorn_service::client::Client client(a.state_dir);
    if (auto v = rt->block_on(client.daemon_version())) release = std::move(*v);
    if (auto s = rt->block_on(client.status())) status = std::move(*s);
  }
  const auto mismatch =
      release ? vorn_service::transport::daemon_version_mismatch(a.state_dir, kRelease, *release) : std::nullopt;
  if (!status) {
    if (mismatch && !a.json) cli::write_err(fmt::format("vorn daemon status: {}\n", *mismatch));
    return daemon_failure("status", a.json);
  }
  // An empty release counts as not known: text shows `unknown` and JSON shows null.
  const bool known_release = release && !release->empty();
  if (a.json) {
    cli::write_out(cli::json_line(json{{"action", "daemon_status"},
                                       {"client_version", kRelease},
                                       {"daemon", "online"},
                                       {"daemon_version", known_release ? json(*release) : json(nullptr)},
                                       {"leases", status->leases},
                                       {"reconciliation_required", status->reconciliation_required},
                                       {"registry_id", status->registry_id},
                                       {"resources", status->resources},
                                       {"schema_version", status->schema_version},
                                       {"sessions", status->sessions},
                                       {"version_mismatch", mismatch ? json(*mismatch) : json(nullptr)}}));
    return 0;
  }
  cli::write_out(fmt::format(
      "daemon status\ndaemon: online\ndaemon_version: {}\nclient_version: {}\nregistry_id: {}\nschema_version: {}\n"
      "resources: {}\nleases: {}\nsessions: {}\nreconciliation_required: {}\n",
      known_release ? *release : "unknown", kRelease, status->registry_id, status->schema_version, status->resources,
      status->leases, status->sessions, status->reconciliation_required ? "true" : "false"));
  if (mismatch) cli::write_err(fmt::format("vorn daemon status: {}\n", *mismatch));
  return 0;
}

// The exit status is 0 only after the shutdown call has succeeded, so the JSON can state `stopped`
// as a constant true.
int run_stop(const ClientArguments& a) {
  const auto stopped = cli::call_daemon(
      a.state_dir, [](const vorn_service::client::Client& c) { return c.shutdown_and_wait(kStopWait); });
  if (!stopped) return daemon_failure("stop", a.json);
  if (a.json) cli::write_out(cli::json_line(json{{"action", "daemon_stop"}, {"stopped", true}}));
  else cli::write_out("daemon stopped\n");
  return 0;
}

}  // namespace

// Status and stop need an explicit state directory; without one this returns no value and the
// caller prints the usage text. Autostart parses the options itself because it can fall back to a
// default directory.
std::optional<ClientArguments> parse_daemon_client_arguments(std::span<const std::string> args) {
  const auto options = cli::parse_state_dir_options(args);
  if (!options || !options->state_dir) return std::nullopt;
  return ClientArguments{*options->state_dir, options->json};
}

// Reports on standard output as JSON or on standard error as text, not on both. The action name
// matches the one a success carries: `stop` gives `daemon_stop`. Status 1 keeps this apart from a
// usage error, and the cause is not given.
int daemon_failure(std::string_view sub_verb, bool json_flag) {
  if (json_flag) {
    cli::write_out(cli::json_line(json{{"action", fmt::format("daemon_{}", sub_verb)}, {"error", "request failed"}}));
  } else {
    cli::write_err(fmt::format("vorn daemon {}: request failed\n", sub_verb));
  }
  return 1;
}

int run_daemon_autostart(std::span<const std::string> args) {
  if (args.empty()) return usage();
  const std::string action = cli::lossy(args[0]);
  const auto options = cli::parse_state_dir_options(args.subspan(1));
  if (!options) return usage();
  const std::optional<fs::path>& state_dir = options->state_dir;
  const bool json_flag = options->json;
  const char* home_env = std::getenv("HOME");
  // Tested before the action word, so an unknown action without HOME gets this message, not the
  // usage text.
  if (home_env == nullptr) {
    cli::write_err("vorn daemon autostart: HOME is not set\n");
    return 2;
  }
  const fs::path home(home_env);
  // Only enable is given this directory; disable and status get no more than HOME and the platform
  // flag.
  const fs::path dir = state_dir ? *state_dir : vorn_service::mcp::default_state_dir();
  if (action != "enable" && action != "disable" && action != "status") return usage();
  vorn_service::SystemRunner runner;
  // A placeholder that each of the three branches replaces. The action was checked above, so the
  // last branch can only be `status`.
  std::expected<vorn_service::AutostartReport, std::string> report = std::unexpected(std::string());
  if (action == "enable") {
    const auto exe = cli::current_exe();
    // Becomes an ordinary report error, printed below with status 1; enable() is then not called.
    if (!exe) report = std::unexpected(std::string("cannot locate the running executable"));
    else report = vorn_service::enable(runner, kLaunchAgent, home, *exe, dir);
  } else if (action == "disable") {
    report = vorn_service::disable(runner, kLaunchAgent, home);
  } else {
    report = vorn_service::status(kLaunchAgent, home);
  }
  if (!report) {
    cli::write_err(fmt::format("vorn daemon autostart {}: {}\n", action, report.error()));
    return 1;
  }
  const std::string path = cli::display(report->path);
  if (json_flag) {
    cli::write_out(cli::json_line(json{{"action", fmt::format("daemon_autostart_{}", action)},
                                       {"path", path},
                                       {"registered", report->registered},
                                       {"written", report->written}}));
  } else {
    cli::write_out(fmt::format("daemon autostart {}\nentry:      {}\nwritten:    {}\nregistered: {}\n", action, path,
                               report->written ? "true" : "false", report->registered ? "true" : "false"));
  }
  return 0;
}

int run_daemon(std::span<const std::string> args) {
  if (args.empty()) return usage();
  const std::string sub = cli::lossy(args[0]);
  const auto rest = args.subspan(1);
  if (sub == "serve") return run_serve(rest);
  if (sub == "autostart") return run_daemon_autostart(rest);
  if (sub == "status" || sub == "stop") {
    // Both subcommands share one parser, so a bad command line is refused here before any exchange
    // with the daemon.
    const auto a = parse_daemon_client_arguments(rest);
    if (!a) return usage();
    return sub == "status" ? run_status(*a) : run_stop(*a);
  }
  return usage();
}

}  // namespace vorn_native::daemon
