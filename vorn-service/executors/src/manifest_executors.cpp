// Every argument of an awaited call below is a named value: g++ 12 destroys
// temporaries of an awaited full-expression twice.

#include "vorn_service/manifest_executors.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "forwarding.hpp"
#include "job_steps.hpp"
#include "vorn_service/github_proxy.hpp"
#include "vorn_service/job_support.hpp"
#include "vorn_service/manifest_guest.hpp"
#include "vorn_service/manifest_recovery.hpp"
#include "vorn_service/registry_api.hpp"
#include "vorn_service/secret_masker.hpp"
#include "vorn_service/secret_store.hpp"
#include "vorn_service/setup_executors.hpp"
#include "vorn_service/state_dir.hpp"
#include "vorn_service/task_runner.hpp"
#include "vorn_setup/docker_steps.hpp"
#include "vorn_setup/ensure.hpp"
#include "vorn_setup/prepare.hpp"
#include "vorn_setup/task.hpp"

namespace vorn_service::executors {

namespace ae = hosket_api::async_engine;
using vorn_engine::EngineEvent;
using vorn_manifest::ManifestRuntimePlan;

namespace {

inline constexpr std::uint64_t kGatewayOutputBytes = 65536;
inline constexpr std::chrono::nanoseconds kGatewayTimeout = std::chrono::seconds(30);

// The forwarder: masks each chunk, writes it as job log lines, and at the end
// flushes what the masker held back, stdout first.
Async<Outcome<void>> forward_masked(ae::Receiver<EngineEvent> events, LogSender log, secrets::SecretMasker masker) {
  EngineLogLines lines;
  for (;;) {
    // recv gives nothing only once the channel is closed, so a copy of the event sender kept alive
    // elsewhere keeps this loop, and whoever joins the task, waiting.
    auto event = co_await events.recv();
    if (!event) break;
    EngineEvent masked = masker.empty() ? std::move(*event) : masker.mask_engine_event(std::move(*event));
    auto sent = co_await forward_engine_event(log, lines, std::move(masked));
    // A failed write ends the forwarder early with that failure, which finish_forwarding later
    // hands to the job.
    if (!sent) co_return sent;
  }
  // The masker can hold back the tail of a chunk while it may still be the start of a masked
  // value. The flush has to follow the last event and precede finish_engine_lines, because the
  // released text can still belong to an unfinished line.
  for (auto stream : {vorn_engine::OutputStream::Stdout, vorn_engine::OutputStream::Stderr}) {
    EngineEvent rest{stream, masker.finish(stream)};
    auto sent = co_await forward_engine_event(log, lines, std::move(rest));
    if (!sent) co_return sent;
  }
  auto last = finish_engine_lines(log, lines);
  co_return co_await std::move(last);
}

// The default masker is empty and lets events through unchanged, which is what the ensure uses.
// Capturing by reference is sound here because Forwarding::over calls the lambda before it
// returns, and the forwarder's coroutine takes its log and masker by value.
Forwarding start_forwarding(const LogSender& log, secrets::SecretMasker masker = {}) {
  return Forwarding::over(kManifestEventCapacity, [&](ae::Receiver<EngineEvent> rx) {
    return forward_masked(std::move(rx), log, std::move(masker));
  });
}

// Planning bounded by the deadline and watched by the token.
Async<Outcome<ManifestRuntimePlan>> plan_within(const ManifestPlanContext& context, std::filesystem::path workspace,
                                                std::string manifest, std::string stack, std::optional<std::string> task,
                                                ae::Deadline deadline, CancellationToken token,
                                                std::string_view cancelled_text, std::string_view deadline_text) {
  if (token.is_cancelled()) co_return std::unexpected(std::string(cancelled_text));
  auto planning = manifest_stack_setup_plan_at(context, std::move(workspace), std::move(manifest), std::move(stack),
                                               std::move(task));
  // The timeout is wrapped inside the cancellation, so the result has three layers to unwrap in
  // this order: the outer one is empty when the token fired, the next when the deadline passed,
  // and the innermost is the planner's own outcome, whose error is passed on as it is.
  auto bounded = ae::timeout_at(deadline, std::move(planning));
  auto outcome = co_await ae::cancellable(token, std::move(bounded));
  if (!outcome) co_return std::unexpected(std::string(cancelled_text));
  if (!*outcome) co_return std::unexpected(std::string(deadline_text));
  co_return std::move(**outcome);
}

// Gives the address in host byte order, first octet in the highest byte, so that it can be
// compared under a prefix mask. inet_pton accepts only a full dotted quad; IPv6 text, a shortened
// form or an empty string gives nothing.
std::optional<std::uint32_t> parse_ipv4(const std::string& text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

// The gateway of the engine's default bridge network (see
// bridge_gateway_from_inspect), or why there is none.
Async<std::expected<std::string, std::string>> bridge_gateway(const vorn_engine::DockerEngine& engine) {
  const vorn_engine::DockerEngine inspect =
      engine.with_args({"network", "inspect", "bridge", "--format", kBridgeInspectFormat});
  auto running = inspect.capture_async(vorn_engine::CommandLimits{kGatewayOutputBytes, kGatewayTimeout});
  auto got = co_await std::move(running);
  if (!got) co_return std::unexpected(fmt::format("docker network inspect bridge failed: {}", got.error().text()));
  if (got->status != 0) {
    // Only the first line of the error output is shown. Without a newline find gives npos and
    // substr keeps the whole text.
    std::string said = got->stderr.substr(0, got->stderr.find('\n'));
    while (!said.empty() && (said.back() == '\r' || said.back() == ' ')) said.pop_back();
    // The cut counts bytes and may split a character, which is why lossy_utf8 is applied
    // afterwards, when the message is built.
    if (said.size() > kMaxShownBridgeText) said = said.substr(0, kMaxShownBridgeText) + "...";
    co_return std::unexpected(fmt::format("docker network inspect bridge exited with status {}{}{}", got->status,
                                          said.empty() ? "" : ": ", job_support::lossy_utf8(said)));
  }
  // The real interface lookup is passed in as a function, so bridge_gateway_from_inspect itself
  // touches neither Docker nor the host's network.
  const InterfaceIpv4Lookup lookup = host_interface_ipv4;
  co_return bridge_gateway_from_inspect(got->stdout, lookup);
}

// The task's GitHub API proxy, on the bridge gateway; the path token stays
// its only access check. Its line for each request goes to the job's log.
Async<std::expected<github_proxy::GithubApiProxy, std::string>> start_task_github_proxy(
    const vorn_engine::DockerEngine& engine, std::string base, github_proxy::GithubCredential credential,
    github_proxy::ResponseCache cache, LogSender log) {
  auto finding = bridge_gateway(engine);
  // The gateway is found first because it is the address the proxy listens on; without one the
  // start is refused and no proxy exists.
  auto gateway = co_await std::move(finding);
  if (!gateway) co_return std::unexpected(std::move(gateway.error()));
  auto starting = github_proxy::GithubApiProxy::start(std::move(base), std::move(credential), std::move(cache),
                                                      std::move(log), std::move(*gateway));
  co_return co_await std::move(starting);
}

}  // namespace

std::vector<runners::CacheRule> manifest_cache_rules(const std::vector<vorn_core::manifest::JobCache>& caches) {
  std::vector<runners::CacheRule> rules;
  for (const auto& c : caches) {
    runners::CacheRule rule;
    rule.name = c.name;
    rule.volume = c.volume;
    rule.destination = c.destination;
    rule.replicas = c.replicas;
    // Any mode other than "shared" becomes Exclusive, the stricter of the two, so an unexpected
    // word never makes a cache shared.
    rule.mode = c.mode == "shared" ? runners::CacheMode::Shared : runners::CacheMode::Exclusive;
    // The same pattern for scope: "machine" and "workspace" are matched by word and anything else
    // falls to Repo.
    rule.scope = c.scope == "machine"     ? runners::CacheScope::Machine
                 : c.scope == "workspace" ? runners::CacheScope::Workspace
                                          : runners::CacheScope::Repo;
    rules.push_back(std::move(rule));
  }
  return rules;
}

// The GitHub API base is read from the environment once, here; a later change of the setting does
// not reach this executor. When the setting is unset the proxy's default upstream is used.
DockerManifestAppTaskExecutor::DockerManifestAppTaskExecutor(ManifestPlanContext context)
    : context_(std::move(context)),
      engine_(vorn_engine::DockerEngine::docker()),
      github_api_base_(state_dir::process_env(kGithubApiBaseSetting).value_or(std::string(github_proxy::kDefaultUpstreamBase))) {}

// `context` is taken by reference into a coroutine, so it must stay alive until the plan is
// awaited; the other arguments are owned by the coroutine. The context supplies the state
// directory and the Docker proxy directory of the request.
Async<vorn_manifest::Outcome<ManifestRuntimePlan>> manifest_stack_setup_plan_at(const ManifestPlanContext& context,
                                                                                 std::filesystem::path workspace,
                                                                                 std::string manifest, std::string stack,
                                                                                 std::optional<std::string> task) {
  vorn_manifest::ManifestPlanRequest request{std::move(workspace), std::move(manifest), std::move(stack),
                                             std::move(task), context.state_dir, context.docker_proxy_dir};
  co_return co_await vorn_manifest::manifest_stack_plan(std::move(request));
}


// ---- task secrets ----------------------------------------------------------------

Outcome<ManifestTaskSecrets> load_manifest_task_secrets(const std::filesystem::path& state_dir,
                                                        const std::vector<std::string>& declared) {
  ManifestTaskSecrets out;
  for (const auto& name : declared) {
    // One unknown name refuses the whole load, so a task never runs with part of what it declared
    // silently left out. The message does not repeat the name.
    if (name != "github_token") return std::unexpected(std::string("manifest task declares an unknown secret"));
    auto value = secrets::read_secret(state_dir, "github_token");
    // A store that cannot be read is an error, while a value that is simply not there only lands
    // in `missing`. The task may still run then, and the preflight warns about it.
    if (!value) return std::unexpected(value.error());
    if (!*value) out.missing.push_back(name);
    else out.environment.emplace_back("GITHUB_TOKEN", std::move(**value));
  }
  return out;
}

std::pair<vorn_engine::DockerEngine, std::vector<std::string>> ManifestTaskSecrets::docker_engine(
    const vorn_engine::DockerEngine& base) const {
  // Works on a copy, so the caller's engine stays without the secrets and can go on serving the
  // steps that do not need them.
  vorn_engine::DockerEngine engine = base;
  std::vector<std::string> names;
  for (const auto& [name, value] : environment) {
    // The value goes into the engine's environment and only the name is returned. The list the
    // caller builds for the exec therefore carries the name without the secret text.
    engine = std::move(engine).env(name, value);
    names.push_back(name);
  }
  return {std::move(engine), std::move(names)};
}

std::optional<std::string> manifest_task_github_preflight(const std::vector<std::string>& declared,
                                                          const std::vector<std::string>& missing,
                                                          std::string_view command, bool proxy) {
  static constexpr std::string_view kAdvice =
      "anonymous GitHub API calls are limited to 60/hour per IP; declare `github_api = \"proxy\"` on the task (reads "
      "through the host `gh` login, token never enters the container) or run `vorn secret set github_token` (a "
      "fine-grained token with no scopes is enough)";
  // A declared but missing token is checked before `proxy`, so this warning appears even for a
  // task that has the proxy: its GITHUB_TOKEN is unset all the same.
  if (std::find(missing.begin(), missing.end(), "github_token") != missing.end())
    return fmt::format("[manifest-app-task] warning: secret github_token is not provisioned, so GITHUB_TOKEN is unset; {}",
                       kAdvice);
  if (proxy) return std::nullopt;
  bool act = false;
  // Looks for "act" as a whole run of ASCII letters and digits. "act -j build" and "/usr/bin/act"
  // match because a space or a slash ends the run; "react" and "actions" are longer runs and do
  // not. The match is case-sensitive, and quoting or position in the command plays no part, so the
  // warning is only a hint.
  for (std::size_t i = 0; i < command.size();) {
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (!alnum(command[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < command.size() && alnum(command[j])) ++j;
    if (command.substr(i, j - i) == "act") act = true;
    i = j;
  }
  // A token that is declared and was not in `missing` is provisioned, so there is nothing to warn
  // about even for an act run.
  if (!act || std::find(declared.begin(), declared.end(), "github_token") != declared.end()) return std::nullopt;
  return fmt::format(
      "[manifest-app-task] warning: this task looks like an act run but does not declare secrets = [\"github_token\"]; {}",
      kAdvice);
}

// ---- the task's GitHub API proxy ----------------------------------------------

std::expected<std::vector<std::string>, std::string> host_interface_ipv4(const std::string& name) {
  // IF_NAMESIZE counts the terminating null, so a name of exactly that length is already too long
  // to exist. The error texts here are endings of a sentence that bridge_gateway_from_inspect
  // starts with "host interface {name}".
  if (name.empty() || name.size() >= IF_NAMESIZE || ::if_nametoindex(name.c_str()) == 0)
    return std::unexpected(std::string("is absent"));
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return std::unexpected(fmt::format("could not be read: getifaddrs: {}", std::strerror(errno)));
  std::vector<std::string> out;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is tested before its
    // family is read. The family test is also what makes the cast to sockaddr_in below valid.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name || name != a->ifa_name) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  // An empty list is a success: the interface exists but has no IPv4 address. The caller words
  // that case differently from an absent interface.
  return out;
}

// Three sources are tried in order: the first IPv4 Gateway in the IPAM config, then an address of
// the bridge's host interface that lies in a configured subnet, then that interface's first
// non-zero IPv4 address. Output of the wrong shape is an error of its own and does not fall
// through to the next source.
std::expected<std::string, std::string> bridge_gateway_from_inspect(std::string_view output,
                                                                    const InterfaceIpv4Lookup& lookup) {
  const auto unreadable = [](std::string_view why) {
    return std::unexpected(fmt::format("docker network inspect bridge gave unreadable output: {}", why));
  };
  // The last argument turns parse exceptions off; bad input comes back as a discarded value,
  // tested on the next line.
  const nlohmann::json doc = nlohmann::json::parse(output, nullptr, false);
  if (doc.is_discarded()) return unreadable("not JSON");
  if (!doc.is_object() || !doc.contains("Config") || !doc.contains("Options"))
    return unreadable("not an object of Config and Options");
  const nlohmann::json& config = doc["Config"];
  const nlohmann::json& options = doc["Options"];
  // Null is accepted for both members and treated as empty, so a network without IPAM config or
  // options still reaches the interface lookup.
  if (!config.is_null() && !config.is_array()) return unreadable("the IPAM config is not a list");
  if (!options.is_null() && !options.is_object()) return unreadable("the options are not a map");
  // Each entry's IPv4 Gateway, and its IPv4 Subnet as (network, mask).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> subnets;
  if (config.is_array()) {
    for (const auto& entry : config) {
      if (!entry.is_object()) return unreadable("an IPAM config entry is not an object");
      // Both types are checked before either is read, because get<std::string> throws on a value
      // that is not text.
      for (const char* key : {"Gateway", "Subnet"})
        if (entry.contains(key) && !entry[key].is_string()) return unreadable(fmt::format("an IPAM {} is not text", key));
      if (entry.contains("Gateway")) {
        const std::string gateway = entry["Gateway"].get<std::string>();
        const auto address = parse_ipv4(gateway);
        // An IPv6 gateway does not parse and an all-zero one is useless as a listening address.
        // Both are passed over, and the entry's Subnet is still looked at.
        if (address && *address != 0) return gateway;
      }
      if (entry.contains("Subnet")) {
        const std::string subnet = entry["Subnet"].get<std::string>();
        const auto slash = subnet.find('/');
        // A subnet that cannot be used is skipped and not reported, since it only helps to choose
        // among the interface's addresses.
        if (slash == std::string::npos) continue;
        const auto network = parse_ipv4(subnet.substr(0, slash));
        const std::string bits_text = subnet.substr(slash + 1);
        // Allowing one or two digits and nothing else keeps std::stoi from throwing or
        // overflowing; values from 33 to 99 are dropped just below.
        if (!network || bits_text.empty() || bits_text.size() > 2 ||
            bits_text.find_first_not_of("0123456789") != std::string::npos)
          continue;
        const int bits = std::stoi(bits_text);
        if (bits > 32) continue;
        // A prefix of 0 is handled apart because shifting a 32-bit value by 32 is undefined. A
        // prefix of 16 shifts by 16 and gives 0xFFFF0000; a prefix of 24 shifts by 8 and gives
        // 0xFFFFFF00.
        const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
        // The host bits are cleared before storing, so a subnet written with a host address in it
        // still compares equal to a masked address.
        subnets.emplace_back(*network & mask, mask);
      }
    }
  }
  std::string interface(kDefaultBridgeInterface);
  if (options.is_object() && options.contains(kBridgeNameOption)) {
    const auto& named = options[std::string(kBridgeNameOption)];
    if (!named.is_string()) return unreadable(fmt::format("the option {} is not text", kBridgeNameOption));
    // An empty name in the option counts as not set and leaves the default interface in place.
    if (!named.get<std::string>().empty()) interface = named.get<std::string>();
  }
  const auto addresses = lookup(interface);
  if (addresses) {
    // Subnets form the outer loop, so the order of the IPAM config outranks the order in which the
    // host lists its addresses. With a prefix of 16, an address matches when its first two octets
    // equal the subnet's.
    for (const auto& [network, mask] : subnets)
      for (const auto& address : *addresses)
        if (const auto a = parse_ipv4(address); a && (*a & mask) == network) return address;
    // Reached when no address fits a subnet, or when there were no usable subnets at all.
    for (const auto& address : *addresses)
      if (const auto a = parse_ipv4(address); a && *a != 0) return address;
  }
  // The replace handler is needed because dump otherwise throws on text that is not valid UTF-8,
  // and this line is already building an error message.
  std::string shown = config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (shown.size() > kMaxShownBridgeText) shown = shown.substr(0, kMaxShownBridgeText) + "...";
  return std::unexpected(fmt::format(
      "Docker network bridge has no IPv4 gateway: its IPAM config {} names no Gateway, and host interface {} {}", shown,
      job_support::lossy_utf8(interface), addresses ? std::string("has no IPv4 address") : addresses.error()));
}

// The cause may quote the upstream credential, so the whole text is masked. The caller must have
// put the credential into the masker's values before it calls this.
std::string github_proxy_start_failure(std::string_view cause, const secrets::SecretMasker& masker) {
  return masker.mask_text(fmt::format("GitHub API proxy could not start: {}", cause));
}

// ---- ensure ----------------------------------------------------------------------

Async<Outcome<SetupEnsureExecution>> DockerManifestEnsureExecutor::execute(ManifestEnsureJobRequest request,
                                                                           const CancellationToken& token,
                                                                           const LogSender& log,
                                                                           registry_api::RegistryActor registry) {
  // 1. Budgets.
  const std::uint64_t prepare_budget = request.output_limit / 2;
  // The ensure gets the remainder, so an odd limit loses nothing: 101 gives 50 for preparation and
  // 51 here.
  const std::uint64_t ensure_budget = request.output_limit - prepare_budget;
  // True for a limit of 0 or 1, which would leave preparation with no output at all.
  if (prepare_budget == 0)
    co_return std::unexpected(std::string("manifest ensure output budget cannot fund preparation and ensure"));
  // 2.-3. Deadline and plan.
  const auto deadline = ae::Deadline::after(request.deadline);
  // No task is named, so the plan covers the stack alone. The same deadline then bounds the
  // pipeline, which gets only the time that planning has left.
  auto plan = co_await plan_within(context_, request.workspace, request.manifest, request.stack, std::nullopt, deadline,
                                   token, "manifest ensure cancelled", "manifest ensure planning exceeded its deadline");
  if (!plan) co_return std::unexpected(plan.error());
  // 4. Volume intents, before any Docker object exists.
  if (!plan->volumes.empty()) {
    // A copy is sent because plan->volumes is needed twice more, for the owner's record and for
    // the result. If the registry refuses the intents, the ensure ends with nothing created in
    // Docker.
    std::vector<ManifestVolumeResource> intents = plan->volumes;
    auto put = co_await registry.put_manifest_volume_intents(std::move(intents));
    if (!put) co_return std::unexpected(fmt::format("manifest volume intent unavailable: {}", put.error().display()));
  }
  // The registry whose containers and volumes this ensure makes.
  auto owning = RegistryEnsureOwner::of(registry);
  auto owner = co_await std::move(owning);
  if (!owner) co_return std::unexpected(fmt::format("manifest ensure: {}", owner.error()));
  // What the pipeline creates goes on record just before its create, as
  // this ensure's success records it: a create the engine carries out after
  // the daemon is gone still leaves objects the registry knows.
  owner->record_manifest_objects_of(plan->macos_guest_kind ? "manifest-guest" : "manifest-container", request.stack,
                                    plan->generation, job_support::lossy_utf8(plan->setup.workspace.native()),
                                    plan->volumes);
  // Points into the local `owner`, which lives in this coroutine's frame and so outlasts the
  // awaited pipeline that uses it.
  const vorn_setup::SetupEnsureOwner* owned_by = &*owner;
  // 5.-6. Forwarder and the first line.
  Forwarding forwarding = start_forwarding(log);
  // The forwarder is running from here on. A closed log stops it inside send_line_or_stop; past
  // this point it is ended by finish_forwarding instead.
  if (!co_await send_line_or_stop(forwarding, log, "[manifest] preparing immutable application image"))
    co_return std::unexpected(std::string("manifest log consumer closed"));
  // 7. The shared setup pipeline.
  const vorn_setup::DockerSetupEngine docker(engine_);
  // The pipeline's error is kept and not returned at once, because the forwarder must first be
  // joined so that the output already sent reaches the log.
  auto ensured = co_await vorn_setup::execute_setup_ensure_pipeline(docker, docker, request.workspace, plan->setup, deadline,
                                                                    prepare_budget, ensure_budget, token,
                                                                    *forwarding.events, log, owned_by);
  // 8.-9.
  auto forwarder = co_await finish_forwarding(forwarding, "manifest log forwarder stopped");
  // A log that could not be written outranks the pipeline's own result, even when that was a
  // success.
  if (forwarder) co_return std::unexpected(std::move(*forwarder));
  if (!ensured) co_return std::unexpected(ensured.error());
  // 10.
  if (ensured->result.image != ensured->image.image_id)
    co_return std::unexpected(std::string("manifest ensure image receipt does not match ensured app"));
  // 11.
  const std::string& container = ensured->result.container_name;
  const std::string workspace = job_support::lossy_utf8(plan->setup.workspace.native());
  // Kind, generation, workspace text and volumes repeat what was given to
  // record_manifest_objects_of above. They have to change together, or the record made before the
  // create and the one made on success would describe the same container differently.
  const std::string kind = plan->macos_guest_kind ? "manifest-guest" : "manifest-container";
  SetupEnsureExecution e;
  e.summary = fmt::format("ensured manifest {} {} as {}", plan->macos_guest_kind ? "guest" : "stack", request.stack,
                          container);
  // The identifier joins kind, stack and container name with colons: stack "web" in container
  // "web-1" gives "manifest-container:web:web-1".
  e.container = SetupEnsureResource{fmt::format("{}:{}:{}", kind, request.stack, container), container, request.stack,
                                    plan->generation, workspace};
  // The prefixed text fills the first two fields of the image resource; the engine's bare image ID
  // goes into the fourth.
  const std::string image_id = "manifest-image:" + ensured->image.image_id;
  e.image = SetupEnsureImageResource{image_id, image_id, request.stack, ensured->image.image_id, workspace};
  e.volumes = plan->volumes;
  e.autostart = plan->default_stack;
  co_return e;
}

// ---- app task --------------------------------------------------------------------

namespace {

// The read-only GitHub API proxy of a task whose plan asks for one, and the
// word for where its credential came from. Starting it hands its URL to the
// task as GITHUB_API_URL and adds the credential and the URL's path token to
// what the task's output masks.
struct TaskApiProxy {
  // Empty when the plan asks for no proxy, which is a success and not a failure.
  std::optional<github_proxy::GithubApiProxy> proxy;
  std::string credential_source;
};

// The last three parameters are changed in place: the engine gains the URL, the passthrough list
// its name, and mask_values up to two texts. A masker built before this has finished would miss
// them, so the caller builds its maskers afterwards.
Async<Outcome<TaskApiProxy>> start_task_api_proxy(const ManifestRuntimePlan& plan, const std::string& gh_program,
                                                  const std::filesystem::path& state_dir,
                                                  const vorn_engine::DockerEngine& engine, const std::string& api_base,
                                                  const github_proxy::ResponseCache& cache, const LogSender& log,
                                                  vorn_engine::DockerEngine& task_engine,
                                                  std::vector<std::string>& passthrough,
                                                  std::vector<std::string>& mask_values) {
  TaskApiProxy out;
  if (!plan.github_api_proxy) co_return out;
  // Refused before the credential is resolved, so a guest task never causes the host's login to be
  // read.
  if (plan.macos_guest_kind)
    co_return std::unexpected(std::string("github_api = \"proxy\" is not supported for macOS guest tasks"));
  auto credential = co_await github_proxy::resolve_credential(gh_program, state_dir);
  if (!credential) co_return std::unexpected(std::move(credential.error()));
  // Added before the proxy is started, so that a start failure, masked a few lines below, already
  // covers the token. An anonymous credential has no token and adds nothing.
  if (credential->token) mask_values.push_back(*credential->token);
  // The source is read here because the credential is moved into the proxy on the next line.
  out.credential_source = std::string(github_proxy::describe(credential->source));
  auto started = co_await start_task_github_proxy(engine, api_base, std::move(*credential), cache, log);
  if (!started) co_return std::unexpected(github_proxy_start_failure(started.error(), secrets::SecretMasker(mask_values)));
  out.proxy.emplace(std::move(*started));
  const std::string& url = out.proxy->url();
  // The path token is what follows the last slash: a URL ending in "/abc" adds "abc". Masking only
  // this part leaves the rest of the URL readable in the log.
  mask_values.push_back(url.substr(url.rfind('/') + 1));
  task_engine = std::move(task_engine).env("GITHUB_API_URL", url);
  passthrough.push_back("GITHUB_API_URL");
  co_return out;
}

// The lines that open a task's log before its image is verified: where its
// GitHub API proxy listens, and the preflight's warning about the GitHub
// credential its command may want. False when the log consumer is gone.
Async<bool> send_preflight_lines(const LogSender& log, const ManifestRuntimePlan& plan,
                                 const std::vector<std::string>& missing_secrets, const std::string& task,
                                 const std::optional<github_proxy::GithubApiProxy>& api_proxy,
                                 const std::string& credential_source) {
  const auto task_it = plan.setup.tasks.find(task);
  // A task name that the plan does not hold gives an empty command, which cannot look like an act
  // run; the unknown name itself is left for derive_task_command.
  const std::string command_text = task_it == plan.setup.tasks.end() ? std::string() : task_it->second.command;
  const auto warning =
      manifest_task_github_preflight(plan.task_secrets, missing_secrets, command_text, plan.github_api_proxy);
  // These lines go straight to the log and do not pass the forwarder's masker. That is why the
  // address is printed and not the URL, whose last part is the path token.
  if (api_proxy) {
    const std::string line = fmt::format(
        "[manifest-app-task] read-only GitHub API proxy on {} is GITHUB_API_URL for this task; credential: {}",
        api_proxy->address(), credential_source);
    if (!co_await send_line(log, line)) co_return false;
  }
  if (warning)
    if (!co_await send_line(log, *warning)) co_return false;
  co_return true;
}

// The runner slot of a task that runs inside a CI run: the slot's Docker
// proxy and caches attached to the container, and the slot's environment
// for the task, as "NAME=value" entries of the exec itself. They never go
// into the environment of the `docker` client that runs the exec: there
// DOCKER_HOST would point the daemon's own exec at the job's proxy instead
// of the engine. None of them is a secret. Nothing outside a run.
Async<std::optional<task_runner::RunnerAttachment>> attach_runner_slot(const ManifestAppTaskSessionRecorder& recorder,
                                                                       const std::string& container,
                                                                       const ManifestRuntimePlan& plan,
                                                                       const LogSender& log,
                                                                       std::vector<std::string>& slot_entries) {
  std::optional<task_runner::RunnerAttachment> attachment;
  const RunContext* run = recorder.run_context();
  // An empty attachment tells the caller there is no slot, so its later release does nothing.
  if (run == nullptr) co_return attachment;
  std::optional<std::string> proxy_request;
  // Left empty for a plan that does not mount the host's Docker socket; attach looks only at
  // whether a request is present.
  if (plan.setup.host_docker_socket) proxy_request = plan.setup.host_docker_socket->docker_proxy_dir;
  auto attaching = task_runner::attach(*run, container, plan.setup.workspace, manifest_cache_rules(plan.job_caches),
                                       std::move(proxy_request), log);
  attachment.emplace(co_await std::move(attaching));
  for (const auto& [name, value] : attachment->env) slot_entries.push_back(name + "=" + value);
  co_return attachment;
}

// Environment names a task may pass through: upper-case letters, digits and
// underscores, never empty.
bool valid_passthrough_names(const std::vector<std::string>& names) {
  // An empty list passes. As "=" is not among the allowed characters, a name cannot smuggle in a
  // value, which is also why the slot's "NAME=value" entries are kept in a separate list and never
  // tested here.
  return std::all_of(names.begin(), names.end(), [](const std::string& n) {
    return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
  });
}

// The word the session records for how the task's run ended.
std::string task_outcome_word(const std::optional<vorn_setup::SetupTaskError>& error) {
  using Kind = vorn_setup::SetupTaskError::Kind;
  // "uncertain" takes in cancellation, the deadline and the remaining kinds, so the record never
  // claims that a command ended when only its client is known to have gone.
  return !error                          ? "succeeded"
         : error->kind() == Kind::Exited  ? "failed"
         : error->kind() == Kind::Stopped ? "stopped"
                                          : "uncertain";
}

// What the job reports for a run that did not succeed: an exec client that
// ended leaves the remote command's completion unknown.
std::string task_failure_text(const vorn_setup::SetupTaskError& error, const secrets::SecretMasker& masker) {
  using Kind = vorn_setup::SetupTaskError::Kind;
  // A fixed text, so it needs no masking; the two below it carry messages that may quote the
  // task's output.
  if (error.kind() == Kind::Cancelled || error.kind() == Kind::DeadlineExceeded)
    return "manifest app task exec client ended; remote command completion is unknown";
  if (error.kind() == Kind::Stopped)
    return masker.mask_text(fmt::format("manifest app task ended early: {}", error.message()));
  return masker.mask_text(error.message());
}

}  // namespace


Async<Outcome<std::string>> DockerManifestAppTaskExecutor::execute(ManifestAppTaskJobRequest request,
                                                                   const CancellationToken& token, const LogSender& log,
                                                                   std::shared_ptr<ManifestAppTaskSessionRecorder> recorder) {
  using vorn_setup::SetupTaskError;
  constexpr std::string_view kLogClosed = "manifest app task log consumer closed";
  constexpr std::string_view kStopped = "manifest app task log forwarder stopped";
  // 1.-2.
  const std::uint64_t quarter = request.output_limit / 4;
  // The exec gets the last quarter plus what the division dropped: a limit of 103 gives quarters
  // of 25 and 28 for the exec. Image preparation and the ownership proof are each given one
  // quarter.
  const std::uint64_t exec_budget = request.output_limit - 3 * quarter;
  // True for limits below 4, where the steps before the exec would have no output allowance.
  if (quarter == 0)
    co_return std::unexpected(std::string("manifest app task output budget cannot fund validation and execution"));
  // One deadline covers the whole job. Later steps take what left_of still gives, so time spent on
  // planning or the image shortens the run.
  const auto deadline = ae::Deadline::after(request.deadline);
  // 3.
  auto plan = co_await plan_within(context_, request.workspace, request.manifest, request.stack, request.task, deadline,
                                   token, "manifest app task cancelled before ownership inspection",
                                   "manifest app task planning exceeded its deadline");
  if (!plan) co_return std::unexpected(plan.error());
  // 4. Secrets.
  auto secrets = load_manifest_task_secrets(context_.state_dir, plan->task_secrets);
  if (!secrets) co_return std::unexpected(secrets.error());
  // Two engines exist from here on: engine_ without secrets, used for the image, the proof and the
  // gateway, and task_engine with them, used only for the exec.
  auto [task_engine, passthrough] = secrets->docker_engine(engine_);
  std::vector<std::string> mask_values;
  for (const auto& [name, value] : secrets->environment) mask_values.push_back(value);
  // 5. The GitHub API proxy.
  auto proxying = start_task_api_proxy(*plan, gh_program_, context_.state_dir, engine_, github_api_base_, github_cache_,
                                       log, task_engine, passthrough, mask_values);
  // Has to finish before the maskers below are built, since it can add the GitHub credential and
  // the proxy's path token to mask_values.
  auto proxied = co_await std::move(proxying);
  if (!proxied) co_return std::unexpected(std::move(proxied.error()));
  std::optional<github_proxy::GithubApiProxy> api_proxy = std::move(proxied->proxy);
  const std::string credential_source = std::move(proxied->credential_source);
  // 6.-7.
  const secrets::SecretMasker final_masker(mask_values);
  // The forwarder gets a masker of its own because masking a stream keeps held-back text between
  // chunks. final_masker serves whole texts: errors and the closing summary.
  Forwarding forwarding = start_forwarding(log, secrets::SecretMasker(mask_values));
  // Ends the job with an error once the forwarder runs. It stops the API proxy, then waits for the
  // forwarder so that output already produced reaches the log before the job fails. A forwarder
  // failure replaces the given text; otherwise the text is masked. `text` is taken by value
  // because it must survive the wait.
  auto fail = [&](std::string text) -> Async<Outcome<std::string>> {
    api_proxy.reset();
    auto f = co_await finish_forwarding(forwarding, kStopped);
    co_return std::unexpected(f ? std::move(*f) : final_masker.mask_text(text));
  };
  // For a log that is gone: there is nobody left to drain to, so the forwarder is aborted and not
  // awaited.
  auto closed = [&]() -> Outcome<std::string> {
    api_proxy.reset();
    forwarding.abort();
    return std::unexpected(std::string(kLogClosed));
  };
  // 8.-9.2 Preflight.
  auto preflight = send_preflight_lines(log, *plan, secrets->missing, request.task, api_proxy, credential_source);
  if (!co_await std::move(preflight)) co_return closed();
  // 9.3 A guest task gets nothing from the daemon's environment.
  if (plan->guest_task && !passthrough.empty())
    co_return co_await fail("manifest task secrets are not supported for macOS guest tasks");
  // 9.4-9.6 Image verification.
  if (token.is_cancelled() || left_of(deadline) == std::chrono::nanoseconds::zero())
    co_return co_await fail("manifest app task ended before image verification");
  if (!co_await send_line(log, "[manifest-app-task] verifying immutable application image")) co_return closed();
  const vorn_setup::DockerSetupEngine docker(engine_);
  // Uses the engine without the task's secrets and only one quarter of the output budget; the time
  // limit is read again here, after the earlier steps.
  auto prepared = co_await vorn_setup::prepare_setup_image(docker, plan->setup, token, *forwarding.events, quarter,
                                                           left_of(deadline));
  if (!prepared) co_return co_await fail(prepared.error().message());
  // 9.7-9.8 Ownership proof.
  if (token.is_cancelled() || left_of(deadline) == std::chrono::nanoseconds::zero())
    co_return co_await fail("manifest app task ended before ownership inspection");
  if (!co_await send_line(log, "[manifest-app-task] proving exact managed application ownership")) co_return closed();
  // The request points at plan->setup and the prepared image and does not own them, so both must
  // stay in place until the adoption has been awaited.
  vorn_setup::SetupEnsureRequest proof{request.workspace, quarter, left_of(deadline), &plan->setup, &*prepared, token,
                                       *forwarding.events};
  auto adopted = co_await vorn_setup::adopt_setup_app(docker, std::move(proof));
  if (!adopted) co_return co_await fail(adopted.error().message());
  // The task does not start a stopped application; being adopted is not enough.
  if (!adopted->running) co_return co_await fail("manifest app task requires the exact managed application to be running");
  // Later steps use the name that the proof returned, so the exec goes to the very container whose
  // ownership was shown.
  const std::string container = adopted->container_name;
  const std::string workspace_text = job_support::lossy_utf8(plan->setup.workspace.native());
  if (!co_await send_line(log, fmt::format("[manifest-app-task] verified {} binds workspace {}", container, workspace_text)))
    co_return closed();
  // 9.9
  if (token.is_cancelled() || left_of(deadline) == std::chrono::nanoseconds::zero())
    co_return co_await fail("manifest app task ended before exec; remote command was not started");

  // 9.10 The guest road. Its copy of the event sender is gone before the
  // forwarder is awaited.
  if (plan->guest_task) {
    // Declared outside the block so that the result outlives the road. The road carries an event
    // sender, and if it were still alive when finish_forwarding joins the forwarder, the channel
    // would stay open and the join would wait forever.
    Outcome<std::string> rode;
    {
      ManifestGuestRoad road{exec_budget,   deadline,  token,          log,           *forwarding.events,
                             recorder,      context_.state_dir,        guest_transport_, request.task,
                             plan->setup.workspace,    container,      adopted->image,   *plan->guest_task};
      auto riding = run_manifest_guest_road(std::move(road));
      rode = co_await std::move(riding);
    }
    api_proxy.reset();
    auto forwarder = co_await finish_forwarding(forwarding, kStopped);
    // The same order as in the ensure: a forwarder failure comes before the road's own result.
    if (forwarder) co_return std::unexpected(std::move(*forwarder));
    if (!rode) co_return std::unexpected(final_masker.mask_text(rode.error()));
    co_return final_masker.mask_text(*rode);
  }

  // Exec road. 1. The runner slot.
  std::vector<std::string> slot_entries;
  auto attaching = attach_runner_slot(*recorder, container, *plan, log, slot_entries);
  std::optional<task_runner::RunnerAttachment> attachment = co_await std::move(attaching);
  // Moves the attachment into a local and empties the optional before awaiting, so a second call
  // finds nothing and the teardown runs once at most.
  auto release = [&]() -> Async<void> {
    if (!attachment) co_return;
    task_runner::RunnerAttachment held = std::move(*attachment);
    attachment.reset();
    co_await task_runner::finish(std::move(held), log);
  };
  // 2.-3.
  if (!co_await send_line(log, "[manifest-app-task] running declared task " + request.task)) co_return closed();
  // Gives text on failure and nothing on success. A closed log comes back as text and not through
  // closed(), so the caller can still release the runner slot before it ends the job.
  auto retire = [&]() -> Async<std::optional<std::string>> {
    auto lines = co_await recorder->stop_retired_generations(workspace_text, request.stack, container);
    for (auto& line : lines)
      if (!co_await send_line(log, line)) co_return std::string(kLogClosed);
    co_return std::nullopt;
  };
  // Runs before the task is recorded as begun. On failure the slot is released first and the
  // forwarder joined after, so that the lines of the teardown can still be logged.
  if (auto r = co_await retire()) {
    co_await release();
    co_return co_await fail(std::move(*r));
  }
  // 4.
  if (auto begun = co_await recorder->begin(container); !begun) {
    co_await release();
    co_return co_await fail("manifest app task ownership recording unavailable");
  }
  // 5. The run.
  std::optional<SetupTaskError> task_error;
  // From here until recorder->finish no path returns early. Problems are collected in task_error,
  // so that a session that was begun is also finished and the slot released.
  auto command = vorn_setup::derive_task_command(request.workspace, request.task, plan->setup, *prepared);
  if (!command) task_error = command.error();
  // Each check is guarded by !task_error, so the first problem found is the one reported.
  if (!task_error && !valid_passthrough_names(passthrough)) task_error = SetupTaskError::invalid("passthrough environment name is invalid");
  if (!task_error && token.is_cancelled()) task_error = SetupTaskError::cancelled();
  // Read once, so the value tested for zero is the same one that is passed as the limit.
  const auto run_time = left_of(deadline);
  if (!task_error && run_time == std::chrono::nanoseconds::zero()) task_error = SetupTaskError::deadline();
  if (!task_error) {
    std::vector<std::string> environment = passthrough;
    // The two kinds of entry meet here: bare names, whose values task_engine's environment holds,
    // and the slot's entries, which carry their values themselves.
    environment.insert(environment.end(), slot_entries.begin(), slot_entries.end());
    vorn_setup::SetupAppTaskRun run{container, vorn_setup::new_task_token(container, request.task),
                                    std::move(environment), command->command, request.followed};
    vorn_engine::CommandLimits limits{exec_budget, run_time};
    // The only engine wrapper built on task_engine; the steps before it used engine_.
    const vorn_setup::DockerSetupEngine task_docker(task_engine);
    vorn_engine::EventSender sink = *forwarding.events;
    // The remote command starts only inside this call. An empty result means that it succeeded.
    task_error = co_await vorn_setup::run_setup_app_task(task_docker, std::move(run), limits, token, std::move(sink));
  }
  // 6. The attachment's proxy stops and what the run left in Docker goes.
  co_await release();
  // 7. Recording.
  std::string outcome = task_outcome_word(task_error);
  // A failure to record is kept for later and not returned here, because the proxy and the
  // forwarder still have to be ended.
  auto finished = co_await recorder->finish(std::move(outcome));
  // 8. Only once the completion is on record.
  std::optional<std::string> retired;
  // If the completion is not on record, no older generation is stopped, and the job fails further
  // down for the recording instead.
  if (finished) retired = co_await retire();
  // 10. Finish.
  api_proxy.reset();
  auto forwarder = co_await finish_forwarding(forwarding, kStopped);
  // The order of these checks sets which failure the job reports: log, recording, retirement, then
  // the task's own error. A task that succeeded still gives a failed job when its completion could
  // not be recorded.
  if (forwarder) co_return std::unexpected(std::move(*forwarder));
  if (!finished) co_return std::unexpected(std::string("manifest app task completion recording unavailable"));
  if (retired) co_return std::unexpected(std::move(*retired));
  if (task_error) co_return std::unexpected(task_failure_text(*task_error, final_masker));
  co_return final_masker.mask_text(fmt::format("completed declared manifest task {} in managed container {} with image {}",
                                               request.task, container, prepared->image_id));
}

// ---- planner --------------------------------------------------------------------

Outcome<std::vector<std::string>> NativeManifestPlanner::converge_stack_names(const std::filesystem::path& workspace,
                                                                              const std::string& manifest) const {
  return vorn_manifest::manifest_converge_stack_names(workspace, manifest);
}

// Takes the result of a finished ensure, which execute gives only on success, so a contract is
// always made from what was really ensured and not from the request alone.
Outcome<ManifestRecoveryContract> NativeManifestPlanner::recovery_contract(const ManifestEnsureJobRequest& request,
                                                                           const SetupEnsureExecution& execution,
                                                                           job_api::JobId job_id) const {
  return manifest_recovery::manifest_recovery_contract(request, execution, job_id);
}

}  // namespace vorn_service::executors
