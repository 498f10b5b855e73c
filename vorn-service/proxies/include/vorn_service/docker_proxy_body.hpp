#pragma once
// What a job's Docker proxy allows in the bodies and settings it reads.
//
// A body is read strictly (UTF-8, exactly one JSON value, no repeated
// member, bounded nesting) and the engine receives what was read, written
// again; a body that does not read is refused. Each kind of body has a
// table of the members the engine reads from it, with a rule for each: the
// container's own business (any value), the engine's default only, one of a
// few values, a nested table, or a named rule (binds, modes, security
// options, ceilings). A member whose name the engine would match to a
// listed one only by its case-blind matching is refused; a member the table
// does not list may only hold a zero value, which the engine reads as
// absent. So whatever could reach the host, another container or the
// slot's ceilings holds the engine's default unless a rule allows it.
//
// The objects a body names (containers, networks, volumes, images) are
// listed for the proxy to resolve with the engine; nothing here reaches it.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_service/docker_proxy_routes.hpp"

namespace vorn_service::docker_proxy {

// Bodies nest no deeper than this.
inline constexpr std::size_t kMaxBodyDepth = 64;
// Labels of this prefix are the daemon's to give.
inline constexpr std::string_view kOwnerLabelPrefix = "com.brannoc.vorn.";

// What the document read from a body of `length` bytes may take in memory:
// a small multiple of the body, with room for the many small members of a
// small body. A body of empty objects (`[{},{},...]`) would take about 32
// times its length and is refused.
inline constexpr std::size_t kDocumentBytesPerBodyByte = 4;
inline constexpr std::size_t kDocumentBaseBytes = 262144;
constexpr std::size_t document_allowance(std::size_t length) {
  return kDocumentBytesPerBodyByte * length + kDocumentBaseBytes;
}

// The body read strictly; null for an empty body (or one of white space
// only). The error is "body: " and the reader's message, which names the
// place but never the text read there. The document is refused once it
// would take more than document_allowance of the body's length; what it
// takes is charged to the thread's current charge (docker_proxy_framing.hpp),
// if any, and when that refuses the error is "body: " and kBusyText.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_body(std::string_view body);

enum class BodySchema {
  ContainerCreate,
  ContainerUpdate,
  ExecCreate,
  ExecStart,
  VolumeCreate,
  NetworkCreate,
  NetworkConnect,
  NetworkDisconnect,
};

// The slot's ceilings, as the checks of an update and a build read them.
struct Ceilings {
  std::int64_t nano_cpus = 0;           // 0 or less: none
  std::optional<std::uint64_t> memory;  // bytes; absent: none
};

// Why `doc` may not reach the engine as a body of `schema`; nothing when
// every member keeps to its rule. A null document counts as an empty object.
std::optional<std::string> check_body(BodySchema schema, const nlohmann::json& doc, const Ceilings& ceilings);

// An object a body names.
struct BodyReference {
  ObjectKind kind = ObjectKind::Container;
  std::string name;
  std::string what;  // the member that names it, for messages ("VolumesFrom", "Links", ...)
  // The text member that holds it, written as prefix + name + suffix, so
  // that the proxy can name the object by its id there; empty for a
  // reference that is not rewritten.
  nlohmann::json::json_pointer where;
  std::string prefix;
  std::string suffix;
};

// The containers, networks, volumes and images a (checked) body names.
std::vector<BodyReference> body_references(BodySchema schema, const nlohmann::json& doc);

// "member {} must be spelled {}" for the first member of `object` whose name
// differs from one of `names` only as the engine's case-blind matching sees
// it; nothing when every such member is spelled as named.
std::optional<std::string> miscased_member(const nlohmann::json& object, std::span<const std::string_view> names);

// "label {} belongs to the daemon" for the first label of the daemon's
// prefix that is not one of `run_labels` with the same value.
std::optional<std::string> foreign_owner_label(const nlohmann::json& labels,
                                               const std::map<std::string, std::string>& run_labels);

// The filters of a list, prune or events request with the run's label
// added, so that only the run's objects match; the job's own filters still
// narrow further. Refused when the job's filters are not a JSON object.
[[nodiscard]] std::expected<std::string, std::string> narrow_filters(std::optional<std::string_view> filters,
                                                                     std::string_view run_label);

// A build's settings (its query) checked and bound to the run and the slot:
// the run's labels merged into the image's, the slot's CPU and memory
// ceilings on every build step, and the step containers removed whatever
// the outcome. The result is the tags the build would move, for the proxy
// to check with the engine.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> bind_build(
    RouteMatch& match, const std::map<std::string, std::string>& run_labels, const Ceilings& ceilings);

}  // namespace vorn_service::docker_proxy
