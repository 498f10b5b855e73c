#pragma once
// Loopback TCP for tests: a listening socket on 127.0.0.1 at a port the
// kernel picks, a port nobody listens on, a connection to a loopback port,
// whole writes and HTTP heads read off a socket, and a listener whose accept
// loop runs on a thread of its own for as long as the object lives.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace vorn_test {

// A socket listening on 127.0.0.1 at a free port, which is written to `port`.
// 127.0.0.1:port; port 0 lets the kernel pick one at bind().
inline sockaddr_in loopback_address(std::uint16_t port = 0) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A socket bound to 127.0.0.1 at a free port, which is written to `port`.
inline int bind_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback_address();
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A socket listening on 127.0.0.1 at a free port, which is written to `port`.
inline int listen_loopback(std::uint16_t& port, int backlog = 16) {
  const int fd = bind_loopback(port);
  ::listen(fd, backlog);
  return fd;
}

// A loopback port nobody listens on: bound, learnt and closed again.
inline std::uint16_t free_loopback_port() {
  std::uint16_t port = 0;
  ::close(bind_loopback(port));
  return port;
}

// A socket connected to 127.0.0.1:port, or -1 with nothing left open.
inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback_address(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

// Writes all of `bytes` to `fd`; false once the peer takes no more.
inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What `fd` sends until it holds the blank line that ends an HTTP head, or
// until the peer stops sending.
inline std::string read_head(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  return head;
}

// The listening half of a test server. The server starts its accept loop
// with run() once its own members are set, and declares the listener last:
// the listener goes first, stopping and joining the loop before anything
// the loop uses is gone. The loop waits a short while at a time (as
// accept() does) and ends once stopping() is true.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 16) : fd_(listen_loopback(port_, backlog)) {}
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  void run(std::function<void()> loop) { thread_ = std::thread(std::move(loop)); }
  // The next connection, or -1 when none came within a short wait.
  int accept() const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  bool stopping() const { return stop_; }
  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  // "SCHEME://127.0.0.1:PORT".
  std::string base(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  std::uint16_t port_ = 0;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vorn_test
