#pragma once
// Many jobs' Docker proxies in this process, each sent the largest JSON
// bodies it takes on every one of its connections at once, round after
// round: half of them bodies of empty objects (the most a document can
// cost for its size), half bodies of long strings (which the proxy reads
// whole and relays). A stand-in engine, written from the Engine API's
// contract, answers the proxy's own lookups "not found" and every create
// 201. What the load adds to the process at its peak is measured from the
// kernel's high-water mark of resident memory, reset before the load.
// Shared by the memory test and the proxy benchmark.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "unix_socket_client.hpp"
#include "vorn_service/docker_proxy.hpp"
#include "vorn_test/unix_socket.hpp"

namespace proxy_test {

namespace dpl = vorn_service::docker_proxy;

struct BodyLoad {
  std::size_t jobs = 4;
  std::size_t connections = dpl::kMaxConnections;  // per job
  std::size_t rounds = 2;                          // requests per connection, one after the other
  std::size_t body_bytes = dpl::kMaxCreateBodyBytes;
};

struct BodyLoadResult {
  std::uint64_t peak_added = 0;             // bytes above the resident memory before the load
  std::map<int, std::size_t> statuses;      // answers by status
  std::size_t unanswered = 0;               // requests that got no status line
  std::size_t relayed_creates = 0;          // creates the stand-in engine received
  std::size_t budget_left = 0;              // the daemon's body budget still held afterwards
};

// A kilobyte field of /proc/self/status ("VmRSS", "VmHWM"), in bytes.
inline std::uint64_t status_field_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

// The stand-in engine: a thread per connection, each request read whole and
// dropped, answered by what it asks.
class DiscardingEngine {
 public:
  explicit DiscardingEngine(const std::filesystem::path& path) : fd_(vorn_test::listen_unix(path.string(), 512)) {
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~DiscardingEngine() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(m_);
      for (const int c : open_) ::shutdown(c, SHUT_RDWR);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    for (const int c : open_) ::close(c);
    ::close(fd_);
  }
  bool listening() const { return fd_ >= 0; }
  std::size_t creates() const { return creates_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(m_);
      open_.push_back(c);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string buf;
    char tmp[65536];
    for (;;) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::read(c, tmp, sizeof tmp);
        if (n <= 0) return;
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      const std::string head = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      std::uint64_t length = 0;
      if (const std::size_t at = head.find("Content-Length: "); at != std::string::npos)
        length = std::stoull(head.substr(at + 16));
      while (length > 0) {
        if (buf.empty()) {
          const ssize_t n = ::read(c, tmp, sizeof tmp);
          if (n <= 0) return;
          buf.assign(tmp, static_cast<std::size_t>(n));
        }
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(length, buf.size()));
        buf.erase(0, take);
        length -= take;
      }
      const bool create = head.starts_with("POST ") && head.find("/containers/create") != std::string::npos;
      if (create) creates_.fetch_add(1);
      const std::string body = create ? R"({"Id":"c0ffee","Warnings":[]})" : R"({"message":"not found"})";
      const std::string answer = fmt::format("HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                             create ? "201 Created" : "404 Not Found", body.size(), body);
      if (!dpl::write_all(c, answer)) return;
    }
  }

  int fd_;
  std::thread thread_;
  std::mutex m_;
  std::vector<int> open_;
  std::vector<std::thread> conns_;
  std::atomic<std::size_t> creates_{0};
};

// One request on a fresh connection: its status, 0 without one.
inline int send_one(const std::filesystem::path& socket, const std::string& request) {
  const int fd = connect_unix(socket);
  if (fd < 0) return 0;
  // The proxy may answer before it has read the whole body and close: the
  // write then fails, and the answer is still there to read.
  std::thread sending([fd, &request] {
    (void)dpl::write_all(fd, request);
    ::shutdown(fd, SHUT_WR);
  });
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    const std::size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    const std::size_t at = got.find("Content-Length: ");
    if (at == std::string::npos || at > end) continue;
    if (got.size() >= end + 4 + std::stoull(got.substr(at + 16))) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  sending.join();
  ::close(fd);
  if (!got.starts_with("HTTP/1.1 ") || got.size() < 12) return 0;
  return std::stoi(got.substr(9, 3));
}

inline std::string create_request(const std::string& body) {
  return fmt::format("POST /v1.41/containers/create HTTP/1.1\r\nHost: d\r\nContent-Type: application/json\r\n"
                     "Content-Length: {}\r\n\r\n{}",
                     body.size(), body);
}

inline BodyLoadResult run_body_load(const BodyLoad& load, const std::filesystem::path& dir) {
  BodyLoadResult result;
  // The bodies, made before the mark is taken: the clients share them.
  std::string empties = R"({"Image":"plain-image","Cmd":[{})";
  while (empties.size() + 4 <= load.body_bytes) empties += ",{}";
  empties += "]}";
  std::string strings = R"({"Image":"plain-image","Env":[)";
  for (std::size_t i = 0; strings.size() + 70000 <= load.body_bytes; ++i)
    strings += fmt::format("{}\"V{}={}\"", i == 0 ? "" : ",", i, std::string(65536, 'v'));
  strings += "]}";
  const std::string requests[2] = {create_request(empties), create_request(strings)};

  DiscardingEngine engine(dir / "engine.sock");
  std::vector<std::unique_ptr<dpl::DockerProxy>> proxies;
  for (std::size_t j = 0; j < load.jobs; ++j) {
    dpl::ProxySettings s;
    s.upstream = dir / "engine.sock";
    s.run_id = fmt::format("r-load-{}", j);
    s.labels = {{"com.brannoc.vorn.run", s.run_id}};
    s.nano_cpus = 1'000'000'000;
    s.memory_limit = 536870912;
    s.note_sink = [](const std::string&) {};
    auto p = dpl::DockerProxy::start(dir / fmt::format("job{}.sock", j), std::move(s));
    if (!p) return result;
    proxies.push_back(std::move(*p));
  }

  const std::uint64_t before = status_field_bytes("VmRSS");
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // the high-water mark starts again from here
  std::mutex m;
  std::vector<std::thread> clients;
  for (std::size_t j = 0; j < load.jobs; ++j)
    for (std::size_t c = 0; c < load.connections; ++c)
      clients.emplace_back([&, j, c] {
        for (std::size_t r = 0; r < load.rounds; ++r) {
          const int status = send_one(proxies[j]->socket_path(), requests[(c + r) % 2]);
          std::lock_guard lock(m);
          if (status == 0) ++result.unanswered;
          else ++result.statuses[status];
        }
      });
  for (auto& t : clients) t.join();
  const std::uint64_t peak = status_field_bytes("VmHWM");
  result.peak_added = peak > before ? peak - before : 0;
  for (auto& p : proxies) p->stop();
  result.relayed_creates = engine.creates();
  result.budget_left = dpl::daemon_body_budget().held();
  return result;
}

}  // namespace proxy_test
