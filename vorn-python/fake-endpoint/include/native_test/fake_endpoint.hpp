#pragma once
// A frame-level stand-in for the daemon, bound at a state directory's
// daemon endpoint: it answers each connection with what its script says (a
// reply of a chosen kind, a refusal, or nothing at all) and counts the
// connections it accepted. What a real daemon never does, it does on
// purpose. Test-only.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "hosket_api/daemon_frame_v1.hpp"
#include "vorn_service/transport.hpp"
#include "vorn_service/wire.hpp"

namespace native_test {

namespace frame = hosket_api::daemon_frame_v1;

// The bytes of one response frame carrying `reply`.
inline std::string reply_frame(const vorn_service::wire::ReplyWire& reply) {
  frame::DaemonFrame f;
  f.envelope_version = 1;
  f.kind = frame::kKindResponse;
  f.payload_protocol = vorn_service::transport::kPayloadProtocol;
  f.request_id = vorn_service::transport::kRequestId;
  f.payload = vorn_service::wire::encode_reply(reply);
  auto b = frame::DaemonFrameCodec{}.encode(f);
  return std::string(b->begin(), b->end());
}

// Reads one whole request frame; empty when the peer closed first.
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

// Reads the request and answers with a reply that carries only `code`:
// 3 is the daemon's refusal, 20 an (empty) status reply, and so on.
inline std::function<void(int)> answer_code(std::uint32_t code) {
  return [code](int fd) {
    (void)read_request(fd);
    send_all(fd, reply_frame(vorn_service::wire::reply_with_code(code)));
  };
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

class FakeEndpoint {
 public:
  FakeEndpoint(const std::filesystem::path& state_dir, std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    ::chmod(state_dir.c_str(), 0700);
    path_ = vorn_service::transport::endpoint(state_dir)->address;
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) std::abort();
    thread_ = std::thread([this] { loop(); });
  }
  FakeEndpoint(const FakeEndpoint&) = delete;
  FakeEndpoint& operator=(const FakeEndpoint&) = delete;
  ~FakeEndpoint() {
    stop_ = true;
    thread_.join();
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
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      // Each connection on its own thread, so that a silent one does not
      // hold back the next.
      std::thread([this, c] {
        serve_(c);
        ::close(c);
      }).detach();
    }
  }

  std::function<void(int)> serve_;
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace native_test
