// Every argument of an awaited call below is a named value: g++ 12 destroys
// temporaries of an awaited full-expression twice.

#include "vorn_service/task_runner.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <fmt/format.h>

#include "hosket_api/hash.hpp"
#include "vorn_engine/docker_api.hpp"
#include "vorn_engine/docker_engine.hpp"
#include "vorn_service/docker_proxy_scope.hpp"
#include "vorn_service/job_support.hpp"
#include "vorn_service/secret_store.hpp"
#include "vorn_base/text.hpp"

namespace vorn_service::task_runner {

namespace ae = hosket_api::async_engine;
using vorn_engine::CommandLimits;
using vorn_engine::DockerEngine;

namespace {

// The slot container's own cgroup, with the engine's cgroupfs driver: the
// containers the job creates go below it, so that the slot's CPU, memory and
// swap ceilings hold for all of them together. The systemd driver names
// cgroups by slice, and an engine that does not say which driver it uses
// gets none: each container then has the slot's ceilings of its own.
std::string slot_cgroup(const std::string& socket, const std::string& container) {
  // Both calls are blocking requests to the engine, so attach runs this function through
  // launch_blocking and not on the coroutine's own thread.
  const vorn_engine::DockerApi api(socket);
  auto info = api.get_json("/info");
  if (!info || !info->is_object() || info->value("CgroupDriver", std::string()) != "cgroupfs") return {};
  auto inspected = api.get_json("/containers/" + vorn_engine::docker_api::encode(container) + "/json");
  if (!inspected || !inspected->is_object()) return {};
  const std::string id = inspected->value("Id", std::string());
  std::string parent;
  if (const auto host = inspected->find("HostConfig"); host != inspected->end() && host->is_object())
    parent = host->value("CgroupParent", std::string());
  // An empty id would name the parent itself, and an id with a slash would add path levels, so
  // both give no cgroup. Otherwise id "abc" with no CgroupParent gives "/docker/abc", and with the
  // parent "/jobs" it gives "/jobs/abc".
  if (id.empty() || id.find('/') != std::string::npos) return {};
  if (parent.empty()) parent = "/docker";
  return parent + "/" + id;
}

// "1.5", "2": the shortest decimal text that reads back as the same number.
std::string cpus_text(double cpus) { return fmt::format("{}", cpus); }

// The result is built as its own string in the same statement that holds the decoded temporary, so
// nothing returned refers to that temporary.
std::string trimmed_lossy(std::string_view bytes) {
  return std::string(vorn_base::trim_white_space(job_support::lossy_utf8(bytes)));
}

// The git call in cache_keys and both docker commands in attach run under these bounds, so none of
// them can hold a job up without end.
CommandLimits step_limits() {
  return CommandLimits{kDockerStepOutputBytes, std::chrono::duration_cast<std::chrono::nanoseconds>(kDockerStepTimeout)};
}

// Offers a line to the job's log without waiting: a full or closed log
// drops it, so Docker traffic never waits for a slow log reader.
runners::LogSink offering_sink(const LogSender& log) {
  // The sender is captured by value because the sink is stored in the proxy settings and the job's
  // volumes, which outlive the statement that made it.
  return [log](const std::string& line) { (void)log.try_send(line); };
}

// The line is taken by value so that the coroutine frame owns it while the send is suspended. The
// sender is only a reference: the caller must keep it alive until the await ends, as attach and
// finish do with their own parameter.
Async<void> send_line(const LogSender& log, std::string line) {
  auto sent = co_await log.send(std::move(line));
  (void)sent;  // a job whose log is gone still runs
}

// Equal texts give equal keys. The leading letter keeps the two kinds of key apart even when they
// hash the same text.
std::string key_of(char letter, std::string_view text) {
  return std::string(1, letter) + hosket_api::hash::blake3_bytes(text).to_hex().substr(0, kCacheKeyDigits);
}

}  // namespace

// Two checkouts with the same remote URL share the 'r' key but have different 'w' keys. Without an
// identity both keys hash the workspace text and differ only in their first letter.
runners::CacheKeys cache_keys_for(std::string_view workspace_text, const std::optional<std::string>& identity) {
  return {key_of('r', identity ? std::string_view(*identity) : workspace_text), key_of('w', workspace_text)};
}

// Asks git for the origin URL and uses it as the identity. A git that fails to run, a non-zero
// exit (git config --get exits with 1 when the key is unset) and a blank URL all fall back to the
// workspace text, so this never fails for want of a remote.
Async<runners::CacheKeys> cache_keys(std::filesystem::path workspace) {
  const std::string text = job_support::workspace_text(workspace);
  const DockerEngine git = DockerEngine::from_parts(
      "git", {"-C", workspace.string(), "config", "--get", "remote.origin.url"});
  auto run = git.capture_async(step_limits());
  auto got = co_await std::move(run);
  std::optional<std::string> identity;
  if (got && got->status == 0) {
    std::string url = trimmed_lossy(got->stdout);
    // A blank URL must not count as an identity: all such workspaces would hash the same empty
    // text and share one 'r' key.
    if (!url.empty()) identity = std::move(url);
  }
  co_return cache_keys_for(text, identity);
}

std::string describe_rules(const std::vector<runners::CacheRule>& rules) {
  if (rules.empty()) return "none";
  std::string out;
  for (const auto& rule : rules) {
    // The "?" alternative makes the whole conditional a temporary string, whose life the const
    // reference extends to the end of this iteration. A volume wins over a destination when a rule
    // has both.
    const std::string& target = rule.volume ? *rule.volume : rule.destination ? *rule.destination : std::string("?");
    std::string one = fmt::format("{}={} ({}, {})", rule.name, target, runners::cache_mode_name(rule.mode),
                                  runners::cache_scope_name(rule.scope));
    // Lower-cases the whole entry, names and paths included, so the text suits a log line but not
    // matching. The unsigned char parameter matters: std::tolower is undefined for the negative
    // values a plain char can hold.
    std::transform(one.begin(), one.end(), one.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!out.empty()) out += ", ";
    out += one;
  }
  return out;
}

// Works in stages: record the container, apply the limits, fill the environment, then try to start
// the proxy. The early returns for a missing or unusable proxy still hand back the environment
// gathered so far, with a null proxy, and finish then tears down by the run alone. The parameters
// are values because the coroutine uses them after it has suspended.
Async<RunnerAttachment> attach(executors::RunContext run, std::string container, std::filesystem::path workspace,
                               std::vector<runners::CacheRule> rules, std::optional<std::string> proxy_request,
                               LogSender log) {
  RunnerAttachment attached{run, {}, nullptr};
  const auto& record = run.record;
  const std::shared_ptr<runners::Runners> ledger = run.runners;
  const RunnerCapacity capacity = ledger ? ledger->capacity() : RunnerCapacity{};

  if (ledger) {
    auto change = runners::RunChange::container(container);
    // The closure runs on another thread, so it owns copies of all it uses. It is awaited so that
    // the container is on record before the later steps, but a failed update does not stop the
    // job.
    auto update = ae::launch_blocking([ledger, job = record.job_id, change] { ledger->update(job, change); });
    auto updated = co_await update.join();
    (void)updated;
  }

  // Slots are stored from zero and shown from one: slot 0 of 4 reads "1/4" here, while
  // VORN_RUNNER_SLOT below gets the plain "0".
  const std::string slot_text =
      record.slot ? fmt::format("{}/{}", *record.slot + 1, capacity.slots) : std::string("-");
  const double cpus = applied_cpus(capacity.cpus, usable_processors());
  std::vector<std::string> limits;
  if (cpus > 0) limits.push_back("--cpus=" + cpus_text(cpus));
  if (capacity.memory) {
    limits.push_back(fmt::format("--memory={}", *capacity.memory));
    // Docker's --memory-swap is the total of memory and swap, so giving it the same value as
    // --memory leaves the container no swap.
    limits.push_back(fmt::format("--memory-swap={}", *capacity.memory));
  }
  std::string slot_line = fmt::format("[vorn] runner slot {}, run {}", slot_text, record.run);
  // docker update refuses a call without any option, so it is skipped when there is no limit to
  // set. A failed update is not fatal either: the reason goes on the slot line and the job runs
  // on.
  if (!limits.empty()) {
    std::vector<std::string> args{"update"};
    args.insert(args.end(), limits.begin(), limits.end());
    args.push_back(container);
    const DockerEngine update = DockerEngine::docker().with_args(args);
    auto running = update.capture_async(step_limits());
    auto got = co_await std::move(running);
    if (!got) {
      slot_line += ", limits NOT applied: " + got.error().text();
    } else if (got->status != 0) {
      slot_line += ", limits NOT applied: " + trimmed_lossy(got->stderr);
    } else {
      std::string joined;
      for (const auto& a : limits) joined += (joined.empty() ? "" : " ") + a;
      slot_line += ", limits " + joined;
    }
  }
  co_await send_line(log, std::move(slot_line));

  attached.env.emplace_back("VORN_JOB_ID", std::to_string(record.job_id));
  attached.env.emplace_back("VORN_RUN", record.run);
  attached.env.emplace_back("VORN_RUNNER_CPUS", cpus > 0 ? cpus_text(cpus) : std::string());
  if (record.slot) attached.env.emplace_back("VORN_RUNNER_SLOT", std::to_string(*record.slot));

  if (!ledger || !proxy_request || !ledger->proxy_dir()) co_return attached;
  const std::optional<std::filesystem::path> socket = ledger->proxy_socket(record.job_id);
  if (!socket) co_return attached;

  auto keys_running = cache_keys(workspace);
  runners::CacheKeys keys = co_await std::move(keys_running);
  const runners::LogSink sink = offering_sink(log);

  docker_proxy::ProxySettings settings;
  const auto api = vorn_engine::DockerApi::from_environment();
  if (api) settings.upstream = api->socket_path();
  settings.run_id = record.run;
  settings.name_suffix = runners::run_suffix(record.run);
  settings.labels = runners::Runners::labels(record);
  settings.nano_cpus = runners::nano_cpus_for(cpus);
  settings.memory_limit = capacity.memory;
  settings.volumes = runners::JobVolumes::create(ledger, record.job_id, rules, std::move(keys), sink);
  settings.activity = run.activity;
  settings.note_sink = sink;
  if (api) {
    auto finding = ae::launch_blocking(
        [socket = api->socket_path(), container] { return slot_cgroup(socket, container); });
    auto found = co_await finding.join();
    if (found) settings.cgroup_parent = std::move(*found);
  }

  std::unique_ptr<docker_proxy::DockerProxy> proxy;
  // Without an engine API there is no upstream for the proxy to forward to, so the job goes on
  // without one.
  if (!api) {
    co_await send_line(log, "[vorn] docker proxy could not start (no Docker engine API socket); running without "
                            "Docker accounting");
    co_return attached;
  }
  auto started = docker_proxy::DockerProxy::start(*socket, std::move(settings));
  if (!started) {
    co_await send_line(log, fmt::format("[vorn] docker proxy could not start ({}); running without Docker accounting",
                                        started.error().message));
    co_return attached;
  }
  proxy = std::move(*started);

  // The job gets the socket under the host's path, so that same path must lead to a socket inside
  // the container too. The test can only run after the start, which creates the socket; when it
  // fails, the proxy is stopped again because nothing could reach it.
  const DockerEngine check = DockerEngine::docker().with_args({"exec", container, "test", "-S", socket->string()});
  auto checking = check.capture_async(step_limits());
  auto seen = co_await std::move(checking);
  if (!seen || seen->status != 0) {
    co_await send_line(log, "[vorn] docker proxy socket is not visible in the container; running without Docker "
                            "accounting");
    proxy->stop();
    co_return attached;
  }

  const std::string socket_text = job_support::workspace_text(*socket);
  {
    auto change = runners::RunChange::proxy_socket(socket_text);
    auto update = ae::launch_blocking([ledger, job = record.job_id, change] { ledger->update(job, change); });
    auto updated = co_await update.join();
    (void)updated;
  }
  // DOCKER_HOST is set only after the start and the visibility check have both passed, so no early
  // return leaves the job pointed at a proxy it cannot use.
  attached.env.emplace_back("DOCKER_HOST", "unix://" + socket_text);
  co_await send_line(log, fmt::format("[vorn] docker proxy for this job: containers it creates are labelled run={} "
                                      "and limited to the slot; caches: {}",
                                      record.run, describe_rules(rules)));
  attached.proxy = std::move(proxy);
  co_return attached;
}

Async<void> finish(RunnerAttachment attachment, LogSender log) {
  // The containers the job's proxy made are the run's; another one that
  // carries the run's label was made by someone else from the run's image.
  std::shared_ptr<const docker_proxy::CreatedContainers> created;
  if (attachment.proxy) {
    // The proxy is stopped before its set is read, so that the job can add nothing more through
    // it. The set is held by a shared pointer and so survives the reset below.
    attachment.proxy->stop();
    created = attachment.proxy->created();
    attachment.proxy.reset();
  }
  const auto& record = attachment.run.record;
  const auto started = std::chrono::steady_clock::now();
  const bool has_docker = attachment.run.runners && attachment.run.runners->docker();
  // With no Docker or no API the result is an empty Teardown, which ends in silence below. Without
  // a proxy there is no set to check against, so all that belongs to the run by its label is
  // removed.
  auto teardown = ae::launch_blocking([has_docker, created, run = record.run]() -> vorn_engine::Teardown {
    if (!has_docker) return {};
    const auto api = vorn_engine::DockerApi::from_environment();
    if (!api) return {};
    if (!created) return api->teardown_run(run);
    // An image is the run's when the run tagged it (its tags carry the run's
    // suffix) or it has no tag at all (a build the run left untagged); one
    // built from the run's image by someone else has tags of its own.
    const std::string tail = "-" + runners::run_suffix(run) + ":";
    // The predicate says whether an object may be removed. Anything but an image must be in the
    // created set. For images the dash and colon in the tail mark the suffix's ends: with suffix
    // "x1", "app-x1:latest" matches and "app-x12:latest" does not.
    return api->teardown_run_created(run, [&](std::string_view kind, const std::string& id) {
      if (kind != "images") return created->contains(id);
      auto image = api->get_json("/images/" + vorn_engine::docker_api::encode(id) + "/json");
      // An image that cannot be inspected is left alone, since its tags cannot show whose it is.
      if (!image || !image->is_object()) return false;
      const auto tags = image->find("RepoTags");
      if (tags == image->end() || !tags->is_array() || tags->empty()) return true;
      return std::any_of(tags->begin(), tags->end(), [&](const nlohmann::json& tag) {
        return tag.is_string() && tag.get_ref<const std::string&>().find(tail) != std::string::npos;
      });
    });
  });
  auto done = co_await teardown.join();
  if (!done) co_return;
  const vorn_engine::Teardown& t = *done;
  if (t.containers + t.networks + t.volumes + t.images == 0 && t.failures.empty()) co_return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::string text = fmt::format("[vorn] teardown of run {} in {} ms: {}", record.run, ms.count(), t.summary());
  // substr(7) drops the leading "[vorn] ", seven characters, because this line has a prefix of its
  // own. It must come before the send, which moves the text away.
  if (!t.failures.empty()) std::fprintf(stderr, "vorn: job %llu %s\n", static_cast<unsigned long long>(record.job_id),
                                        text.substr(7).c_str());
  co_await send_line(log, std::move(text));
}

}  // namespace vorn_service::task_runner
