#pragma once
// One job's own Docker Engine API endpoint: a Unix socket whose every
// connection gets one connection to the real engine socket, served on plain
// blocking threads. Only HTTP/1.1 requests with one unambiguous body framing
// are relayed. Creates of containers, volumes and networks are read whole,
// checked and rewritten (run labels, slot ceilings, cache volumes, name
// suffix); the container list is narrowed to the run's label; a request on
// a container or exec reaches only the run's containers; targets are
// normalised before routing, so an encoded or absolute-form target cannot
// slip past a rule. Responses are read as framed, so that raw copying starts
// only once the engine's own answer to an attach or exec start has switched
// the connection. Each request and every byte the engine sends back is
// counted in the run's Activity.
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

  struct Shared;

 private:
  DockerProxy() = default;
  std::filesystem::path socket_path_;
  std::shared_ptr<Shared> shared_;
  std::thread accept_thread_;
};

}  // namespace vorn_service::docker_proxy
