// Test-only: a Docker Engine API client small enough to run inside a task's
// busybox container, where no docker CLI exists. It sends one request to the
// engine that DOCKER_HOST names (unix://PATH) and prints the answer's status
// code and body on one line. It is linked statically, so that it needs
// nothing from the container's image.
//
//   docker-api-probe METHOD TARGET [JSON_BODY]
//   docker-api-probe METHOD TARGET --length N   (announces N body bytes, sends none)

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kMaxAnswerBytes = 4 << 20;

bool write_all(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// The body of a chunked answer, or the text as it is when it is not one.
std::string unchunked(const std::string& body) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t line_end = body.find("\r\n", at);
    if (line_end == std::string::npos) return body;
    char* end = nullptr;
    const unsigned long size = std::strtoul(body.c_str() + at, &end, 16);
    if (end == body.c_str() + at) return body;
    if (size == 0) return out;
    at = line_end + 2;
    if (at + size > body.size()) return body;
    out.append(body, at, size);
    at += size + 2;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool announce = argc == 5 && std::strcmp(argv[3], "--length") == 0;
  if (argc < 3 || (argc > 4 && !announce)) {
    std::fputs("usage: docker-api-probe METHOD TARGET [JSON_BODY | --length N]\n", stderr);
    return 2;
  }
  const char* host = std::getenv("DOCKER_HOST");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (host == nullptr || std::strncmp(host, "unix://", 7) != 0 || std::strlen(host + 7) >= sizeof addr.sun_path) {
    std::fputs("docker-api-probe: DOCKER_HOST names no unix socket\n", stderr);
    return 2;
  }
  std::strcpy(addr.sun_path, host + 7);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("docker-api-probe: connect");
    return 1;
  }
  std::string request = std::string(argv[1]) + " " + argv[2] + " HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n";
  if (announce) {
    request += "Content-Type: application/json\r\nContent-Length: " + std::string(argv[4]) + "\r\n\r\n";
  } else if (argc == 4) {
    const std::string body = argv[3];
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  } else {
    request += "\r\n";
  }
  if (!write_all(fd, request)) {
    std::perror("docker-api-probe: write");
    return 1;
  }
  std::string answer;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
    if (answer.size() > kMaxAnswerBytes) break;
  }
  ::close(fd);
  const std::size_t head_end = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.") || answer.size() < 12 || head_end == std::string::npos) {
    std::fputs("docker-api-probe: no HTTP answer\n", stderr);
    return 1;
  }
  const std::string head = answer.substr(0, head_end);
  std::string body = answer.substr(head_end + 4);
  std::string lower_head = head;
  for (char& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower_head.find("transfer-encoding: chunked") != std::string::npos) body = unchunked(body);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  std::printf("%s %s\n", answer.substr(9, 3).c_str(), body.c_str());
  return 0;
}
