#pragma once
// Unix stream sockets for tests: the address of a socket path, a socket
// listening at a path and a socket connected to one. They make system calls
// only, so a forked child of a threaded test may use them too.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace vorn_test {

// The address of the socket at `path`; false when the path does not fit one.
inline bool unix_address(std::string_view path, sockaddr_un& addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// A socket listening at `path`, or -1 with nothing left open.
inline int listen_unix(std::string_view path, int backlog = 16) {
  sockaddr_un addr;
  if (!unix_address(path, addr)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, backlog) == 0) return fd;
  ::close(fd);
  return -1;
}

// A socket connected to the one listening at `path`, or -1 with nothing left
// open.
inline int connect_unix(std::string_view path) {
  sockaddr_un addr;
  if (!unix_address(path, addr)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

}  // namespace vorn_test
