#pragma once
// A frame-level stand-in for the daemon, bound at a state directory's daemon
// endpoint, for the tests of the clients: it answers each connection with
// what its script says (a reply of a chosen kind, a refusal, bytes that are
// no reply at all, or nothing) and counts the connections it accepted. What a
// real daemon never does, it does on purpose. Test-only.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hosket_api/daemon_frame_v1.hpp"
#include "vorn_service/transport.hpp"
#include "vorn_service/wire.hpp"
#include "vorn_test/unix_socket.hpp"

namespace vorn_service_test {

namespace frame = hosket_api::daemon_frame_v1;

inline std::string frame_bytes(const frame::DaemonFrame& f) {
  auto b = frame::DaemonFrameCodec{}.encode(f);
  return std::string(b->begin(), b->end());
}

// The response frame that carries `reply`, as the daemon sends it.
inline frame::DaemonFrame response(const vorn_service::wire::ReplyWire& reply) {
  frame::DaemonFrame f;
  f.envelope_version = 1;
  f.kind = frame::kKindResponse;
  f.payload_protocol = vorn_service::transport::kPayloadProtocol;
  f.request_id = vorn_service::transport::kRequestId;
  f.payload = vorn_service::wire::encode_reply(reply);
  return f;
}

inline std::string reply_bytes(const vorn_service::wire::ReplyWire& reply) { return frame_bytes(response(reply)); }

// Reads one whole request frame from `fd`; empty when the peer closed first.
inline std::string read_request(int fd) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    auto decoded = frame::DaemonFrameCodec{}.decode(buf);
    if (decoded && *decoded) return buf;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return {};
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads the request, then answers with `bytes`.
inline std::function<void(int)> answer(std::string bytes) {
  return [bytes = std::move(bytes)](int fd) {
    (void)read_request(fd);
    send_all(fd, bytes);
  };
}

// Reads the request and answers with a reply that carries only `code`:
// 3 is the daemon's refusal, 20 an (empty) status reply, and so on.
inline std::function<void(int)> answer_code(std::uint32_t code) {
  return answer(reply_bytes(vorn_service::wire::reply_with_code(code)));
}

// Reads the request and then says nothing until the client gives up.
inline std::function<void(int)> silence() {
  return [](int fd) {
    (void)read_request(fd);
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  };
}

class ScriptedDaemon {
 public:
  // One connection after the other keeps what a script records in order;
  // concurrent connections let a silent one not hold back the next.
  enum class Connections { OneAtATime, Concurrent };

  ScriptedDaemon(const std::filesystem::path& state_dir, std::function<void(int fd)> serve,
                 Connections connections = Connections::OneAtATime)
      : serve_(std::move(serve)), concurrent_(connections == Connections::Concurrent) {
    ::chmod(state_dir.c_str(), 0700);
    path_ = vorn_service::transport::endpoint(state_dir)->address;
    fd_ = vorn_test::listen_unix(path_, 64);
    if (fd_ < 0) std::abort();
    thread_ = std::thread([this] { loop(); });
  }
  ScriptedDaemon(const ScriptedDaemon&) = delete;
  ScriptedDaemon& operator=(const ScriptedDaemon&) = delete;
  // Stops accepting; connections still served are hung up and waited for,
  // so no script outlives what it refers to.
  ~ScriptedDaemon() {
    stop_ = true;
    thread_.join();
    {
      std::lock_guard lock(m_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : serving_) t.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int connections() const { return connections_; }
  const std::string& path() const { return path_; }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      if (!concurrent_) {
        serve_(c);
        ::close(c);
        continue;
      }
      std::lock_guard lock(m_);
      open_.insert(c);
      serving_.emplace_back([this, c] {
        serve_(c);
        std::lock_guard done(m_);
        open_.erase(c);
        ::close(c);
      });
    }
  }

  std::function<void(int)> serve_;
  const bool concurrent_;
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex m_;
  std::set<int> open_;
  std::vector<std::thread> serving_;
};

}  // namespace vorn_service_test
