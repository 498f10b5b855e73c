#pragma once
// A small blocking client of the Docker Engine API over the engine's Unix
// socket, for the jobs that need neither a child process nor the CLI's
// output formats: objects that carry a label, named volumes, and the
// teardown of what one CI runner's run left behind. One request per
// connection, no keep-alive, redirects, compression or TLS.
//
//   auto api = DockerApi::from_environment();          // none: skip API steps
//   if (api) auto t = api->teardown_run(run_id);        // never fails as a whole
//
// The socket is found as the docker CLI finds its engine: DOCKER_HOST
// ("unix://PATH"; any other form gives no client), else the active Docker
// context (DOCKER_CONTEXT, else the config's currentContext) when it is not
// "default", else /var/run/docker.sock or /run/docker.sock. So volumes and
// teardowns reach the same engine that the docker children use.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorn_base/io_error.hpp"

namespace vorn_engine {

using vorn_base::IoError;

// The largest response body read, in every body mode (16 MiB).
inline constexpr std::uint64_t kApiMaxResponseBytes = 16777216;
// The bound of a single read or write of an exchange (and of the connect).
inline constexpr std::chrono::seconds kApiIoTimeout{60};
// The largest Docker context metadata file read while resolving the socket.
inline constexpr std::uint64_t kContextMetaMaxBytes = 1048576;

// The run label that a CI runner's containers, networks and volumes carry.
inline constexpr std::string_view kRunLabel = "com.brannoc.vorn.run";

inline constexpr const char* kMalformedStatusLine = "malformed HTTP status line";
inline constexpr const char* kTruncatedHead = "truncated HTTP head";
inline constexpr const char* kMalformedChunkSize = "malformed chunk size";
inline constexpr const char* kResponseTooLarge = "Docker API response too large";
inline constexpr const char* kUnknownKind = "unknown Docker object kind";

struct ApiResponse {
  std::uint16_t status = 0;
  std::string body;
  // The body as one JSON value; a parse failure carries the reader's message.
  [[nodiscard]] std::expected<nlohmann::json, IoError> json() const;
};

using LabelMap = std::map<std::string, nlohmann::json>;

// The tally of one run's teardown.
struct Teardown {
  std::uint64_t containers = 0;
  std::uint64_t networks = 0;
  std::uint64_t volumes = 0;
  std::uint64_t images = 0;  // images the run built or tagged (they carry its labels)
  // Objects whose removal the engine answered 404: gone before this
  // teardown reached them, so not counted as removed by it.
  std::uint64_t already_gone = 0;
  std::vector<std::string> failures;
  // "removed {} container(s), {} network(s), {} volume(s)", then
  // ", {} image(s)" when the run left images, "; {} already gone" when some were, then "; {} failure(s): {}" with the
  // failures joined by "; " when there are any.
  std::string summary() const;
};

// What the socket resolution reads from the process; from_process() takes
// the real environment and files.
struct ApiEndpointInputs {
  std::optional<std::string> docker_host;     // DOCKER_HOST; none when unset or not UTF-8
  std::optional<std::string> docker_context;  // DOCKER_CONTEXT; none when unset or empty
  std::filesystem::path config_dir;           // DOCKER_CONFIG, else $HOME/.docker
  std::vector<std::filesystem::path> default_sockets{"/var/run/docker.sock", "/run/docker.sock"};
  static ApiEndpointInputs from_process();
};

class DockerApi {
 public:
  explicit DockerApi(std::string socket_path) : socket_path_(std::move(socket_path)) {}

  // The client for this process's engine, or none when there is no usable
  // Docker API socket (callers then skip every API step).
  static std::optional<DockerApi> from_environment();
  // The same, with the reason when there is none (for a clear message).
  [[nodiscard]] static std::expected<DockerApi, std::string> resolve(const ApiEndpointInputs& inputs);

  const std::string& socket_path() const { return socket_path_; }

  // One exchange; any status is a success here. The path is sent as given:
  // callers percent-encode what they insert into it.
  [[nodiscard]] std::expected<ApiResponse, IoError> request(std::string_view method, std::string_view path,
                                              const std::optional<nlohmann::json>& body = std::nullopt) const;
  // GET; 2xx gives the body as JSON, other statuses "GET {path}: HTTP {status}".
  [[nodiscard]] std::expected<nlohmann::json, IoError> get_json(std::string_view path) const;
  // GET /system/df with `query` (e.g. "?type=volume"), as get_json gives it;
  // while the engine refuses it because another disk-usage report is being
  // computed, it is asked again, for at most `wait` in all.
  [[nodiscard]] std::expected<nlohmann::json, IoError> disk_usage(std::string_view query,
                                                                  std::chrono::nanoseconds wait) const;

  // Ids (containers, networks) or names (volumes) of the objects of `kind`
  // ("containers", "networks", "volumes") that carry `key`, or `key=value`.
  [[nodiscard]] std::expected<std::vector<std::string>, IoError> labelled(std::string_view kind, std::string_view key,
                                                            std::optional<std::string_view> value) const;
  // The same with a ready filter ("key" or "key=value"), each with its labels.
  [[nodiscard]] std::expected<std::vector<std::pair<std::string, LabelMap>>, IoError> labelled_with_labels(
      std::string_view kind, std::string_view filter) const;

  // 200 true, 404 false, anything else "volume inspect: HTTP {}".
  [[nodiscard]] std::expected<bool, IoError> volume_exists(std::string_view name) const;
  // A local volume with the labels (a later pair replaces an earlier key).
  [[nodiscard]] std::expected<void, IoError> create_volume(std::string_view name,
                                             const std::vector<std::pair<std::string, std::string>>& labels) const;

  // Removes every container (forced, with its anonymous volumes), network,
  // volume and image labelled com.brannoc.vorn.run=run_id; failures are
  // tallied, never stop it.
  Teardown teardown_run(std::string_view run_id) const;
  // The same, limited to objects whose listed labels name this run exactly
  // and carry `owner_label` = `owner` too. An object already gone when its
  // removal is sent is not counted: this teardown did not remove it.
  Teardown teardown_owned_run(std::string_view run_id, std::string_view owner_label, std::string_view owner) const;
  // teardown_run, with only the containers and images `made` takes for the
  // run's ("containers" or "images", and the id): what is made from the
  // run's image carries the run's label whoever made it, so where the run's
  // objects are known otherwise, the label alone removes none of those kinds.
  using MadeByRun = std::function<bool(std::string_view kind, const std::string& id)>;
  Teardown teardown_run_created(std::string_view run_id, const MadeByRun& made) const;

 private:
  struct Owner {
    std::string_view label;
    std::string_view value;
  };
  Teardown teardown(std::string_view run_id, std::optional<Owner> owner, const MadeByRun* made = nullptr) const;

  std::string socket_path_;
};

namespace docker_api {
// Percent-encodes a path segment or query value: every byte other than an
// ASCII letter, digit, "-", ".", "_" or "~" becomes "%XX" (uppercase).
std::string encode(std::string_view text);
using vorn_engine::ApiResponse;
using vorn_engine::DockerApi;
using vorn_engine::Teardown;
}  // namespace docker_api

}  // namespace vorn_engine
