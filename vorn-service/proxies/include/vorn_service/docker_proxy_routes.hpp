#pragma once
// The requests a job's Docker proxy serves: one table of the routes that a
// CI job's Docker client (the docker command-line tool, docker-compose) uses,
// each with its method, its exact path segments, the segment that names an
// object, the query keys it may carry and how its body is read. A request
// that matches no row is refused, whatever the engine would make of it.
//
// Matching works on the path the engine's router will see: the target is
// percent-decoded first, and a target the router could read another way
// (absolute form, encoded separators, dot or empty segments, control bytes)
// matches nothing. The query is read strictly and only the row's keys may
// appear, each once (a build's tags excepted); the proxy sends the engine
// the path and query it checked, written again from what it read.
//
// Nothing here reaches the engine: whether the object a path names belongs
// to the run is the proxy's next step.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn_service::docker_proxy {

// The kinds of object a path or a body names.
enum class ObjectKind { Container, Exec, Volume, Network, Image };
std::string_view object_kind_word(ObjectKind kind);  // "container", "exec", ...

// How a route's request body is read.
enum class BodyKind {
  None,    // no body at all
  Json,    // one JSON document, read whole and checked
  Stream,  // a tar stream (build context, archive), relayed as it comes
};

// What the proxy does with a request of a route, beyond the checks every
// route gets (its path, its object, its query keys, its body's framing).
enum class Handling {
  Relay,              // relayed as checked
  Events,             // filters narrowed to the run's label
  ImagePull,          // only pulls by name (no import)
  ImageTag,           // the image and the new tag must be the run's
  Build,              // build settings checked and bound to the run and the slot
  ContainerList,      // filters narrowed to the run's label
  ContainerCreate,    // body checked and rewritten
  ContainerStart,     // no host configuration at start
  ContainerUpdate,    // ceilings kept within the slot
  ContainerRemove,    // anonymous volumes go with the container
  ExecCreate,         // body checked
  ExecStart,          // body checked
  Prune,              // filters narrowed to the run's label
  VolumeList,         // filters narrowed to the run's label
  VolumeCreate,       // body checked and rewritten
  VolumeRemove,       // only the run's own volumes
  NetworkList,        // filters narrowed to the run's label
  NetworkCreate,      // body checked and rewritten
  NetworkConnect,     // body checked; the container must be the run's
  NetworkDisconnect,  // body checked; the container must be the run's
  Refused,            // known to the table, refused for the row's reason
};

struct Route {
  std::string_view method;
  // Literal segments, and at most one that names an object:
  // "{container}", "{exec}", "{volume}", "{network}" (one segment each) or
  // "{image}" (one or more segments: image names hold "/").
  std::string_view pattern;
  Handling handling;
  BodyKind body;
  std::string_view query;  // the query keys the route may carry, space separated
  bool hijack = false;     // the engine may switch the connection to raw streams
  std::string_view reason = {};  // why a Refused row is refused
};

// The table itself, in the order it is matched.
std::span<const Route> routes();

// The object a matched path names.
struct PathObject {
  ObjectKind kind = ObjectKind::Container;
  std::string name;         // decoded, as the request gives it
  std::size_t first = 0;    // its first segment in `segments`
  std::size_t count = 1;    // how many segments it spans (images only span more)
};

struct RouteMatch {
  const Route* route = nullptr;
  std::string version;                // "/v1.41", or empty when the target has none
  std::vector<std::string> segments;  // the decoded path after the version
  std::optional<PathObject> object;
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order

  // The first value of a query key.
  std::optional<std::string_view> param(std::string_view key) const;
  // Sets a query key's value (its first occurrence), adding it when missing.
  void set_param(std::string_view key, std::string value);
  // The path the engine receives, with the object named by `object_text`
  // when given (an id in place of a name), and the query, each component
  // percent-encoded again.
  std::string target(std::optional<std::string_view> object_text = std::nullopt) const;
  // "METHOD /path" for messages.
  std::string describe() const;
};

// The route `method` and `target` ask for, or why none may serve them.
[[nodiscard]] std::expected<RouteMatch, std::string> match_request(std::string_view method, std::string_view target);

// Whether a name or id is one the engine could give a container, exec,
// volume or network: letters, digits, "_", "." and "-", starting with a
// letter or digit. Anything else (a "/" above all: the engine reads a
// container name with one as a link alias of another container) is refused.
bool plain_name(std::string_view name);

// Whether a text reads as true the way the engine reads a boolean query
// value: anything but "", "0", "no", "false" and "none", ASCII case ignored.
bool query_true(std::string_view value);

// A text for a message: lossy UTF-8, cut to a readable length.
std::string shown(std::string_view text);

// Percent-encoding of one path segment or query component: every byte
// outside A-Z, a-z, 0-9, "-", ".", "_" and "~" as "%" and two upper-case
// hexadecimal digits.
std::string percent_encode(std::string_view text);

}  // namespace vorn_service::docker_proxy
