// The daemon's front door: status round trips through the real client at 1
// and at 32 concurrent clients, beside a bare Unix-socket echo server that
// answers the same bytes on a fresh connection per request; the daemon's
// idle resident memory; and the time from exec to the first answered request
// on an empty state directory.
//
//   bench_daemon [requests-per-client]     (VORN_BIN overrides ../bin/vorn)
//
// Targets: status p50 at most 2x the echo baseline's p50, idle memory under
// 20 MB.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hosket_api/async_engine.hpp"
#include "vorn_service/client.hpp"
#include "vorn_service/daemon_serve.hpp"
#include "vorn_service/transport.hpp"

namespace {

namespace ae = hosket_api::async_engine;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kDefaultRequests = 2000;
constexpr int kConcurrent = 32;
constexpr auto kStartLimit = 30s;
constexpr auto kIdleSettle = 3s;

struct Figures {
  double p50_us = 0, p99_us = 0;
};

Figures percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
  return {at(0.50), at(0.99)};
}

std::filesystem::path vorn_binary() {
  if (const char* bin = std::getenv("VORN_BIN")) return bin;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "vorn";
}

// ---- the daemon ---------------------------------------------------------------

pid_t start_daemon(const std::filesystem::path& state_dir) {
  const auto bin = vorn_binary();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 0);
  ::dup2(null, 1);
  ::dup2(null, 2);
  if (std::filesystem::exists(bin)) {
    ::execl(bin.c_str(), "vorn", "daemon", "serve", "--state-dir", state_dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::vector<std::string> args{"--state-dir", state_dir.string()};
  ::_exit(vorn_service::run_daemon_serve(args));
}

bool ping(const std::filesystem::path& state_dir) {
  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build();
  return static_cast<bool>(rt->block_on(vorn_service::client::Client(state_dir).ping()));
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Per-request latencies of `clients` threads doing `requests` each.
template <class Request>
std::vector<double> measure(int clients, int requests, Request request) {
  std::vector<std::vector<double>> per(clients);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      per[c].reserve(requests);
      for (int i = 0; i < requests; ++i) {
        auto t0 = Clock::now();
        if (!request()) ++failures;
        per[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failures) std::printf("  (%d failed requests)\n", failures.load());
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return all;
}

// ---- the echo baseline ----------------------------------------------------------

// Answers each connection's bytes back once, one thread per connection, as a
// daemon with no work of its own would.
class EchoServer {
 public:
  explicit EchoServer(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 128) != 0) std::abort();
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] {
          char buf[4096];
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n > 0) (void)::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
          ::close(c);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_;
  std::thread thread_;
};

bool echo_request(const std::string& path, const std::string& bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  char buf[4096];
  ok = ok && ::recv(fd, buf, sizeof buf, 0) > 0;
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRequests;
  char tmpl[] = "/tmp/vorn-bench-daemon-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::filesystem::path base = tmpl;
  const auto state = base / "state";
  std::printf("daemon binary: %s\n", std::filesystem::exists(vorn_binary()) ? vorn_binary().c_str()
                                                                           : "(not built; forked run_daemon_serve)");

  // Exec to the first answered request, on an empty state directory.
  auto t0 = Clock::now();
  pid_t daemon = start_daemon(state);
  bool up = false;
  while (Clock::now() - t0 < kStartLimit) {
    if ((up = ping(state))) break;
    std::this_thread::sleep_for(1ms);
  }
  double start_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!up) {
    std::printf("daemon did not answer within %llds\n", static_cast<long long>(kStartLimit.count()));
    ::kill(daemon, SIGKILL);
    ::waitpid(daemon, nullptr, 0);
    return 1;
  }
  std::printf("exec to first answer (empty state directory): %.1f ms\n", start_ms);

  std::this_thread::sleep_for(kIdleSettle);
  long rss = rss_kib(daemon);
  std::printf("idle resident memory: %.1f MB (target < 20 MB)  %s\n", rss / 1024.0, rss >= 20 * 1024 ? "MISSED" : "MET");

  // The echo baseline sends the bytes of a status request frame.
  auto request = vorn_service::client::new_request(vorn_service::wire::op::kStatus);
  auto encoded = hosket_api::daemon_frame_v1::DaemonFrameCodec{}.encode(
      vorn_service::transport::request_frame(vorn_service::wire::encode_request(request)));
  const std::string frame(encoded->begin(), encoded->end());
  const std::string echo_path = (base / "echo.sock").string();
  EchoServer echo(echo_path);

  for (int clients : {1, kConcurrent}) {
    auto status = measure(clients, requests, [&] {
      thread_local auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build();
      return static_cast<bool>(rt->block_on(vorn_service::client::Client(state).status()));
    });
    auto baseline = measure(clients, requests, [&] { return echo_request(echo_path, frame); });
    auto s = percentiles(status);
    auto e = percentiles(baseline);
    double ratio = s.p50_us / e.p50_us;
    std::printf("%2d client(s) x %d: status p50 %.1f us p99 %.1f us | echo p50 %.1f us p99 %.1f us | p50 ratio %.2f "
                "(target <= 2)  %s\n",
                clients, requests, s.p50_us, s.p99_us, e.p50_us, e.p99_us, ratio, ratio > 2 ? "MISSED" : "MET");
  }

  // What one hand-off to the blocking pool and back costs on this machine: a
  // status request that finds no published snapshot makes one (the
  // registry's SQLite read), the echo none.
  {
    auto pool = ae::RuntimeBuilder::multi_thread().worker_threads(1).enable_drivers().build();
    auto hops = pool->block_on([](int n) -> ae::Async<std::vector<double>> {
      std::vector<double> us;
      us.reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) {
        auto t = Clock::now();
        auto task = ae::launch_blocking([] {});
        (void)co_await task.join();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
      }
      co_return us;
    }(requests));
    auto h = percentiles(std::move(hops));
    std::printf("one blocking-pool round trip: p50 %.1f us p99 %.1f us\n", h.p50_us, h.p99_us);
  }

  auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build();
  (void)rt->block_on(vorn_service::client::Client(state).shutdown_and_wait(30s));
  ::waitpid(daemon, nullptr, 0);
  std::filesystem::remove_all(base);
  return 0;
}
