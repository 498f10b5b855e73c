#pragma once
// A raw TCP client of the dashboard's loopback port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace vorn_test_support {

// One TCP connection to 127.0.0.1:port, for the dashboard's tests and
// benchmark: it sends what no browser would, and can stall on purpose.
class Connection {
 public:
  // A receive buffer or segment size given is set before the connection:
  // the window and the segments the daemon then sends stay that small (and
  // with them the send buffer the daemon's kernel grows for this peer).
  explicit Connection(std::uint16_t port, int receive_buffer = 0, int segment = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (segment > 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads what arrives within `wait`; stops early at the end of the stream
  // or once `until` is in the text. Sets `closed` when the peer closed.
  std::string read(std::chrono::milliseconds wait, std::string_view until = {}) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
      if (!until.empty() && out.find(until) != std::string::npos) break;
    }
    return out;
  }
  // One receive of what has arrived, without waiting.
  std::string read_some() {
    char buf[65536];
    const auto n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  bool closed = false;
  int fd() const { return fd_; }
  // Reads until `buffered` holds `until`; false at the end of the stream.
  bool read_until(std::string_view until) {
    while (buffered.find(until) == std::string::npos) {
      char buf[65536];
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      buffered.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // One answer on a keep-alive connection: its status and body (the
  // server frames a whole body with content-length).
  bool answer(int& status, std::string& body) {
    if (!read_until("\r\n\r\n")) return false;
    const auto split = buffered.find("\r\n\r\n");
    std::string head = buffered.substr(0, split);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    status = head.size() > 12 ? std::atoi(head.substr(9, 3).c_str()) : 0;
    const auto at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) return false;
    const std::size_t length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
    buffered.erase(0, split + 4);
    while (buffered.size() < length) {
      char buf[65536];
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      buffered.append(buf, static_cast<std::size_t>(n));
    }
    body = buffered.substr(0, length);
    buffered.erase(0, length);
    return true;
  }
  std::string buffered;

 private:
  int fd_ = -1;
};

}  // namespace vorn_test_support
