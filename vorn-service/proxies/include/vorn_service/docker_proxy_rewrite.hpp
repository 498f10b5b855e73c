#pragma once
// What the per-job Docker proxy changes on the way: a create body rewritten
// so that the object carries the run's labels, a container keeps within the
// slot's CPU and memory ceilings and uses the job's cache volumes, and the
// small target helpers (API path, query parsing, re-joining). A create is
// first read strictly and checked member by member against what the proxy
// allows (docker_proxy_body.hpp), so that what the job makes stays within
// its run's labels, limits and teardown. That is the job's accounting, not
// a wall: a stack that mounts the host's Docker socket gives its job the
// engine itself beside this proxy.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vorn_base/io_error.hpp"
#include "vorn_service/runners.hpp"

namespace vorn_service::docker_proxy {

using vorn_base::IoError;
using runners::Activity;
using runners::VolumePolicy;

using NoteSink = std::function<void(const std::string&)>;

class CreatedContainers;

// How many containers a job may have running at once through its proxy.
inline constexpr std::size_t kMaxRunningContainers = 16;

struct ProxySettings {
  std::filesystem::path upstream;  // the engine's socket
  std::string run_id;
  std::string name_suffix;  // appended after "-" to a created container's name; empty: none
  std::map<std::string, std::string> labels;
  std::int64_t nano_cpus = 0;                 // 0 or less: no CPU ceiling
  std::optional<std::uint64_t> memory_limit;  // bytes
  std::shared_ptr<VolumePolicy> volumes;
  // The slot's own cgroup, as the engine's cgroup parent of every container
  // the job creates, so that its ceilings hold for all of them together;
  // empty: none (each container gets the slot's ceilings of its own).
  std::string cgroup_parent;
  // The containers the proxy created (made at its start when missing).
  std::shared_ptr<CreatedContainers> created;
  std::shared_ptr<Activity> activity;
  std::optional<NoteSink> note_sink;
};

// The body the engine receives for a create of `kind` ("container",
// "volume", "network"; another kind gets only the labels): read strictly,
// checked against what the proxy allows, then rewritten.
[[nodiscard]] std::expected<std::string, IoError> rewrite_create(std::string_view kind, std::string_view body,
                                                   const ProxySettings& settings);

// Nothing when the body read as `doc` is a JSON object or blank (empty or
// only space, tab, line feed and carriage return, read as an empty object);
// else "body is not a JSON object".
[[nodiscard]] std::expected<void, IoError> require_object(std::string_view body, const nlohmann::json& doc);

// The rewrite itself, in place, on a document already read and checked
// (null counts as an empty object).
[[nodiscard]] std::expected<void, IoError> rewrite_document(std::string_view kind, nlohmann::json& doc,
                                                            const ProxySettings& settings);

// The target without its query and without a leading "/v1.43"-style segment.
std::string api_path(std::string_view target);
// Percent-decoding of one query component ("+" is a space; a stray "%" stays).
std::string decode(std::string_view component);
// The query's (key, value) pairs, both decoded; empty pieces skipped.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);
// The path, and "?" with the pairs percent-encoded when there are any.
std::string join_query(std::string_view path, const std::vector<std::pair<std::string, std::string>>& pairs);
// Gives the message to the sink, when there is one.
void note(const std::optional<NoteSink>& sink, const std::string& message);

}  // namespace vorn_service::docker_proxy
