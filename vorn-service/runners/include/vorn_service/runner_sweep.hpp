#pragma once
// The start-up sweep of what earlier daemons' runner runs left behind: the
// runs still listed in the runner ledger file (orphaned runs) and the runs
// named by the run label of Docker objects of this state directory that no
// live run owns (stray runs). For each, the task processes still running in
// its container are ended and its labelled containers, networks and volumes
// removed; the ledger file is then rewritten and every clean-up reported as
// a line on standard error behind "vorn runners: ".
//
// Nothing is touched on a name alone: a container is signalled only after
// an inspection shows the run's own labels, and only objects that carry both
// the run label and this state directory's daemon label are removed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_engine/docker_api.hpp"
#include "vorn_service/runners.hpp"

namespace vorn_service::runner_sweep {

// Bounds of the command that ends a container's task processes.
inline constexpr std::chrono::seconds kProcessEndingLimit{20};
inline constexpr std::uint64_t kProcessEndingOutputBytes = 4096;

// Ends every process of the container except process 1, its own shell and
// idle "sleep 3600" keepers: TERM, 2 s, KILL, then counts the survivors and
// prints "signalled=N left=M".
inline constexpr std::string_view kProcessEndingScript =
    "self=$$\n"
    "idle() { [ \"$(tr '\\0' ' ' < \"/proc/$1/cmdline\" 2>/dev/null)\" = \"sleep 3600 \" ]; }\n"
    "targets() { for p in /proc/[0-9]*; do p=${p#/proc/}; [ \"$p\" = 1 ] || [ \"$p\" = \"$self\" ] || idle \"$p\" "
    "|| echo \"$p\"; done; }\n"
    "n=0; for p in $(targets); do kill -s TERM \"$p\" 2>/dev/null && n=$((n+1)); done\n"
    "[ \"$n\" = 0 ] || sleep 2\n"
    "for p in $(targets); do kill -s KILL \"$p\" 2>/dev/null; done\n"
    "sleep 0.2; left=0; for p in $(targets); do [ -d \"/proc/$p\" ] && left=$((left+1)); done\n"
    "echo \"signalled=$n left=$left\"";

// What the sweep asks of Docker. Blocking.
struct InspectedContainer {
  std::string id;
  std::map<std::string, std::string> labels;
};

class SweepDocker {
 public:
  virtual ~SweepDocker() = default;
  // The full identity and the labels of the named container; none when it
  // does not exist or cannot be inspected.
  virtual std::optional<InspectedContainer> inspect_container(const std::string& name) const = 0;
  // Runs the process-ending script in the container of that full identity
  // (the one whose labels were checked, whatever now holds its name): its
  // standard output when it ran and exited 0, none otherwise.
  virtual std::optional<std::string> end_processes(const std::string& id) const = 0;
  // Removes the containers (forced, with their volumes), networks and
  // volumes whose run label is `run` and whose daemon label is `daemon`;
  // objects already gone are neither counted nor failures.
  virtual vorn_engine::Teardown teardown(const std::string& run, const std::string& daemon) const = 0;
};

// The sweep's Docker for this process's engine: the docker tool for the
// container steps and the engine API for the teardown; none when there is no
// engine API socket.
std::shared_ptr<const SweepDocker> docker_from_environment();

// "its container was not running; ", "signalled {} task process(es), {}
// still running; " and the like: the note on one recorded container.
std::string container_note(const runners::RunRecord& record, const std::string& daemon_identity,
                           const SweepDocker* docker);

// The counts that the script printed ("?" for a missing one).
std::pair<std::string, std::string> script_counts(std::string_view output);

// The sweep; `docker` none when the engine cannot be reached (the tallies
// then say the teardown was skipped). Each line is passed to `print`
// without its prefix and returned in print order. Never fails.
std::vector<std::string> reap_orphaned_runs(runners::Runners& ledger, const SweepDocker* docker,
                                            const std::function<void(const std::string&)>& print);

// The sweep with the environment's Docker, printing on standard error.
std::vector<std::string> reap_orphaned_runs(runners::Runners& ledger);

}  // namespace vorn_service::runner_sweep
