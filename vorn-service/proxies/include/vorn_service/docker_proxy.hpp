#pragma once
// One job's own Docker Engine API endpoint: a Unix socket whose every
// connection gets one connection to the real engine socket, served on plain
// blocking threads. The proxy allows only what it knows: each request must
// be one of the routes of its table (docker_proxy_routes.hpp) with an
// unambiguous HTTP/1.1 framing, every object it names in its path or body
// (container, exec, volume, network, and an image it would change) must be
// the run's, found by asking the engine, and every body must read strictly
// and keep to its table of allowed members (docker_proxy_body.hpp). What
// the job creates carries the run's labels, keeps within the slot's CPU and
// memory ceilings and uses the job's cache volumes; lists, events and
// prunes are narrowed to the run's label. Anything else is refused with the
// proxy's JSON reply and a line in the job's log (400 for framing the proxy
// cannot read as one message, 500 otherwise), before any of it reaches the
// engine. Responses are read as framed, so that raw copying starts only
// once the engine's own answer to an attach or exec start has switched the
// connection. Each request and every byte the engine sends back is counted
// in the run's Activity.
//
// This is the job's Docker accounting (labels, limits, teardown), not a
// wall: a stack that mounts the host's Docker socket gives its job the
// engine itself beside this proxy.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "vorn_base/io_error.hpp"
#include "vorn_service/docker_proxy_framing.hpp"
#include "vorn_service/docker_proxy_rewrite.hpp"

namespace vorn_service::docker_proxy {

// Job connections served at once; a further one gets the 502 reply.
inline constexpr std::size_t kMaxConnections = 64;
// The longest the accept loop waits for a connection before it looks at the
// stop flag again (and its pause after a failed accept).
inline constexpr std::chrono::milliseconds kAcceptPoll{20};
// The names of the proxy's threads: the accept loop, and per connection the
// one that relays the job's requests and the one that relays the engine's
// replies (within the 15 bytes Linux keeps).
inline constexpr const char* kAcceptThreadName = "vorn-dkr-proxy";
inline constexpr const char* kConnThreadName = "vorn-dkr-conn";
inline constexpr const char* kRespThreadName = "vorn-dkr-resp";

class DockerProxy {
 public:
  // Binds an owner-only socket at `path` (replacing a stale file) and starts
  // the accept thread; fails with the operating system's error.
  [[nodiscard]] static std::expected<std::unique_ptr<DockerProxy>, IoError> start(const std::filesystem::path& path,
                                                                    ProxySettings settings);
  ~DockerProxy();
  DockerProxy(const DockerProxy&) = delete;
  DockerProxy& operator=(const DockerProxy&) = delete;

  // Stops accepting, shuts every open connection down, waits for the
  // threads that served them to end and removes the socket file; harmless
  // when repeated.
  void stop();
  const std::filesystem::path& socket_path() const { return socket_path_; }
  // The containers this proxy created: the run's, for its teardown.
  std::shared_ptr<const CreatedContainers> created() const;

  struct Shared;

 private:
  DockerProxy() = default;
  std::filesystem::path socket_path_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<CreatedContainers> created_;
  std::thread accept_thread_;
};

}  // namespace vorn_service::docker_proxy
