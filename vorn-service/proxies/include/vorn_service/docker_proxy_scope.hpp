#pragma once
// Which of the job's requests act on one container, and whether that
// container is the run's. A request that names a container (start, update,
// exec, inspect, attach, logs, kill, stop, remove, archive, ...) or an exec
// reaches the engine only when the container carries the run's label; the
// engine itself is asked, on a connection of its own, what a name or id
// stands for. The body checks of start, update and exec create are here too.
//
// These rules keep the job's Docker use within its run's accounting (labels,
// limits, teardown). They are not a wall: whoever reaches the engine's own
// socket is not bound by them.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_base/io_error.hpp"
#include "vorn_service/docker_proxy_rewrite.hpp"

namespace vorn_service::docker_proxy {

// The object a request's API path acts on.
struct Scope {
  enum class Kind { Container, Exec };
  Kind kind = Kind::Container;
  std::string id;    // the name or id as the request gives it (decoded)
  std::string verb;  // the segment after it ("start", "update", "exec", ...); empty for the object itself
};

// The container or exec that `path` (a decoded API path without its version)
// acts on with `method`, or nothing for a request that names none (the list,
// create and prune of containers, and every other endpoint).
std::optional<Scope> request_scope(std::string_view method, std::string_view path);

enum class Ownership { InRun, Foreign, Absent };

// Whether the container the engine finds under `ref` carries the run label
// with `settings.run_id`; Absent when the engine knows no such container.
[[nodiscard]] std::expected<Ownership, IoError> container_ownership(const ProxySettings& settings, std::string_view ref);
// The same for the container an exec belongs to.
[[nodiscard]] std::expected<Ownership, IoError> exec_ownership(const ProxySettings& settings, std::string_view exec_id);

// The first reason the create may not go to the engine because of what it
// names there: a VolumesFrom or a container: mode outside the run, or an
// image whose labels hold an ownership label. Nothing when it may go (also
// when the body is not a JSON object: the rewrite reports that).
[[nodiscard]] std::expected<std::optional<std::string>, IoError> create_reach(std::string_view body,
                                                                              const ProxySettings& settings);

// Why a start body is refused: any host configuration in it (only an empty
// body, null or {} is started).
std::optional<std::string> start_refusal(std::string_view body);
// Why an update is refused: a CPU or memory ceiling raised past the slot's.
std::optional<std::string> update_refusal(std::string_view body, const ProxySettings& settings);
// Why an exec create is refused: a privileged exec.
std::optional<std::string> exec_create_refusal(std::string_view body);

}  // namespace vorn_service::docker_proxy
