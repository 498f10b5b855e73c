#pragma once
// Attaching a task that runs on a runner slot to that slot: the task's
// container gets the slot's CPU and memory limits, the runner ledger learns
// the container, and, when the daemon runs per-job Docker proxies and the
// task's container can see the proxy directory, the task gets its own
// Docker API socket (DOCKER_HOST) whose proxy labels and limits what the
// task creates through it and maps its volumes onto the job's caches. That
// is the job's Docker accounting, not a wall: the stack that mounts the
// host's Docker socket also gives the task the engine itself.
//
// Attachment never fails: a step that cannot be done becomes a line in the
// job's log and the task runs without it. `finish` stops the proxy and tears
// down what the run left in Docker.
//
//   auto attached = co_await task_runner::attach(*run, container, workspace, rules, proxy_request, log);
//   ... run the task with attached.env ...
//   co_await task_runner::finish(std::move(attached), log);

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn_service/docker_proxy.hpp"
#include "vorn_service/executors.hpp"
#include "vorn_service/run_context.hpp"

namespace vorn_service::task_runner {

using executors::Async;
using executors::LogSender;

// Output and time bound of the limit update and of the socket check.
inline constexpr std::uint64_t kDockerStepOutputBytes = 65536;
inline constexpr std::chrono::seconds kDockerStepTimeout{30};
// Hexadecimal digits of a cache key after its letter.
inline constexpr std::size_t kCacheKeyDigits = 10;

struct RunnerAttachment {
  executors::RunContext run;
  std::vector<std::pair<std::string, std::string>> env;
  std::unique_ptr<docker_proxy::DockerProxy> proxy;
};

// Attaches the task in `container` to the run's slot. `proxy_request` is
// present when the task's plan mounts the host Docker socket together with
// the daemon's proxy directory; only its presence matters.
Async<RunnerAttachment> attach(executors::RunContext run, std::string container, std::filesystem::path workspace,
                               std::vector<runners::CacheRule> rules, std::optional<std::string> proxy_request,
                               LogSender log);

// Stops the attachment's proxy, removes what the run left in Docker and
// reports the teardown to the job's log when it removed or failed anything.
Async<void> finish(RunnerAttachment attachment, LogSender log);

// "none", or "{name}={volume|destination|?} ({mode}, {scope})" per rule,
// lower-cased, joined with ", ".
std::string describe_rules(const std::vector<runners::CacheRule>& rules);

// The job's repository and workspace cache keys; the repository identity is
// git's remote.origin.url of the workspace, else the workspace text.
Async<runners::CacheKeys> cache_keys(std::filesystem::path workspace);
// The same keys from an identity already read (none: the workspace text).
runners::CacheKeys cache_keys_for(std::string_view workspace_text, const std::optional<std::string>& identity);

}  // namespace vorn_service::task_runner
