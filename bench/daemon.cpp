// The daemon's front door: status round trips through the real client at 1
// and at 32 concurrent clients, beside a bare Unix-socket echo server that
// answers the same bytes on a fresh connection per request, timed in turn
// with them; the daemon's idle resident memory; and the time from exec to the
// first answered request on an empty state directory.
//
//   bench_daemon [requests-per-client]     (VORN_BIN overrides ../bin/vorn)
//
// Targets: status p50 at most 4x the inline echo's p50 at 1 client and at
// 32, idle memory under 20 MB.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hosket_api/async_engine.hpp"
#include "timing.hpp"
#include "vorn_service/client.hpp"
#include "vorn_service/daemon_serve.hpp"
#include "vorn_service/transport.hpp"

namespace {

namespace ae = hosket_api::async_engine;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kDefaultRequests = 2000;
constexpr int kConcurrent = 32;
// Status p50 against the inline echo's p50.
constexpr double kStatusTarget = 4;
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

// The process's user and system CPU time so far.
double cpu_us(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis, from the state (3rd) on.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double thread_cpu_us(std::thread& t) {
  clockid_t clock;
  timespec ts{};
  if (::pthread_getcpuclockid(t.native_handle(), &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

struct Latencies {
  std::vector<double> ours, floor;
  double ours_cpu_us = 0, floor_cpu_us = 0;  // the clients' own CPU time
};

double own_cpu_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Per-request latencies of `clients` threads doing `requests` of each kind.
// Ours and the floor's take turns in rounds of kRound requests a client, all
// clients on the same server in a round, so both meet the same load on the
// machine and each meets all of the clients at once (taking turns request by
// request would leave the faster server with fewer clients waiting on it).
template <class Ours, class Floor>
Latencies measure(int clients, int requests, Ours ours, Floor floor) {
  constexpr int kRound = 50;
  std::vector<Latencies> per(clients);
  std::atomic<int> failures{0};
  std::barrier round(clients);
  auto timed = [&](auto& request, std::vector<double>& into, double& cpu, int n) {
    const double cpu0 = own_cpu_us();
    for (int i = 0; i < n; ++i) {
      auto t0 = Clock::now();
      if (!request()) ++failures;
      into.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    cpu += own_cpu_us() - cpu0;
  };
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      per[c].ours.reserve(requests);
      per[c].floor.reserve(requests);
      for (int done = 0, r = 0; done < requests; done += kRound, ++r) {
        const int n = std::min(kRound, requests - done);
        for (bool ours_turn : {r % 2 == 0, r % 2 != 0}) {
          round.arrive_and_wait();
          if (ours_turn) timed(ours, per[c].ours, per[c].ours_cpu_us, n);
          else timed(floor, per[c].floor, per[c].floor_cpu_us, n);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failures) std::printf("  (%d failed requests)\n", failures.load());
  Latencies all;
  for (auto& v : per) {
    all.ours.insert(all.ours.end(), v.ours.begin(), v.ours.end());
    all.floor.insert(all.floor.end(), v.floor.begin(), v.floor.end());
    all.ours_cpu_us += v.ours_cpu_us;
    all.floor_cpu_us += v.floor_cpu_us;
  }
  return all;
}

// ---- the echo baseline ----------------------------------------------------------

// Answers each connection's bytes back once, inline: one accept loop reads
// the request and writes it back before it takes the next connection, so the
// figure is the kernel's connect, accept and two copies, and nothing of any
// server's own (no thread, task or allocation per connection).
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
      char buf[4096];
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n > 0) (void)::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  double cpu_us() { return thread_cpu_us(thread_); }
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
  const bool idle_met = vorn_bench::count_target("idle resident memory", rss < 20 * 1024);
  std::printf("idle resident memory: %.1f MB (target < 20 MB)  %s\n", rss / 1024.0, idle_met ? "MET" : "MISSED");

  // The echo baseline sends the bytes of a status request frame.
  auto request = vorn_service::client::new_request(vorn_service::wire::op::kStatus);
  auto encoded = hosket_api::daemon_frame_v1::DaemonFrameCodec{}.encode(
      vorn_service::transport::request_frame(vorn_service::wire::encode_request(request)));
  const std::string frame(encoded->begin(), encoded->end());
  const std::string echo_path = (base / "echo.sock").string();
  EchoServer echo(echo_path);

  for (int clients : {1, kConcurrent}) {
    const double daemon_cpu0 = cpu_us(daemon), echo_cpu0 = echo.cpu_us();
    auto times = measure(
        clients, requests,
        [&] {
          thread_local auto rt = ae::RuntimeBuilder::current_thread().enable_drivers().build();
          return static_cast<bool>(rt->block_on(vorn_service::client::Client(state).status()));
        },
        [&] { return echo_request(echo_path, frame); });
    const double client_cpu = times.ours_cpu_us, echo_client_cpu = times.floor_cpu_us;
    auto s = percentiles(std::move(times.ours));
    auto e = percentiles(std::move(times.floor));
    double ratio = s.p50_us / e.p50_us;
    const bool met =
        vorn_bench::count_target(clients == 1 ? "status, 1 client" : "status, concurrent clients", ratio <= kStatusTarget);
    std::printf("%2d client(s) x %d: status p50 %.1f us p99 %.1f us | inline echo p50 %.1f us p99 %.1f us | p50 ratio "
                "%.2f (target <= %.0f)  %s\n",
                clients, requests, s.p50_us, s.p99_us, e.p50_us, e.p99_us, ratio, kStatusTarget,
                met ? "MET" : "MISSED");
    const double n = static_cast<double>(clients) * requests;
    std::printf("   CPU per request: daemon %.1f us, echo server %.1f us; status client %.1f us, echo client %.1f us\n",
                (cpu_us(daemon) - daemon_cpu0) / n, (echo.cpu_us() - echo_cpu0) / n, client_cpu / n,
                echo_client_cpu / n);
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
  vorn_bench::print_target_summary();
  return 0;
}
